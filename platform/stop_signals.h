// Stops from outside the program: on POSIX systems SIGTERM, SIGINT (Ctrl-C) and SIGHUP;
// on Windows the console's Ctrl-C, its window closed, the user logging off and the system
// shutting down. By default a stop ends the process at once, wherever it is. A program
// that catches the stops gets an orderly stop instead:
//
// 1. The first stop calls the program's handler, on a thread of the platform's own
//    (never inside a signal handler, never on a thread of the program). There the
//    program begins to wind down and wakes whatever has to finish: harkel stops the
//    trap receiver (trapReceiverStop) and wakes its main thread, which shows every trap
//    already queued, each report whole; agentcheck writes out its output buffer.
// 2. The process goes on until the program calls stopSignalsEnd, which ends it with the
//    status the first stop would have given at once: the signal's on POSIX (a shell
//    shows 128 + its number), on Windows the one the system's default console handler
//    gives (STATUS_CONTROL_C_EXIT).
// 3. A second stop, of any kind, ends the process at once with its own status, wherever
//    the program is: in the handler, in a report, in a write that a reader who never
//    reads keeps blocked. So a stop given twice (Ctrl-C pressed twice) always ends it.
//
// A stop that the process was set to ignore when it started (under nohup, a background
// job; Ctrl-C ignored by the console's parent on Windows) stays ignored. Windows itself
// ends a process a few seconds after a close, logoff or shutdown event, whatever it is
// doing. A stop that comes another way than a signal or a console event (the stop
// request of a Windows service, a test) goes the same path through stopSignalsBegin.
#pragma once

// The stops, by what they stand for; each system maps them to its own.
enum class StopKind {
  kTerminate,  // SIGTERM; on Windows the console closed, the system shut down
  kInterrupt,  // SIGINT; on Windows Ctrl-C
  kHangUp,     // SIGHUP; on Windows the user logged off
};

// stopSignalsCatch has `onStop` called at the first stop from now on, as described
// above. Call it on the program's main thread, before the program starts threads of its
// own: on POSIX systems the stops are blocked in the calling thread, and so in every
// thread it starts afterwards, and a thread of the platform's waits for them, so that
// no stop interrupts what the program's threads do. Once per process: a second call,
// or a null handler, fails with kErrorInvalidArgument. False with the system's code
// when the stops cannot be caught: they then go on ending the process at once.
bool stopSignalsCatch(void (*onStop)());

// stopSignalsBegin begins a stop as if `kind` had come from outside, and returns: the
// first calls the handler (on the platform's thread), a later one ends the process at
// once. Without stopSignalsCatch it ends the process as that stop would, or does
// nothing where the process ignores that stop. Safe from any thread.
void stopSignalsBegin(StopKind kind);

// stopSignalsEnd ends the process as the first stop would have ended it at once; as
// kTerminate would when no stop has come. Safe from any thread, the handler's included.
[[noreturn]] void stopSignalsEnd();
