// Telling the service manager that runs the program how it stands: when it is ready to
// do its work and when it begins to stop, so that starting it waits until it works and
// a stop is seen as one. On POSIX systems by the protocol of sd_notify(3): one datagram
// to the local (AF_UNIX) socket that NOTIFY_SOCKET names, a path, or after a leading
// '@' a name in the abstract namespace. Without NOTIFY_SOCKET nothing is sent. On
// Windows a service (platform/service.h) tells the service control manager: ready is
// RUNNING, stopping STOP_PENDING with a wait hint; at a console nothing is sent.
#pragma once

// serviceNotifyReady tells the service manager "READY=1": the program does its work
// from now on. serviceNotifyStopping tells it "STOPPING=1": the program has begun to
// stop. Each returns true when the message was sent or there is no one to send it to;
// false with the system's code when it cannot be sent (kErrorInvalidArgument for a
// NOTIFY_SOCKET that names no local socket). Safe from any thread.
bool serviceNotifyReady();
bool serviceNotifyStopping();
