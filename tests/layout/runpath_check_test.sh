#!/usr/bin/env bash
# scripts/check-runpath.sh against tiny programs linked with each kind of
# search path, as RUNPATH and as the older RPATH: it passes absolute and
# $ORIGIN entries and fails an empty or relative one wherever it stands.
#
#   runpath_check_test.sh CHECKER C_COMPILER
set -euo pipefail
checker=$1
c_compiler=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo 'int main(void) { return 0; }' >"$work/main.c"

# The search path as given to the linker, and whether the checker passes it.
cases=(
  'pass|/usr/lib/pbx'
  'pass|$ORIGIN'
  'pass|$ORIGIN/../lib:/opt/pbx/lib'
  'pass|${ORIGIN}/../lib'
  'fail|:'
  'fail|$ORIGIN/../lib:'
  'fail|:$ORIGIN'
  'fail|$ORIGIN::/usr/lib'
  'fail|lib'
  'fail|$ORIGIN:../lib'
  'fail|$ORIGINAL/lib'
  'fail|$LIB/pbx'
)

failures=0
number=0
for case in "${cases[@]}"; do
  expected=${case%%|*}
  runpath=${case#*|}
  for tags in --enable-new-dtags --disable-new-dtags; do
    number=$((number + 1))
    program=$work/program$number
    "$c_compiler" "$work/main.c" -o "$program" "-Wl,$tags" "-Wl,-rpath,$runpath"
    if [ "$tags" = --enable-new-dtags ]; then kind=RUNPATH; else kind=RPATH; fi
    readelf -dW "$program" | grep -q "($kind)" || {
      echo "$runpath: the linker wrote no $kind" >&2
      failures=$((failures + 1))
      continue
    }
    if "$checker" "$program" 2>"$work/said"; then result=pass; else result=fail; fi
    if [ "$result" != "$expected" ]; then
      echo "$kind '$runpath': the checker says $result, expected $expected ($(cat "$work/said"))" >&2
      failures=$((failures + 1))
    fi
  done
done

# Several files at once: one bad file fails the run and is the one named.
"$c_compiler" "$work/main.c" -o "$work/good" '-Wl,-rpath,$ORIGIN'
"$c_compiler" "$work/main.c" -o "$work/bad" '-Wl,-rpath,$ORIGIN:'
if "$checker" "$work/good" "$work/bad" 2>"$work/said" || ! grep -q "^$work/bad:" "$work/said" ||
  grep -q "^$work/good:" "$work/said"; then
  echo "good and bad together: the checker said: $(cat "$work/said")" >&2
  failures=$((failures + 1))
fi

echo "$number search paths checked, $failures wrong"
[ "$failures" -eq 0 ]
