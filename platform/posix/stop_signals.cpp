// The stops are caught with a handler that any thread of the program may run. It only
// records the first stop and posts a semaphore (both safe in a signal handler); a
// worker thread of the platform waits on the semaphore and calls the program's handler,
// so that handler may do anything a thread may. Any later stop ends the process right
// in the signal handler: the default action is put back, the signal unblocked on that
// thread and raised again, so the process ends as that signal ends it.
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

void onSignal(int stop) {
  int none = 0;
  if (!firstStop.compare_exchange_strong(none, stop)) {
    endAsStopped(stop);  // a second stop
  }
  int saved = errno;  // a signal handler leaves errno as it found it
  sem_post(&begun);
  errno = saved;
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
  if (!threadStartWorker([onStop] { serve(onStop); })) {
    return false;  // its code; the semaphore stays, posted by nothing
  }
  struct sigaction handled {};
  handled.sa_handler = onSignal;
  // Interrupted system calls go on; every stop is held while the handler runs.
  handled.sa_flags = SA_RESTART;
  sigemptyset(&handled.sa_mask);
  for (int stop : kStops) {
    sigaddset(&handled.sa_mask, stop);
  }
  for (int stop : kStops) {
    struct sigaction before {};
    if (sigaction(stop, nullptr, &before) != 0) {
      setLastErrorCode(static_cast<uint32_t>(errno));
      return false;
    }
    if (before.sa_handler == SIG_IGN) {
      continue;
    }
    if (sigaction(stop, &handled, nullptr) != 0) {
      setLastErrorCode(static_cast<uint32_t>(errno));
      return false;
    }
  }
  return true;
}

void stopSignalsBegin(StopKind kind) {
  int stop = signalOf(kind);
  struct sigaction now {};
  sigaction(stop, nullptr, &now);
  if (now.sa_handler == onSignal) {
    onSignal(stop);  // what the signal would do, on this thread, whichever it is
    return;
  }
  if (now.sa_handler != SIG_IGN) {
    // Not caught: to the process, which may end as the signal ends it; not to this
    // thread, which may be one that takes no signal.
    kill(getpid(), stop);
  }
}

void stopSignalsEnd() {
  int stop = firstStop.load();
  endAsStopped(stop != 0 ? stop : SIGTERM);
}
