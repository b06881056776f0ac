// The SNMP record helpers: copy, prefix comparison, release and rendering.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "agent/common/snmp.h"
#include "platform/last_error.h"
#include "tests/output_capture.h"

namespace {

// An identifier whose ids live in a vector owned by the test.
struct TestOid {
  // The identifier from oid() points straight into this vector, so the TestOid must outlive it and
  // the vector must not be resized meanwhile.
  std::vector<uint32_t> ids;
  AsnObjectIdentifier oid() { return {static_cast<uint32_t>(ids.size()), ids.data()}; }
};

// An identifier allocated as the programs allocate one.
AsnObjectIdentifier allocatedOid(std::initializer_list<uint32_t> ids) {
  // A borrowed view of the list's own array, which lives until the caller's full expression ends,
  // long enough for the copy below. The cast only satisfies the non-const field.
  AsnObjectIdentifier source = {static_cast<uint32_t>(ids.size()),
                                const_cast<uint32_t*>(ids.begin())};
  AsnObjectIdentifier copy = {};
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(oidCopy(copy, source));
  return copy;
}

// Gives octets with their own buffer from the shared allocator. The final 1 sets the dynamic flag,
// which hands the buffer to the release functions; octetValue below sets 0 and keeps ownership
// with the caller.
AsnOctetString allocatedBytes(const std::string& bytes) {
  auto* stream = static_cast<uint8_t*>(sharedAlloc(bytes.size()));
  std::memcpy(stream, bytes.data(), bytes.size());
  return {stream, static_cast<uint32_t>(bytes.size()), 1};
}

// One row of the comparison table. At most n sub-identifiers are compared, and the first pair that
// differs gives the result, a minus b. If none differs, the result is the difference of the two
// lengths, each capped at n: an empty identifier against seven ids with n = 7 gives 0 - 7 = -7.
struct CompareCase {
  const char* what;
  std::vector<uint32_t> a;
  std::vector<uint32_t> b;
  uint32_t n;
  // The exact return value, not just its sign: 1210 against 121 must give 1089.
  int32_t expected;
};

// The wrapping row computes 0 - 0x80000000 in 32 bits, which is 0x80000000 again and reads as the
// lowest int32_t. The sign of a result is therefore not a reliable ordering for ids 2^31 or more
// apart; zero still means agreement.
const CompareCase kCompareCases[] = {
    {"variable under the prefix", {1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, {1, 3, 6, 1, 4, 1, 121}, 7, 0},
    {"other enterprise", {1, 3, 6, 1, 4, 1, 122, 1}, {1, 3, 6, 1, 4, 1, 121}, 7, 1},
    {"six sub-identifiers against seven", {1, 3, 6, 1, 4, 1}, {1, 3, 6, 1, 4, 1, 121}, 7, -1},
    {"n = 0 agrees on anything", {9, 9}, {1, 3, 6}, 0, 0},
    {"equal and shorter than n", {1, 3, 6, 1, 4}, {1, 3, 6, 1, 4}, 7, 0},
    {"1.3 against 1.3.6", {1, 3}, {1, 3, 6}, 7, -1},
    {"longer against shorter, both under n", {1, 3, 6}, {1, 3}, 7, 1},
    {"first difference wins over length", {1, 2}, {1, 3, 6}, 7, -1},
    {"difference wraps at 32 bits", {0}, {0x80000000u}, 1, static_cast<int32_t>(0x80000000u)},
    {"an empty identifier", {}, {1, 3, 6, 1, 4, 1, 121}, 7, -7},
    {"1210 is not 121", {1, 3, 6, 1, 4, 1, 1210}, {1, 3, 6, 1, 4, 1, 121}, 7, 1089},
};

TEST(OidPrefixCompare, Table) {
  for (const CompareCase& c : kCompareCases) {
    // Names the row in a failure message, since the assertion line is the same for the whole
    // table.
    SCOPED_TRACE(c.what);
    TestOid a{c.a};
    TestOid b{c.b};
    EXPECT_EQ(c.expected, oidPrefixCompare(a.oid(), b.oid(), c.n));
  }
}

TEST(OidCopy, CopiesIntoItsOwnBuffer) {
  TestOid source{{1, 3, 6, 1, 4, 1, 121}};
  AsnObjectIdentifier copy = {};
  // Fatal on failure, because the lines below read through copy.ids.
  ASSERT_TRUE(oidCopy(copy, source.oid()));
  ASSERT_EQ(7u, copy.idLength);
  EXPECT_NE(source.ids.data(), copy.ids);
  // Changing the source after the copy shows that the ids were duplicated: the copy must still
  // hold 121.
  source.ids[6] = 5;
  EXPECT_EQ(121u, copy.ids[6]);
  oidRelease(copy);
  EXPECT_EQ(nullptr, copy.ids);
  EXPECT_EQ(0u, copy.idLength);
  oidRelease(copy);  // released again: nothing happens
}

TEST(VarBindRelease, LeavesAnEmptyNameAndNull) {
  RFC1157VarBind binding = {};
  binding.name = allocatedOid({1, 3, 6, 1, 4, 1, 121, 1, 0});
  binding.value.asnType = ASN_OBJECTIDENTIFIER;
  // The value owns a second buffer besides the name's, so the release has to follow the type tag
  // to free both.
  binding.value.object = allocatedOid({1, 3, 6});
  varBindRelease(binding);
  EXPECT_EQ(nullptr, binding.name.ids);
  EXPECT_EQ(0u, binding.name.idLength);
  EXPECT_EQ(ASN_NULL, binding.value.asnType);
  // The first release left an empty name and an ASN_NULL value, so a second one finds nothing to
  // free.
  varBindRelease(binding);
  EXPECT_EQ(ASN_NULL, binding.value.asnType);
}

TEST(VarBindRelease, KeepsBytesThatAreNotDynamic) {
  const uint8_t kTypes[] = {ASN_OCTETSTRING, ASN_INTEGER_WIDE, ASN_COUNTER_WIDE, 0x47};
  for (uint8_t type : kTypes) {
    // Cast to int because a uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(type));
    uint8_t bytes[] = {'o', 'k'};
    RFC1157VarBind binding = {};
    // The name is allocated even though the value is not, so the release must free one and leave
    // the other alone.
    binding.name = allocatedOid({1, 3, 6});
    binding.value.asnType = type;
    // The last 0 clears the dynamic flag: the stream is borrowed from the stack and must not reach
    // the allocator.
    binding.value.octets = {bytes, 2, 0};
    varBindRelease(binding);  // under ASan, freeing the stack bytes would abort here
    EXPECT_EQ(ASN_NULL, binding.value.asnType);
    EXPECT_EQ('o', bytes[0]);
    // For borrowed octets only the tag changes; pointer and length stay as they were.
    EXPECT_EQ(bytes, binding.value.octets.stream);
    EXPECT_EQ(2u, binding.value.octets.length);
  }
}

TEST(VarBindListRelease, ReleasesEveryBindingAndIsReleasableAgain) {
  // Every value held in octets: the three string types, the numbers too wide for 32 bits
  // and tags outside the table (Counter64, a context tag, a private one).
  const uint8_t kTypes[] = {ASN_OCTETSTRING,
                            ASN_IPADDRESS,
                            ASN_OPAQUE,
                            ASN_INTEGER_WIDE,
                            ASN_COUNTER_WIDE,
                            ASN_GAUGE_WIDE,
                            ASN_TIMETICKS_WIDE,
                            0x46,
                            0x80,
                            0xC5};
  const uint32_t count = static_cast<uint32_t>(std::size(kTypes));
  RFC1157VarBindList list = {};
  list.len = count;
  // The array comes from the shared allocator as well, since varBindListRelease frees it along
  // with the contents of its elements.
  list.list = static_cast<RFC1157VarBind*>(sharedAlloc(count * sizeof(RFC1157VarBind)));
  for (uint32_t i = 0; i < count; ++i) {
    // Using i as the last arc gives each binding a different name in a buffer of its own.
    list.list[i].name = allocatedOid({1, 3, 6, 1, i});
    list.list[i].value.asnType = kTypes[i];
    list.list[i].value.octets = allocatedBytes("abcd");
  }
  varBindListRelease(list);  // LeakSanitizer reports any byte left behind
  EXPECT_EQ(nullptr, list.list);
  EXPECT_EQ(0u, list.len);
  varBindListRelease(list);
  EXPECT_EQ(nullptr, list.list);
}

// The value points into `bytes`, which must outlive it.
AsnAny octetValue(uint8_t type, const std::string& bytes) {
  AsnAny value = {};
  value.asnType = type;
  // Dynamic is 0, so the value never owns the string's bytes and needs no release. The cast only
  // fits the non-const stream field.
  value.octets = {reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                  static_cast<uint32_t>(bytes.size()), 0};
  return value;
}

// appendValueText adds to the string it is given, so starting from an empty one leaves just this
// value's rendering to compare.
std::string rendered(const AsnAny& value) {
  std::string text;
  appendValueText(text, value);
  return text;
}

TEST(PrintValue, RendersEveryTag) {
  struct Case {
    const char* what;
    AsnAny value;
    const char* expected;
  };
  // The cases hold pointers into these strings, not copies, so each must be a named object that
  // stays in place until the loop below has finished.
  static const std::string kEmpty;
  static const std::string kTabbed = "A\tB";
  // Probes both edges of the printable range: 0x7f is escaped, while '~' (0x7e) and the space
  // (0x20) are written as they are.
  static const std::string kHigh = "\x7f\x80\xff~ ";
  // The explicit length is needed because the first byte is zero; built from a plain literal, the
  // string would end there and be empty.
  static const std::string kOpaque = std::string("\x00\xff", 2);
  static const std::string kAddress = std::string("\x0a\x00\x00\x01", 4);
  static const std::string kShortAddress = std::string("\xc0\xa8", 2);
  // Printed as signed numbers, the last two arcs would come out as -1 and -2147483648.
  static uint32_t kBigArcs[] = {1, 3, 4294967295u, 2147483648u};
  AsnAny integer = {};
  integer.asnType = ASN_INTEGER;
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
  // literal would not be an int expression.
  integer.integer = -2147483647 - 1;
  AsnAny null = {};
  null.asnType = ASN_NULL;
  AsnAny object = {};
  object.asnType = ASN_OBJECTIDENTIFIER;
  object.object = {4, kBigArcs};
  AsnAny counter = {};
  counter.asnType = ASN_COUNTER;
  counter.counter = 4294967295u;
  AsnAny gauge = {};
  gauge.asnType = ASN_GAUGE;
  gauge.gauge = 7;
  AsnAny ticks = {};
  ticks.asnType = ASN_TIMETICKS;
  ticks.ticks = 123456;
  AsnAny invalid = {};
  invalid.asnType = 0x46;
  static const std::string kCounter64 = std::string("\x02\xdf\xdc\x1c\x35", 5);
  static const std::string kNsap = std::string("\x47\x00\x05", 3);
  static const std::string kFiveOctets = std::string("\x0a\x00\x00\x05\x09", 5);
  static const std::string kSixteenOctets = std::string(16, '\xfe');
  static const std::string kThreeOctets = std::string("\x0a\x00\x05", 3);
  // INTEGERs too wide for 32 bits, as their content octets.
  static const std::string k2To32Less1 = std::string("\x00\xff\xff\xff\xff", 5);
  // Two's complement in five octets: 0x7fffffff - 2^32 = -2147483649, one below the int32_t
  // minimum.
  static const std::string kMinus2To31Less1 = std::string("\xff\x7f\xff\xff\xff", 5);
  // Three redundant zero octets before 01 00 00 00 00, so the value is 2^32 despite the eight
  // octets.
  static const std::string kPadded = std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8);
  // The leading zero keeps the number positive. Without it the same eight octets are the next
  // constant, -2^63.
  static const std::string k2To63 = std::string("\x00\x80\x00\x00\x00\x00\x00\x00\x00", 9);
  static const std::string kMinus2To63 = std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8);
  static const std::string k2To64Less1 = std::string("\x00\xff\xff\xff\xff\xff\xff\xff\xff", 9);
  // One past the largest unsigned 64-bit value, so its row expects the octets in hexadecimal
  // instead of a decimal number.
  static const std::string k2To64 = std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9);
  static const std::string kMinus2To63Less1 =
      std::string("\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 9);
  // Counter, Gauge and TimeTicks too wide for 32 bits, read unsigned.
  static const std::string k2To32 = std::string("\x01\x00\x00\x00\x00", 5);
  // Read unsigned this is 2^40 - 1 = 1099511627775; read as a signed INTEGER the same octets would
  // be -1.
  static const std::string k2To40Less1 = std::string("\xff\xff\xff\xff\xff", 5);
  static const std::string kPadded2To32 = std::string("\x00\x00\x01\x00\x00\x00\x00", 7);
  // Nine octets, yet the value still fits 64 bits: the limit applies to the number, not to the
  // octet count.
  static const std::string kNineOctets = std::string("\x00\xff\xff\xff\xff\xff\xff\xff\xff", 9);
  // Ten octets holding 2^64. The expected text has nine, 0x01 and eight zeros, so the redundant
  // leading zero is dropped before the hexadecimal form is written.
  static const std::string k2To64Unsigned =
      std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 10);
  AsnAny emptyObject = {};
  emptyObject.asnType = ASN_OBJECTIDENTIFIER;
  AsnAny nullStream = octetValue(ASN_OCTETSTRING, kEmpty);
  // A length of 5 with no stream: the renderer must check the pointer before it reads, and writes
  // only the label.
  nullStream.octets = {nullptr, 5, 0};

  // Each expected text is the whole line, trailing newline included. IpAddress always shows four
  // places: missing octets become '?' and those after the fourth are left out.
  const Case cases[] = {
      {"INTEGER", integer, "INTEGER - -2147483648\n"},
      {"empty OCTET STRING", octetValue(ASN_OCTETSTRING, kEmpty), "OCTET STRING - \n"},
      {"OCTET STRING with a tab", octetValue(ASN_OCTETSTRING, kTabbed), "OCTET STRING - A<0x9>B\n"},
      {"bytes from 0x7F up", octetValue(ASN_OCTETSTRING, kHigh),
       "OCTET STRING - <0x7f><0x80><0xff>~ \n"},
      {"OCTET STRING without bytes", nullStream, "OCTET STRING - \n"},
      {"NULL", null, "NULL - NULL\n"},
      {"arcs above 2^31 stay unsigned", object, "OBJECT IDENTIFIER - .1.3.4294967295.2147483648\n"},
      {"IpAddress", octetValue(ASN_IPADDRESS, kAddress), "IpAddress - 10.0.0.1 \n"},
      {"IpAddress of two octets", octetValue(ASN_IPADDRESS, kShortAddress),
       "IpAddress - 192.168.?.? \n"},
      {"Counter", counter, "Counter - 4294967295\n"},
      {"Gauge", gauge, "Guage - 7\n"},
      {"TimeTicks", ticks, "TimeTicks - 123456\n"},
      {"Opaque", octetValue(ASN_OPAQUE, kOpaque), "Opaque - 0x0 0xff \n"},
      {"unknown tag", invalid, "Invalid Type\n"},
      {"IpAddress empty", octetValue(ASN_IPADDRESS, kEmpty), "IpAddress - ?.?.?.? \n"},
      {"IpAddress of three octets", octetValue(ASN_IPADDRESS, kThreeOctets),
       "IpAddress - 10.0.5.? \n"},
      {"IpAddress of five octets shows four", octetValue(ASN_IPADDRESS, kFiveOctets),
       "IpAddress - 10.0.0.5 \n"},
      {"IpAddress of sixteen octets shows four", octetValue(ASN_IPADDRESS, kSixteenOctets),
       "IpAddress - 254.254.254.254 \n"},
      {"Counter64 with its octets", octetValue(0x46, kCounter64), "Invalid Type\n"},
      {"NsapAddress", octetValue(0x45, kNsap), "Invalid Type\n"},
      {"UInteger32", octetValue(0x47, kNsap), "Invalid Type\n"},
      {"context tag 0x80", octetValue(0x80, kEmpty), "Invalid Type\n"},
      {"INTEGER 2^32 - 1", octetValue(ASN_INTEGER_WIDE, k2To32Less1), "INTEGER - 4294967295\n"},
      {"INTEGER -2^31 - 1", octetValue(ASN_INTEGER_WIDE, kMinus2To31Less1),
       "INTEGER - -2147483649\n"},
      {"INTEGER with redundant octets", octetValue(ASN_INTEGER_WIDE, kPadded),
       "INTEGER - 4294967296\n"},
      {"INTEGER 2^63", octetValue(ASN_INTEGER_WIDE, k2To63), "INTEGER - 9223372036854775808\n"},
      {"INTEGER -2^63", octetValue(ASN_INTEGER_WIDE, kMinus2To63),
       "INTEGER - -9223372036854775808\n"},
      {"INTEGER 2^64 - 1", octetValue(ASN_INTEGER_WIDE, k2To64Less1),
       "INTEGER - 18446744073709551615\n"},
      {"INTEGER 2^64 is past 64 bits", octetValue(ASN_INTEGER_WIDE, k2To64),
       "INTEGER - 0x010000000000000000\n"},
      {"INTEGER -2^63 - 1 is past 64 bits", octetValue(ASN_INTEGER_WIDE, kMinus2To63Less1),
       "INTEGER - 0xff7fffffffffffffff\n"},
      {"empty OBJECT IDENTIFIER", emptyObject, "OBJECT IDENTIFIER - \n"},
      {"Counter 2^32", octetValue(ASN_COUNTER_WIDE, k2To32), "Counter - 4294967296\n"},
      {"Gauge with the top bit set, unsigned", octetValue(ASN_GAUGE_WIDE, k2To40Less1),
       "Guage - 1099511627775\n"},
      {"TimeTicks with redundant zeros", octetValue(ASN_TIMETICKS_WIDE, kPadded2To32),
       "TimeTicks - 4294967296\n"},
      {"Counter 2^64 - 1 in nine octets", octetValue(ASN_COUNTER_WIDE, kNineOctets),
       "Counter - 18446744073709551615\n"},
      {"Counter 2^64 is past 64 bits", octetValue(ASN_COUNTER_WIDE, k2To64Unsigned),
       "Counter - 0x010000000000000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, rendered(c.value));
  }
}

