#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need,
# when they are missing; given package names, those instead. Safe to run
# again: it installs nothing twice.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ g++-multilib
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libcli11-dev libtomlplusplus-dev libcurl4-openssl-dev libsodium-dev libpq-dev
  postgresql-15
  libcpp-httplib-dev nlohmann-json3-dev libssl-dev
  python3 python3-jsonschema
  clang clang-tidy clang-format libclang-rt-14-dev
  help2man man-db
)
if [ $# -gt 0 ]; then
  packages=("$@")
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
run_as_root=()
if [ "$(id -u)" -ne 0 ]; then
  run_as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run may hold the lock for a while; wait for it.
"${run_as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${run_as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
