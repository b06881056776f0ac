// The command line of both programs, the usage and version they print, and the PELLAMY_
// port settings with the line that names a bad one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/common/command_line.h"
#include "platform/environment.h"
#include "tests/test_support.h"

namespace {

using testsupport::ScopedEnvironment;

// The order is part of the tests: parse() and the service test read given[0] as "--json" and
// value[1] as "--output", so a row put in front would shift both. A null second field marks an
// option without a value, which is why "--json=yes" is refused while "--output=t.log" is taken.
constexpr ProgramOption kOptions[] = {
    {"--json", nullptr, "one JSON record per trap", false},
    {"--output", "FILE", "append to FILE", true},
};
constexpr ProgramCommandLine kHarkel = {"harkel", "Show every trap.", kOptions, 2, nullptr};
// A program with no options of its own: a null table and a count of 0. It shows that help, version
// and the error lines do not depend on a table being there.
constexpr ProgramCommandLine kConsole = {"agentcheck", "Check the agent.", nullptr, 0, nullptr};

// What a command line gives: the outcome, and for a line that is taken, what it asked.
struct Parsed {
  bool ok;
  std::string error;
  bool help;
  bool version;
  // Stays false for a program without options, whose flags are not read.
  bool json;
  std::string output;  // "-" for none
};

// Runs one command line through parseCommandLine and copies the outcome into a Parsed. The
// arguments come by value because argv needs writable characters; they and the name must stay
// alive until the results are copied, since argv holds bare pointers into them.
Parsed parse(const ProgramCommandLine& program, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  std::string name = program.name;
  // argv[0] is the program's name as in a real main, so the count passed is one more than the
  // number of arguments: {"--output", "t.log"} gives 3.
  argv.push_back(name.data());
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  CommandLine line;
  // Starts out non-empty so that success has to clear it: the accepted rows expect "", and a
  // parser that left the string alone would fail them.
  std::string error = "left over";
  Parsed out{};
  out.ok = parseCommandLine(program, static_cast<int>(argv.size()), argv.data(), &line, &error);
  out.error = error;
  out.help = line.help;
  out.version = line.version;
  // The count is tested first so that the flag of option 0 is read just for a program that has an
  // option 0; kConsole reports false.
  out.json = program.optionCount != 0 && line.given[0];
  // A null value means the option was not given and becomes "-". Making a std::string here leaves
  // Parsed independent of the argument strings, which end with this call.
  out.output = program.optionCount != 0 && line.value[1] != nullptr ? line.value[1] : "-";
  // Checked for accepted and refused lines alike. It covers "/?" too: where the system has that
  // option, it shows up as help and not as a system option.
  EXPECT_EQ(nullptr, line.systemOption);
  return out;
}

struct Case {
  const char* label;
  std::vector<std::string> arguments;
  Parsed parsed;
};

// Rows are judged from left to right by the first thing that decides: "--help --bogus" succeeds
// because help comes first, "--bogus --help" fails. Of repeated values the last stays, so
// "--output a --json --output=b" gives "b". In the error line an escape octet becomes \x1b, a
// backslash is doubled and octet e9 becomes \xe9; an argument of 100 characters is shown as its
// first 64 and "...".
const Case kHarkelCases[] = {
    {"none", {}, {true, "", false, false, false, "-"}},
    {"--help", {"--help"}, {true, "", true, false, false, "-"}},
    {"-h", {"-h"}, {true, "", true, false, false, "-"}},
    {"--version", {"--version"}, {true, "", false, true, false, "-"}},
    {"-V", {"-V"}, {true, "", false, true, false, "-"}},
    {"--json", {"--json"}, {true, "", false, false, true, "-"}},
    {"--output FILE", {"--output", "t.log"}, {true, "", false, false, false, "t.log"}},
    {"--output=FILE", {"--output=t.log"}, {true, "", false, false, false, "t.log"}},
    {"both, the last file counts",
     {"--output", "a", "--json", "--output=b"},
     {true, "", false, false, true, "b"}},
    {"the first of help and a fault decides",
     {"--help", "--bogus"},
     {true, "", true, false, false, "-"}},
    {"-- alone", {"--json", "--"}, {true, "", false, false, true, "-"}},
    {"unknown long option",
     {"--jsn"},
     {false, "harkel: unrecognized option '--jsn'\n", false, false, false, "-"}},
    {"unknown short option",
     {"-v"},
     {false, "harkel: unrecognized option '-v'\n", false, false, false, "-"}},
    {"a fault before --help decides",
     {"--bogus", "--help"},
     {false, "harkel: unrecognized option '--bogus'\n", false, false, false, "-"}},
    {"an argument", {"1"}, {false, "harkel: unexpected argument '1'\n", false, false, false, "-"}},
    {"a lone dash", {"-"}, {false, "harkel: unexpected argument '-'\n", false, false, false, "-"}},
    {"an empty argument",
     {""},
     {false, "harkel: unexpected argument ''\n", false, false, false, "-"}},
    {"after --, an option is an argument",
     {"--", "--json"},
     {false, "harkel: unexpected argument '--json'\n", false, false, false, "-"}},
    {"--output at the end",
     {"--output"},
     {false, "harkel: option '--output' requires an argument\n", false, false, false, "-"}},
    {"--output with an empty file",
     {"--output="},
     {false, "harkel: option '--output' requires an argument\n", false, false, false, "-"}},
    {"--json with a value",
     {"--json=yes"},
     {false, "harkel: option '--json' doesn't allow an argument\n", false, false, false, "-"}},
    {"a prefix of an option is none",
     {"--js"},
     {false, "harkel: unrecognized option '--js'\n", false, false, false, "-"}},
    {"what a terminal would act on is shown escaped",
     {"--\x1b[2J\\\xe9"},
     {false, "harkel: unrecognized option '--\\x1b[2J\\\\\\xe9'\n", false, false, false, "-"}},
    {"a long argument is cut",
     {std::string(100, 'x')},
     {false, "harkel: unexpected argument '" + std::string(64, 'x') + "...'\n", false, false, false,
      "-"}},
};

// Uses EXPECT throughout, so one wrong row reports all its differing fields at once and the loop
// goes on to the next row.
void expectParsed(const Parsed& expected, const Parsed& got) {
  EXPECT_EQ(expected.ok, got.ok);
  EXPECT_EQ(expected.error, got.error);
  EXPECT_EQ(expected.help, got.help);
  EXPECT_EQ(expected.version, got.version);
  EXPECT_EQ(expected.json, got.json);
  EXPECT_EQ(expected.output, got.output);
}

TEST(CommandLine, HarkelsOptionsAndWhatItDoesNotTake) {
  for (const Case& c : kHarkelCases) {
    // Without the label a failure inside expectParsed would not tell which row it belongs to.
    SCOPED_TRACE(c.label);
    expectParsed(c.parsed, parse(kHarkel, c.arguments));
  }
}

// "--json" is a valid option of the other program, so its refusal here shows that options come
// from the program's own table. The json and output columns are constant, as parse() reads neither
// for a program without options.
TEST(CommandLine, TheConsoleTakesOnlyHelpAndVersion) {
  const Case cases[] = {
      {"none", {}, {true, "", false, false, false, "-"}},
      {"--help", {"--help"}, {true, "", true, false, false, "-"}},
      {"--version", {"-V"}, {true, "", false, true, false, "-"}},
      {"harkel's option",
       {"--json"},
       {false, "agentcheck: unrecognized option '--json'\n", false, false, false, "-"}},
      {"a word", {"g"}, {false, "agentcheck: unexpected argument 'g'\n", false, false, false, "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expectParsed(c.parsed, parse(kConsole, c.arguments));
  }
}

// "/?" is Windows' --help, and no argument elsewhere.
TEST(CommandLine, TheSystemsHelpOption) {
  size_t count = 0;
  const SystemOption* options = systemOptions(&count);
  bool windowsHelp = false;
  for (size_t i = 0; i < count; ++i) {
    // The || keeps a match found earlier, so a later option in the list cannot turn it back to
    // false.
    windowsHelp = windowsHelp || std::strcmp(options[i].name, "/?") == 0;
  }
  for (const ProgramCommandLine* program : {&kHarkel, &kConsole}) {
    SCOPED_TRACE(program->name);
    Parsed got = parse(*program, {"/?"});
    // One flag drives all four expectations. With the option present, "/?" is accepted, asks for
    // help, leaves no error and has a line in the usage; without it, the same text is refused as a
    // plain argument and the usage does not list it.
    EXPECT_EQ(windowsHelp, got.ok);
    EXPECT_EQ(windowsHelp, got.help);
    EXPECT_EQ(windowsHelp ? "" : std::string(program->name) + ": unexpected argument '/?'\n",
              got.error);
    // The newline and two spaces tie the match to the start of an option's line, so a "/?" inside
    // a description would not count.
    EXPECT_EQ(windowsHelp, usageText(*program).find("\n  /?") != std::string::npos);
  }
}

// harkel with its service: the system's options of a service (Windows' --install-service,
// --uninstall-service and --service) are taken beside the program's own, by a program
// that is a service only.
constexpr ServiceDefinition kService = {"harkel", "Trap monitor", "Shows every trap.",
                                        "harkel/traps.log"};
// Differs from kHarkel in the service pointer alone, so a difference between the two in parsing or
// usage comes from being a service.
constexpr ProgramCommandLine kHarkelService = {"harkel", "Show every trap.", kOptions, 2,
                                               &kService};

// Compares whole names; an empty list gives false. The service tests use it to choose their
// expectations at run time instead of by platform macros.
bool systemHasOption(const char* name) {
  size_t count = 0;
  const SystemOption* options = systemOptions(&count);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(options[i].name, name) == 0) {
      return true;
    }
  }
  return false;
}

TEST(CommandLine, TheSystemsServiceOptions) {
  struct ServiceCase {
    const char* label;
    std::vector<std::string> arguments;
    const char* option;  // the system's option taken; null for none
    const char* error;   // the line of what is not taken, on a system with the option
    bool json;
    // Null for none; it is turned into "-" when compared, because two C strings cannot be compared
    // through a null.
    const char* output;
  };
  // The rows describe what a service program gets on a system with the options. The other
  // combinations share one expectation in the loop below, an unrecognized option, so they need no
  // columns.
  const ServiceCase cases[] = {
      {"with the program's options beside it",
       {"--json", "--install-service", "--output", "a b.log"},
       "--install-service",
       "",
       true,
       "a b.log"},
      {"alone", {"--uninstall-service"}, "--uninstall-service", "", false, nullptr},
      {"the service's start", {"--service", "--output=t.log"}, "--service", "", false, "t.log"},
      {"the last one counts",
       {"--install-service", "--uninstall-service"},
       "--uninstall-service",
       "",
       false,
       nullptr},
      {"with a value it does not take",
       {"--install-service=yes"},
       nullptr,
       "harkel: option '--install-service' doesn't allow an argument\n",
       false,
       nullptr},
      {"a program option that is wrong still fails",
       {"--install-service", "--output"},
       nullptr,
       "harkel: option '--output' requires an argument\n",
       false,
       nullptr},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The table is const and argv needs writable characters, so each row works on its own copy.
    std::vector<std::string> arguments = c.arguments;
    // The cast holds as long as nothing writes to the name, since it points at a string literal.
    // This argv is also parsed twice, once for each program, so the first parse has to leave the
    // strings and their order as they were.
    std::vector<char*> argv = {const_cast<char*>("harkel")};
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    // Only a system that has the options takes them, and only from a program that is a
    // service.
    bool has = systemHasOption("--install-service");
    for (const ProgramCommandLine* program : {&kHarkelService, &kHarkel}) {
      CommandLine line;
      std::string error;
      bool ok =
          parseCommandLine(*program, static_cast<int>(argv.size()), argv.data(), &line, &error);
      // Both conditions are needed. A system without the options refuses them even from a service,
      // and a program that is no service is refused them even on a system that has them.
      if (has && program->service != nullptr) {
        EXPECT_EQ(c.option != nullptr, ok);
        EXPECT_EQ(c.error, error);
        if (c.option != nullptr) {
          // An ASSERT, since the next lines read through the pointer and a null would crash the
          // test instead of failing it.
          ASSERT_NE(nullptr, line.systemOption);
          EXPECT_STREQ(c.option, line.systemOption->name);
          EXPECT_TRUE(line.systemOption->service);
          EXPECT_EQ(c.json, line.given[0]);
          EXPECT_EQ(c.output != nullptr ? c.output : "-",
                    std::string(line.value[1] != nullptr ? line.value[1] : "-"));
        }
      } else {
        EXPECT_FALSE(ok);
        // Position 0 means the line begins with this text. The option's name is left open because
        // it differs by row. In the row that ends in a bare "--output" the system's option comes
        // earlier, so it is the fault reported, not the absent file.
        EXPECT_EQ(0u, error.find("harkel: unrecognized option '--")) << error;
      }
    }
  }
}

// Checks the fixed lines of the usage, each variable the settings code lists, and the width of the
// text.
TEST(CommandLine, UsageNamesEveryOptionAndVariable) {
  std::string usage = usageText(kHarkel);
  EXPECT_EQ(0u, usage.find("Usage: harkel [OPTION]...\nShow every trap.\n"));
  // The descriptions begin in column 18, counted from 0: two spaces, the name, then padding.
  // "--output FILE" has 13 characters and gets 3 spaces, "--json" has 6 and gets 10. The newline
  // in front ties each match to a line's start.
  for (const char* line :
       {"\n  --json          one JSON record per trap\n", "\n  --output FILE   append to FILE\n",
        "\n  -h, --help      show this help and end\n",
        "\n  -V, --version   show the version and end\n"}) {
    EXPECT_NE(std::string::npos, usage.find(line)) << line;
  }
  size_t count = 0;
  const char* const* variables = settingVariables(&count);
  // Keeps the loop below from passing on an empty or shortened list.
  ASSERT_LE(3u, count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_NE(std::string::npos, usage.find(variables[i])) << variables[i];
  }
  size_t start = 0;
  // Walks the text line by line; end - start is the length without the newline. For "ab\ncd\n" it
  // measures 0 to 2, then 3 to 5, and stops when no newline is left. At most 79 characters are
  // allowed.
  for (size_t end = usage.find('\n'); end != std::string::npos; end = usage.find('\n', start)) {
    EXPECT_GE(79u, end - start) << usage.substr(start, end - start);
    start = end + 1;
  }
  // With no options of its own, a program's first line says "[OPTION]" without the dots.
  EXPECT_EQ(0u, usageText(kConsole).find("Usage: agentcheck [OPTION]\nCheck the agent.\n"));
}

// A name too wide for the column of descriptions has its description on the next line,
// in that column; the other names keep theirs beside them.
TEST(CommandLine, UsageOfAServicePutsLongNamesOnTheirOwnLine) {
  std::string usage = usageText(kHarkelService);
  // Where the system has no service options, being a service must not change the usage at all, so
  // the two texts are compared whole and nothing else is left to check.
  if (!systemHasOption("--install-service")) {
    EXPECT_EQ(usageText(kHarkel), usage);
    return;
  }
  // "--install-service" has 17 characters, so with its two spaces it ends past column 18 and its
  // description moves down. "--service" has 9 and keeps its description beside it. Texts without a
  // closing newline match just the start of a description.
  for (const char* line :
       {"\n  --json          one JSON record per trap\n",
        "\n  --install-service\n                  register the Windows service",
        "\n  --uninstall-service\n                  stop and remove the Windows service\n",
        "\n  --service       run as the Windows service"}) {
    EXPECT_NE(std::string::npos, usage.find(line)) << line;
  }
  size_t start = 0;
  for (size_t end = usage.find('\n'); end != std::string::npos; end = usage.find('\n', start)) {
    EXPECT_GE(79u, end - start) << usage.substr(start, end - start);
    start = end + 1;
  }
  // The counterpart: a program that is no service does not mention the word anywhere in its usage,
  // even on a system that has the options.
  EXPECT_EQ(std::string::npos, usageText(kHarkel).find("service"));
}

TEST(CommandLine, VersionIsTheProjects) {
  // The version macro is joined to its neighbours by the compiler, so it has to be a string
  // literal.
  EXPECT_EQ("harkel " PELLAMY_VERSION "\n", versionText(kHarkel));
  EXPECT_EQ("agentcheck " PELLAMY_VERSION "\n", versionText(kConsole));
}

struct PortCase {
  const char* value;  // null: unset
  bool valid;
  // 0 for a refused value; not used for the unset and empty rows, which expect the setting's own
  // default.
  uint16_t port;
};

TEST(PortSetting, OnlyDecimalPortNumbers) {
  // These values mean the same for both settings. "65535" and "65536" sit on either side of the
  // upper limit. Leading zeros are allowed up to five characters: "00162" is 162, but "000161" is
  // refused although its number would fit.
  const PortCase common[] = {
      {nullptr, true, 0},  // the default
      {"", true, 0},       // the default
      {"161", true, 161},  {"1", true, 1},      {"65535", true, 65535}, {"00162", true, 162},
      {" 161", false, 0},  {"161 ", false, 0},  {"+161", false, 0},     {"-1", false, 0},
      {"0x10", false, 0},  {"65536", false, 0}, {"99999", false, 0},    {"000161", false, 0},
      {"16two", false, 0}, {"1e3", false, 0},
  };
  // What differs between the two settings: the variable, the function that reads it, the port used
  // when nothing is set, and the lowest port allowed.
  struct Setting {
    const char* variable;
    PortSetting (*read)();
    uint16_t fallback;
    uint16_t lowest;
  };
  const Setting settings[] = {
      {"PELLAMY_SNMP_PORT", agentPortSetting, kDefaultAgentPort, 1},
      {"PELLAMY_TRAP_PORT", trapPortSetting, kDefaultTrapPort, 0},
  };
  for (const Setting& s : settings) {
    for (const PortCase& c : common) {
      SCOPED_TRACE(std::string(s.variable) + "=" + (c.value != nullptr ? c.value : "(unset)"));
      // Has to come before the read, as the setting is taken from the environment at that moment.
      // Its scope is one pass of the loop, so a row's value does not reach the next row.
      ScopedEnvironment env(s.variable, c.value);
      PortSetting got = s.read();
      EXPECT_STREQ(s.variable, got.variable);
      EXPECT_EQ(s.lowest, got.lowest);
      EXPECT_EQ(c.valid, got.valid);
      bool defaulted = c.value == nullptr || c.value[0] == '\0';
      // A refused value gives port 0 and not the default: " 161" must not end up quietly as the
      // default port.
      EXPECT_EQ(defaulted ? s.fallback : c.port, got.port);
    }
    SCOPED_TRACE(std::string(s.variable) + "=0");
    // Kept out of the shared rows because the answer depends on the setting: with a lowest port of
    // 1 it is refused, with 0 it is valid. The port reads 0 in both cases, so valid is what tells
    // them apart.
    ScopedEnvironment env(s.variable, "0");
    PortSetting zero = s.read();
    EXPECT_EQ(s.lowest == 0, zero.valid);  // 0 lets the system pick a trap port
    EXPECT_EQ(0, zero.port);
  }
}

TEST(PortSetting, ABadOneIsNamedWithItsValue) {
  struct LineCase {
    const char* variable;
    const char* value;
    const char* line;  // empty: none
  };
  // The value is printed in quotes, which makes the space in " 161" visible. A quote inside the
  // value is therefore written \x22, so it cannot look like the closing one, and an escape octet
  // is written \x1b. The lower bound in the text is the setting's own. The last two rows, a valid
  // port and an unset variable, give no line.
  const LineCase cases[] = {
      {"PELLAMY_SNMP_PORT", " 161",
       "harkel: PELLAMY_SNMP_PORT is \" 161\", not a port number from 1 to 65535\n"},
      {"PELLAMY_SNMP_PORT", "0",
       "harkel: PELLAMY_SNMP_PORT is \"0\", not a port number from 1 to 65535\n"},
      {"PELLAMY_TRAP_PORT", "0x10",
       "harkel: PELLAMY_TRAP_PORT is \"0x10\", not a port number from 0 to 65535\n"},
      {"PELLAMY_TRAP_PORT", "65536",
       "harkel: PELLAMY_TRAP_PORT is \"65536\", not a port number from 0 to 65535\n"},
      {"PELLAMY_TRAP_PORT", "16\x1b[2J\"",
       "harkel: PELLAMY_TRAP_PORT is \"16\\x1b[2J\\x22\", not a port number from 0 to 65535\n"},
      {"PELLAMY_TRAP_PORT", "10162", ""},
      {"PELLAMY_SNMP_PORT", nullptr, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value != nullptr ? c.value : "(unset)"));
    ScopedEnvironment env(c.variable, c.value);
    // The reader is picked by the variable's name, so a row that names another variable would be
    // read as the trap port.
    PortSetting setting =
        std::strcmp(c.variable, "PELLAMY_SNMP_PORT") == 0 ? agentPortSetting() : trapPortSetting();
    EXPECT_EQ(c.line, badPortSettingLine("harkel", setting));
  }
}

TEST(ComputerNameSetting, SetEvenWhenEmpty) {
  {
    // The inner block ends this setting before the next one of the same variable begins, so the
    // two do not overlap.
    ScopedEnvironment env("PELLAMY_COMPUTERNAME", nullptr);
    EXPECT_EQ(nullptr, computerNameSetting());
  }
  ScopedEnvironment env("PELLAMY_COMPUTERNAME", "HOST1");
  EXPECT_STREQ("HOST1", computerNameSetting());
}

}  // namespace
