// Reading the descriptions of the codec tests' captures (see codec_captures.h): every
// field checked, a line that cannot be read reported with its file and number.
#include "tests/codec_captures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/snmp/codec.h"
#include "platform/snmp_records.h"

namespace codectest {
namespace {

// A number counts only when it fills the whole text: from_chars stops at the first character it
// cannot use, so "12x" leaves `at` short of `end` and fails. It skips no leading blanks, takes a
// minus sign only for signed types, and refuses a value outside Number's range, leaving `*out` as
// it was.
template <typename Number>
bool parseNumber(std::string_view text, Number* out) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, *out);
  return !text.empty() && error == std::errc() && at == end;
}

// parseDotted reads "1.3.6.1" into its numbers (arcs of a name, octets of an address).
template <typename Number>
bool parseDotted(std::string_view text, std::vector<Number>* out) {
  // Each round reads up to the next dot and drops both: "1.3.6" gives 1, then 3, then the rest,
  // which has no dot and ends the loop. An empty piece, as in "1..3" or "1.", fails in
  // parseNumber. The element type sets the range, so 256 is an arc but not an octet. On failure
  // `*out` keeps the numbers read so far.
  out->clear();
  while (true) {
    size_t dot = text.find('.');
    Number n;
    if (!parseNumber(text.substr(0, dot), &n)) {
      return false;
    }
    out->push_back(n);
    if (dot == std::string_view::npos) {
      return true;
    }
    text.remove_prefix(dot + 1);
  }
}

// parseOctets reads a value held in octets: "text" between double quotes, or hex digits.
bool parseOctets(std::string_view text, std::string* out) {
  // Two characters at least, or a lone quote would count as both the opening and the closing one.
  // What lies between is copied as it stands, with no escapes, and "" is how an empty value is
  // written.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    *out = std::string(text.substr(1, text.size() - 2));
    return true;
  }
  if (text.empty() || text.size() % 2 != 0) {
    return false;
  }
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t octet;
    const char* end = text.data() + i + 2;
    auto [at, error] = std::from_chars(text.data() + i, end, octet, 16);
    // Both digits must be used: "4g" stops after the 4 and fails.
    if (error != std::errc() || at != end) {
      return false;
    }
    out->push_back(static_cast<char>(octet));
  }
  return true;
}

// The value types by their names in the descriptions; any other tag is written 0xNN.
struct NamedTag {
  std::string_view name;
  uint8_t tag;
};
constexpr NamedTag kTagNames[] = {
    {"integer", ASN_INTEGER},      {"octets", ASN_OCTETSTRING},        {"null", ASN_NULL},
    {"oid", ASN_OBJECTIDENTIFIER}, {"ipaddress", ASN_IPADDRESS},       {"counter", ASN_COUNTER},
    {"gauge", ASN_GAUGE},          {"timeticks", ASN_TIMETICKS},       {"opaque", ASN_OPAQUE},
    {"counter64", ASN_COUNTER64},  {"integer-wide", ASN_INTEGER_WIDE},
};

bool parseTag(std::string_view text, uint8_t* out) {
  for (const NamedTag& named : kTagNames) {
    if (text == named.name) {
      *out = named.tag;
      return true;
    }
  }
  // A bare "0x" has no digits and is refused. More than two digits are accepted only while the
  // value fits in a byte, so 0x1ff fails.
  if (text.size() <= 2 || text.substr(0, 2) != "0x") {
    return false;
  }
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data() + 2, end, *out, 16);
  return error == std::errc() && at == end;
}

// parseBinding reads "NAME TYPE [VALUE]": a number or `any` (compared to nothing) for
// the numbers, arcs for an oid, nothing for null, octets for every other type.
bool parseBinding(std::string_view text, CapturedBinding* out) {
  size_t space = text.find(' ');
  if (space == std::string_view::npos || !parseDotted(text.substr(0, space), &out->name)) {
    return false;
  }
  text.remove_prefix(space + 1);
  space = text.find(' ');
  // Only the first two spaces split the text, so a quoted value may hold spaces. Without a second
  // space the value is empty, which suits null but fails for every other type.
  std::string_view value = space == std::string_view::npos ? "" : text.substr(space + 1);
  if (!parseTag(text.substr(0, space), &out->tag)) {
    return false;
  }
  // The choice goes by the tag, not its spelling, so a number type written as 0xNN still takes a
  // number.
  switch (out->tag) {
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      // For "any" the number is not parsed and stays 0.
      out->exact = value != "any";
      return !out->exact || parseNumber(value, &out->number);
    case ASN_NULL:
      return value.empty();
    case ASN_OBJECTIDENTIFIER:
      return parseDotted(value, &out->arcs);
    default:
      return parseOctets(value, &out->bytes);
  }
}

