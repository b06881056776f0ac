// The captures of the decoder's corpus (tests/fuzz/corpus/decoder) and what each holds,
// as its description beside it in tests/fuzz/captures says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace codectest {

// One binding as a capture should hold it. `number` is compared only when `exact`.
struct CapturedBinding {
  std::vector<uint32_t> name;
  uint8_t tag = 0;
  bool exact = true;
  int64_t number = 0;
  std::string bytes;  // what a value held in octets holds; OID arcs go in `arcs`
  std::vector<uint32_t> arcs;
};

// A capture and what it holds, as its description says. The description of NAME.bin
// is tests/fuzz/captures/NAME.txt: one field a line, "KEY VALUE", lines that start with
// # and blank lines left out. The keys: version (v1, v2c); pdu (trap, v2-trap, inform,
// getnext, set, response); community; request-id (a number, or any: set by the tool at
// random); error-status; error-index; canonical (yes, no); for an SNMPv1 trap,
// enterprise, agent (its octets, dotted), generic, specific and time-stamp; then each
// binding in order, "binding NAME TYPE [VALUE]". TYPE is integer, counter, gauge or
// timeticks with a number (or any: compared to nothing), oid with its arcs, null alone,
// or octets, ipaddress, opaque, counter64, integer-wide or any other tag as 0xNN, with
// the octets in hex or as "text".
struct CaptureCase {
  std::string file;
  int32_t version = -1;
  uint8_t pduType = 0;
  std::string community;
  int64_t requestId = -1;  // -1: set by the tool at random
  int32_t errorStatus = 0;
  int32_t errorIndex = 0;
  bool canonical = true;
  bool trapHeader = false;  // the SNMPv1 trap's own fields follow
  std::vector<uint32_t> enterprise;
  std::vector<uint8_t> agent;
  int32_t generic = 0;
  int32_t specific = 0;
  uint32_t timeStamp = 0;
  std::vector<CapturedBinding> bindings;
};

// readCaptureCases reads every description of tests/fuzz/captures (PELLAMY_CODEC_CAPTURES),
// in the order of their names; a line it cannot read fails the test, naming the file and
// the line, and so does a folder without one.
std::vector<CaptureCase> readCaptureCases();

}  // namespace codectest
