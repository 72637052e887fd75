#!/usr/bin/env bash
# Installs the Debian package into a clean Debian 12 root, made with
# mmdebstrap from this machine's apt sources, and runs pbxhost there as
# its service user would. Needs root.
#
#   scripts/test-package.sh [PACKAGE.deb]
#
# Without a package it builds one with scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh mmdebstrap
package=${1:-$(scripts/package.sh | tail -1)}
package=$(realpath "$package")

sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -s "$file" ]; then sources+=("$file"); fi
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# The hooks run inside the new root once the package is installed.
mmdebstrap --quiet --mode=root --variant=apt --include="$package" \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --customize-hook='chroot "$1" pbxhost --version' \
  --customize-hook='chroot "$1" pbxsim --version' \
  --customize-hook="chroot \"\$1\" sh -e < $PWD/tests/package/in_clean_root.sh" \
  bookworm "$root" "${sources[@]}"
echo "package test passed: $(basename "$package")"
