#include "platform/threads.h"

#include <pthread.h>

#include <chrono>
#include <thread>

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
