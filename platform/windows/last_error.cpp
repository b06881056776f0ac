// The last-error code is the thread's own Win32 last-error value, the one GetLastError
// reads; Winsock keeps its codes there too.
#include "platform/last_error.h"

#include <windows.h>

const uint32_t kErrorInvalidArgument = ERROR_INVALID_PARAMETER;
const uint32_t kErrorNoMemory = ERROR_NOT_ENOUGH_MEMORY;
const uint32_t kErrorBadMessage = ERROR_INVALID_DATA;

uint32_t getLastErrorCode() {
  return GetLastError();
}

void setLastErrorCode(uint32_t code) {
  SetLastError(code);
}
