// Options that only one system has, which the programs take beside their own: on
// Windows "/?" for --help. A system's own edition adds to its table (platform/posix/
// command_line.cpp, platform/windows/command_line.cpp) and the programs' parsing picks
// the entries up; no program names a system.
#pragma once

#include <cstddef>

struct SystemOption {
  const char* name;      // as typed: "/?"
  const char* program;   // the one program that takes it ("harkel"); null for both
  const char* sameAs;    // the option of every edition it stands for ("--help"); null for
                         // one of the system's own, which `run` carries out
  const char* argument;  // the name of its value in the usage ("FILE"); null for none
  const char* usage;     // what it does, for the usage
  // run carries out one of the system's own options, given with `value` (null when it
  // takes none), in place of the program's work, and gives the exit status.
  int (*run)(const char* value);
};

// systemOptions gives the system's table, `*count` entries.
const SystemOption* systemOptions(size_t* count);
