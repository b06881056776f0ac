// The stops are taken by a worker thread of the platform's that waits for them with
// sigwaitinfo: stopSignalsCatch blocks them in the thread that calls it, the program's
// main thread, and every thread that thread starts from then on inherits the block (the
// platform's own workers block every signal anyway). So no stop interrupts the
// program's threads, a write or a read that waits included, and no signal handler
// runs the program's code.
//
// The waiting thread records the first stop and posts a semaphore, on which a second
// worker waits to call the program's handler, so that the handler may block (on a
// stuck output, say) while the waiting thread goes on taking stops. Any later stop ends
// the process from the waiting thread: the default action is put back, the signal
// unblocked there and raised again, so the process ends as that signal ends it.
//
// Should a thread of the program take a stop all the same (one started before the
// catch, without the block), a handler does there what the waiting thread does.
#include "platform/stop_signals.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/last_error.h"
#include "platform/threads.h"

namespace {

constexpr int kStops[] = {SIGTERM, SIGINT, SIGHUP};

// The first stop's signal number, 0 until one comes.
std::atomic<int> firstStop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");
std::atomic<bool> caught{false};
// Posted once, by the first stop; the handler's thread waits on it.
sem_t begun;

int signalOf(StopKind kind) {
  switch (kind) {
    case StopKind::kInterrupt:
      return SIGINT;
    case StopKind::kHangUp:
      return SIGHUP;
    case StopKind::kTerminate:
      break;
  }
  return SIGTERM;
}

// endAsStopped ends the process as `stop` does by default. Safe in a signal handler.
[[noreturn]] void endAsStopped(int stop) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(stop, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, stop);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(stop);
  _exit(128 + stop);  // not reached: a stop's default action ends the process
}

// take records the stop `stop`: the first wakes the handler's thread, any later one ends
// the process. Safe in a signal handler.
void take(int stop) {
  int none = 0;
  if (!firstStop.compare_exchange_strong(none, stop)) {
    endAsStopped(stop);  // a second stop
  }
  int saved = errno;  // a signal handler leaves errno as it found it
  sem_post(&begun);
  errno = saved;
}

// waitForStops takes every stop of `stops` for the rest of the process.
void waitForStops(sigset_t stops) {
  for (;;) {
    int stop = sigwaitinfo(&stops, nullptr);
    if (stop > 0) {
      take(stop);
    }
    // Otherwise interrupted: wait again.
  }
}

void serve(void (*onStop)()) {
  while (sem_wait(&begun) != 0) {
    // interrupted: wait again
  }
  onStop();
  // The program ends the process with stopSignalsEnd; this thread has done its part.
}

}  // namespace

bool stopSignalsCatch(void (*onStop)()) {
  if (onStop == nullptr || caught.exchange(true)) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  if (sem_init(&begun, 0, 0) != 0) {
    setLastErrorCode(static_cast<uint32_t>(errno));
    return false;
  }
  // The stops not ignored since the start: those are taken.
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : kStops) {
    struct sigaction before {};
    if (sigaction(stop, nullptr, &before) != 0) {
      setLastErrorCode(static_cast<uint32_t>(errno));
      return false;
    }
    if (before.sa_handler != SIG_IGN) {
      sigaddset(&stops, stop);
    }
  }
  if (!threadStartWorker([onStop] { serve(onStop); }) ||
      !threadStartWorker([stops] { waitForStops(stops); })) {
    return false;  // its code; a thread already started waits for what never comes
  }
  struct sigaction handled {};
  handled.sa_handler = take;
  // Interrupted system calls go on; every stop is held while the handler runs.
  handled.sa_flags = SA_RESTART;
  handled.sa_mask = stops;
  for (int stop : kStops) {
    if (sigismember(&stops, stop) == 1 && sigaction(stop, &handled, nullptr) != 0) {
      setLastErrorCode(static_cast<uint32_t>(errno));
      return false;
    }
  }
  int status = pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  if (status != 0) {
    setLastErrorCode(static_cast<uint32_t>(status));
    return false;
  }
  return true;
}

void stopSignalsBegin(StopKind kind) {
  // To the process, as one from outside comes: the waiting thread takes it, or, not
  // caught, it has its own effect.
  kill(getpid(), signalOf(kind));
}

void stopSignalsEnd() {
  int stop = firstStop.load();
  endAsStopped(stop != 0 ? stop : SIGTERM);
}
