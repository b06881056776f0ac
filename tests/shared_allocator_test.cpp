// The shared allocator's groups: buffers carved from a block that is used again once
// every one of them is released, on any thread, in any order; and, under
// AddressSanitizer, a released buffer that is read, or released again, is reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/shared_allocator.h"

namespace {

bool zeroFilled(const void* buffer, size_t bytes) {
  const auto* at = static_cast<const uint8_t*>(buffer);
  for (size_t i = 0; i < bytes; ++i) {
    if (at[i] != 0) {
      return false;
    }
  }
  return true;
}

// A group's buffers, one per size, each filled with its own byte.
std::vector<void*> carveFilled(const std::vector<size_t>& sizes) {
  std::vector<void*> buffers;
  EXPECT_TRUE(sharedGroupBegin());
  for (size_t i = 0; i < sizes.size(); ++i) {
    void* buffer = sharedAlloc(sizes[i]);
    EXPECT_NE(nullptr, buffer);
    EXPECT_TRUE(zeroFilled(buffer, sizes[i])) << "buffer " << i;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer) % 16) << "buffer " << i;
    std::memset(buffer, static_cast<int>(i + 1), sizes[i]);
    buffers.push_back(buffer);
  }
  sharedGroupEnd();
  return buffers;
}

void expectFilled(const std::vector<void*>& buffers, const std::vector<size_t>& sizes) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto* at = static_cast<const uint8_t*>(buffers[i]);
    for (size_t j = 0; j < sizes[i]; ++j) {
      ASSERT_EQ(i + 1, at[j]) << "buffer " << i << " byte " << j;
    }
  }
}

const std::vector<size_t> kSizes = {40, 0, 1, 16, 17, 4, 300, 8};

// Each buffer has room of its own: none overlaps another, though all share a block.
TEST(SharedGroups, BuffersAreZeroFilledAlignedAndApart) {
  std::vector<void*> buffers = carveFilled(kSizes);
  expectFilled(buffers, kSizes);
  for (void* buffer : buffers) {
    sharedFree(buffer);
  }
}

// A block is used again once the group has ended and every buffer is released, not
// before: a kept buffer keeps its block, and the next group takes another.
TEST(SharedGroups, ABlockComesBackOnlyWithItsLastBuffer) {
  std::vector<void*> first = carveFilled(kSizes);
  std::vector<void*> second = carveFilled(kSizes);
  EXPECT_NE(first[0], second[0]);
  for (size_t i = 1; i < first.size(); ++i) {
    sharedFree(first[i]);
  }
  std::vector<void*> third = carveFilled(kSizes);
  EXPECT_NE(first[0], third[0]) << "a block came back with a buffer still held";
  expectFilled({first[0]}, {kSizes[0]});
  sharedFree(first[0]);
  std::vector<void*> fourth = carveFilled(kSizes);
  EXPECT_EQ(first[0], fourth[0]) << "the block did not come back";
  for (const std::vector<void*>* group : {&second, &third, &fourth}) {
    for (void* buffer : *group) {
      sharedFree(buffer);
    }
  }
}

// Released on another thread, last buffer first, the block comes back all the same;
// meanwhile the buffers keep what was written into them.
TEST(SharedGroups, ReleasedOnAnotherThreadInAnyOrder) {
  std::vector<void*> buffers = carveFilled(kSizes);
  void* start = buffers[0];
  std::thread([&] {
    expectFilled(buffers, kSizes);
    for (size_t i = buffers.size(); i-- > 0;) {
      sharedFree(buffers[i]);
    }
  }).join();
  std::vector<void*> again = carveFilled(kSizes);
  EXPECT_EQ(start, again[0]);
  for (void* buffer : again) {
    sharedFree(buffer);
  }
}

// Once every block is kept, a group finds none and its buffers come from the heap,
// which serves them as ever; a block released lets the next group have it.
TEST(SharedGroups, KeptBlocksLeaveTheHeapToLaterGroups) {
  std::vector<void*> kept;
  bool found = true;
  for (int i = 0; i < 10000 && found; ++i) {
    found = sharedGroupBegin();
    void* buffer = sharedAlloc(64);
    ASSERT_NE(nullptr, buffer);
    ASSERT_TRUE(zeroFilled(buffer, 64));
    sharedGroupEnd();
    kept.push_back(buffer);
  }
  ASSERT_FALSE(found) << "no group ever went without a block";
  ASSERT_GE(kept.size(), 2u);
  // The last buffer is a heap buffer, the one before it a group's.
  sharedFree(kept.back());
  kept.pop_back();
  EXPECT_FALSE(sharedGroupBegin());
  sharedGroupEnd();
  void* freed = kept.back();
  sharedFree(freed);
  kept.pop_back();
  EXPECT_TRUE(sharedGroupBegin());
  void* again = sharedAlloc(64);
  sharedGroupEnd();
  EXPECT_EQ(freed, again);
  sharedFree(again);
  for (void* buffer : kept) {
    sharedFree(buffer);
  }
}

// A buffer larger than what the block has left comes from the heap, and the group's
// later buffers from the block again; a group begun within a group is the same group.
TEST(SharedGroups, WhatTheBlockCannotHoldComesFromTheHeap) {
  ASSERT_TRUE(sharedGroupBegin());
  void* small = sharedAlloc(32);
  void* large = sharedAlloc(1 << 20);
  ASSERT_NE(nullptr, large);
  EXPECT_TRUE(zeroFilled(large, 1 << 20));
  EXPECT_TRUE(sharedGroupBegin());
  void* nested = sharedAlloc(32);
  sharedGroupEnd();
  void* after = sharedAlloc(32);
  sharedGroupEnd();
  // The block's buffers lie within its 64 KiB; the heap's elsewhere.
  auto offset = [small](void* p) {
    return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(small);
  };
  EXPECT_LT(offset(nested), 64u * 1024);
  EXPECT_LT(offset(after), 64u * 1024);
  for (void* buffer : {small, large, nested, after}) {
    sharedFree(buffer);
  }
  // Every buffer of the block is released: it is the next group's.
  ASSERT_TRUE(sharedGroupBegin());
  void* next = sharedAlloc(32);
  sharedGroupEnd();
  EXPECT_EQ(small, next);
  sharedFree(next);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the ownership rules are watched: a buffer read after its
// release, or released twice, ends the program with a report, also while the other
// buffers of its block are still held.
TEST(SharedGroupsDeathTest, UseAfterReleaseAndSecondReleaseAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto carvePair = [](void** first, void** second) {
    sharedGroupBegin();
    *first = sharedAlloc(24);
    *second = sharedAlloc(24);
    sharedGroupEnd();
  };
  EXPECT_DEATH(
      {
        void* released = nullptr;
        void* held = nullptr;
        carvePair(&released, &held);
        sharedFree(released);
        volatile uint8_t byte = *static_cast<volatile uint8_t*>(released);
        static_cast<void>(byte);
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        void* released = nullptr;
        void* held = nullptr;
        carvePair(&released, &held);
        sharedFree(released);
        sharedFree(released);
      },
      "released twice");
}
#endif

}  // namespace
