#include "platform/events.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>
#include <vector>

#include "platform/last_error.h"
#include "platform/mutex.h"
#include "platform/shared/event_sleeper.h"

// An event is one atomic word: bit 0 says whether it is set, the bits above count the
// sets that found it reset. Setting, resetting and testing an event are single atomic
// operations, and none makes a system call unless a thread sleeps in a wait.
//
// Every waiting thread sleeps on one futex word shared by all events, `generation`,
// which each set that changes an event moves on; a wait on two events then needs no
// registration with either. A waiter announces itself in `sleepers` before it reads
// `generation` and tests its events a last time; a set changes its event, then moves
// `generation`, then reads `sleepers`. All of these are sequentially consistent, so
// either the waiter's last test sees the set, or the futex sees `generation` moved and
// does not sleep, or the set sees the sleeper and wakes it. The system has a handful
// of events, so waking every sleeper on any set costs nothing that matters.
//
// A set releases every thread waiting at that moment, even when a reset follows before
// a released thread runs: a waiter notes the count when it begins and returns when the
// count has moved since, whatever the state is by then.
//
// An event may have a sleeper (event_sleeper.h): one thread at a time whose wait
// includes that event sleeps through it rather than on the futex word. It announces
// itself in `sleeperSleeps` before its last test, as a futex sleeper does in
// `sleepers`, and every set that changes an event wakes it when it sees it announced.
struct EventRecord {
  std::atomic<uint32_t> word{0};  // (sets << 1) | isSet
  std::atomic<const EventSleeper*> sleeper{nullptr};
};

namespace {

constexpr uint32_t kSetBit = 1;
// A set that finds the event reset adds one to the count and sets the bit.
constexpr uint32_t kSetStep = 2 + kSetBit;

// Threads that never end (the trap receiver, a monitor's loop) may still wait on or set
// events while the process exits, so the shared state is never destroyed, and every
// event stays reachable from here for as long as the process lives.
struct EventState {
  alignas(64) std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> sleepers{0};
  // The process's one event sleeper, whether a thread uses it, whether that one sleeps.
  std::atomic<const EventSleeper*> sleeper{nullptr};
  std::atomic<bool> sleeperTaken{false};
  std::atomic<uint32_t> sleeperSleeps{0};
  Mutex mutex;
  std::vector<EventRecord*> events GUARDED_BY(mutex);
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

EventState& state() {
  static EventState* shared = new EventState;
  return *shared;
}

uint32_t* futexWord(std::atomic<uint32_t>& word) {
  return reinterpret_cast<uint32_t*>(&word);
}

// released says whether an event whose word is `word` now was set at some time since
// its count was `seen`, or is set now.
bool released(uint32_t word, uint32_t seen) {
  return (word & kSetBit) != 0 || (word >> 1) != seen;
}

// A sleep has a bound, though the bound never decides anything: the kernel ends a
// timed futex wait that a signal handler interrupted with EINTR instead of restarting
// it, so a waiting thread comes back to user space after each handler, and goes back to
// sleep after another test. A ThreadSanitizer build runs a handler only when the thread
// that caught the signal next passes through code it instruments; with an unbounded
// wait, a stop or a status request caught by a thread asleep here would be held for as
// long as the event stays unset.
constexpr timespec kSleepBound{3600, 0};

// sleepThrough blocks until `done()` is true, sleeping through `sleeper`; false, at
// once, when another thread has it.
template <typename Done>
bool sleepThrough(const EventSleeper* sleeper, Done done) {
  EventState& shared = state();
  if (sleeper == nullptr || shared.sleeperTaken.exchange(true)) {
    return false;
  }
  while (!done()) {
    shared.sleeperSleeps.fetch_add(1);
    bool work = !done() && sleeper->sleep(sleeper->context);
    shared.sleeperSleeps.fetch_sub(1);
    if (work) {
      sleeper->work(sleeper->context);
    }
  }
  shared.sleeperTaken.store(false);
  return true;
}

// sleepUntil blocks until `done()` is true. `done` reads only event words. With a
// sleeper it sleeps through that, where no other thread does.
template <typename Done>
void sleepUntil(Done done, const EventSleeper* sleeper = nullptr) {
  EventState& shared = state();
  if (sleepThrough(sleeper, done)) {
    return;
  }
  while (!done()) {
    shared.sleepers.fetch_add(1);
    uint32_t generation = shared.generation.load();
    if (!done()) {
      // Returns at once when `generation` has moved since it was read; an interruption,
      // the bound or a wake-up for another event only leads to another test.
      syscall(SYS_futex, futexWord(shared.generation), FUTEX_WAIT_PRIVATE, generation, &kSleepBound,
              nullptr, 0);
    }
    shared.sleepers.fetch_sub(1);
  }
}

}  // namespace

EventHandle eventCreate() {
  EventHandle event = new (std::nothrow) EventRecord;
  if (event == nullptr) {
    setLastErrorCode(ENOMEM);
    return nullptr;
  }
  EventState& shared = state();
  MutexLock lock(shared.mutex);
  try {
    shared.events.push_back(event);
  } catch (const std::bad_alloc&) {
    delete event;
    setLastErrorCode(ENOMEM);
    return nullptr;
  }
  return event;
}

bool eventSet(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  uint32_t word = event->word.load();
  do {
    if ((word & kSetBit) != 0) {
      return true;  // already set: no thread sleeps on it
    }
  } while (!event->word.compare_exchange_weak(word, word + kSetStep));
  EventState& shared = state();
  shared.generation.fetch_add(1);
  if (shared.sleepers.load() != 0) {
    syscall(SYS_futex, futexWord(shared.generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
  }
  if (shared.sleeperSleeps.load() != 0) {
    const EventSleeper* sleeper = shared.sleeper.load();
    sleeper->wake(sleeper->context);
  }
  return true;
}

bool eventAttachSleeper(EventHandle event, const EventSleeper* sleeper) {
  if (event == nullptr || sleeper == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  state().sleeper.store(sleeper);
  event->sleeper.store(sleeper);
  return true;
}

bool eventReset(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  event->word.fetch_and(~kSetBit);
  return true;
}

bool eventWait(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  const uint32_t seen = event->word.load() >> 1;
  sleepUntil([event, seen] { return released(event->word.load(), seen); }, event->sleeper.load());
  return true;
}

bool eventWaitFirstOfTwo(EventHandle first, EventHandle second, uint32_t* which) {
  if (first == nullptr || second == nullptr || which == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  const uint32_t seenFirst = first->word.load() >> 1;
  const uint32_t seenSecond = second->word.load() >> 1;
  // Decided by the test that ends the wait: a reset after it changes nothing. The
  // second is read before the first, so that a first set before the second was seen
  // still wins.
  uint32_t result = 0;
  const EventSleeper* sleeper = first->sleeper.load();
  sleepUntil(
      [&] {
        const bool secondReleased = released(second->word.load(), seenSecond);
        if (released(first->word.load(), seenFirst)) {
          result = 0;
          return true;
        }
        if (secondReleased) {
          result = 1;
          return true;
        }
        return false;
      },
      sleeper != nullptr ? sleeper : second->sleeper.load());
  *which = result;
  return true;
}
