#!/usr/bin/env bash
# The module exports Run and nothing else: read from the dynamic symbol
# table of an ELF module, from the export table of a PE (Windows) module.
# Usage: check_exports.sh MODULE [OBJDUMP]
set -euo pipefail
module=$1
objdump=${2:-objdump}
if [ "$(head -c 2 "$module")" = "MZ" ]; then
  table=$("$objdump" -p "$module")
  # Every exported address, named or not, and every name.
  addresses=$(awk '/^Export Address Table -- Ordinal Base/ {inside=1; next} inside && /^$/ {exit} inside {n++} END {print n+0}' <<<"$table")
  symbols=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {inside=1; next} inside && /^$/ {exit} inside {print $NF}' <<<"$table")
  if [ "$addresses" != 1 ] || [ "$symbols" != "Run" ]; then
    echo "export table: $addresses addresses, names: $symbols"
    exit 1
  fi
else
  symbols=$(nm -D --defined-only "$module" | awk '{print $3}')
  if [ "$symbols" != "Run" ]; then
    echo "exported symbols: $symbols"
    exit 1
  fi
fi
echo "exports: Run"
