// The shared allocator is the process heap: serialised by the system, so safe from any
// number of threads, and zero-filled by HEAP_ZERO_MEMORY.
#include "platform/shared_allocator.h"

#include <windows.h>

#include "platform/last_error.h"
#include "platform/shared/shared_groups.h"

void* sharedAlloc(size_t bytes) {
  if (void* carved = sharedGroupCarve(bytes)) {
    return carved;
  }
  // One byte stands in for an empty request so that every success is a distinct
  // pointer that sharedFree takes back.
  void* pointer = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes == 0 ? 1 : bytes);
  if (pointer == nullptr) {
    setLastErrorCode(kErrorNoMemory);  // HeapAlloc itself leaves no code
  }
  return pointer;
}

void sharedFree(void* pointer) {
  if (pointer != nullptr && !sharedGroupRelease(pointer)) {
    HeapFree(GetProcessHeap(), 0, pointer);
  }
}

void sharedAllocatorTrim() {
  // Every heap, not only the process heap: the C runtime's malloc, which holds the trap
  // receiver's copies, may keep a heap of its own. HeapCompact coalesces free blocks and
  // hands the pages of large free ones back to the system.
  HANDLE heaps[64];
  DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) {
    HeapCompact(heaps[i], 0);
  }
}
