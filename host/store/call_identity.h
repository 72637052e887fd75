// The identity of a call, defined once for every writer of calls: the live
// host, the import of trace files, the recovery of a trace file's tail at
// start, and every backend. A call is the how-manieth line of its text
// (the line as traced) in the trace file of its exchange and day; the store
// keeps at most one call per identity, so a call that reaches the store by
// two paths (recorded live, and imported from the trace file) is stored
// once, and two calls whose lines are alike are both kept.
//
// The store indexes the identity by a compact key of the exchange, the day
// and the line's text (16 bytes of BLAKE2b) with the occurrence, not by
// the whole text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pbxhost {

using CallKey = std::array<unsigned char, 16>;

// The key of a line of `exchange`'s trace file of `traceDate` (YYYY-MM-DD).
CallKey MakeCallKey(std::string_view exchange, std::string_view traceDate, std::string_view traceLine);

}  // namespace pbxhost
