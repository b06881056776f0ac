// Status requests over SIGUSR1. The signal handler only posts a semaphore (sem_post is
// safe in a signal handler); a thread of its own waits on it and calls the program's
// handler, so the handler may do anything a thread may. The handler is installed for
// the whole process, so the signal is taken whichever thread it lands on.
#include "platform/status_request.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/last_error.h"
#include "platform/threads.h"

namespace {

sem_t requests;
std::atomic<bool> listening{false};

void onSignal(int) {
  int saved = errno;  // a signal handler leaves errno as it found it
  sem_post(&requests);
  errno = saved;
}

void serve(void (*handler)()) {
  threadSetName("status request");
  for (;;) {
    if (sem_wait(&requests) == 0) {
      handler();
    }
    // Otherwise interrupted by another signal: wait again.
  }
}

}  // namespace

bool statusRequestListen(void (*handler)()) {
  if (handler == nullptr || listening.exchange(true)) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  if (sem_init(&requests, 0, 0) != 0) {
    setLastErrorCode(static_cast<uint32_t>(errno));
    listening.store(false);
    return false;
  }
  if (!threadStartWorker([handler] { serve(handler); })) {
    sem_destroy(&requests);
    listening.store(false);
    return false;
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Calls that the signal interrupts go on as if it had not come.
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &action, nullptr) != 0) {
    // The thread stays, waiting on a semaphore that nothing posts.
    setLastErrorCode(static_cast<uint32_t>(errno));
    return false;
  }
  return true;
}
