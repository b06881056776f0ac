// Options that only one system has, which the programs take beside their own: on
// Windows "/?" for --help, and for a program that is a service --install-service,
// --uninstall-service and --service (platform/service.h). A system's own edition adds to
// its table (platform/posix/command_line.cpp, platform/windows/command_line.cpp) and the
// programs' parsing picks the entries up; no program names a system.
#pragma once

#include <cstddef>

#include "platform/service.h"

// One of the program's own options as it was given, for one of the system's options to
// pass on.
struct GivenOption {
  const char* name;   // "--output"
  const char* value;  // the value it was given; null for an option that takes none
  bool file;          // the value names a file
};

// What one of the system's own options is carried out with.
struct SystemOptionCall {
  const char* value;                 // the option's own value; null when it takes none
  const ServiceDefinition* service;  // the program's service; null for a program that is none
  const GivenOption* options;        // the program's own options given beside it, in
  size_t optionCount;                // the order of the program's table
};

struct SystemOption {
  const char* name;      // as typed: "/?"
  const char* sameAs;    // the option of every edition it stands for ("--help"); null for
                         // one of the system's own, which `run` carries out
  const char* argument;  // the name of its value in the usage ("FILE"); null for none
  const char* usage;     // what it does, for the usage
  bool service;          // taken only by a program that is a service
  // run carries out one of the system's own options. True when it is done; false with
  // the last-error code set when it failed.
  bool (*run)(const SystemOptionCall& call);
  // What the program says when `run` is done, before the service's name: "removed the
  // service" gives "harkel: removed the service harkel", and the program ends with
  // status 0. Null for an option that only prepares the program's work, which goes on.
  const char* done;
  // What the program says when `run` failed, before the service's name and the system's
  // text and code: "cannot remove the service" gives "harkel: cannot remove the service
  // harkel: Access is denied (5)" on standard error, and the program ends with status 1.
  const char* failed;
};

// systemOptions gives the system's table, `*count` entries.
const SystemOption* systemOptions(size_t* count);
