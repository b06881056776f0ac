// The stops are caught with a handler that any thread may run: the trap receiver's as
// well as the deferring one. Two flags, both sequentially consistent, settle who ends
// the process. The handler records the stop and then looks at the deferral depth; the
// deferring thread raises the depth (or lowers it to zero) and then looks at the stop.
// Whatever the interleaving, at least one of the two sees the other's write, so a stop
// is never lost and never ends the process while a deferral is open: when the handler
// sees no deferral, the deferring thread's next stopSignalsDefer sees the stop and ends
// the process before its work begins. No signal mask changes around the work, so
// deferring costs no system call.
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/last_error.h"

namespace {

constexpr int kStops[] = {SIGTERM, SIGINT, SIGHUP};

// The first stop's signal number, 0 until one comes.
std::atomic<int> pendingStop{0};
// Open stopSignalsDefer pairs; changed by the deferring thread only.
std::atomic<int> deferrals{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free flags");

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

void onStop(int stop) {
  int none = 0;
  pendingStop.compare_exchange_strong(none, stop);
  if (deferrals.load() == 0) {
    endAsStopped(pendingStop.load());
  }
}

}  // namespace

bool stopSignalsCatch() {
  struct sigaction caught {};
  caught.sa_handler = onStop;
  // Interrupted system calls go on; every stop is held while the handler runs.
  caught.sa_flags = SA_RESTART;
  sigemptyset(&caught.sa_mask);
  for (int stop : kStops) {
    sigaddset(&caught.sa_mask, stop);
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
    if (sigaction(stop, &caught, nullptr) != 0) {
      setLastErrorCode(static_cast<uint32_t>(errno));
      return false;
    }
  }
  return true;
}

void stopSignalsDefer() {
  if (deferrals.fetch_add(1) == 0 && pendingStop.load() != 0) {
    endAsStopped(pendingStop.load());
  }
}

void stopSignalsAllow() {
  if (deferrals.fetch_sub(1) == 1 && pendingStop.load() != 0) {
    endAsStopped(pendingStop.load());
  }
}
