// Manual-reset events and threads.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/events.h"
#include "platform/threads.h"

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

// blockedInWait says whether the thread `tid` of this process is asleep (state S in
// /proc), which a waiter that has announced itself only is inside its wait.
bool blockedInWait(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A set releases every thread waiting at that moment, even when the event is reset
// again before the waiter gets to run: the waiter must not go back to sleep.
TEST(Events, SetThenResetStillReleasesAWaiter) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EventHandle pulsed = eventCreate();
    EventHandle escape = eventCreate();  // ends the wait if the set was lost
    std::atomic<pid_t> tid{0};
    uint32_t which = 9;
    std::thread waiter([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      eventWaitFirstOfTwo(pulsed, escape, &which);
    });
    bool asleep = false;
    for (int i = 0; i < 10000 && !asleep; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      asleep = tid.load() != 0 && blockedInWait(tid.load());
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

// One set releases every thread asleep at that moment, whichever way it waits (on the
// event alone, or on it as the first or the second of two), even when a reset follows
// at once.
TEST(Events, OneSetReleasesEverySleeper) {
  constexpr int kWaiters = 6;
  EventHandle pulsed = eventCreate();
  EventHandle escape = eventCreate();  // ends the waits that the set did not reach
  std::atomic<bool> late{false};       // the set had its chance
  std::atomic<pid_t> tids[kWaiters] = {};
  std::atomic<bool> released[kWaiters] = {};
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      uint32_t which = 9;
      if (i % 3 == 0) {
        eventWait(pulsed);
      } else if (i % 3 == 1) {
        eventWaitFirstOfTwo(pulsed, escape, &which);
      } else {
        eventWaitFirstOfTwo(escape, pulsed, &which);
      }
      released[i] = !late.load();
      ++returned;
    });
  }
  bool asleep = false;
  for (int round = 0; round < 10000 && !asleep; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asleep = true;
    for (int i = 0; i < kWaiters; ++i) {
      asleep = asleep && tids[i].load() != 0 && blockedInWait(tids[i].load());
    }
  }
  if (asleep) {
    ASSERT_TRUE(eventSet(pulsed));
    ASSERT_TRUE(eventReset(pulsed));
    for (int i = 0; i < 10000 && returned.load() < kWaiters; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  late = true;
  // Sets again and again, so that even an event that wakes one sleeper a set ends
  // every wait.
  for (int i = 0; i < 1000 && returned.load() < kWaiters; ++i) {
    eventReset(pulsed);
    eventSet(pulsed);
    eventReset(escape);
    eventSet(escape);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  eventSet(escape);
  eventSet(pulsed);
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  ASSERT_TRUE(asleep) << "the waiters never went to sleep";
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_TRUE(released[i].load()) << "waiter " << i << " missed the set";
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
