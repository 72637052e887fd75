#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir "${PBX_BUILD_DIRECTORY:-build}" -j"$(nproc)" --output-on-failure --timeout 300
