#!/usr/bin/env bash
# Checks that a build is hardened as Debian hardens its packages:
#
#   scripts/check-hardening.sh BUILD_DIRECTORY
#
# Every program and shared object in BUILD_DIRECTORY/bin and /lib must have
# full RELRO (a GNU_RELRO segment and immediate binding), a stack that
# cannot be executed and the stack protector; programs must be
# position-independent; programs and the module must call libc's checked
# (FORTIFY) variants. Every compile command must carry the stack protector
# and FORTIFY: a library whose calls all have bounds known when compiled,
# as libpbxrt's have, shows no checked call in the file itself.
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
for file in "$build_directory"/bin/* "$build_directory"/lib/*; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  headers=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  imports=$(nm -D --undefined-only "$file" | awk '{print $2}')
  grep -q 'GNU_RELRO' <<<"$headers" || fail "$file has no RELRO segment"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$file binds lazily"
  grep -E 'GNU_STACK' <<<"$headers" | grep -Eq 'RW +0x' || fail "$file has an executable stack"
  grep -q '^__stack_chk_fail' <<<"$imports" || fail "$file has no stack protector"
  if grep -q 'INTERP' <<<"$headers"; then
    grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$file is not position-independent"
  fi
  if ! grep -q '(SONAME)' <<<"$dynamic"; then
    # A program or the module: each formats text with the printf family,
    # which FORTIFY routes through the checked variants.
    grep -Eq '^__[a-z]+_chk' <<<"$imports" || fail "$file calls no checked (FORTIFY) libc function"
  fi
done
[ "$checked" -gt 0 ] || fail "no program or shared object in $build_directory/bin or /lib"

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "hardened: $checked files in $build_directory"
