// Manual-reset events and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/events.h"
#include "platform/threads.h"
#include "test_system.h"

namespace {

TEST(Events, StayUntilReset) {
  EventHandle event = eventCreate();
  ASSERT_NE(nullptr, event);
  ASSERT_TRUE(eventSet(event));
  EXPECT_TRUE(eventWait(event));
  EXPECT_TRUE(eventWait(event));  // still set: returns at once
  ASSERT_TRUE(eventReset(event));
  ASSERT_TRUE(eventSet(event));
  EXPECT_TRUE(eventWait(event));
}

TEST(Events, FirstWinsWhenBothAreSet) {
  EventHandle stop = eventCreate();
  EventHandle trap = eventCreate();
  uint32_t which = 9;
  ASSERT_TRUE(eventSet(trap));
  ASSERT_TRUE(eventWaitFirstOfTwo(stop, trap, &which));
  EXPECT_EQ(1u, which);
  ASSERT_TRUE(eventSet(stop));
  ASSERT_TRUE(eventWaitFirstOfTwo(stop, trap, &which));
  EXPECT_EQ(0u, which);
}

TEST(Events, NullHandlesFail) {
  uint32_t which = 0;
  EXPECT_FALSE(eventSet(nullptr));
  EXPECT_FALSE(eventReset(nullptr));
  EXPECT_FALSE(eventWait(nullptr));
  EXPECT_FALSE(eventWaitFirstOfTwo(nullptr, nullptr, &which));
}

// A waiter that is already blocked is woken by a set from another thread, for each of
// the two events of a wait on two.
TEST(Events, SetFromAnotherThreadWakesAWaiter) {
  for (uint32_t expected : {0u, 1u}) {
    SCOPED_TRACE(expected);
    EventHandle events[2] = {eventCreate(), eventCreate()};
    EventHandle ready = eventCreate();
    std::atomic<bool> woke{false};
    uint32_t which = 9;
    std::thread waiter([&] {
      eventSet(ready);
      eventWaitFirstOfTwo(events[0], events[1], &which);
      woke = true;
    });
    ASSERT_TRUE(eventWait(ready));
    // The waiter may not have gone to sleep yet; either way the set must reach it.
    EXPECT_FALSE(woke.load());
    ASSERT_TRUE(eventSet(events[expected]));
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(expected, which);
  }
}

// Many sets and resets racing with waits: every wait that starts after a set, and
// before the matching reset, returns.
TEST(Events, NoLostWakeUps) {
  EventHandle ping = eventCreate();
  EventHandle pong = eventCreate();
  constexpr int kRounds = 2000;
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      eventWait(ping);
      eventReset(ping);
      eventSet(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    eventSet(ping);
    eventWait(pong);
    eventReset(pong);
  }
  partner.join();
  SUCCEED();
}

// A set releases every thread waiting at that moment, even when the event is reset
// again before the waiter gets to run: the waiter must not go back to sleep.
TEST(Events, SetThenResetStillReleasesAWaiter) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EventHandle pulsed = eventCreate();
    EventHandle escape = eventCreate();  // ends the wait if the set was lost
    std::atomic<testsys::ThreadTag> tid{0};
    uint32_t which = 9;
    std::thread waiter([&] {
      tid = testsys::currentThread();
      eventWaitFirstOfTwo(pulsed, escape, &which);
    });
    // The waiter has announced itself; it is inside its wait once the system shows it
    // asleep.
    bool asleep = false;
    bool unknown = false;
    for (int i = 0; i < 10000 && !asleep && !unknown; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (tid.load() != 0) {
        testsys::Blocked state = testsys::threadBlocked(tid.load());
        asleep = state == testsys::Blocked::kYes;
        unknown = state == testsys::Blocked::kUnknown;
      }
    }
    if (unknown) {
      eventSet(escape);
      waiter.join();
      GTEST_SKIP() << "the system does not show whether a thread is asleep";
    }
    if (asleep) {
      ASSERT_TRUE(eventSet(pulsed));
      ASSERT_TRUE(eventReset(pulsed));
    }
    eventSet(escape);
    waiter.join();
    ASSERT_TRUE(asleep) << "the waiter never went to sleep";
    EXPECT_EQ(0u, which) << "the set was lost to the reset that followed it";
  }
}

std::atomic<int> startedRuns{0};
EventHandle threadDone = nullptr;

void endsEarly() {
  startedRuns++;
  eventSet(threadDone);
  threadExit();
}

TEST(Threads, StartAndExit) {
  threadDone = eventCreate();
  ASSERT_TRUE(threadStart(endsEarly));
  ASSERT_TRUE(eventWait(threadDone));
  EXPECT_EQ(1, startedRuns.load());
}

}  // namespace
