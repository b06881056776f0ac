// A program as a service of the system's service manager. On Windows the service control
// manager (SCM) starts the service's program with --service on its command line, which
// --install-service records (platform/command_line.h); the program then runs under the
// SCM's dispatcher and tells it how it stands through these calls. A stop or a shutdown
// from the SCM is a stop of platform/stop_signals.h, as Ctrl-C is at a console. POSIX
// systems start a service as any other program (systemd): there the program is never
// started as one, and these calls run it as at a console.
#pragma once

#include <cstdint>
#include <string>

// What a program is as a service.
struct ServiceDefinition {
  const char* name;         // "harkel": the service's name, and the source of its events in
                            // the system's log
  const char* displayName;  // the name the Services console shows
  const char* description;  // what the Services console says it does
  const char* outputFile;   // its output file when none is given, under the machine's
                            // folder for the data of programs (%ProgramData% on Windows),
                            // its parts separated by '/': "Pellamy/harkel/traps.log"
};

// The most time a pending start or stop may take before the SCM takes the service for
// hung, as the service tells it (the wait hint).
inline constexpr uint32_t kServiceStartWaitMs = 30000;
inline constexpr uint32_t kServiceStopWaitMs = 30000;

// serviceStarted says whether the service manager started the process as its service:
// on Windows, whether --service was given.
bool serviceStarted();

// serviceRun runs `work` and stores what it returns in `*status`. As a service
// (serviceStarted), it connects the process to the SCM first and runs `work` as the
// service `service`: the SCM sees it start pending until serviceNotifyReady
// (platform/service_notify.h) tells it that the service runs, and stopped
// once `work` returns or a stop ends the process; a stop from the SCM begins a stop as
// Ctrl-C does, and the SCM's user-defined control 128 is a status request
// (platform/status_request.h), as Ctrl-Break is. Otherwise it just calls `work`. False,
// with `work` not run, when the process cannot connect to the SCM (1063,
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, for a process that the SCM did not start).
bool serviceRun(const ServiceDefinition& service, int (*work)(), int* status);

// serviceOutputFile stores in `*path` the service's own output file, from
// `service.outputFile`: "C:\ProgramData\Pellamy\harkel\traps.log", and makes its
// folders ready for the service to write there, which only the system and the
// administrators may change from then on (users may read them): each one missing is
// made so, and one that anyone else may change (a user can make folders there before
// the service does) is taken over, its owner and permissions replaced. None of them,
// nor the file, is followed where it is a link or a junction. False, with the system's
// code, when the machine names no folder for the data of programs or a folder cannot
// be made or taken over, and on systems without services of this kind; false with
// `*link` the path of a link, a junction or a file's second name (a hard link) that
// stands in the place of one of the folders or of the file: the service does not
// write through one. `*link` is empty for every other failure.
bool serviceOutputFile(const ServiceDefinition& service, std::string* path, std::string* link);

// serviceFailed records that the service could not start, with `exitCode` (1 or more)
// the service-specific exit code that the SCM then shows (`sc query`: SERVICE_EXIT_CODE,
// beside WIN32_EXIT_CODE 1066), and writes what the program wrote to its standard output
// and standard error since it started to the system's log: an error event of the
// Application event log, whose source is the service's name. Does nothing when not
// running as a service.
void serviceFailed(uint32_t exitCode);
