#!/usr/bin/env bash
# The module exports Run and nothing else.
set -euo pipefail
symbols=$(nm -D --defined-only "$1" | awk '{print $3}')
if [ "$symbols" != "Run" ]; then
  echo "exported symbols: $symbols"
  exit 1
fi
echo "exports: Run"
