#include "platform/last_error.h"

namespace {
thread_local uint32_t lastErrorCode = 0;
}  // namespace

uint32_t getLastErrorCode() {
  return lastErrorCode;
}

void setLastErrorCode(uint32_t code) {
  lastErrorCode = code;
}
