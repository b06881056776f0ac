// Counts the heap allocations of the process: malloc, calloc and realloc are wrapped
// in the benchmark binary (operator new and the shared allocator both reach them).
#pragma once

#include <cstdint>

// allocationCount returns the number of allocations made since the process started.
uint64_t allocationCount();
