#!/usr/bin/env bash
# Checks that the library search path written into ELF files (RUNPATH or
# the older RPATH) names only fixed places:
#
#   scripts/check-runpath.sh FILE...
#
# Each entry must be an absolute directory or start at the file's own
# directory ($ORIGIN or ${ORIGIN}, alone or followed by /). An empty entry
# is the working directory to the dynamic loader, and any other relative
# entry (lib, ../lib, $LIB/x) is taken from the working directory too: a
# program run from another directory would load whatever library of the
# name it needs is found there. Files that are not ELF are passed over.
# Prints each offending file and exits 1 when there is one.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check-runpath.sh FILE..." >&2; exit 2; }

failures=0
for file in "$@"; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  # Lines such as "0x... (RUNPATH)  Library runpath: [$ORIGIN/../lib:$ORIGIN]".
  while IFS= read -r line; do
    kind=${line%%)*}
    kind=${kind##*(}
    value=${line#*: \[}
    value=${value%]}
    case ":$value:" in
      *::*)
        echo "$file: $kind '$value' has an empty entry (the working directory)" >&2
        failures=$((failures + 1))
        continue
        ;;
    esac
    IFS=: read -ra entries <<<"$value"
    for entry in "${entries[@]}"; do
      case "$entry" in
        /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        *)
          echo "$file: $kind '$value' has the relative entry '$entry'" >&2
          failures=$((failures + 1))
          ;;
      esac
    done
  done < <(readelf -dW "$file" | grep -E '\((RUNPATH|RPATH)\)' || true)
done
[ "$failures" -eq 0 ]
