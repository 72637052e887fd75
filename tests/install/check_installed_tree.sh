#!/usr/bin/env bash
# Installs a build into a fresh prefix and builds the tiny host against it
# twice, with pkg-config and with CMake's find_package, then runs both; then
# runs the installed pbxhost's demo.
#
#   check_installed_tree.sh BUILD_DIRECTORY C_COMPILER VERSION
set -euo pipefail
build_directory=$1
c_compiler=$2
version=$3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build_directory" --prefix "$prefix" >/dev/null

echo "== library search paths"
# Rewritten when installed: no empty or relative entry left from the build.
mapfile -t installed_files < <(find "$prefix" -type f)
"$here/../../scripts/check-runpath.sh" "${installed_files[@]}"

echo "== pkg-config"
pc_file=$(find "$prefix" -name pbxrt.pc)
export PKG_CONFIG_PATH=${pc_file%/*}
[ "$(pkg-config --modversion pbxrt)" = "$version" ] || {
  echo "pbxrt.pc says version $(pkg-config --modversion pbxrt), not $version" >&2
  exit 1
}
libdir=$(pkg-config --variable=libdir pbxrt)
mkdir -p "$work/with-pkg-config"
# shellcheck disable=SC2046 # the flags are words
"$c_compiler" -std=c11 -Wall -Wextra -Werror "$here/tiny_host/tiny_host.c" -o "$work/with-pkg-config/tiny_host" \
  -DPBXDRV_MODULE="\"$(pkg-config --variable=module pbxrt)\"" \
  $(pkg-config --cflags --libs pbxrt) -Wl,-rpath,"$libdir" -ldl
"$work/with-pkg-config/tiny_host"

echo "== find_package"
cmake -S "$here/tiny_host" -B "$work/with-cmake" -DCMAKE_C_COMPILER="$c_compiler" \
  -DCMAKE_PREFIX_PATH="$prefix" -DPBXDRV_EXPECTED_VERSION="$version" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$work/with-cmake" >/dev/null
"$work/with-cmake/tiny_host"

[ -x "$prefix/bin/pbxhost" ] || exit 0
echo "== the installed pbxhost"
# Its reference beside it: the settings file's man page, the documents and the licence.
for file in share/man/man5/pbxhost.toml.5.gz share/doc/pbxdrv/operating.md.gz share/doc/pbxdrv/copyright \
  share/doc/pbxdrv/NEWS.gz share/doc/pbxdrv/console.md.gz share/doc/pbxdrv/alerts.md.gz; do
  [ -s "$prefix/$file" ] || {
    echo "the install lacks $file" >&2
    exit 1
  }
done
# It finds the installed module and runtime on its own and writes its trace
# files where it is told.
[ "$("$prefix/bin/pbxhost" --version)" = "pbxhost $version" ]
mkdir "$work/demo"
(cd "$work/demo" && "$prefix/bin/pbxhost" demo --trace-dir "$work/demo" >demo.out)
grep -q 'stored calls' "$work/demo/demo.out"
ls "$work/demo/"*-comm.trace
