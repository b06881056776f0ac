// The command line of both programs: --help and --version, which every edition takes,
// the program's own options, those of the system (platform/command_line.h), and the
// lines of what a program does not take. Also the line of a PELLAMY_ port setting that
// is not a port number.
#pragma once

#include <cstddef>
#include <string>

#include "platform/command_line.h"
#include "platform/environment.h"

// The exit status after a command line the program does not take.
inline constexpr int kUsageStatus = 2;

// The most options of its own a program has.
inline constexpr size_t kMaxProgramOptions = 8;

// One option of a program's own, in the long form "--name"; its value comes as the next
// argument or after "=" ("--output FILE", "--output=FILE").
struct ProgramOption {
  const char* name;      // "--output"
  const char* argument;  // the name of its value in the usage ("FILE"); null for none
  const char* usage;     // what it does, for the usage
  bool file;             // its value names a file
};

// What the command line of a program is checked against.
struct ProgramCommandLine {
  const char* name;              // "harkel"
  const char* summary;           // one line under the usage's first: what the program does
  const ProgramOption* options;  // its own, at most kMaxProgramOptions
  size_t optionCount;
  const ServiceDefinition* service;  // what it is as a service; null for a program that is
                                     // none, which takes none of the system's service options
};

// What a command line asked for.
struct CommandLine {
  bool help;     // --help, -h, or one of the system's that stands for it ("/?")
  bool version;  // --version, -V
  // The program's own options, by their place in its table: whether each was given, and
  // the value it was given last (an argument of argv), null for one that takes none.
  bool given[kMaxProgramOptions];
  const char* value[kMaxProgramOptions];
  // One of the system's own options, last given, to carry out in place of the program's
  // work; null for none.
  const SystemOption* systemOption;
  const char* systemValue;
};

// parseCommandLine reads the arguments argv[1] to argv[argc - 1] into `*out`, in order:
// --help or --version (or an argument not taken) ends the reading there, so that what
// comes first decides. False when an argument is not taken (an unknown option, any other
// argument, an option without its value or with one it does not take), with `*error`
// the line that names it, "harkel: unrecognized option '--jsn'" and a line end, and
// `*out` left empty.
bool parseCommandLine(const ProgramCommandLine& program, int argc, char** argv, CommandLine* out,
                      std::string* error);

// usageText returns the text --help prints: the usage line, the summary, every option
// the program takes on this system, and the environment variables it reads.
std::string usageText(const ProgramCommandLine& program);

// versionText returns the line --version prints: the name and the version, "harkel
// 0.1.0", and a line end.
std::string versionText(const ProgramCommandLine& program);

// runCommandLine parses the command line into `*out` and does what it asks that is not
// the program's own work: it prints the usage or the version on standard output, or the
// line naming what is not taken and "Try 'harkel --help'." on standard error, or carries
// out one of the system's own options, with the program's own options given beside it,
// and prints what came of it (SystemOption: `done` on standard output, `failed` with the
// system's text and code on standard error). Returns the exit status to end with after
// that (0, kUsageStatus, or 1 when the system's option failed), or -1 when the program
// goes on with its work.
int runCommandLine(const ProgramCommandLine& program, int argc, char** argv, CommandLine* out);

// badPortSettingLine returns the line that names a port setting that is not a port
// number, "harkel: PELLAMY_SNMP_PORT is \" 161\", not a port number from 1 to 65535" and
// a line end; bytes of the value outside printable ASCII are shown as \xHH, and a long
// value is cut. Empty for a valid setting.
std::string badPortSettingLine(const char* program, const PortSetting& setting);

// reportBadPortSetting writes badPortSettingLine to standard error when `setting` is
// not valid, after handing standard output on, so that the line comes before the
// failure lines that follow it.
void reportBadPortSetting(const char* program, const PortSetting& setting);
