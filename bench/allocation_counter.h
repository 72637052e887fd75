/* allocation_counter.h -- how often the process has asked for memory

  allocation_counter.c stands in front of the C library's allocator and
  counts every call that obtains memory: malloc, calloc, realloc and the
  aligned forms (operator new ends in one of them). Linked into a benchmark
  program it counts for the whole process, the loaded driver module
  included; a benchmark reads the count before and after the work it
  measures. Built as a shared library and preloaded into another program
  (LD_PRELOAD), it writes the final count to the file named by
  PBX_ALLOCATION_REPORT when that program ends.
*/
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls that obtained memory since the process started. */
uint64_t AllocationCount(void);

#ifdef __cplusplus
}
#endif
