#!/usr/bin/env bash
# Checks that a build is hardened as Debian hardens its packages:
#
#   scripts/check-hardening.sh BUILD_DIRECTORY
#
# Every compile command must carry the stack protector and FORTIFY. Every
# program and shared object in BUILD_DIRECTORY/bin and /lib must have full
# RELRO (a GNU_RELRO segment and immediate binding) and a stack that cannot
# be executed, and programs must be position-independent. What the first
# two leave in a file depends on its code (a function without arrays needs
# no canary, a call whose bounds are known when compiled no check), so the
# files that are installed, which all have both, must also show them: the
# stack protector's handler, and for the programs and the module libc's
# checked (FORTIFY) variants; libpbxrt makes no call that needs a check.
# Every library search path (RUNPATH, RPATH) holds only absolute and
# $ORIGIN entries, as scripts/check-runpath.sh checks.
set -euo pipefail
build_directory=${1:?usage: check-hardening.sh BUILD_DIRECTORY}

failures=0
fail() {
  echo "not hardened: $*" >&2
  failures=$((failures + 1))
}

commands="$build_directory/compile_commands.json"
[ -s "$commands" ] || fail "$commands is missing"
while IFS= read -r line; do
  case "$line" in *'"command"'*) ;; *) continue ;; esac
  source=${line##* -c }
  for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2; do
    case "$line" in *" $flag "*) ;; *) fail "${source%\"*} compiled without $flag" ;; esac
  done
done <"$commands"

checked=0
elf_files=()
for file in "$build_directory"/bin/* "$build_directory"/lib/*; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  elf_files+=("$file")
  headers=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  grep -q 'GNU_RELRO' <<<"$headers" || fail "$file has no RELRO segment"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$file binds lazily"
  grep -E 'GNU_STACK' <<<"$headers" | grep -Eq 'RW +0x' || fail "$file has an executable stack"
  if grep -q 'INTERP' <<<"$headers"; then
    grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$file is not position-independent"
  fi
done
[ "$checked" -gt 0 ] || fail "no program or shared object in $build_directory/bin or /lib"
if [ "$checked" -gt 0 ] && ! "$(dirname "$0")/check-runpath.sh" "${elf_files[@]}"; then
  fail "a library search path above names a directory relative to where a program is run"
fi

runtime=$(readlink -f "$build_directory/lib/libpbxrt.so" || echo "$build_directory/lib/libpbxrt.so")
installed=("$build_directory/lib/libpbxdrv.so" "$runtime")
for program in pbxhost pbxsim; do
  [ ! -e "$build_directory/bin/$program" ] || installed+=("$build_directory/bin/$program")
done
for file in "${installed[@]}"; do
  [ -f "$file" ] || { fail "$file is missing"; continue; }
  imports=$(nm -D --undefined-only "$file" | awk '{print $2}')
  grep -q '^__stack_chk_fail' <<<"$imports" || fail "$file has no stack protector"
  case "$file" in
    */libpbxrt.so*) ;;
    *) grep -Eq '^__[a-z]+_chk' <<<"$imports" || fail "$file calls no checked (FORTIFY) libc function" ;;
  esac
done

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "hardened: $checked files in $build_directory, ${#installed[@]} of them installed"
