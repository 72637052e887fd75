#!/usr/bin/env bash
# Builds everything and runs every test. Takes scripts/build.sh's options;
# -j N also sets how many tests run at once. The tests of the PostgreSQL
# store get private servers for the run (scripts/with-postgres.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh "$@"
source scripts/build-options.sh
scripts/with-postgres.sh ctest --test-dir "$build_directory" -j"$jobs" --output-on-failure --timeout 300
