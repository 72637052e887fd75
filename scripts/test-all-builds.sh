#!/usr/bin/env bash
# Builds and tests every build type with GCC and with clang, warnings as
# errors, each in build-COMPILER-TYPE/:
#
#   scripts/test-all-builds.sh [-j N] [TYPE ...]
#
# Without types: Release, RelWithDebInfo, Debug and MinSizeRel. Ends with a
# line per build saying whether it passed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=()
if [ "${1:-}" = -j ]; then
  jobs=(-j "$2")
  shift 2
elif [[ "${1:-}" == -j* ]]; then
  jobs=("$1")
  shift
fi
types=("$@")
[ ${#types[@]} -gt 0 ] || types=(Release RelWithDebInfo Debug MinSizeRel)

results=()
status=0
for compiler in gcc clang; do
  case $compiler in
    gcc) c_compiler=gcc cxx_compiler=g++ ;;
    clang) c_compiler=clang cxx_compiler=clang++ ;;
  esac
  for type in "${types[@]}"; do
    directory=build-$compiler-$type
    echo "== $compiler $type ($directory)"
    if CC=$c_compiler CXX=$cxx_compiler PBX_BUILD_DIRECTORY=$directory \
         scripts/test.sh "${jobs[@]}" --type "$type" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON; then
      results+=("passed: $compiler $type")
    else
      results+=("FAILED: $compiler $type")
      status=1
    fi
  done
done
printf '%s\n' "${results[@]}"
exit $status
