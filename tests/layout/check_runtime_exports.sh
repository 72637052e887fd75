#!/usr/bin/env bash
# Nothing of the C++ standard library crosses between the runtime and its
# users: no function or object the runtime exports names a std:: type. The
# module and the runtime each carry their own C++ library on Windows (and
# a host may be built with another one anywhere), so a std::string made in
# one and grown or freed in the other would meet another layout and heap.
# Read from the dynamic symbol table of an ELF runtime, from the export
# table of a PE (Windows) one, and demangled.
# Usage: check_runtime_exports.sh RUNTIME [OBJDUMP]
set -euo pipefail
runtime=$1
objdump=${2:-objdump}
if [ "$(head -c 2 "$runtime")" = "MZ" ]; then
  table=$("$objdump" -p "$runtime")
  symbols=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {inside=1; next} inside && /^$/ {exit} inside {print $NF}' <<<"$table")
else
  symbols=$(nm -D --defined-only "$runtime" | awk '{print $3}')
fi
[ -n "$symbols" ] || { echo "no exports read from $runtime"; exit 1; }
demangled=$(c++filt <<<"$symbols")
if grep -F 'std::' <<<"$demangled"; then
  echo "$runtime exports the above with types of the C++ standard library"
  exit 1
fi
echo "$(wc -l <<<"$demangled") exports, none with a std:: type"
