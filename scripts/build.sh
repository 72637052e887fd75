#!/usr/bin/env bash
# Configures and builds the project in ./build (or the directory given as
# PBX_BUILD_DIRECTORY), after installing what is missing.
#
#   scripts/build.sh [-j N] [--type TYPE] [-DNAME=VALUE ...]
#
# scripts/build-options.sh explains the options.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-options.sh
scripts/install-dependencies.sh
cmake -S . -B "$build_directory" -DCMAKE_BUILD_TYPE="$build_type" "${configure_options[@]}" >/dev/null
cmake --build "$build_directory" -j"$jobs"
