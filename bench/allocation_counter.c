/* The counting allocator of allocation_counter.h. Every function hands the
   work to the C library's own entry points (glibc exports them as
   __libc_*), so only the count is added. */
#include "allocation_counter.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* memory, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* memory);

static uint64_t g_allocations;

static void Count(void) { __atomic_fetch_add(&g_allocations, 1, __ATOMIC_RELAXED); }

uint64_t AllocationCount(void) { return __atomic_load_n(&g_allocations, __ATOMIC_RELAXED); }

void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
    Count();
    return __libc_realloc(memory, size);
}

void* memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    Count();
    void* obtained = __libc_memalign(alignment, size);
    if (obtained == NULL) return ENOMEM;
    *memory = obtained;
    return 0;
}

void free(void* memory) { __libc_free(memory); }

/* Preloaded into a program: the count at its end, to the file it names. */
__attribute__((destructor)) static void ReportAllocations(void) {
    const char* path = getenv("PBX_ALLOCATION_REPORT");
    if (path == NULL || *path == 0) return;
    FILE* report = fopen(path, "w");
    if (report == NULL) return;
    fprintf(report, "%llu\n", (unsigned long long)AllocationCount());
    fclose(report);
}
