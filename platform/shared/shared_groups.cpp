// The shared allocator's groups: a fixed set of blocks in one static region, whose
// pages the system maps in only once they are written. A group takes a free block,
// carves its buffers from it one after the other, and counts them; every release
// counts one down (the releases of one thread in a run, at once), and the block is free
// again once the count, and the group's own hold on it, are gone. A pointer is told for a group's
// by its address alone, so sharedFree of a heap buffer costs two comparisons more.
//
// Under AddressSanitizer each buffer is preceded by a header with its size and state:
// a released buffer is poisoned, and a second release ends the program, as a second
// free of a heap buffer would.
#include "platform/shared/shared_groups.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/shared_allocator.h"

#if defined(__SANITIZE_ADDRESS__)
#define PELLAMY_CHECKED_GROUPS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLAMY_CHECKED_GROUPS 1
#endif
#endif

#if PELLAMY_CHECKED_GROUPS
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Room for the records of a trap of some hundred bindings; a larger one takes the rest
// from the heap.
constexpr size_t kBlockBytes = 64 * 1024;
// As many traps as a program may hold at once before the next takes the heap.
constexpr unsigned kBlocks = 32;
// As malloc aligns.
constexpr size_t kAlignment = 16;

static_assert(kBlocks <= 32, "the free blocks are the bits of one word");

alignas(64) uint8_t region[kBlocks * kBlockBytes];

// While a group is open its block counts kOpen: far more than its buffers can number,
// so that its buffers released meanwhile never bring the count to zero. The buffers
// carved are counted on the group's thread, and the count takes them in, less kOpen,
// once, when the group ends.
constexpr uint32_t kOpen = uint32_t{1} << 30;
static_assert(kBlockBytes < kOpen, "a block holds fewer buffers than kOpen");

struct Groups {
  alignas(64) std::atomic<uint32_t> free{~uint32_t{0}};  // bit i: block i is free
  // Buffers of each block not yet released, and kOpen while its group is open.
  std::atomic<uint32_t> live[kBlocks]{};
};
Groups groups;

// The group open on this thread.
struct OpenGroup {
  int depth = 0;        // sharedGroupBegin calls not yet ended
  int block = -1;       // -1: none (no block was free)
  size_t used = 0;      // bytes of the block carved so far
  uint32_t carved = 0;  // buffers carved so far
};
thread_local OpenGroup current;

// Releases made on this thread of the buffers of the block it carved last, not yet
// counted off that block: the records of a trap released by the thread that took them
// cost one atomic step, taken when the thread begins its next group, releases a buffer
// of another block, or ends. Releases on any other thread count at once, so that a
// thread that only releases never holds a block back.
struct Releases {
  int carvedLast = -1;  // the block of this thread's last group
  int block = -1;       // the block the count is for
  uint32_t count = 0;
  ~Releases();
};
thread_local Releases released;

uintptr_t addressOf(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

uint8_t* blockStart(unsigned block) {
  return region + size_t{block} * kBlockBytes;
}

#if PELLAMY_CHECKED_GROUPS
constexpr size_t kHeader = kAlignment;
constexpr uint32_t kLive = 0x4c495645;      // "LIVE"
constexpr uint32_t kReleased = 0x474f4e45;  // "GONE"
struct Header {
  uint32_t size;
  uint32_t state;
};
#else
constexpr size_t kHeader = 0;
#endif

void recycle(unsigned block) {
#if PELLAMY_CHECKED_GROUPS
  ASAN_POISON_MEMORY_REGION(blockStart(block), kBlockBytes);
#endif
  groups.free.fetch_or(uint32_t{1} << block, std::memory_order_release);
}

void drop(unsigned block, uint32_t count) {
  if (groups.live[block].fetch_sub(count, std::memory_order_acq_rel) == count) {
    recycle(block);
  }
}

void countReleases() {
  if (released.block >= 0) {
    drop(static_cast<unsigned>(released.block), released.count);
    released.block = -1;
    released.count = 0;
  }
}

Releases::~Releases() {
  countReleases();
}

}  // namespace

bool sharedGroupBegin() {
  if (current.depth++ > 0) {
    return current.block >= 0;
  }
  countReleases();
  uint32_t mask = groups.free.load(std::memory_order_acquire);
  while (mask != 0) {
    // The lowest free block: the one used last, still in the caches, as a rule.
    auto block = static_cast<unsigned>(std::countr_zero(mask));
    if (groups.free.compare_exchange_weak(mask, mask & ~(uint32_t{1} << block),
                                          std::memory_order_acquire)) {
      groups.live[block].store(kOpen, std::memory_order_relaxed);
      current.block = static_cast<int>(block);
      released.carvedLast = current.block;
      current.used = 0;
      current.carved = 0;
      return true;
    }
  }
  return false;
}

void sharedGroupEnd() {
  if (current.depth == 0 || --current.depth > 0) {
    return;
  }
  if (current.block >= 0) {
    // The buffers carved come in and the group's hold goes, in one step.
    drop(static_cast<unsigned>(current.block), kOpen - current.carved);
    current.block = -1;
  }
}

void* sharedGroupCarve(size_t bytes) {
  if (current.block < 0 || bytes > kBlockBytes) {
    return nullptr;
  }
  size_t size = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (size == 0) {
    size = kAlignment;  // an empty request still gets a pointer of its own
  }
  if (kHeader + size > kBlockBytes - current.used) {
    return nullptr;
  }
  auto block = static_cast<unsigned>(current.block);
  uint8_t* at = blockStart(block) + current.used;
  current.used += kHeader + size;
  ++current.carved;
#if PELLAMY_CHECKED_GROUPS
  ASAN_UNPOISON_MEMORY_REGION(at, kHeader + size);
  Header header{static_cast<uint32_t>(size), kLive};
  std::memcpy(at, &header, sizeof header);
  at += kHeader;
#endif
  std::memset(at, 0, size);
  return at;
}

bool sharedGroupRelease(void* pointer) {
  uintptr_t address = addressOf(pointer);
  if (address < addressOf(region) || address >= addressOf(region) + sizeof region) {
    return false;
  }
  auto block = static_cast<unsigned>((address - addressOf(region)) / kBlockBytes);
#if PELLAMY_CHECKED_GROUPS
  auto* at = static_cast<uint8_t*>(pointer);
  Header header;
  std::memcpy(&header, at - kHeader, sizeof header);
  if (header.state != kLive) {
    std::fprintf(stderr, "sharedFree: a buffer of a group released twice (%p)\n", pointer);
    std::abort();
  }
  header.state = kReleased;
  std::memcpy(at - kHeader, &header, sizeof header);
  ASAN_POISON_MEMORY_REGION(at, header.size);
#endif
  if (static_cast<int>(block) != released.carvedLast) {
    drop(block, 1);
    return true;
  }
  if (released.block != static_cast<int>(block)) {
    countReleases();
    released.block = static_cast<int>(block);
  }
  ++released.count;
  return true;
}
