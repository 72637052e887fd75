# Hardening of every file the build makes, in every build type, as Debian
# hardens its packages: a stack protector and checked libc calls (FORTIFY)
# everywhere; for ELF files full RELRO with immediate binding,
# position-independent programs and a stack that cannot be executed.
# scripts/check-hardening.sh checks the built files for each of these.
#
# The Windows DLLs and programs (32-bit, mingw-w64) link the stack
# protector's and FORTIFY's runtime (libssp) statically, as the rest of the
# compiler's runtime (-static), so that they still import Windows' own DLLs
# alone; and they get the flags of a 32-bit PE image: loaded at a random
# address (ASLR: --dynamicbase, with the relocations that needs), data never
# executed (DEP: --nxcompat), and no structured exception handler in the
# image (--no-seh), so that Windows refuses any handler an overflow plants
# there: i686 mingw unwinds C++ exceptions with DWARF tables, and no code
# here installs an SEH frame (scripts/check-hardening.sh looks for any that
# does). High-entropy ASLR (--high-entropy-va) is not asked for: it is for
# 64-bit images, whose address space has room for it, not for these.
if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF" AND NOT MINGW)
  return()
endif()

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)

# FORTIFY needs the optimiser, so Debug optimises for debugging (-Og). The
# sanitizers are left without it: their interceptors do not see the checked
# variants of the libc calls and would miss what they are there to catch.
add_compile_options($<$<CONFIG:Debug>:-Og>)
if(NOT PBX_SANITIZE AND NOT PBX_FUZZ)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

if(MINGW)
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
