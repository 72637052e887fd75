#!/usr/bin/env bash
# Configures and builds the project in ./build (or the directory given as
# PBX_BUILD_DIRECTORY), after installing what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
build_directory=${PBX_BUILD_DIRECTORY:-build}
cmake -S . -B "$build_directory" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_directory" -j"$(nproc)"
