#include "agent/common/manager.h"

#include <charconv>

#include "agent/common/command_line.h"
#include "agent/common/output.h"
#include "agent/common/snmp.h"
#include "platform/environment.h"
#include "platform/standard_streams.h"
#include "what/manager.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

namespace {

// The short form starts at the last '.' at or before the text's fourth character from
// the end. The text of the last two sub-identifiers with the dot before them is four
// characters at least and starts with a dot, so the short form lies within it.
constexpr uint32_t kTailIds = 2;

}  // namespace

void appendShortVariableName(std::string& out, const AsnObjectIdentifier& name) {
  if (name.idLength != 0 && name.ids == nullptr) {
    out += kUnnamedVariable;  // SnmpMgrOidToStr gives no text for it
    return;
  }
  // The end of the name's dotted text as SnmpMgrOidToStr writes it, with the dot that
  // leads into it when sub-identifiers come before: the short form of that is the
  // short form of the whole text.
  char text[kTailIds * 11];
  char* at = text;
  char* end = text + sizeof text;
  uint32_t first = name.idLength > kTailIds ? name.idLength - kTailIds : 0;
  for (uint32_t i = first; i < name.idLength; ++i) {
    if (i != 0) {
      *at++ = '.';
    }
    at = std::to_chars(at, end, name.ids[i]).ptr;
  }
  auto length = static_cast<size_t>(at - text);
  size_t start = oidTextTailStart(text, length);
  out.append(text + start, length - start);
}

std::string shortVariableName(const AsnObjectIdentifier& name) {
  std::string tail;
  appendShortVariableName(tail, name);
  return tail;
}

std::string trapListenFailureLine(const char* program, const TrapListenFailure& failure) {
  std::string why =
      std::string(errorCodeText(failure.code)) + " (" + std::to_string(failure.code) + ")";
  switch (failure.trouble) {
    case TrapSocketTrouble::kNone:
      break;
    case TrapSocketTrouble::kPortSetting:
      return badPortSettingLine(program, trapPortSetting());
    case TrapSocketTrouble::kPortOpen:
      return formatText("%s: cannot open the trap port %u: %s\n", program,
                        static_cast<unsigned>(failure.port), why.c_str());
    case TrapSocketTrouble::kPassedSocket:
      return formatText(
          "%s: descriptor %d passed by the service manager is not a UDP socket: "
          "%s\n",
          program, failure.descriptor, why.c_str());
    case TrapSocketTrouble::kPassedCount:
      return formatText("%s: LISTEN_FDS is not a number of descriptors: %s\n", program,
                        why.c_str());
  }
  return std::string();
}

void reportTrapListenFailure(const char* program) {
  TrapListenFailure failure{};
  trapListenFailure(&failure);
  std::string line = trapListenFailureLine(program, failure);
  if (!line.empty()) {
    // Standard output first, so that the line comes before what follows it there.
    flushOutput();
    standardErrorWrite(line.data(), line.size());
  }
}
