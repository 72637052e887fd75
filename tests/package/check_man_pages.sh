#!/usr/bin/env bash
# Checks built man pages as lintian does: man, with its warnings on, has
# nothing to say of any of them. A page given as PAGE:SECTION,SECTION... must
# also have those sections.
#
#   check_man_pages.sh PAGE[:SECTION,...] ...
set -euo pipefail
failed=0
for argument in "$@"; do
  page=${argument%%:*}
  sections=
  [ "$page" = "$argument" ] || sections=${argument#*:}
  said=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || {
    echo "$page: man failed: $said" >&2
    failed=1
    continue
  }
  if [ -n "$said" ]; then
    echo "$page: man warns:" >&2
    echo "$said" >&2
    failed=1
  fi
  shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  IFS=, read -r -a wanted <<<"$sections"
  for section in "${wanted[@]}"; do
    grep -qx -- "$section" <<<"$shown" || {
      echo "$page: no section $section" >&2
      failed=1
    }
  done
done
[ "$failed" -eq 0 ] && echo "$# man pages show cleanly"
exit "$failed"
