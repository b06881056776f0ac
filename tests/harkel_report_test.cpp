// harkel's trap and binding lines, from records built here.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "agent/common/manager.h"
#include "agent/common/snmp.h"
#include "harkel/drop_counts.h"
#include "harkel/report.h"

namespace {

struct TrapLineCase {
  const char* label;
  std::vector<uint8_t> address;  // empty: no bytes at all
  int32_t genericTrap;
  int32_t specificTrap;
  bool own;
  const char* line;
};

const TrapLineCase kTrapLineCases[] = {
    {"product trap",
     {10, 0, 0, 5},
     6,
     1,
     true,
     "harkel: trap generic=6 specific=1 from (10.0.0.5)  <<< PELLAMY TRAP\n"},
    {"foreign trap",
     {10, 1, 2, 3},
     0,
     0,
     false,
     "harkel: trap generic=0 specific=0 from (10.1.2.3)  (foreign enterprise)\n"},
    {"octets above 127 stay unsigned",
     {255, 128, 0, 1},
     6,
     2147483647,
     true,
     "harkel: trap generic=6 specific=2147483647 from (255.128.0.1)  <<< PELLAMY TRAP\n"},
    {"specific number from 2^31 up, unsigned",
     {127, 0, 0, 1},
     6,
     -5,
     false,
     "harkel: trap generic=6 specific=4294967291 from (127.0.0.1)  (foreign enterprise)\n"},
    {"short address",
     {192, 168},
     1,
     0,
     false,
     "harkel: trap generic=1 specific=0 from (192.168.?.?)  (foreign enterprise)\n"},
    {"no address",
     {},
     3,
     0,
     false,
     "harkel: trap generic=3 specific=0 from (?.?.?.?)  (foreign enterprise)\n"},
    {"five octets show the first four",
     {10, 0, 0, 5, 9},
     6,
     1,
     true,
     "harkel: trap generic=6 specific=1 from (10.0.0.5)  <<< PELLAMY TRAP\n"},
    {"sixteen octets show the first four",
     {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     6,
     1,
     true,
     "harkel: trap generic=6 specific=1 from (32.1.13.184)  <<< PELLAMY TRAP\n"},
};

TEST(TrapLineText, Table) {
  for (const TrapLineCase& c : kTrapLineCases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> bytes = c.address;
    TrapRecord trap = {};
    trap.agentAddress.stream = bytes.empty() ? nullptr : bytes.data();
    trap.agentAddress.length = static_cast<uint32_t>(bytes.size());
    trap.genericTrap = c.genericTrap;
    trap.specificTrap = c.specificTrap;
    trap.own = c.own;
    EXPECT_EQ(c.line, trapLineText(trap));
  }
}

TEST(BindingLineText, ShortNameAndValue) {
  uint32_t ids[] = {1, 3, 6, 1, 4, 1, 121, 2, 10, 0};
  uint8_t text[] = {'d', 'i', 's', 'k', '\t', 'f'};
  RFC1157VarBind binding = {};
  binding.name = {10, ids};
  binding.value.asnType = ASN_OCTETSTRING;
  binding.value.octets = {text, sizeof text, 0};
  EXPECT_EQ(".10.0 = OCTET STRING - disk<0x9>f\n", bindingLineText(binding));
}

// The name part of a binding's line: the tail of the name's text, or the placeholder
// when the manager interface gives no text (here a name whose sub-identifiers are
// missing), never a read through a null text.
TEST(BindingLineText, NameShownByItsTail) {
  struct Case {
    const char* label;
    std::vector<uint32_t> ids;
    bool idsMissing;
    const char* line;
  };
  const Case kCases[] = {
      {"instance of a scalar", {1, 3, 6, 1, 4, 1, 121, 3, 1, 0}, false, ".1.0 = INTEGER - 3\n"},
      {"long last sub-identifier",
       {1, 3, 6, 1, 4, 1, 121, 1, 2345},
       false,
       ".2345 = INTEGER - 3\n"},
      {"text shorter than four characters", {1, 3}, false, "1.3 = INTEGER - 3\n"},
      {"no text for the name", {1, 3, 6}, true, "<no name> = INTEGER - 3\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<uint32_t> ids = c.ids;
    RFC1157VarBind binding = {};
    binding.name = {static_cast<uint32_t>(ids.size()), c.idsMissing ? nullptr : ids.data()};
    binding.value.asnType = ASN_INTEGER;
    binding.value.integer = 3;
    EXPECT_EQ(c.line, bindingLineText(binding));
  }
}

// The short name is that of SnmpMgrOidToStr's whole text, whatever the number of
// sub-identifiers and the lengths of their digits, though only the end of the name is
// formatted.
TEST(BindingLineText, ShortNameAsOfTheWholeText) {
  const uint32_t kArcs[] = {0, 7, 12, 123, 4294967295u};
  std::vector<std::vector<uint32_t>> names = {{}};
  for (size_t length = 1; length <= 7; ++length) {
    // Every mix of the arcs above, up to the name's length, cycling through them.
    for (size_t start = 0; start < std::size(kArcs); ++start) {
      for (size_t step = 1; step < std::size(kArcs); ++step) {
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < length; ++i) {
          ids.push_back(kArcs[(start + i * step) % std::size(kArcs)]);
        }
        names.push_back(ids);
      }
    }
  }
  for (std::vector<uint32_t>& ids : names) {
    AsnObjectIdentifier name = {static_cast<uint32_t>(ids.size()), ids.data()};
    char* text = nullptr;
    ASSERT_TRUE(SnmpMgrOidToStr(&name, &text));
    SCOPED_TRACE(text);
    EXPECT_EQ(oidTextTail(text), shortVariableName(name));
    sharedFree(text);
  }
}

// The drop line names each kind with its count, in a fixed order, numbers in full.
TEST(DropCountsLineText, EveryKindInOrder) {
  struct Case {
    const char* label;
    TrapDropCounts counts;
    const char* line;
  };
  const Case cases[] = {
      {"none",
       {0, 0, 0, 0, 0, 0},
       "harkel: dropped on the trap port: 0 malformed, 0 not a trap, 0 other version, 0 "
       "truncated, 0 queue full, 0 out of memory\n"},
      {"each its own",
       {1, 2, 3, 4, 5, 6},
       "harkel: dropped on the trap port: 1 malformed, 2 not a trap, 3 other version, 4 "
       "truncated, 5 queue full, 6 out of memory\n"},
      {"past 32 bits",
       {1ull << 40, 0, 0, 0, UINT64_MAX, 0},
       "harkel: dropped on the trap port: 1099511627776 malformed, 0 not a trap, 0 other "
       "version, 0 truncated, 18446744073709551615 queue full, 0 out of memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.line, dropCountsLineText(c.counts));
  }
}

}  // namespace
