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

// Groups. The buffers of one record and all it points to (a trap with its bindings,
// say) can come from one block that the allocator keeps for the purpose, instead of one
// heap allocation each: from sharedGroupBegin to sharedGroupEnd, sharedAlloc on the
// calling thread carves its buffers from the group's block while it has room, and
// takes the rest from the heap as ever. Such a buffer is one of the allocator's like any
// other: zero-filled, valid until it is released with sharedFree, on any thread and in
// any order. The block is used again once the group has ended and every buffer carved
// from it is released (the releases a thread makes of the block of its own last group
// count once it begins its next group, releases a buffer of another block, or ends; all
// others at once). So records released before the next group begins cost no heap
// allocation at all, and records kept for as long as their owner likes keep their
// block. Under AddressSanitizer a released buffer is poisoned (a later read of it is
// reported) and a second release of it ends the program.

// sharedGroupBegin opens a group on the calling thread. False when every block still
// holds buffers: the group's buffers then come from the heap, as without a group. A
// group begun while one is open on the thread is that one, ended by the outermost end.
bool sharedGroupBegin();

// sharedGroupEnd ends the calling thread's group; without one it does nothing.
void sharedGroupEnd();

// sharedAllocatorTrim gives the system back the free pages of every heap of the
// process, where it can (malloc_trim with glibc, HeapCompact on Windows). The trap receiver calls
// it after a backlog drains.
void sharedAllocatorTrim();
