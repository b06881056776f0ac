/*
 * Keeps the last error code separately for each thread, so a failure on one leaves the others'
 * codes alone.
 */
#include "platform/last_error.h"

#include <cerrno>

const uint32_t kErrorInvalidArgument = EINVAL;
const uint32_t kErrorNoMemory = ENOMEM;
const uint32_t kErrorBadMessage = EBADMSG;

namespace {
thread_local uint32_t lastErrorCode = 0;
}  // namespace

uint32_t getLastErrorCode() {
  return lastErrorCode;
}

void setLastErrorCode(uint32_t code) {
  lastErrorCode = code;
}
