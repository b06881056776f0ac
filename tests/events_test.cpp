// Manual-reset events and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/events.h"
#include "platform/threads.h"
#include "tests/test_support.h"

namespace {

using testsupport::exitAfter;
using testsupport::waitUntil;
using testsupport::Watchdog;

// Every wait here is bounded: a fault that loses a set ends the test with a failure
// instead of hanging it.
constexpr std::chrono::seconds kLimit{30};
// How long a thread may take to go to sleep in its wait, or to return from it once let
// go: far past what it takes.
constexpr std::chrono::seconds kAsleepLimit{10};

TEST(Events, StayUntilReset) {
  Watchdog watchdog(kLimit, exitAfter("a wait on a set event"));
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
  Watchdog watchdog(kLimit, exitAfter("a wait on two set events"));
  EventHandle stop = eventCreate();
  EventHandle trap = eventCreate();
  uint32_t which = 9;
  ASSERT_TRUE(eventSet(trap));
  ASSERT_TRUE(eventWaitFirstOfTwo(stop, trap, &which));
  EXPECT_EQ(1u, which);
  ASSERT_TRUE(eventSet(stop));
  ASSERT_TRUE(eventWaitFirstOfTwo(stop, trap, &which));
  EXPECT_EQ(0u, which);
  // The first reset again: the second, still set, is the one reported.
  ASSERT_TRUE(eventReset(stop));
  ASSERT_TRUE(eventWaitFirstOfTwo(stop, trap, &which));
  EXPECT_EQ(1u, which);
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
    Watchdog watchdog(kLimit, exitAfter("a waiter woken by a set from another thread"));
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

// The two ways to wait on an event: alone, or as the first of two.
enum class Wait { kOnTwo, kOnOne };
struct WaitKind {
  const char* label;
  Wait wait;
};
const WaitKind kWaitKinds[] = {
    {"eventWaitFirstOfTwo", Wait::kOnTwo},
    {"eventWait", Wait::kOnOne},
};

// waitOn waits on `event` the way `wait` says, with `second` as the second of two.
void waitOn(Wait wait, EventHandle event, EventHandle second, uint32_t* which) {
  if (wait == Wait::kOnTwo) {
    eventWaitFirstOfTwo(event, second, which);
  } else {
    eventWait(event);
  }
}

// An event set and then reset holds a wait that begins afterwards, on it alone or on it
// as the first of two, until the next set: the waiter goes to sleep (where the system
// shows it; elsewhere it is given a moment to return wrongly), and a wait on two ends
// only with the other event, which it reports.
TEST(Events, ResetHoldsTheNextWaiter) {
  const bool statesShown =
      testsys::threadBlocked(testsys::currentThread()) != testsys::Blocked::kUnknown;
  for (const WaitKind& c : kWaitKinds) {
    SCOPED_TRACE(c.label);
    EventHandle event = eventCreate();
    EventHandle other = eventCreate();
    ASSERT_TRUE(eventSet(event));
    ASSERT_TRUE(eventReset(event));
    std::atomic<testsys::ThreadTag> tid{0};
    std::atomic<bool> returned{false};
    uint32_t which = 9;
    Watchdog watchdog(kLimit, exitAfter("a wait on an event that was reset"));
    std::thread waiter([&] {
      tid = testsys::currentThread();
      waitOn(c.wait, event, other, &which);
      returned = true;
    });
    if (statesShown) {
      EXPECT_TRUE(waitUntil(
          [&] {
            return returned.load() || (tid.load() != 0 && testsys::threadBlocked(tid.load()) ==
                                                              testsys::Blocked::kYes);
          },
          kAsleepLimit));
    } else {
      waitUntil([&] { return returned.load(); }, std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(returned.load()) << "the wait returned on an event that was reset";
    ASSERT_TRUE(eventSet(c.wait == Wait::kOnTwo ? other : event));
    waiter.join();
    EXPECT_TRUE(returned.load());
    if (c.wait == Wait::kOnTwo) {
      EXPECT_EQ(1u, which) << "the reset event was reported";
    }
  }
}

// Many sets and resets racing with waits: every wait that starts after a set, and
// before the matching reset, returns. Both sides count the rounds they complete; a
// lost wake-up would stall them, and the watchdog then ends both loops short.
TEST(Events, NoLostWakeUps) {
  EventHandle ping = eventCreate();
  EventHandle pong = eventCreate();
  constexpr int kRounds = 2000;
  std::atomic<bool> abandoned{false};
  std::atomic<int> partnerRounds{0};
  int rounds = 0;
  std::atomic<bool> partnerDone{false};
  std::atomic<bool> mainDone{false};
  Watchdog watchdog(kLimit, [&] {
    abandoned = true;
    // Sets until both loops have seen that they are abandoned (at most 30 s).
    for (int i = 0; i < 3000 && !(partnerDone && mainDone); ++i) {
      eventSet(ping);
      eventSet(pong);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread partner([&] {
    for (int i = 0; i < kRounds && !abandoned; ++i) {
      eventWait(ping);
      if (abandoned) {
        break;
      }
      eventReset(ping);
      eventSet(pong);
      ++partnerRounds;
    }
    partnerDone = true;
  });
  for (int i = 0; i < kRounds && !abandoned; ++i) {
    eventSet(ping);
    eventWait(pong);
    if (abandoned) {
      break;
    }
    eventReset(pong);
    ++rounds;
  }
  mainDone = true;
  partner.join();
  watchdog.disarm();
  EXPECT_FALSE(watchdog.fired()) << "a wake-up was lost";
  EXPECT_EQ(kRounds, rounds);
  EXPECT_EQ(kRounds, partnerRounds.load());
}

// blockedInWait says whether the thread `tid` of this process is asleep as the system
// shows it, which a waiter that has announced itself only is inside its wait.
bool blockedInWait(testsys::ThreadTag tid) {
  return testsys::threadBlocked(tid) == testsys::Blocked::kYes;
}

// A set releases every thread waiting at that moment, even when the event is reset
// again before the waiter gets to run: the waiter must not go back to sleep. Each
// round puts a waiter to sleep, sets and at once resets its event.
TEST(Events, SetThenResetStillReleasesAWaiter) {
  // Wine keeps no thread states; the Windows stage leaves this test out.
  PELLAMY_REQUIRE(testsys::threadBlocked(testsys::currentThread()) != testsys::Blocked::kUnknown,
                  "the system does not show whether a thread is asleep");
  for (const WaitKind& c : kWaitKinds) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(c.label) + ", round " + std::to_string(round));
      EventHandle pulsed = eventCreate();
      EventHandle escape = eventCreate();  // ends a wait on two if the set was lost
      std::atomic<testsys::ThreadTag> tid{0};
      std::atomic<bool> returned{false};
      uint32_t which = 9;
      std::thread waiter([&] {
        tid = testsys::currentThread();
        waitOn(c.wait, pulsed, escape, &which);
        returned = true;
      });
      bool asleep =
          waitUntil([&] { return tid.load() != 0 && blockedInWait(tid.load()); }, kAsleepLimit);
      if (asleep) {
        ASSERT_TRUE(eventSet(pulsed));
        ASSERT_TRUE(eventReset(pulsed));
      }
      bool lost = false;
      if (c.wait == Wait::kOnTwo) {
        eventSet(escape);
      } else {
        // A wait on one event has no escape: a waiter still asleep after 10 s lost the
        // set, and a second set lets it go.
        lost = !waitUntil([&] { return returned.load(); }, kAsleepLimit);
        eventSet(pulsed);
      }
      waiter.join();
      ASSERT_TRUE(asleep) << "the waiter never went to sleep";
      if (c.wait == Wait::kOnTwo) {
        EXPECT_EQ(0u, which) << "the set was lost to the reset that followed it";
      }
      ASSERT_FALSE(lost) << "the set was lost to the reset that followed it";
    }
  }
}

// One set releases every thread asleep at that moment, whichever way it waits (on the
// event alone, or on it as the first or the second of two), even when a reset follows
// at once.
TEST(Events, OneSetReleasesEverySleeper) {
  // Wine keeps no thread states; the Windows stage leaves this test out.
  PELLAMY_REQUIRE(testsys::threadBlocked(testsys::currentThread()) != testsys::Blocked::kUnknown,
                  "the system does not show whether a thread is asleep");
  constexpr int kWaiters = 6;
  EventHandle pulsed = eventCreate();
  EventHandle escape = eventCreate();  // ends the waits that the set did not reach
  std::atomic<bool> late{false};       // the set had its chance
  std::atomic<testsys::ThreadTag> tids[kWaiters] = {};
  std::atomic<bool> released[kWaiters] = {};
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = testsys::currentThread();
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
  bool asleep = waitUntil(
      [&] {
        for (int i = 0; i < kWaiters; ++i) {
          if (tids[i].load() == 0 || !blockedInWait(tids[i].load())) {
            return false;
          }
        }
        return true;
      },
      kAsleepLimit);
  if (asleep) {
    ASSERT_TRUE(eventSet(pulsed));
    ASSERT_TRUE(eventReset(pulsed));
    waitUntil([&] { return returned.load() >= kWaiters; }, kAsleepLimit);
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
  Watchdog watchdog(kLimit, exitAfter("the wait for a started thread"));
  startedRuns = 0;  // the count is this run's, also under --gtest_repeat
  threadDone = eventCreate();
  ASSERT_TRUE(threadStart(endsEarly));
  ASSERT_TRUE(eventWait(threadDone));
  EXPECT_EQ(1, startedRuns.load());
}

}  // namespace
