/* trace_floor.h -- the floor of the driver's trace-file writes

  What the trace file costs the system at the least: for every line, the
  file opened for appending (created when missing), the line's bytes with
  their time prefix and CR LF in one write, and the file closed. That is
  what the driver asks of the system per line; the floor asks exactly that
  and nothing else, with every line's bytes prepared beforehand.
*/
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `count` lines, line i being bytes[ends[i-1] .. ends[i]) (ends[-1] = 0),
   each appended to the file at `path` with one open, one write and one
   close. Returns 0, or the errno of the first failure. */
int WriteTraceFloor(const char* path, const char* bytes, const size_t* ends, size_t count);

#ifdef __cplusplus
}
#endif
