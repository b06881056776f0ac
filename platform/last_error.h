// The per-thread last-error code: a failing platform call leaves the reason here.
// Each thread sees only its own code; it starts at 0.
#pragma once

#include <cstdint>

uint32_t getLastErrorCode();
void setLastErrorCode(uint32_t code);

// The codes the platform's own checks leave, by meaning. Each system has its own
// numbers for them: errno values on POSIX, Win32 error codes on Windows.
extern const uint32_t kErrorInvalidArgument;  // EINVAL; ERROR_INVALID_PARAMETER
extern const uint32_t kErrorNoMemory;         // ENOMEM; ERROR_NOT_ENOUGH_MEMORY
extern const uint32_t kErrorBadMessage;       // EBADMSG; ERROR_INVALID_DATA
