// The one process-wide allocator behind every SNMP buffer: the programs and the
// manager interface allocate and release through it, so whichever side holds a
// buffer last releases it. Safe for calls from any number of threads at once.
#pragma once

#include <cstddef>

// sharedAlloc returns `bytes` zero-filled bytes, or null (last-error code kErrorNoMemory)
// when they cannot be had. A request of zero bytes returns a valid, unique pointer.
void* sharedAlloc(size_t bytes);

// sharedFree releases what sharedAlloc returned; null does nothing.
void sharedFree(void* pointer);

// sharedAllocatorTrim gives the system back the free pages of every heap of the
// process, where it can (malloc_trim with glibc, HeapCompact on Windows). The trap receiver calls
// it after a backlog drains.
void sharedAllocatorTrim();
