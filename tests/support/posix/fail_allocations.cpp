// failAllocations over the C library's calloc, behind the shared allocator: a program
// linked with -Wl,--wrap=calloc has this wrapper take every calloc call of its own
// objects and libraries.
#include <cstddef>

#include "test_system.h"

extern "C" void* __real_calloc(size_t count, size_t size);

namespace {

thread_local bool failing = false;

}  // namespace

extern "C" void* __wrap_calloc(size_t count, size_t size) {
  return failing ? nullptr : __real_calloc(count, size);
}

namespace testsys {

bool failAllocations(bool fail) {
  failing = fail;
  return true;
}

}  // namespace testsys
