// Threads and sleeping.
#pragma once

#include <cstdint>
#include <functional>

// threadStart runs `entry` on a new detached thread with the default stack size.
// Returns false (last-error code from the system) when the thread cannot start.
bool threadStart(void (*entry)());

// threadExit ends the calling thread, which must be one started by threadStart.
[[noreturn]] void threadExit();

// sleepMilliseconds suspends the calling thread for at least `milliseconds`.
void sleepMilliseconds(uint32_t milliseconds);

// threadStartWorker runs `work` on a new detached thread that takes none of the
// process's asynchronous signals (on POSIX they stay blocked there), so that a stop
// always reaches one of the program's own threads. For the platform's own workers,
// such as the trap receiver. Returns false (last-error code from the system, or
// kErrorNoMemory) when the thread cannot start.
bool threadStartWorker(std::function<void()> work);

// threadSetName names the calling thread where the system's tools show it (POSIX:
// /proc/PID/task/TID/comm, top, ps -L; the first 15 characters). Windows: nothing.
void threadSetName(const char* name);
