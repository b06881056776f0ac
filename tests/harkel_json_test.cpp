// harkel's JSON record of a trap, from records built here: its strings, times,
// addresses and integers, each binding type, and whole records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harkel/json_record.h"
#include "tests/snmp_stack_support.h"

namespace {

using namespace stacktest;

// Passes the length along with the pointer, so octets of value 0 inside the string are escaped
// like other controls instead of ending it.
std::string json(const std::string& bytes) {
  std::string out;
  appendJsonString(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return out;
}

// The input is a std::string because it may hold zero octets; the expected record includes the
// surrounding quotes.
struct StringCase {
  const char* label;
  std::string bytes;
  const char* record;
};

const StringCase kStringCases[] = {
    {"plain", "disk full", R"("disk full")"},
    {"empty", "", R"("")"},
    {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
    {"the short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
    {"other C0 controls", std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
    {"DEL", "a\x7f", R"("a\u007f")"},
    {"C1 controls, two octets each", "\xc2\x80x\xc2\x9f", R"("\u0080x\u009f")"},
    {"letters past ASCII stay as they are", "\xc3\xa9\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80",
     "\"\xc3\xa9\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"a control at the very end", "ok\n", R"("ok\n")"},
};

TEST(JsonString, EscapesQuoteBackslashAndEveryControl) {
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.record, json(c.bytes));
  }
}

// Validity is a yes or no for the whole string; one bad sequence makes it false.
struct Utf8Case {
  const char* label;
  std::string bytes;
  bool valid;
};

// Valid and invalid rows meet at the limits: f4 8f bf bf is U+10FFFF, the next value f4 90 80 80
// is refused. ed a0 80 would be U+D800, a surrogate. c0 80 and e0 80 af spell small values with
// more octets than they need. In "ab\xe2\x82" the lead e2 announces three octets and two are left.
// The last literal is split because "\xc3a" would be read as one longer hex escape.
const Utf8Case kUtf8Cases[] = {
    {"ASCII", "abc", true},
    {"empty", "", true},
    {"two, three and four octets", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
    {"the highest code point", "\xf4\x8f\xbf\xbf", true},
    {"Latin-1 byte", "caf\xe9", false},
    {"lone continuation", "\x80", false},
    {"overlong NUL", "\xc0\x80", false},
    {"overlong three octets", "\xe0\x80\xaf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"past U+10FFFF", "\xf4\x90\x80\x80", false},
    {"five-octet lead", "\xf8\x88\x80\x80\x80", false},
    {"cut short at the end", "ab\xe2\x82", false},
    {"lead without its continuation",
     "\xc3"
     "a",
     false},
};

TEST(JsonString, Utf8AsRfc3629HasIt) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.label);
    // The size bounds the check, so a sequence cut short has to be refused by length and not by
    // looking at what follows it.
    EXPECT_EQ(c.valid,
              isValidUtf8(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
  }
}

// Microseconds since the start of 1970 in UTC, negative for earlier times.
struct TimeCase {
  int64_t microseconds;
  const char* text;
};

// The rows sit on calendar edges: the last microsecond of a leap day, and the first of March 2000,
// a century year that is a leap year. For -1 the division must round down, giving second -1 and
// 999999 microseconds; rounding toward zero would give second 0 with a fraction of -1.
const TimeCase kTimeCases[] = {
    {0, "1970-01-01T00:00:00.000000Z"},
    {1798199077123456, "2026-12-25T11:44:37.123456Z"},
    {1709251199999999, "2024-02-29T23:59:59.999999Z"},
    {951868800000000, "2000-03-01T00:00:00.000000Z"},
    {-1, "1969-12-31T23:59:59.999999Z"},
};

TEST(JsonTime, Rfc3339InUtcWithMicroseconds) {
  for (const TimeCase& c : kTimeCases) {
    SCOPED_TRACE(c.text);
    std::string out;
    // The fraction has six digits even when it is zero, so the texts of these rows all have the
    // same length.
    appendRfc3339Time(out, c.microseconds);
    EXPECT_EQ(c.text, out);
  }
}

// The number of octets picks the form: 4 for IPv4, 16 for IPv6.
struct AddressCase {
  std::vector<uint8_t> octets;
  const char* text;
};

// For IPv6 each pair of octets is a group in lowercase hex without leading zeros, so 0f 0f is
// "f0f". The longest run of zero groups becomes "::". In 2001:0:0:1:0:0:0:1 the runs have two and
// three groups, so the second goes and the text is "2001:0:0:1::1". A run may also touch either
// end, as in "::1" and "fe80::".
const AddressCase kAddressCases[] = {
    {{127, 0, 0, 1}, "127.0.0.1"},
    {{255, 128, 0, 10}, "255.128.0.10"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "::"},
    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}, "2001:db8::2:1"},
    // One zero group alone is not shortened.
    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
    // The longest run goes; of two as long, the first.
    {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
    {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
    {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}, "1::abcd"},
    {{0x20, 0x01, 0x0d, 0xb8, 0xaa, 0xaa, 0xbb, 0xbb, 0xcc, 0xcc, 0xdd, 0xdd, 0xee, 0xee, 0x0f,
      0x0f},
     "2001:db8:aaaa:bbbb:cccc:dddd:eeee:f0f"},
};

TEST(JsonAddress, DottedForIpv4AndRfc5952ForIpv6) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.text);
    std::string out;
    appendAddressJsonText(out, c.octets.data(), static_cast<uint32_t>(c.octets.size()));
    EXPECT_EQ(c.text, out);
  }
}

// The octets are a two's complement number, most significant first, as in BER; the expected digits
// are text because many rows exceed what a built-in integer holds.
struct IntegerCase {
  std::vector<uint8_t> octets;
  const char* digits;
};

// Each zero added at the end multiplies the number by 256: 01 with 8 zeros is 2^64, ff with 8
// zeros is -2^64. The vector comes by value, so the caller's is left alone.
std::vector<uint8_t> withZeros(std::vector<uint8_t> first, size_t zeros) {
  first.insert(first.end(), zeros, 0);
  return first;
}

// The top bit of the first octet is the sign, so 00 ff ff ff ff is 4294967295 where ff ff ff ff ff
// is -1. The rows step past 64 bits on both sides and include -2^63, whose magnitude has no
// positive 64-bit counterpart. 10^18 + 1 splits into 1, 000000000 and 000000001: inner pieces need
// their zeros, the first one must not be padded.
const IntegerCase kIntegerCases[] = {
    {{0x00}, "0"},
    {{0x7f}, "127"},
    {{0x80}, "-128"},
    {{0xff}, "-1"},
    {{0xff, 0xff, 0xff, 0xff, 0xff}, "-1"},  // more octets than the value needs
    {{0x00, 0xff, 0xff, 0xff, 0xff}, "4294967295"},
    {{0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "9223372036854775807"},
    {{0x80, 0, 0, 0, 0, 0, 0, 0}, "-9223372036854775808"},
    {{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "18446744073709551615"},
    {withZeros({0x01}, 8), "18446744073709551616"},
    {withZeros({0xff}, 8), "-18446744073709551616"},
    {withZeros({0x01}, 16), "340282366920938463463374607431768211456"},
    {withZeros({0xff}, 16), "-340282366920938463463374607431768211456"},
    {{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     "1461501637330902918203684832716283019655932542975"},
    // A run of zeros among the nine-digit pieces: 10^18 + 1.
    {{0x0d, 0xe0, 0xb6, 0xb3, 0xa7, 0x64, 0x00, 0x01}, "1000000000000000001"},
    {{0x08, 0x45, 0x95, 0x16, 0x14, 0x01, 0x48, 0x4a, 0x00, 0x00, 0x01},
     "10000000000000000000000001"},
};

TEST(JsonInteger, ExactDigitsAtAnyWidth) {
  for (const IntegerCase& c : kIntegerCases) {
    SCOPED_TRACE(c.digits);
    std::string out;
    appendIntegerDigits(out, c.octets.data(), c.octets.size());
    EXPECT_EQ(c.digits, out);
  }
}

// A binding of the product's, released at the end of its scope.
struct Binding {
  // Takes over the value and its buffers, which the destructor releases together with the name.
  // The name is fixed, as the expected records spell it out.
  explicit Binding(AsnAny value) {
    binding.name = oid({1, 3, 6, 1, 4, 1, 121, 3, 1, 0});
    binding.value = value;
  }
  ~Binding() { varBindRelease(binding); }
  // A copy would hold the same buffers and release them a second time.
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  RFC1157VarBind binding{};
};

// Writes a whole record around one binding and cuts that binding's object out of it, so the rows
// need not repeat the other members. The trap just borrows the binding; the caller still releases
// it.
std::string bindingJson(const RFC1157VarBind& binding) {
  ReceivedTrap trap{};
  // The list is a pointer to non-const, so the const has to be cast away to lend the binding as a
  // list of one.
  trap.bindings.list = const_cast<RFC1157VarBind*>(&binding);
  trap.bindings.len = 1;
  std::string record;
  appendTrapJson(record, trap, false);
  size_t at = record.find("\"bindings\":[");
  EXPECT_NE(std::string::npos, at);
  // The marker `"bindings":[` has 12 characters and the record ends in "]}", which are the 2 taken
  // off at the end. This depends on the bindings being the record's last member.
  return record.substr(at + 12, record.size() - at - 12 - 2);
}

struct BindingCase {
  const char* label;
  // A function instead of a value: each call builds a fresh value that its Binding can release, so
  // the table itself holds no buffers and the test can be repeated.
  AsnAny (*value)();
  const char* record;  // after the binding's "oid"
};

// Integer types are written as bare numbers, but Counter64 as a string of digits. Types made of
// octets carry a "hex" member, which keeps the octets when "value" has to be null, as for text
// that is not UTF-8 or an IpAddress without exactly 4 octets. The exception types show "hex" just
// when they have contents. Tags without a name of their own appear as "0x45" with null and the
// hex.
const BindingCase kBindingCases[] = {
    {"INTEGER", [] { return integerValue(-42); }, R"("type":"INTEGER","value":-42)"},
    {"INTEGER wider than 32 bits",
     [] { return stringValue(ASN_INTEGER_WIDE, std::string("\x00\xff\xff\xff\xff", 5)); },
     R"("type":"INTEGER","value":4294967295)"},
    {"INTEGER past 64 bits",
     [] {
       // The length of 9 is needed because a string made from the bare literal would stop at the
       // first zero octet and leave 01. With its eight zeros the value is 2^64, one more than 64
       // unsigned bits hold.
       return stringValue(ASN_INTEGER_WIDE, std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9));
     },
     R"("type":"INTEGER","value":18446744073709551616)"},
    {"Counter", [] { return unsignedValue(ASN_COUNTER, 4294967295u); },
     R"("type":"Counter","value":4294967295)"},
    {"Gauge", [] { return unsignedValue(ASN_GAUGE, 1234567); },
     R"("type":"Gauge","value":1234567)"},
    {"TimeTicks", [] { return unsignedValue(ASN_TIMETICKS, 8640000); },
     R"("type":"TimeTicks","value":8640000)"},
    {"Counter past 32 bits",
     [] { return stringValue(ASN_COUNTER_WIDE, std::string("\x01\x00\x00\x00\x00", 5)); },
     R"("type":"Counter","value":4294967296)"},
    {"Gauge past 64 bits",
     [] {
       // Also 2^64. A wide gauge remains a plain number at this size, unlike a Counter64 with the
       // same octets further down.
       return stringValue(ASN_GAUGE_WIDE, std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9));
     },
     R"("type":"Gauge","value":18446744073709551616)"},
    {"TimeTicks past 32 bits, with its leading zero",
     [] { return stringValue(ASN_TIMETICKS_WIDE, std::string("\x00\xff\xff\xff\xff\xff", 6)); },
     R"("type":"TimeTicks","value":1099511627775)"},
    {"Counter64", [] { return stringValue(ASN_COUNTER64, std::string(8, '\xff')); },
     R"("type":"Counter64","value":"18446744073709551615")"},
    {"Counter64 with its leading zero",
     [] {
       // Nine octets, but the first is a zero that keeps the sign bit clear, so the value still
       // fits 64 bits and is written as a number.
       return stringValue(ASN_COUNTER64, std::string("\x00\xff\xff\xff\xff\xff\xff\xff\xff", 9));
     },
     R"("type":"Counter64","value":"18446744073709551615")"},
    {"Counter64 past 64 bits is a tag with its octets",
     [] {
       // As long as the row before, yet its value is 2^64. The number decides and not the count of
       // octets, and the type falls back to the bare tag.
       return stringValue(ASN_COUNTER64, std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9));
     },
     R"("type":"0x46","value":null,"hex":"010000000000000000")"},
    {"Counter64 of no octets", [] { return stringValue(ASN_COUNTER64, ""); },
     R"("type":"0x46","value":null,"hex":"")"},
    {"OCTET STRING of text", [] { return stringValue(ASN_OCTETSTRING, "A\tB"); },
     R"("type":"OCTET STRING","value":"A\tB","hex":"410942")"},
    {"OCTET STRING not UTF-8", [] { return stringValue(ASN_OCTETSTRING, "A\xe9"); },
     R"("type":"OCTET STRING","value":null,"hex":"41e9")"},
    {"empty OCTET STRING", [] { return stringValue(ASN_OCTETSTRING, ""); },
     R"("type":"OCTET STRING","value":"","hex":"")"},
    {"OBJECT IDENTIFIER",
     [] {
       // The last arc is the largest 32-bit one; printed as a signed number it would come out as
       // -1.
       return oidValue({1, 3, 6, 1, 4, 1, 121, 2, 4294967295u});
     },
     R"("type":"OBJECT IDENTIFIER","value":"1.3.6.1.4.1.121.2.4294967295")"},
    {"IpAddress", [] { return stringValue(ASN_IPADDRESS, "\x0a\x01\x02\x03"); },
     R"("type":"IpAddress","value":"10.1.2.3","hex":"0a010203")"},
    {"IpAddress of 3 octets",
     [] { return stringValue(ASN_IPADDRESS, std::string("\x0a\x00\x05", 3)); },
     R"("type":"IpAddress","value":null,"hex":"0a0005")"},
    {"IpAddress of 5 octets",
     [] { return stringValue(ASN_IPADDRESS, std::string("\x0a\x00\x00\x05\x09", 5)); },
     R"("type":"IpAddress","value":null,"hex":"0a00000509")"},
    {"Opaque", [] { return stringValue(ASN_OPAQUE, std::string("\x00\xff", 2)); },
     R"("type":"Opaque","value":null,"hex":"00ff")"},
    {"NULL", [] { return nullValue(); }, R"("type":"NULL","value":null)"},
    {"noSuchObject", [] { return stringValue(SNMP_EXCEPTION_NOSUCHOBJECT, ""); },
     R"("type":"noSuchObject","value":null)"},
    {"noSuchInstance", [] { return stringValue(SNMP_EXCEPTION_NOSUCHINSTANCE, ""); },
     R"("type":"noSuchInstance","value":null)"},
    {"endOfMibView", [] { return stringValue(SNMP_EXCEPTION_ENDOFMIBVIEW, ""); },
     R"("type":"endOfMibView","value":null)"},
    {"endOfMibView with contents", [] { return stringValue(SNMP_EXCEPTION_ENDOFMIBVIEW, "\x01"); },
     R"("type":"endOfMibView","value":null,"hex":"01")"},
    {"NsapAddress", [] { return stringValue(0x45, "\x01\x02"); },
     R"("type":"0x45","value":null,"hex":"0102")"},
    {"UInteger32", [] { return stringValue(0x47, "\x05"); },
     R"("type":"0x47","value":null,"hex":"05")"},
    {"context tag", [] { return stringValue(0x83, ""); }, R"("type":"0x83","value":null,"hex":"")"},
};

TEST(JsonRecord, EveryBindingTypeWithItsValue) {
  for (const BindingCase& c : kBindingCases) {
    SCOPED_TRACE(c.label);
    // Owns the value for one pass of the loop, so each row releases its buffers before the next is
    // built.
    Binding binding(c.value());
    EXPECT_EQ(std::string(R"({"oid":"1.3.6.1.4.1.121.3.1.0",)") + c.record + "}",
              bindingJson(binding.binding));
  }
}

// A record whose buffers belong to the test.
struct Record {
  // Zeroes the trap so that a test sets just what it is about. Whatever it leaves out reads as
  // absent, zero or null, which WhatIsMissingIsNull relies on.
  Record() { std::memset(&trap, 0, sizeof trap); }
  // The binding list is released through `bindings` and not through the trap, whose list is a copy
  // of the same pointer; releasing both would free it twice.
  ~Record() {
    oidRelease(trap.enterprise);
    oidRelease(trap.trapOid);
    sharedFree(trap.agentAddress.stream);
    varBindListRelease(bindings.list);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Builds a value tagged as an IpAddress and keeps its octets as the agent address. The buffer
  // then belongs to the trap and is freed by the destructor, so one call per record is meant. Any
  // length is taken, which lets a test use an odd one.
  void setAgentAddress(const std::string& octets) {
    trap.agentAddress = stringValue(ASN_IPADDRESS, octets).address;
  }
  // Names the bindings by position: with an empty list the next arc is 0 + 1, so the first is
  // 1.3.6.1.4.1.121.3.1.0 and the second ends in 3.2.0.
  void add(AsnAny value) {
    bindings.add({1, 3, 6, 1, 4, 1, 121, 3, bindings.list.len + 1, 0}, value);
    // Copied after each add, since the trap holds its own pointer and length and would otherwise
    // still describe the list before the add.
    trap.bindings = bindings.list;
  }
  std::string record(bool own) const {
    // Text put in the buffer beforehand shows whether the record is added behind it; its 4
    // characters are cut off before the return.
    std::string out = "kept";
    appendTrapJson(out, trap, own);
    EXPECT_EQ(0u, out.find("kept")) << "appended, not replaced";
    return out.substr(4);
  }

  ReceivedTrap trap;
  Bindings bindings;
};

// Compares the whole text, so the order of the members and the punctuation between them are fixed
// too, not just the values.
TEST(JsonRecord, SnmpV1TrapWhole) {
  Record r;
  r.trap.receivedMicroseconds = 1798199077123456;
  const uint8_t source[4] = {127, 0, 0, 1};
  std::memcpy(r.trap.sourceAddress, source, 4);
  r.trap.sourceAddressLength = 4;
  r.trap.sourcePort = 40162;
  // The version is the number of the SNMP message: 0 is written as "1", and 1 as "2c" in the tests
  // below.
  r.trap.version = 0;
  r.trap.pduType = SNMP_PDU_TRAP;
  r.trap.enterprise = oid({1, 3, 6, 1, 4, 1, 121, 3});
  r.setAgentAddress(std::string("\x0a\x00\x00\x05", 4));
  r.trap.genericTrap = 6;
  // As a signed 32-bit number this would be -5. It has to appear unsigned here and as the last arc
  // of the trap identifier, and the time stamp is at the top of its range for the same reason.
  r.trap.specificTrap = 4294967291u;
  r.trap.timeStamp = 4294967295u;
  r.trap.trapOid = oid({1, 3, 6, 1, 4, 1, 121, 3, 0, 4294967291u});
  r.add(integerValue(7));
  r.add(stringValue(ASN_OCTETSTRING, "disk full"));
  EXPECT_EQ(
      R"({"received":"2026-12-25T11:44:37.123456Z","source":"127.0.0.1","source_port":40162,)"
      R"("version":"1","pdu":"trap","enterprise":"1.3.6.1.4.1.121.3","agent_address":"10.0.0.5",)"
      R"("generic":6,"specific":4294967291,"timestamp":4294967295,"trap_oid":"1.3.6.1.4.1.121.3.0.4294967291",)"
      R"("product":true,"bindings":[{"oid":"1.3.6.1.4.1.121.3.1.0","type":"INTEGER","value":7},)"
      R"({"oid":"1.3.6.1.4.1.121.3.2.0","type":"OCTET STRING","value":"disk full",)"
      R"("hex":"6469736b2066756c6c"}]})",
      r.record(true));
}

TEST(JsonRecord, InformFromIpv6WithOddAgentAddress) {
  Record r;
  const uint8_t source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  std::memcpy(r.trap.sourceAddress, source, 16);
  // With 16 the same address field is read as IPv6; its zero groups are shortened to
  // "2001:db8::9".
  r.trap.sourceAddressLength = 16;
  r.trap.sourcePort = 162;
  r.trap.version = 1;
  r.trap.pduType = SNMP_PDU_INFORM;
  r.trap.enterprise = oid({1, 3, 6, 1, 4, 1, 9});
  // Three octets are no IPv4 address, so "agent_address" is null and a further member,
  // "agent_address_hex", carries the octets. The SNMPv1 record above, with four, has no such
  // member.
  r.setAgentAddress(std::string("\x0a\x00\x05", 3));
  r.trap.genericTrap = 6;
  r.trap.specificTrap = 4294967295u;
  r.trap.timeStamp = 0;
  r.trap.trapOid = oid({1, 3, 6, 1, 4, 1, 9, 0, 4294967295u});
  EXPECT_EQ(R"({"received":"1970-01-01T00:00:00.000000Z","source":"2001:db8::9","source_port":162,)"
            R"("version":"2c","pdu":"inform","enterprise":"1.3.6.1.4.1.9","agent_address":null,)"
            R"("agent_address_hex":"0a0005","generic":6,"specific":4294967295,"timestamp":0,)"
            R"("trap_oid":"1.3.6.1.4.1.9.0.4294967295","product":false,"bindings":[]})",
            r.record(false));
}

TEST(JsonRecord, WhatIsMissingIsNull) {
  // A sender of length 0 makes both "source" and "source_port" null. The two identifiers differ:
  // an empty enterprise is written as "", an empty trap identifier as null.
  Record r;  // no sender, no agent address, no trap identifier: an SNMPv2-Trap
  r.trap.version = 1;
  r.trap.pduType = SNMP_PDU_V2TRAP;
  r.trap.genericTrap = 9;
  EXPECT_EQ(
      R"({"received":"1970-01-01T00:00:00.000000Z","source":null,"source_port":null,)"
      R"("version":"2c","pdu":"trap2","enterprise":"","agent_address":null,"agent_address_hex":"",)"
      R"("generic":9,"specific":0,"timestamp":0,"trap_oid":null,"product":false,"bindings":[]})",
      r.record(false));
}

// Each identifier of a record is written in full, whatever arcs it shares with the one
// written before it, in this record or the one before: the same, a part, one arc more or
// less, an arc that only begins with the same digits, none; at any length.
TEST(JsonRecord, IdentifiersThatShareArcsWithTheOneBefore) {
  // Neighbours in this list are what matters. Each identifier between the first and the last is
  // written twice in a row, as the value of one binding and then as the name of the next, so both
  // an exact repeat and the step to a different one are covered.
  std::vector<std::vector<uint32_t>> kIdentifiers = {
      {1, 3, 6, 1, 4, 1, 121, 3},        // the enterprise's, and again
      {1, 3, 6, 1, 4, 1, 121, 3},        //
      {1, 3, 6, 1, 4, 1, 121, 30, 1},    // an arc that begins as the last one did
      {1, 3, 6, 1, 4, 1, 121, 3},        // one that the last one began with
      {1, 3, 6, 1, 4, 1, 121, 3, 1, 0},  // one more arc
      {1, 3, 6, 1, 4, 1, 121},           // fewer
      {2, 5},                            // none in common
      {},                                // the empty identifier
      {1, 3, 6, 1, 4, 1, 4294967295u, 12, 0},
      {1, 3, 6, 1, 4, 1, 4294967295u, 1},
  };
  // Identifiers longer than those whose text is kept: 40 arcs, then 36 sharing 34 of
  // them, then 33 sharing 33, then 40 again.
  std::vector<uint32_t> long40;
  for (uint32_t arc = 0; arc < 40; ++arc) {
    // Gives 0, 37, 74, 11 and so on: 40 different arcs of one or two digits, so an arc taken from
    // the wrong place would show in the text.
    long40.push_back(arc * 37 % 100);
  }
  std::vector<uint32_t> long36(long40.begin(), long40.begin() + 34);
  // The arcs of the long identifier at these two places are 58 and 95, so the shared part ends
  // after exactly 34.
  long36.insert(long36.end(), {7, 7});
  kIdentifiers.insert(kIdentifiers.end(),
                      {long40, long36, {long40.begin(), long40.begin() + 33}, long40, {2}});
  // Builds the expected text from scratch for each identifier, sharing nothing with the one
  // before; the empty identifier gives a pair of quotes.
  auto text = [](const std::vector<uint32_t>& ids) {
    std::string dotted;
    for (size_t i = 0; i < ids.size(); ++i) {
      dotted += (i == 0 ? "" : ".") + std::to_string(ids[i]);
    }
    return '"' + dotted + '"';
  };
  Record r;
  // The enterprise equals the first identifier in the list and the trap identifier begins with it,
  // so sharing starts before the first binding is written.
  r.trap.enterprise = oid({1, 3, 6, 1, 4, 1, 121, 3});
  r.trap.trapOid = oid({1, 3, 6, 1, 4, 1, 121, 3, 0, 1});
  std::string expected = R"("enterprise":"1.3.6.1.4.1.121.3",)";
  std::string bindings = R"("trap_oid":"1.3.6.1.4.1.121.3.0.1","product":true,"bindings":[)";
  // Each binding's name and value, the value's identifier the next one's name.
  auto identifier = [](const std::vector<uint32_t>& ids) {
    AsnObjectIdentifier out{};
    out.idLength = static_cast<uint32_t>(ids.size());
    // The array comes from the shared allocator because the record's bindings take it over and
    // release it. For the empty identifier the size is 0 and the copy below does nothing.
    out.ids = static_cast<uint32_t*>(sharedAlloc(sizeof(uint32_t) * ids.size()));
    std::copy(ids.begin(), ids.end(), out.ids);
    return out;
  };
  // Stops one short because each binding also uses the identifier after its own: 15 identifiers
  // make 14 bindings, and the last one is a value but not a name.
  for (size_t i = 0; i + 1 < kIdentifiers.size(); ++i) {
    AsnAny value{};
    value.asnType = ASN_OBJECTIDENTIFIER;
    value.object = identifier(kIdentifiers[i + 1]);
    // Hands over both arrays. Name and value each get their own allocation, even though the same
    // identifier appears again in the next binding.
    r.bindings.addOwned(identifier(kIdentifiers[i]), value);
    bindings += (i == 0 ? "" : ",") + std::string(R"({"oid":)") + text(kIdentifiers[i]) +
                R"(,"type":"OBJECT IDENTIFIER","value":)" + text(kIdentifiers[i + 1]) + "}";
  }
  // The bindings were added to the list directly and not through Record::add, so the trap gets its
  // copy of the finished list here.
  r.trap.bindings = r.bindings.list;
  std::string record = r.record(true);
  EXPECT_NE(std::string::npos, record.find(expected)) << record;
  // The closing "]}" is part of the search, so a binding too many at the end would be found out as
  // well.
  EXPECT_NE(std::string::npos, record.find(bindings + "]}")) << record;
}

// The line of a record in a buffer kept from one trap to the next: a short record after
// a long one is the short one alone, and the buffer keeps its size.
TEST(JsonRecord, LinesInAKeptBuffer) {
  Record large;
  large.trap.enterprise = oid({1, 3, 6, 1, 4, 1, 121, 3});
  for (int i = 0; i < 20; ++i) {
    // Twenty strings of 200 octets, 'a' to 't', make the first line far longer than the one that
    // follows it in the same buffer.
    large.add(stringValue(ASN_OCTETSTRING, std::string(200, static_cast<char>('a' + i))));
  }
  Record small;
  small.trap.enterprise = oid({1, 3, 6, 1, 4, 1, 9});
  std::string buffer;
  // The result is copied into a std::string before the buffer is used again. It is the record as
  // appendTrapJson writes it, and a newline.
  EXPECT_EQ(large.record(true) + "\n", std::string(trapJsonLine(buffer, large.trap, true)));
  // Taken after the long line. The line's length comes from what trapJsonLine returns, not from
  // the buffer, whose size may be larger than the line it holds.
  const size_t kept = buffer.size();
  EXPECT_EQ(small.record(false) + "\n", std::string(trapJsonLine(buffer, small.trap, false)));
  // Once more, so that a short line is also written after a short one, with the rest of the long
  // one still behind it in the buffer.
  EXPECT_EQ(small.record(false) + "\n", std::string(trapJsonLine(buffer, small.trap, false)));
  EXPECT_EQ(kept, buffer.size());
}

}  // namespace
