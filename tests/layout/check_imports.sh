#!/usr/bin/env bash
# A Windows module imports from the named DLLs only, so that it loads
# where nothing but it and those DLLs is installed.
# Usage: check_imports.sh MODULE OBJDUMP ALLOWED.dll...
set -euo pipefail
module=$1
objdump=$2
shift 2
status=0
imports=$("$objdump" -p "$module" | awk '/DLL Name:/ {print $3}')
if [ -z "$imports" ]; then
  echo "no import table read from $module"
  exit 1
fi
for dll in $imports; do
  allowed=no
  for name in "$@"; do
    if [ "${dll,,}" = "${name,,}" ]; then allowed=yes; fi
  done
  if [ "$allowed" = no ]; then
    echo "$module imports $dll"
    status=1
  fi
done
[ "$status" = 0 ] && echo "imports:" $imports
exit "$status"
