// The operator's request for a program's status while it runs: on POSIX systems the
// signal SIGUSR1 (`kill -USR1 PID`, `systemctl kill -s USR1 harkel`); on Windows,
// Ctrl-Break at the program's console.
#pragma once

// statusRequestListen has `handler` called each time the operator asks for the
// program's status, from then on for the rest of the process. The handler runs on a
// thread of its own (never inside a signal handler), one call at a time, once for each
// request (requests that come while it runs are counted and answered after it).
// Before this call such a request has the system's default effect (SIGUSR1 ends the
// process). Once per process: a second call fails with kErrorInvalidArgument, as does a
// null handler; otherwise false leaves the system's code.
bool statusRequestListen(void (*handler)());
