#!/usr/bin/env bash
# Checks the Debian package without installing it: what it holds, its
# dependencies, lintian, and systemd-analyze verify on its units.
#
#   tests/package/check_package.sh PACKAGE.deb
set -euo pipefail
package=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "package check: $*" >&2
  exit 1
}
"$here/../../scripts/install-dependencies.sh" lintian systemd

echo "== contents"
contents=$(dpkg-deb --contents "$package" | awk '{print $6}' | sed 's|^\./|/|')
while read -r path; do
  [ -n "$path" ] || continue
  grep -qx -- "$path" <<<"$contents" || fail "$path is not in the package"
done <"$here/package-paths.txt"
echo "every path of package-paths.txt is there"

echo "== dependencies"
depends=$(dpkg-deb --field "$package" Depends)
echo "$depends"
# From the shared libraries the files use (libcurl and libsodium for the
# alerts' webhooks), and adduser for the service user.
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for dependency in adduser libc6 libpq5 libsqlite3-0 libstdc++6 libcurl4 libssl3 libsodium23 libcpp-httplib0.11; do
  grep -Fqx -- "$dependency" <<<"$names" || fail "Depends lacks $dependency"
done

echo "== lintian"
# One package holds the runtime, the files to build against it and the
# programs, so the runtime's development link and SONAME live in a package
# not named after it.
lintian --fail-on error,warning \
  --suppress-tags link-to-shared-library-in-wrong-package,package-name-doesnt-match-sonames \
  "$package"
echo "lintian clean"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb --extract "$package" "$root"

echo "== library search paths"
# No file keeps an empty or relative entry of the build's.
mapfile -t packaged_files < <(find "$root" -type f)
"$here/../../scripts/check-runpath.sh" "${packaged_files[@]}" || fail "a library search path names a relative directory"
echo "no relative library search path"

echo "== systemd-analyze verify"
# The units in the package's own tree, beside this machine's targets they
# refer to; the programs and man pages they name must be in the package.
units=$root/usr/lib/systemd/system
cp -n /usr/lib/systemd/system/*.target "$units"/
# It only warns of an unknown key, so anything it says fails the check.
said=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
  pbxhost-record@main.service pbxhost-command@main.service pbxhost-serve@main.service \
  pbxhost-report-daily@main.service pbxhost-report-daily@main.timer \
  pbxhost-report-monthly@main.service pbxhost-report-monthly@main.timer 2>&1) || fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"
echo "units verified"
