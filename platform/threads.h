// Threads and sleeping.
#pragma once

#include <cstdint>

// threadStart runs `entry` on a new detached thread with the default stack size.
// Returns false (last-error code from the system) when the thread cannot start.
bool threadStart(void (*entry)());

// threadExit ends the calling thread, which must be one started by threadStart.
[[noreturn]] void threadExit();

// sleepMilliseconds suspends the calling thread for at least `milliseconds`.
void sleepMilliseconds(uint32_t milliseconds);
