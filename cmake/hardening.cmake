# Hardening of every ELF file the build makes, in every build type, as
# Debian hardens its packages: a stack protector, checked libc calls
# (FORTIFY), full RELRO with immediate binding, position-independent
# programs and a stack that cannot be executed. scripts/check-hardening.sh
# checks the built files for each of these.
if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)

# FORTIFY needs the optimiser, so Debug optimises for debugging (-Og). The
# sanitizers are left without it: their interceptors do not see the checked
# variants of the libc calls and would miss what they are there to catch.
add_compile_options($<$<CONFIG:Debug>:-Og>)
if(NOT PBX_SANITIZE AND NOT PBX_FUZZ)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
