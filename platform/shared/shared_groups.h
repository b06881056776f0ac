// The groups of the shared allocator (shared_allocator.h), written once for every
// system: each system's sharedAlloc asks sharedGroupCarve first, and its sharedFree
// sharedGroupRelease, before it goes to the system's heap.
#pragma once

#include <cstddef>

// sharedGroupCarve returns `bytes` zero-filled bytes from the block of the group open on
// the calling thread, or null when no group is open there or its block has no room
// left: the caller then takes them from the heap.
void* sharedGroupCarve(size_t bytes);

// sharedGroupRelease releases `pointer` when it is a buffer of a group and says so;
// false, having done nothing, for any other pointer (one of the heap's, or null).
bool sharedGroupRelease(void* pointer);
