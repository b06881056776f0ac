// The per-thread last-error code: a failing platform call leaves the reason here.
// Each thread sees only its own code; it starts at 0.
#pragma once

#include <cstdint>

uint32_t getLastErrorCode();
void setLastErrorCode(uint32_t code);
