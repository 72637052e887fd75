#!/bin/sh
# Writes a help2man --include file whose section SUBCOMMANDS holds the
# help text of each subcommand that PROGRAM --help lists, as
# PROGRAM SUBCOMMAND --help prints it (no subcommands: no file):
#
#   subcommand-sections.sh PROGRAM OUTPUT
set -eu
program=$1
output=$2
name=$(basename "$program")
# The names under "Subcommands:", up to the next empty line.
# shellcheck disable=SC2046 # one word per subcommand
set -- $("$program" --help | awk '/^Subcommands:$/ { listed = 1; next } listed && /^$/ { exit } listed { print $1 }')
rm -f "$output"
[ $# -gt 0 ] || exit 0
{
  echo '[SUBCOMMANDS]'
  for subcommand in "$@"; do
    echo ".SS $subcommand"
    # The help's first line says what the subcommand does; an option's line
    # is its name, two blanks or more, and what it does.
    "$program" "$subcommand" --help | sed -e 's/\\/\\e/g' | awk -v name="$name" '
      NR == 1 { print; next }
      /^Usage: / { sub(/^Usage: [^ ]*/, "Usage: \\fB" name "\\fR"); print ".PP"; print; next }
      /^[A-Za-z]+:$/ { print ".PP"; print; next }
      /^ +-h,--help / { next }
      /^ / {
        line = $0
        sub(/^ +/, "", line)
        at = index(line, "  ")
        option = at > 0 ? substr(line, 1, at - 1) : line
        text = at > 0 ? substr(line, at) : ""
        sub(/^ +/, "", text)
        print ".TP"
        print "\\fB" option "\\fR"
        if (text != "") print text
        next
      }
      /^$/ { next }
      { print }
    '
  done
} >"$output.new"
mv "$output.new" "$output"