// parseField reads one line "KEY VALUE" of a description into `*c`.
bool parseField(std::string_view key, std::string_view value, CaptureCase* c) {
  if (key == "version") {
    c->version = value == "v1" ? SNMP_VERSION_1 : value == "v2c" ? SNMP_VERSION_2C : -1;
    return c->version != -1;
  }
  if (key == "pdu") {
    const std::pair<std::string_view, uint8_t> pdus[] = {
        {"trap", SNMP_PDU_TRAP},     {"v2-trap", SNMP_PDU_V2TRAP},
        {"inform", SNMP_PDU_INFORM}, {"getnext", SNMP_PDU_GETNEXT},
        {"set", SNMP_PDU_SET},       {"response", SNMP_PDU_RESPONSE},
    };
    for (const auto& [name, tag] : pdus) {
      if (value == name) {
        c->pduType = tag;
        return true;
      }
    }
    return false;
  }
  if (key == "community") {
    c->community = std::string(value);
    return true;
  }
  if (key == "request-id") {
    c->requestId = -1;
    return value == "any" || parseNumber(value, &c->requestId);
  }
  if (key == "error-status") {
    return parseNumber(value, &c->errorStatus);
  }
  if (key == "error-index") {
    return parseNumber(value, &c->errorIndex);
  }
  if (key == "canonical") {
    c->canonical = value == "yes";
    return value == "yes" || value == "no";
  }
  if (key == "enterprise") {
    // This key alone marks the case as having the SNMPv1 trap's fields; agent, generic, specific
    // and time-stamp do not set it.
    c->trapHeader = true;
    return parseDotted(value, &c->enterprise);
  }
  if (key == "agent") {
    return parseDotted(value, &c->agent);
  }
  if (key == "generic") {
    return parseNumber(value, &c->generic);
  }
  if (key == "specific") {
    return parseNumber(value, &c->specific);
  }
  if (key == "time-stamp") {
    return parseNumber(value, &c->timeStamp);
  }
  if (key == "binding") {
    // Added before it is parsed, so a binding that fails stays in the list, partly filled.
    c->bindings.emplace_back();
    return parseBinding(value, &c->bindings.back());
  }
  // An unknown key is an error, so a misspelt one is reported instead of leaving a default in
  // place.
  return false;
}

}  // namespace

std::vector<CaptureCase> readCaptureCases() {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty loop and is reported below,
  // not thrown.
  for (const auto& entry : std::filesystem::directory_iterator(PELLAMY_CODEC_CAPTURES, error)) {
    if (entry.path().extension() == ".txt") {
      paths.push_back(entry.path());
    }
  }
  EXPECT_FALSE(error) << PELLAMY_CODEC_CAPTURES << ": " << error.message();
  // Directory iteration has no set order; sorting makes the cases come out the same on every run.
  std::sort(paths.begin(), paths.end());
  std::vector<CaptureCase> cases;
  for (const std::filesystem::path& path : paths) {
    CaptureCase c;
    c.file = path.stem().string() + ".bin";
    std::ifstream in(path);
    std::string line;
    // Skipped lines are counted too, so the number reported matches the line in the file.
    for (int number = 1; std::getline(in, line); ++number) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line.empty() || line[0] == '#') {
        continue;
      }
      size_t space = line.find(' ');
      // A view into `line`, valid only until the next getline; the parsers copy what they keep.
      std::string_view text(line);
      if (space == std::string::npos ||
          !parseField(text.substr(0, space), text.substr(space + 1), &c)) {
        // Does not stop the reading: later bad lines are reported as well, and the case is still
        // returned.
        ADD_FAILURE() << path.string() << ":" << number << ": cannot read \"" << line << "\"";
      }
    }
    cases.push_back(std::move(c));
  }
  EXPECT_FALSE(cases.empty()) << "no capture described in " << PELLAMY_CODEC_CAPTURES;
  return cases;
}

}  // namespace codectest