TEST(PrintValue, WritesTheRenderingToStandardOutput) {
  static const std::string kText = "disk full";
  AsnAny value = octetValue(ASN_OCTETSTRING, kText);
  // Capture has to start before printValue runs, and endOutputCapture hands back what was written
  // in between.
  beginOutputCapture();
  printValue(value);
  EXPECT_EQ("OCTET STRING - disk full\n", endOutputCapture());
}

// The rows fit one rule: start at the fourth character from the end and walk back to the nearest
// '.'. For "...2.10.0" the last four are "10.0", so the walk steps back once and gives ".10.0".
// With fewer than four characters, or no '.', the whole text is the tail.
TEST(OidTextTail, Table) {
  struct Case {
    const char* text;
    const char* tail;
  };
  const Case cases[] = {
      {"1.3.6.1.4.1.121.2.7.0", ".7.0"},
      {"1.3.6.1.4.1.121.2.10.0", ".10.0"},
      {"1.3.6.1.4.1.121.1.2345", ".2345"},
      {"1.3.6.1.4.1.121.9.12", ".9.12"},  // a last number of two digits
      {"1.3.6.1.4.1.121.3.1.0", ".1.0"},
      {"abc", "abc"},  // shorter than four characters
      {"", ""},
      {"12345678", "12345678"},  // no '.' at all
      {".234", ".234"},          // the '.' is the first character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* tail = oidTextTail(c.text);
    // Compares characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(c.tail, tail);
    // Compares addresses: the tail points into the text itself, and the walk back must not pass
    // its first character.
    EXPECT_GE(tail, c.text);
  }
}

}  // namespace
