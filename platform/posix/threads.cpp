#include "platform/threads.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/last_error.h"

namespace {
void* runEntry(void* entry) {
  reinterpret_cast<void (*)()>(entry)();
  return nullptr;
}
}  // namespace

bool threadStart(void (*entry)()) {
  pthread_attr_t attributes;
  int status = pthread_attr_init(&attributes);
  if (status == 0) {
    status = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (status == 0) {
      pthread_t thread;
      status = pthread_create(&thread, &attributes, runEntry, reinterpret_cast<void*>(entry));
    }
    pthread_attr_destroy(&attributes);
  }
  if (status != 0) {
    setLastErrorCode(static_cast<uint32_t>(status));
    return false;
  }
  return true;
}

void threadExit() {
  pthread_exit(nullptr);
}

void sleepMilliseconds(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool threadStartWorker(std::function<void()> work) {
  // A new thread starts with its creator's signal mask: block every asynchronous
  // signal for the moment of the start, then give this thread its own mask back. The
  // signals of a fault stay open, so that a fault of the worker's reaches its handler
  // (a crash report, a sanitizer's) instead of ending the process unreported.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    sigdelset(&all, fault);
  }
  int status = pthread_sigmask(SIG_SETMASK, &all, &before);
  if (status != 0) {
    setLastErrorCode(static_cast<uint32_t>(status));
    return false;
  }
  bool started = false;
  try {
    std::thread(std::move(work)).detach();
    started = true;
  } catch (const std::system_error& error) {
    setLastErrorCode(static_cast<uint32_t>(error.code().value()));
  } catch (const std::bad_alloc&) {
    setLastErrorCode(kErrorNoMemory);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

void threadSetName(const char* name) {
  char kept[16] = {};
  std::strncpy(kept, name, sizeof kept - 1);
  pthread_setname_np(pthread_self(), kept);
}
