#include "agent/common/command_line.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/common/output.h"
#include "platform/last_error.h"
#include "platform/standard_streams.h"
#include "what/command_line.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

namespace {

// The longest part of an argument or a setting that a line shows.
constexpr size_t kShownLimit = 64;

// The widest option names (with their value) that the usage puts beside their
// descriptions.
constexpr size_t kNameColumnLimit = 16;

// The options every edition of both programs takes.
constexpr char kHelp[] = "--help";
constexpr char kHelpShort[] = "-h";
constexpr char kVersion[] = "--version";
constexpr char kVersionShort[] = "-V";

// appendShown appends `text` as a line shows it between quotes: printable ASCII as it
// is, a backslash doubled, the quotes and every other byte as \xHH, and at most
// kShownLimit bytes of it, "..." standing for the rest.
void appendShown(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  size_t shown = text.size() <= kShownLimit ? text.size() : kShownLimit;
  for (size_t i = 0; i < shown; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte <= 0x7e && byte != '"' && byte != '\'') {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  if (shown < text.size()) {
    out += "...";
  }
}

std::string notTaken(const ProgramCommandLine& program, const char* what, std::string_view text,
                     const char* after = "") {
  std::string line = std::string(program.name) + ": " + what + " '";
  appendShown(line, text);
  line += "'";
  line += after;
  line += '\n';
  return line;
}

// The system's options this program takes: those for a service only when it is one.
bool takesSystemOption(const ProgramCommandLine& program, const SystemOption& option) {
  return !option.service || program.service != nullptr;
}

// Where an argument names one of the options, and the value it carries after "=".
struct Match {
  bool found;
  bool inline_;  // the value came after "="
  std::string_view value;
};

// matchOption says whether `argument` is `name`, alone or as "name=value".
Match matchOption(std::string_view argument, const char* name) {
  std::string_view n(name);
  if (argument == n) {
    return {true, false, {}};
  }
  if (argument.size() > n.size() && argument.substr(0, n.size()) == n &&
      argument[n.size()] == '=') {
    return {true, true, argument.substr(n.size() + 1)};
  }
  return {false, false, {}};
}

// takeValue gives the value of an option that takes one: after "=", or the next
// argument. False, with `*error` set, when there is none or it is empty.
bool takeValue(const ProgramCommandLine& program, const Match& match, std::string_view name,
               int argc, char** argv, int* at, const char** value, std::string* error) {
  if (match.inline_) {
    // The value after "=" is the rest of the argument, which lives as long as argv.
    *value = match.value.data();
  } else if (*at + 1 < argc) {
    *value = argv[++*at];
  } else {
    *value = nullptr;
  }
  if (*value == nullptr || **value == '\0') {
    *error = notTaken(program, "option", name, " requires an argument");
    return false;
  }
  return true;
}

bool parseArguments(const ProgramCommandLine& program, int argc, char** argv, CommandLine* out,
                    std::string* error) {
  size_t systemCount = 0;
  const SystemOption* system = systemOptions(&systemCount);
  bool optionsEnded = false;  // after "--", every argument is one not taken
  for (int at = 1; at < argc; ++at) {
    std::string_view argument(argv[at] != nullptr ? argv[at] : "");
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && (argument == kHelp || argument == kHelpShort)) {
      out->help = true;
      return true;
    }
    if (!optionsEnded && (argument == kVersion || argument == kVersionShort)) {
      out->version = true;
      return true;
    }
    bool known = false;
    for (size_t i = 0; !optionsEnded && !known && i < program.optionCount && i < kMaxProgramOptions;
         ++i) {
      const ProgramOption& option = program.options[i];
      Match match = matchOption(argument, option.name);
      if (!match.found) {
        continue;
      }
      known = true;
      out->given[i] = true;
      if (option.argument == nullptr) {
        if (match.inline_) {
          *error = notTaken(program, "option", option.name, " doesn't allow an argument");
          return false;
        }
      } else if (!takeValue(program, match, option.name, argc, argv, &at, &out->value[i], error)) {
        return false;
      }
    }
    // The system's options, which need not start with '-' ("/?").
    for (size_t i = 0; !optionsEnded && !known && i < systemCount; ++i) {
      const SystemOption& option = system[i];
      Match match = matchOption(argument, option.name);
      if (!takesSystemOption(program, option) || !match.found) {
        continue;
      }
      known = true;
      if (option.sameAs != nullptr) {
        out->help = std::strcmp(option.sameAs, kHelp) == 0;
        out->version = std::strcmp(option.sameAs, kVersion) == 0;
        return true;
      }
      out->systemOption = &option;
      out->systemValue = nullptr;
      if (option.argument == nullptr) {
        if (match.inline_) {
          *error = notTaken(program, "option", option.name, " doesn't allow an argument");
          return false;
        }
      } else if (!takeValue(program, match, option.name, argc, argv, &at, &out->systemValue,
                            error)) {
        return false;
      }
    }
    if (!known) {
      bool option = !optionsEnded && argument.size() > 1 && argument[0] == '-';
      *error = notTaken(program, option ? "unrecognized option" : "unexpected argument", argument);
      return false;
    }
  }
  return true;
}

// runSystemOption carries out the system's option of `line` with the program's own
// options given beside it, says what came of it and gives the exit status, or -1 for
// an option after which the program goes on with its work.
int runSystemOption(const ProgramCommandLine& program, const CommandLine& line) {
  const SystemOption& option = *line.systemOption;
  GivenOption given[kMaxProgramOptions] = {};
  size_t count = 0;
  for (size_t i = 0; i < program.optionCount && i < kMaxProgramOptions; ++i) {
    if (line.given[i]) {
      given[count++] = {program.options[i].name, line.value[i], program.options[i].file};
    }
  }
  SystemOptionCall call = {line.systemValue, program.service, given, count};
  bool done = option.run(call);
  uint32_t code = getLastErrorCode();
  std::string service = program.service != nullptr ? program.service->name : program.name;
  if (done && option.done == nullptr) {
    return -1;
  }
  if (done) {
    printText(std::string(program.name) + ": " + option.done + " " + service + "\n");
    flushOutput();
    return 0;
  }
  std::string text = std::string(program.name) + ": " + option.failed + " " + service + ": " +
                     errorCodeText(code) + " (" + std::to_string(code) + ")\n";
  flushOutput();
  standardErrorWrite(text.data(), text.size());
  return 1;
}

}  // namespace

