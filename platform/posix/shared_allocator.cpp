#include "platform/shared_allocator.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdlib>

#include "platform/last_error.h"
#include "platform/shared/shared_groups.h"

void* sharedAlloc(size_t bytes) {
  if (void* carved = sharedGroupCarve(bytes)) {
    return carved;
  }
  // calloc is thread-safe and zero-fills; one byte stands in for an empty request so
  // that every success is a distinct pointer that sharedFree takes back.
  void* pointer = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (pointer == nullptr) {
    setLastErrorCode(ENOMEM);
  }
  return pointer;
}

void sharedFree(void* pointer) {
  if (!sharedGroupRelease(pointer)) {
    std::free(pointer);
  }
}

void sharedAllocatorTrim() {
#ifdef __GLIBC__
  // Datagrams copied on the receiver thread and freed on the taker's leave their pages
  // in the receiver's arena, free but resident, until trimmed.
  malloc_trim(0);
#endif
}
