#!/usr/bin/env bash
# Builds the project and runs pbxhost's demo: record mode and a few jobs
# against the built-in simulated exchange, in a fresh ./demo directory
# that also takes the driver's trace files. Takes scripts/build.sh's options.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh "$@"
source scripts/build-options.sh
program=$(realpath "$build_directory")/bin/pbxhost
rm -rf demo
mkdir demo
cd demo
"$program" demo --trace-dir .
echo
echo "Trace files written by the driver:"
ls -l ./*-comm.trace