bool parseCommandLine(const ProgramCommandLine& program, int argc, char** argv, CommandLine* out,
                      std::string* error) {
  std::memset(out, 0, sizeof *out);
  error->clear();
  if (!parseArguments(program, argc, argv, out, error)) {
    std::memset(out, 0, sizeof *out);
    return false;
  }
  return true;
}

std::string usageText(const ProgramCommandLine& program) {
  // Each option's names and value, and what it does.
  std::vector<std::pair<std::string, const char*>> rows;
  auto add = [&rows](const char* names, const char* argument, const char* usage) {
    rows.emplace_back(std::string(names) + (argument != nullptr ? std::string(" ") + argument : ""),
                      usage);
  };
  for (size_t i = 0; i < program.optionCount && i < kMaxProgramOptions; ++i) {
    add(program.options[i].name, program.options[i].argument, program.options[i].usage);
  }
  add("-h, --help", nullptr, "show this help and end");
  add("-V, --version", nullptr, "show the version and end");
  size_t systemCount = 0;
  const SystemOption* system = systemOptions(&systemCount);
  for (size_t i = 0; i < systemCount; ++i) {
    if (takesSystemOption(program, system[i])) {
      add(system[i].name, system[i].argument, system[i].usage);
    }
  }
  // The descriptions start in one column, after the widest name that leaves them room;
  // a wider name has its description on the next line, in that column.
  size_t width = 0;
  for (const auto& row : rows) {
    if (row.first.size() <= kNameColumnLimit && row.first.size() > width) {
      width = row.first.size();
    }
  }

  std::string text = std::string("Usage: ") + program.name +
                     (program.optionCount != 0 ? " [OPTION]...\n" : " [OPTION]\n");
  text += program.summary;
  text += "\n\nOptions:\n";
  for (const auto& row : rows) {
    text += "  ";
    text += row.first;
    if (row.first.size() > width) {
      text += '\n';
      text.append(width + 5, ' ');
    } else {
      text.append(width - row.first.size() + 3, ' ');
    }
    text += row.second;
    text += '\n';
  }
  size_t variableCount = 0;
  const char* const* variables = settingVariables(&variableCount);
  // The variables, as many to a line as 78 columns hold.
  text += "\nEnvironment:";
  size_t column = text.size() - text.rfind('\n') - 1;
  for (size_t i = 0; i < variableCount; ++i) {
    size_t length = std::strlen(variables[i]) + (i + 1 < variableCount ? 1 : 0);
    if (column + 1 + length > 78) {
      text += "\n ";
      column = 1;
    }
    text += ' ';
    text += variables[i];
    text += i + 1 < variableCount ? "," : "";
    column += 1 + length;
  }
  text += std::string("\nSee ") + program.name + "(1) and the README.\n";
  return text;
}

std::string versionText(const ProgramCommandLine& program) {
  return std::string(program.name) + " " PELLAMY_VERSION "\n";
}

int runCommandLine(const ProgramCommandLine& program, int argc, char** argv, CommandLine* out) {
  std::string error;
  if (!parseCommandLine(program, argc, argv, out, &error)) {
    error += std::string("Try '") + program.name + " --help'.\n";
    standardErrorWrite(error.data(), error.size());
    return kUsageStatus;
  }
  if (out->help || out->version) {
    printText(out->help ? usageText(program) : versionText(program));
    flushOutput();
    return 0;
  }
  if (out->systemOption != nullptr && out->systemOption->run != nullptr) {
    return runSystemOption(program, *out);
  }
  return -1;
}

std::string badPortSettingLine(const char* program, const PortSetting& setting) {
  if (setting.valid) {
    return std::string();
  }
  std::string line = std::string(program) + ": " + setting.variable + " is \"";
  appendShown(line, setting.value != nullptr ? setting.value : "");
  line += "\", not a port number from ";
  line += std::to_string(setting.lowest);
  line += " to 65535\n";
  return line;
}

void reportBadPortSetting(const char* program, const PortSetting& setting) {
  if (setting.valid) {
    return;
  }
  flushOutput();
  std::string line = badPortSettingLine(program, setting);
  standardErrorWrite(line.data(), line.size());
}
