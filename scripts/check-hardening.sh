#!/usr/bin/env bash
# Checks that a build is hardened as Debian hardens its packages, or for a
# Windows build (mingw-w64), as far as a 32-bit Windows image can be:
#
#   scripts/check-hardening.sh BUILD_DIRECTORY
#
# Every compile command must carry the stack protector and FORTIFY, and
# every program and shared object in BUILD_DIRECTORY/bin and /lib is
# checked. What those two leave in a file depends on its code (a function
# without arrays needs no canary, a call whose bounds are known when
# compiled no check), so the files that are installed, which all have both,
# must also show them: calls of the stack protector's handler, and for the
# Linux programs and module libc's checked (FORTIFY) variants; libpbxrt
# makes no call that needs a check.
#
# Linux (ELF): full RELRO (a GNU_RELRO segment and immediate binding), a
# stack that cannot be executed, position-independent programs, and library
# search paths (RUNPATH, RPATH) of absolute and $ORIGIN entries only, as
# scripts/check-runpath.sh checks.
#
# Windows (PE): the DLL characteristics DYNAMIC_BASE (moved to a random
# address, ASLR) with the relocations that needs, NX_COMPAT (data is never
# executed, DEP) and NO_SEH, and, for NO_SEH to be true, no code that
# touches %fs:0, where a 32-bit Windows thread keeps its chain of
# structured exception handlers (C++ exceptions unwind through DWARF
# tables here). The objdump is the build's own (CMAKE_OBJDUMP).
set -euo pipefail
build_directory=${1:?usage: check-hardening.sh BUILD_DIRECTORY}

failures=0
fail() {
  echo "not hardened: $*" >&2
  failures=$((failures + 1))
}

file_format() {
  case "$(head -c 4 "$1" | od -An -c | tr -d ' ')" in
    177ELF) echo ELF ;;
    MZ*) echo PE ;;
    *) echo other ;;
  esac
}

elf_files=()
pe_files=()
for file in "$build_directory"/bin/* "$build_directory"/lib/*; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  case "$(file_format "$file")" in
    ELF) elf_files+=("$file") ;;
    PE) pe_files+=("$file") ;;
  esac
done
checked=$((${#elf_files[@]} + ${#pe_files[@]}))
[ "$checked" -gt 0 ] || fail "no program or shared object in $build_directory/bin or /lib"

compile_flags=(-fstack-protector-strong -D_FORTIFY_SOURCE=2)
commands="$build_directory/compile_commands.json"
[ -s "$commands" ] || fail "$commands is missing"
while IFS= read -r line; do
  case "$line" in *'"command"'*) ;; *) continue ;; esac
  source=${line##* -c }
  for flag in "${compile_flags[@]}"; do
    case "$line" in *" $flag "*) ;; *) fail "${source%\"*} compiled without $flag" ;; esac
  done
done <"$commands"

for file in "${elf_files[@]}"; do
  headers=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  grep -q 'GNU_RELRO' <<<"$headers" || fail "$file has no RELRO segment"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$file binds lazily"
  grep -E 'GNU_STACK' <<<"$headers" | grep -Eq 'RW +0x' || fail "$file has an executable stack"
  if grep -q 'INTERP' <<<"$headers"; then
    grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$file is not position-independent"
  fi
done
if [ ${#elf_files[@]} -gt 0 ] && ! "$(dirname "$0")/check-runpath.sh" "${elf_files[@]}"; then
  fail "a library search path above names a directory relative to where a program is run"
fi

if [ ${#pe_files[@]} -gt 0 ]; then
  objdump=$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$build_directory/CMakeCache.txt" 2>/dev/null || true)
  [ -x "$objdump" ] || fail "no objdump for the Windows files in $build_directory/CMakeCache.txt"
fi
for file in "${pe_files[@]}"; do
  [ -x "$objdump" ] || break
  headers=$("$objdump" -p "$file")
  characteristics=$(sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' <<<"$headers")
  for flag in DYNAMIC_BASE NX_COMPAT NO_SEH; do
    grep -qw "$flag" <<<"$characteristics" || fail "$file lacks the DLL characteristic $flag"
  done
  # Read whole before grep looks: a grep that stops early would make the
  # pipe fail (pipefail) and turn a finding into its opposite.
  sections=$("$objdump" -h "$file")
  grep -qw '\.reloc' <<<"$sections" || fail "$file has no relocations, so it cannot be moved"
  disassembly=$("$objdump" -d "$file")
  if grep -Eq '%fs:0x0(,|[[:space:]]*$)' <<<"$disassembly"; then
    fail "$file reaches the chain of exception handlers at %fs:0, so it is not free of SEH"
  fi
done

installed=()
if [ ${#pe_files[@]} -gt 0 ]; then
  installed=("$build_directory/bin/pbxdrv.dll" "$build_directory/bin/pbxrt.dll")
else
  installed=("$build_directory/lib/libpbxdrv.so")
  installed+=("$(readlink -f "$build_directory/lib/libpbxrt.so" || echo "$build_directory/lib/libpbxrt.so")")
  for program in pbxhost pbxsim; do
    [ ! -e "$build_directory/bin/$program" ] || installed+=("$build_directory/bin/$program")
  done
fi
for file in "${installed[@]}"; do
  [ -f "$file" ] || { fail "$file is missing"; continue; }
  case "$file" in
    *.dll)
      # libssp is linked in, so its handler is the DLL's own function. The
      # mingw headers' FORTIFY checks what it can when compiling and calls
      # no checked variant otherwise, so only its compile flag shows.
      [ -x "$objdump" ] || continue
      disassembly=$("$objdump" -d "$file")
      grep -Eq 'call +[0-9a-f]+ <_+stack_chk_fail>' <<<"$disassembly" || fail "$file has no stack protector"
      ;;
    *)
      imports=$(nm -D --undefined-only "$file" | awk '{print $2}')
      grep -q '^__stack_chk_fail' <<<"$imports" || fail "$file has no stack protector"
      case "$file" in
        */libpbxrt.so*) ;;
        *) grep -Eq '^__[a-z]+_chk' <<<"$imports" || fail "$file calls no checked (FORTIFY) libc function" ;;
      esac
      ;;
  esac
done

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "hardened: $checked files in $build_directory, ${#installed[@]} of them installed"
