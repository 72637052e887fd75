#!/usr/bin/env bash
# Builds the Debian package: a Release build for the prefix /usr in
# ./build-package (or PBX_PACKAGE_DIRECTORY), then CPack. Prints the
# package's path as its last line.
#
#   scripts/package.sh [-j N] [-DNAME=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-options.sh
scripts/install-dependencies.sh
package_directory=${PBX_PACKAGE_DIRECTORY:-build-package}
cmake -S . -B "$package_directory" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPBX_TESTS=OFF -DPBX_BENCH=OFF "${configure_options[@]}" >/dev/null
cmake --build "$package_directory" -j"$jobs" >&2
rm -f "$package_directory"/*.deb
(cd "$package_directory" && cpack -G DEB >&2)
ls "$PWD/$package_directory"/*.deb
