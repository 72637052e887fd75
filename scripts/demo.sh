#!/usr/bin/env bash
# Builds the project and runs pbxhost's demo: record mode and a few jobs
# against the built-in simulated exchange, in a fresh ./demo directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build_directory=${PBX_BUILD_DIRECTORY:-build}
rm -rf demo
mkdir -p demo/bin demo/lib
# The driver writes its trace files beside the host's executable, so the
# demo runs a copy of pbxhost that lives in a directory of its own.
cp "$build_directory"/bin/pbxhost demo/bin/
cp "$build_directory"/lib/libpbxdrv.so "$build_directory"/lib/libpbxrt.so demo/lib/
cd demo
./bin/pbxhost demo
echo
echo "Trace files written by the driver:"
ls -l bin/*-comm.trace
