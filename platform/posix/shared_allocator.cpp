#include "platform/shared_allocator.h"

#include <cerrno>
#include <cstdlib>

#include "platform/last_error.h"

void* sharedAlloc(size_t bytes) {
  // calloc is thread-safe and zero-fills; one byte stands in for an empty request so
  // that every success is a distinct pointer that sharedFree takes back.
  void* pointer = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (pointer == nullptr) {
    setLastErrorCode(ENOMEM);
  }
  return pointer;
}

void sharedFree(void* pointer) {
  std::free(pointer);
}
