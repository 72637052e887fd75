#!/usr/bin/env bash
# Builds the 32-bit Windows DLLs (pbxdrv.dll, pbxrt.dll), the driver's
# unit tests and a C host as Windows programs with mingw-w64, and runs them
# under wine: the export and import tables, every driver test, and the C
# host, once beside the build and once from a directory whose name is in
# other scripts than the ANSI code page's.
#
# Installs what is missing first. Note: wine32 is an i386 package, so the
# script adds the i386 architecture to dpkg, and installing wine32:i386
# upgrades many amd64 packages to the versions their i386 twins need.
#
# The build goes to ./build-windows (or PBX_WINDOWS_BUILD_DIRECTORY); the
# wine prefix lives inside it.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake make googletest
  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32:i386
)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture for wine32; installing it upgrades many amd64 packages."
  if [ "$(id -u)" -ne 0 ]; then
    sudo dpkg --add-architecture i386
  else
    dpkg --add-architecture i386
  fi
fi
scripts/install-dependencies.sh "${packages[@]}"

build_directory=${PBX_WINDOWS_BUILD_DIRECTORY:-build-windows}
toolchain=()
if [ ! -f "$build_directory/CMakeCache.txt" ]; then
  toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake)
fi
cmake -S . -B "$build_directory" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_directory" -j"$(nproc)"

# A wine of its own for this build, without the .NET and HTML engines
# (which it would offer to download), and without its debug chatter.
export WINEPREFIX
WINEPREFIX=$(cd "$build_directory" && pwd)/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the wine prefix $WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1
fi
# The wine server and wine's own services of this prefix end with the script.
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT

echo "== Windows: module tables, driver tests and the C host under wine"
ctest --test-dir "$build_directory" -j"$(nproc)" --output-on-failure --timeout 300

echo "== Windows: the C host from a directory named in other scripts"
host_directory=$(mktemp -d)/"hôte čšž 電話"
mkdir -p "$host_directory"
cp "$build_directory"/bin/windows_host.exe "$build_directory"/bin/pbxdrv.dll "$build_directory"/bin/pbxrt.dll \
  "$host_directory"/
(cd "$host_directory" && wine windows_host.exe)
rm -rf "$(dirname "$host_directory")"

# The sizes as built (with debugging information) and as shipped, stripped.
for dll in pbxdrv.dll pbxrt.dll; do
  i686-w64-mingw32-strip -o "$build_directory/$dll.stripped" "$build_directory/bin/$dll"
  echo "$dll: $(stat -c %s "$build_directory/bin/$dll") bytes, stripped $(stat -c %s "$build_directory/$dll.stripped")"
  rm "$build_directory/$dll.stripped"
done
