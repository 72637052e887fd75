#!/usr/bin/env bash
# Builds everything and runs every test. Takes scripts/build.sh's options;
# -j N also sets how many tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh "$@"
source scripts/build-options.sh
ctest --test-dir "$build_directory" -j"$jobs" --output-on-failure --timeout 300
