// The SNMP message codec: round trips over every value and PDU type, known bytes
// (worked out by hand from X.690 and captured from net-snmp's tools and snmpd),
// lenient forms that real agents send, and hostile datagrams of every kind.
#include "platform/snmp/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/shared_allocator.h"
#include "platform/snmp/ber.h"
#include "tests/codec_captures.h"

namespace {

using codectest::CaptureCase;
using codectest::CapturedBinding;
using codectest::readCaptureCases;

// fromHex gives the bytes in a buffer of exactly their size, so that the sanitizers see
// a read one past the end.
std::vector<uint8_t> fromHex(const std::string& hex) {
  // Reserving the exact size first keeps push_back from growing the block in steps, which could
  // leave spare capacity behind the last byte and hide a read past the end. The empty string gives
  // an empty vector, the zero-length datagram of the malformed table.
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  // Two digits make one byte, so "3000" gives 0x30 and 0x00. With an odd number of digits the
  // bound drops the last one, and the datagram comes out a byte short without any report.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // std::stoul stops at the first character that is no hex digit: a pair "6g" would pass as 6,
    // while "g6" throws std::invalid_argument and ends the test.
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads a whole capture file. A file that cannot be opened is reported as a failure but does not
// stop the test: the result is then empty, which is why callers that loop over its prefixes assert
// first that it holds something.
std::vector<uint8_t> readCapture(const std::string& name) {
  // Binary mode matters on Windows, where text mode would turn the bytes 0D 0A into 0A and could
  // take 1A for the end of the file.
  std::ifstream in(std::string(PELLAMY_DECODER_CORPUS) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the arcs into a vector so that two identifiers compare by content and a failure prints
// their numbers. An identifier of length 0 gives an empty vector, also when its pointer is null.
std::vector<uint32_t> idsOf(const AsnObjectIdentifier& oid) {
  return std::vector<uint32_t>(oid.ids, oid.ids + oid.idLength);
}

// expectScanAgrees checks that snmpMessageScan takes exactly what snmpMessageDecode
// takes, refuses what it refuses with the same code, and describes what it takes as
// the decoder decodes it.
void expectScanAgrees(const std::vector<uint8_t>& bytes) {
  SnmpMessage m;
  // The thread's code is cleared before each of the two calls. Without the second reset, a scan
  // that refused the datagram but set no code would still show the decoder's code and pass.
  setLastErrorCode(0);
  bool decoded = snmpMessageDecode(bytes.data(), bytes.size(), &m);
  uint32_t decodeCode = getLastErrorCode();
  SnmpMessageShape shape;
  // The shape starts as garbage, so the zeros demanded after a refusal can only come from the scan
  // itself.
  std::memset(&shape, 0xA5, sizeof shape);
  setLastErrorCode(0);
  bool scanned = snmpMessageScan(bytes.data(), bytes.size(), &shape);
  // This assert leaves the helper, not the test that called it: the caller's loop goes on with its
  // next datagram. Past it, one flag stands for both results.
  ASSERT_EQ(decoded, scanned);
  if (!decoded) {
    EXPECT_EQ(decodeCode, getLastErrorCode());
    SnmpMessageShape zero{};
    // The comparison covers the object's bytes as a whole, including any padding between its
    // members, so a member left at 0xA5 shows whichever it is.
    EXPECT_EQ(0, std::memcmp(&zero, &shape, sizeof shape)) << "the shape is left zeroed";
    return;
  }
  EXPECT_EQ(m.version, shape.version);
  EXPECT_EQ(m.pduType, shape.pduType);
  // The scan gives only the number of bindings here, where the decoder gives a list; the count
  // still covers bindings beyond the two looked at below.
  EXPECT_EQ(m.bindings.len, shape.bindings);
  // At most the first two bindings are described by the shape, and fewer when the message has
  // fewer: with four bindings 0 and 1 are compared, with none the loop does not run.
  for (uint32_t i = 0; i < 2 && i < m.bindings.len; ++i) {
    SCOPED_TRACE(i);
    const RFC1157VarBind& binding = m.bindings.list[i];
    // The leading entry points into the datagram instead of holding a copy, so it can be used only
    // while `bytes` is alive and unchanged.
    const SnmpMessageShape::Leading& leading = shape.leading[i];
    // The name's contents lie within the datagram and spell the decoded name.
    ASSERT_GE(leading.name, bytes.data());
    // The end may equal the end of the datagram but not pass it. Both bounds are asserted before
    // berOidIs reads through the pointer, so a wrong pointer is reported instead of followed.
    ASSERT_LE(leading.name + leading.nameLength, bytes.data() + bytes.size());
    EXPECT_TRUE(berOidIs(BerReader{leading.name, leading.nameLength}, binding.name.ids,
                         binding.name.idLength));
    // The tag is the one the record would carry, not always the one on the wire: for an INTEGER of
    // 2^32 - 1 both sides must say ASN_INTEGER_WIDE, though the datagram has 02 there.
    EXPECT_EQ(binding.value.asnType, leading.valueTag);
    if (binding.value.asnType == ASN_OBJECTIDENTIFIER) {
      EXPECT_EQ(binding.value.object.idLength, leading.objectLength);
    }
  }
  // Released only now, since the references taken in the loop point into the message's own list. A
  // refused message needs no release: the decoder leaves it zeroed.
  snmpMessageRelease(&m);
}

// Goes by the length and not by a terminator, so the NUL in 00 FF 80 7F 30 does not end the string
// early. A null stream of length 0 gives the empty string.
std::string bytesOf(const AsnOctetString& s) {
  return std::string(reinterpret_cast<const char*>(s.stream), s.length);
}

// Borrows the vector's storage: the identifier is good only while the vector lives and is not
// resized. An empty vector gives a null pointer with length 0, the form the records use for no
// identifier.
AsnObjectIdentifier oidOver(std::vector<uint32_t>& ids) {
  return {static_cast<uint32_t>(ids.size()), ids.empty() ? nullptr : ids.data()};
}

// Borrows like oidOver. The default `dynamic` of 0 marks the bytes as not the message's own, so
// that snmpMessageRelease would leave the vector's storage alone. After the vector grows or is
// assigned, the result must be taken anew, since both pointer and length may have changed.
AsnOctetString bytesOver(std::vector<uint8_t>& bytes, uint32_t dynamic = 0) {
  return {bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), dynamic};
}

// expectSameValue compares two values the way their tag says they are held.
void expectSameValue(const AsnAny& expected, const AsnAny& actual) {
  // The tags must agree before anything else is looked at, because the expected tag alone chooses
  // which member is read on both sides.
  ASSERT_EQ(expected.asnType, actual.asnType);
  switch (expected.asnType) {
    case ASN_INTEGER:
      EXPECT_EQ(expected.integer, actual.integer);
      break;
    case ASN_NULL:
      // A NULL carries nothing beyond its tag, which has been compared already.
      break;
    case ASN_OBJECTIDENTIFIER:
      EXPECT_EQ(idsOf(expected.object), idsOf(actual.object));
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      // Counter, Gauge and TimeTicks share one unsigned 32-bit member; what sets them apart is the
      // tag. Numbers wider than 32 bits have tags of their own and go to the default branch.
      EXPECT_EQ(expected.counter, actual.counter);
      break;
    default:
      // The string forms and every value held by its tag and bytes.
      EXPECT_EQ(bytesOf(expected.octets), bytesOf(actual.octets));
      // Only the decoded side is checked: its bytes must be marked as its own, even when there are
      // none, so that release frees them. The expected side borrows from a table row and has 0
      // there.
      EXPECT_EQ(1u, actual.octets.dynamic);
      break;
  }
}

// Compares a message built by a test with the one decoded from its encoding. Ownership marks are
// checked on the decoded side alone, because the built message borrows all its bytes.
void expectSameMessage(const SnmpMessage& expected, const SnmpMessage& actual) {
  EXPECT_EQ(expected.version, actual.version);
  EXPECT_EQ(bytesOf(expected.community), bytesOf(actual.community));
  EXPECT_EQ(1u, actual.community.dynamic);
  EXPECT_EQ(expected.pduType, actual.pduType);
  // A version 1 Trap has a header of its own in place of request-id, error-status and error-index.
  // Only the fields the PDU carries on the wire are compared; the others could not survive a round
  // trip.
  if (expected.pduType == SNMP_PDU_TRAP) {
    EXPECT_EQ(idsOf(expected.enterprise), idsOf(actual.enterprise));
    EXPECT_EQ(bytesOf(expected.agentAddress), bytesOf(actual.agentAddress));
    EXPECT_EQ(1u, actual.agentAddress.dynamic);
    EXPECT_EQ(expected.genericTrap, actual.genericTrap);
    EXPECT_EQ(expected.specificTrap, actual.specificTrap);
    EXPECT_EQ(expected.timeStamp, actual.timeStamp);
  } else {
    EXPECT_EQ(expected.requestId, actual.requestId);
    EXPECT_EQ(expected.errorStatus, actual.errorStatus);
    EXPECT_EQ(expected.errorIndex, actual.errorIndex);
  }
  // Asserted, not expected, since the loop indexes both lists by the expected length and would run
  // past a shorter decoded one.
  ASSERT_EQ(expected.bindings.len, actual.bindings.len);
  for (uint32_t i = 0; i < expected.bindings.len; ++i) {
    SCOPED_TRACE("binding " + std::to_string(i));
    EXPECT_EQ(idsOf(expected.bindings.list[i].name), idsOf(actual.bindings.list[i].name));
    expectSameValue(expected.bindings.list[i].value, actual.bindings.list[i].value);
  }
}

// A value as a table row holds it; asAny points into the row.
struct ValueCase {
  // Shown by SCOPED_TRACE when a row fails; the codec does not see it. Tables that have a label of
  // their own leave it empty.
  const char* what;
  // Chooses which of the next three members counts: `number` for the 32-bit number types, `ids`
  // for an OBJECT IDENTIFIER, none for NULL, and `bytes` for all other tags.
  uint8_t tag;
  // 64 bits wide so that one member holds both INT32_MIN and 0xFFFFFFFF as written; asAny narrows
  // it to the signed or the unsigned 32-bit type of the tag.
  int64_t number;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ids;
};

// Takes the row by mutable reference, because the records hold plain pointers to mutable data.
// Tables passed through here therefore cannot be const, and a row must outlive the value made from
// it.
AsnAny asAny(ValueCase& c) {
  AsnAny value{};
  value.asnType = c.tag;
  switch (c.tag) {
    case ASN_INTEGER:
      value.integer = static_cast<int32_t>(c.number);
      break;
    case ASN_NULL:
      break;
    case ASN_OBJECTIDENTIFIER:
      value.object = oidOver(c.ids);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      value.counter = static_cast<uint32_t>(c.number);
      break;
    default:
      // The wide number tags land here too: their value is given as octets, just as the decoder
      // holds it, and `number` is ignored.
      value.octets = bytesOver(c.bytes);
      break;
  }
  return value;
}

// The rows sit on the edges of the encoding. 127 fits one octet while 128 needs a leading 00, -128
// fits one while -129 needs two, and a string of 300 bytes needs the length 82 01 2C. The largest
// second arc under 2 is 0xFFFFFFFF - 80, because both arcs travel as the single number 80 + arc,
// which then is exactly 0xFFFFFFFF.
ValueCase kValues[] = {
    {"INTEGER 0", ASN_INTEGER, 0, {}, {}},
    {"INTEGER 127", ASN_INTEGER, 127, {}, {}},
    {"INTEGER 128", ASN_INTEGER, 128, {}, {}},
    {"INTEGER -1", ASN_INTEGER, -1, {}, {}},
    {"INTEGER -128", ASN_INTEGER, -128, {}, {}},
    {"INTEGER -129", ASN_INTEGER, -129, {}, {}},
    {"INTEGER 65535", ASN_INTEGER, 65535, {}, {}},
    {"INTEGER min", ASN_INTEGER, INT32_MIN, {}, {}},
    {"INTEGER max", ASN_INTEGER, INT32_MAX, {}, {}},
    {"OCTET STRING empty", ASN_OCTETSTRING, 0, {}, {}},
    {"OCTET STRING text", ASN_OCTETSTRING, 0, {'d', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l'}, {}},
    {"OCTET STRING binary", ASN_OCTETSTRING, 0, {0x00, 0xFF, 0x80, 0x7F, 0x30}, {}},
    {"OCTET STRING of 300 bytes", ASN_OCTETSTRING, 0, std::vector<uint8_t>(300, 'x'), {}},
    {"NULL", ASN_NULL, 0, {}, {}},
    {"OBJECT IDENTIFIER product", ASN_OBJECTIDENTIFIER, 0, {}, {1, 3, 6, 1, 4, 1, 121, 2, 7, 0}},
    {"OBJECT IDENTIFIER 0.0", ASN_OBJECTIDENTIFIER, 0, {}, {0, 0}},
    {"OBJECT IDENTIFIER 1.39", ASN_OBJECTIDENTIFIER, 0, {}, {1, 39}},
    {"OBJECT IDENTIFIER 2.999", ASN_OBJECTIDENTIFIER, 0, {}, {2, 999, 3}},
    {"OBJECT IDENTIFIER largest second arc", ASN_OBJECTIDENTIFIER, 0, {}, {2, 0xFFFFFFFFu - 80}},
    {"OBJECT IDENTIFIER largest arcs",
     ASN_OBJECTIDENTIFIER,
     0,
     {},
     {1, 3, 0xFFFFFFFFu, 128, 16383, 16384}},
    {"IpAddress", ASN_IPADDRESS, 0, {10, 0, 0, 5}, {}},
    {"IpAddress broadcast", ASN_IPADDRESS, 0, {255, 255, 255, 255}, {}},
    {"Counter 0", ASN_COUNTER, 0, {}, {}},
    {"Counter 128", ASN_COUNTER, 128, {}, {}},
    {"Counter max", ASN_COUNTER, 0xFFFFFFFFu, {}, {}},
    {"Gauge 0x7fffffff", ASN_GAUGE, 0x7FFFFFFF, {}, {}},
    {"Gauge 0x80000000", ASN_GAUGE, 0x80000000u, {}, {}},
    {"TimeTicks", ASN_TIMETICKS, 12345, {}, {}},
    {"Opaque", ASN_OPAQUE, 0, {0x9F, 0x78, 0x04, 0x42, 0xF6, 0x00, 0x00}, {}},
    {"Opaque empty", ASN_OPAQUE, 0, {}, {}},
    // Kept however they look, in any version: IpAddress of other lengths, the empty
    // identifier, numbers too wide for 32 bits, and tags outside the SMI's table, with
    // their octets.
    {"IpAddress empty", ASN_IPADDRESS, 0, {}, {}},
    {"IpAddress of three octets", ASN_IPADDRESS, 0, {10, 0, 5}, {}},
    {"IpAddress of five octets", ASN_IPADDRESS, 0, {10, 0, 0, 5, 9}, {}},
    {"IpAddress of sixteen octets", ASN_IPADDRESS, 0, std::vector<uint8_t>(16, 0xFE), {}},
    {"INTEGER 2^32 - 1", ASN_INTEGER_WIDE, 0, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
    {"INTEGER -2^31 - 1", ASN_INTEGER_WIDE, 0, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, {}},
    {"INTEGER of 20 octets", ASN_INTEGER_WIDE, 0, std::vector<uint8_t>(20, 0x12), {}},
    {"OBJECT IDENTIFIER empty", ASN_OBJECTIDENTIFIER, 0, {}, {}},
    {"Counter of 2^32", ASN_COUNTER_WIDE, 0, {0x01, 0x00, 0x00, 0x00, 0x00}, {}},
    {"Gauge of 2^64", ASN_GAUGE_WIDE, 0, {0x01, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
    {"TimeTicks of 2^40 - 1", ASN_TIMETICKS_WIDE, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
    {"Counter64", ASN_COUNTER64, 0, {0x02, 0xDF, 0xDC, 0x1C, 0x35}, {}},
    {"Counter64 empty", ASN_COUNTER64, 0, {}, {}},
    {"NsapAddress", 0x45, 0, {0x47, 0x00, 0x05}, {}},
    {"UInteger32", 0x47, 0, {0x01}, {}},
    {"noSuchObject", SNMP_EXCEPTION_NOSUCHOBJECT, 0, {}, {}},
    {"noSuchInstance", SNMP_EXCEPTION_NOSUCHINSTANCE, 0, {}, {}},
    {"endOfMibView", SNMP_EXCEPTION_ENDOFMIBVIEW, 0, {}, {}},
    {"context tag 0x83 with octets", 0x83, 0, {0xAB, 0xCD}, {}},
    {"private tag 0xC1", 0xC1, 0, {'p'}, {}},
    {"BOOLEAN", 0x01, 0, {0xFF}, {}},
    {"application tag 30", 0x5E, 0, {}, {}},
};

// One kind of message: a PDU type with a version the codec takes it in. The last three numbers
// mean nothing for a Trap, whose header messageFor fills instead.
struct PduCase {
  const char* what;
  int32_t version;
  uint8_t pduType;
  int32_t requestId;
  int32_t errorStatus;
  int32_t errorIndex;
};

// Each row must survive encoding and decoding, so the types appear only with the version both
// directions accept. KeepsAnAgentAddressOfAnyLength takes the Trap by its index 4, so a new row
// belongs at the end. The request-ids include negative ones and both ends of the 32-bit range, as
// the field is a signed INTEGER.
const PduCase kPdus[] = {
    {"GetRequest", SNMP_VERSION_1, SNMP_PDU_GET, 1, 0, 0},
    {"GetNextRequest", SNMP_VERSION_1, SNMP_PDU_GETNEXT, 0x7FFFFFFF, 0, 0},
    {"GetResponse", SNMP_VERSION_1, SNMP_PDU_RESPONSE, -5, SNMP_ERRORSTATUS_NOSUCHNAME, 1},
    {"SetRequest", SNMP_VERSION_1, SNMP_PDU_SET, INT32_MIN, 0, 0},
    {"Trap", SNMP_VERSION_1, SNMP_PDU_TRAP, 0, 0, 0},
    {"SNMPv2-Trap", SNMP_VERSION_2C, SNMP_PDU_V2TRAP, 0x64A614C7, 0, 0},
    {"InformRequest", SNMP_VERSION_2C, SNMP_PDU_INFORM, 7, 0, 0},
};

// A message of one PDU row around `bindings`, with the trap fields filled for Trap.
SnmpMessage messageFor(const PduCase& p, std::vector<uint8_t>& community,
                       std::vector<uint32_t>& enterprise, std::vector<RFC1157VarBind>& bindings) {
  // Static because the returned message points at these bytes, and a local vector would be gone on
  // return. The caller's three vectors are borrowed in the same way and must outlive the message.
  static std::vector<uint8_t> address = {192, 0, 2, 1};
  SnmpMessage m{};
  m.version = p.version;
  m.community = bytesOver(community);
  m.pduType = p.pduType;
  m.requestId = p.requestId;
  m.errorStatus = p.errorStatus;
  m.errorIndex = p.errorIndex;
  // Only a Trap carries an enterprise and an agent address, so for the other types `enterprise` is
  // left unread and may be empty.
  if (p.pduType == SNMP_PDU_TRAP) {
    m.enterprise = oidOver(enterprise);
    m.agentAddress = bytesOver(address);
    // 6 is enterpriseSpecific, the generic-trap value for which specific-trap has a meaning. The
    // two numbers after it take three and five octets: 0xFFFFFFFF has its top bit set and needs a
    // leading 00 to stay positive.
    m.genericTrap = 6;
    m.specificTrap = 0x12345;
    m.timeStamp = 0xFFFFFFFFu;
  }
  // An empty list is given as null with count 0, the only case in which the encoder takes a null
  // list: null with a count is refused in RefusesBrokenMessageFields.
  m.bindings = {bindings.empty() ? nullptr : bindings.data(),
                static_cast<uint32_t>(bindings.size())};
  return m;
}

// roundTrip encodes `m`, decodes it, compares, and checks the decoded message
// encodes to the same bytes.
void roundTrip(const SnmpMessage& m) {
  // `m` only borrows, so nothing of it is released here; `back` owns what the decoder allocated
  // and is released at the end.
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(snmpMessageEncode(m, &bytes));
  SnmpMessage back;
  // Starts at the opposite of what is expected, so that a decoder that does not set it fails the
  // check.
  bool canonical = false;
  ASSERT_TRUE(snmpMessageDecodeCanonical(bytes.data(), bytes.size(), &back, &canonical));
  EXPECT_TRUE(canonical);
  expectSameMessage(m, back);
  std::vector<uint8_t> again;
  // Encoding the decoded message again also catches a difference that the field comparison would
  // miss, such as a value held in another form. Equal bytes are also what canonical means: the
  // datagram is the one the encoder itself would write.
  EXPECT_TRUE(snmpMessageEncode(back, &again));
  EXPECT_EQ(bytes, again);
  snmpMessageRelease(&back);
}

// Pairs each PDU type with each value, one binding at a time, so that a failure names both through
// the two traces.
TEST(SnmpCodecRoundTrip, EveryValueInEveryPdu) {
  std::vector<uint8_t> community = {'p', 'u', 'b', 'l', 'i', 'c'};
  std::vector<uint32_t> enterprise = {1, 3, 6, 1, 4, 1, 121};
  std::vector<uint32_t> name = {1, 3, 6, 1, 4, 1, 121, 1, 2, 3};
  for (const PduCase& p : kPdus) {
    SCOPED_TRACE(p.what);
    for (ValueCase& v : kValues) {
      SCOPED_TRACE(v.what);
      // The vector is built inside the loop and lives through the round trip, which is as long as
      // the message needs it.
      std::vector<RFC1157VarBind> bindings = {{oidOver(name), asAny(v)}};
      roundTrip(messageFor(p, community, enterprise, bindings));
    }
  }
}

// Puts all values into one message, which shows that each is read to its exact end: one octet too
// many or too few would spoil the binding after it.
TEST(SnmpCodecRoundTrip, AllValuesTogetherAndNone) {
  std::vector<uint8_t> community(200, 'c');  // a long community: two-octet lengths
  std::vector<uint32_t> enterprise = {1, 3, 6, 1, 4, 1, 121, 3};
  std::vector<std::vector<uint32_t>> names;
  // Each name has the row's index as its last arc but one, so a value that ended up under another
  // binding's name would show. The names are all made before any of them is borrowed.
  for (uint32_t i = 0; i < std::size(kValues); ++i) {
    names.push_back({1, 3, 6, 1, 4, 1, 121, 3, i, 0});
  }
  for (const PduCase& p : kPdus) {
    SCOPED_TRACE(p.what);
    std::vector<RFC1157VarBind> bindings;
    for (uint32_t i = 0; i < std::size(kValues); ++i) {
      bindings.push_back({oidOver(names[i]), asAny(kValues[i])});
    }
    roundTrip(messageFor(p, community, enterprise, bindings));
    std::vector<RFC1157VarBind> none;
    std::vector<uint8_t> noCommunity;
    // The other extreme: an empty community and an empty variable list, encoded as 04 00 and 30
    // 00. Both must decode as present but empty.
    roundTrip(messageFor(p, noCommunity, enterprise, none));
  }
}

// Compares with bytes worked out apart from the code, because a round trip cannot show a mistake
// that the encoder and the decoder share.
TEST(SnmpCodecEncode, GetNextRequestByHand) {
  // 1.3.6.1.4.1.121 with community "public" and request-id 1, from X.690:
  //   30 24                      Message, 36 octets
  //     02 01 00                 version 0
  //     04 06 "public"           community
  //     A1 17                    GetNextRequest, 23 octets
  //       02 01 01  02 01 00  02 01 00     request-id 1, error-status, error-index
  //       30 0C  30 0A           VarBindList, VarBind
  //         06 06 2B 06 01 04 01 79        1.3 as 40*1+3 = 0x2B, then 6.1.4.1.121
  //         05 00                NULL
  std::vector<uint32_t> prefix = {1, 3, 6, 1, 4, 1, 121};
  std::vector<uint8_t> community = {'p', 'u', 'b', 'l', 'i', 'c'};
  // The second pair of braces zeroes the value, so only its tag has to be set for a NULL.
  RFC1157VarBind binding{oidOver(prefix), {}};
  binding.value.asnType = ASN_NULL;
  SnmpMessage m{};
  m.version = SNMP_VERSION_1;
  m.community = bytesOver(community);
  m.pduType = SNMP_PDU_GETNEXT;
  m.requestId = 1;
  m.bindings = {&binding, 1};
  std::vector<uint8_t> out = {0xEE};  // encoding appends
  ASSERT_TRUE(snmpMessageEncode(m, &out));
  // The first expected byte, ee, is the one that was in the vector before the call; the message
  // proper starts after it.
  EXPECT_EQ(fromHex("ee"
                    "302402010004067075626c6963a117020101020100020100300c300a06062b06010401790500"),
            out);
}

// Checks single values by their exact octets. Numbers take the fewest octets that keep the sign:
// 128 is 00 80, since 80 alone would be -128. Arcs go out in groups of seven bits with the top bit
// set on all but the last: 2.999 becomes 80 + 999 = 1079 = 8 * 128 + 55, so 88 37.
TEST(SnmpCodecEncode, LengthsAndIntegersByHand) {
  const std::string a127(2 * 127, '6');  // "66..." hex of 127 'f'
  struct Case {
    const char* what;
    ValueCase value;
    // Tag, length and contents together, so that the choice between the short and the long form of
    // the length is checked as well: 127 is 7F, and 128 is 81 80.
    std::string hex;  // the encoded value, which ends the message
  };
  // Not const, since asAny borrows each row's vectors as mutable data.
  Case cases[] = {
      {"INTEGER 0", {"", ASN_INTEGER, 0, {}, {}}, "020100"},
      {"INTEGER 128 needs a sign octet", {"", ASN_INTEGER, 128, {}, {}}, "02020080"},
      {"INTEGER -128 fits one", {"", ASN_INTEGER, -128, {}, {}}, "020180"},
      {"INTEGER -129", {"", ASN_INTEGER, -129, {}, {}}, "0202ff7f"},
      {"INTEGER 0x800000", {"", ASN_INTEGER, 0x800000, {}, {}}, "020400800000"},
      {"INTEGER min", {"", ASN_INTEGER, INT32_MIN, {}, {}}, "020480000000"},
      {"Counter max takes five", {"", ASN_COUNTER, 0xFFFFFFFFu, {}, {}}, "410500ffffffff"},
      {"Gauge 0x80", {"", ASN_GAUGE, 0x80, {}, {}}, "42020080"},
      {"TimeTicks 0", {"", ASN_TIMETICKS, 0, {}, {}}, "430100"},
      {"OID 2.999.3: 1079 in two octets",
       {"", ASN_OBJECTIDENTIFIER, 0, {}, {2, 999, 3}},
       "0603883703"},
      {"OID largest arc in five",
       {"", ASN_OBJECTIDENTIFIER, 0, {}, {1, 3, 0xFFFFFFFFu}},
       "06062b8fffffff7f"},
      {"OCTET STRING of 127 keeps the short form",
       {"", ASN_OCTETSTRING, 0, std::vector<uint8_t>(127, 'f'), {}},
       "047f" + a127},
      {"OCTET STRING of 128 takes 0x81",
       {"", ASN_OCTETSTRING, 0, std::vector<uint8_t>(128, 'f'), {}},
       "048180" + a127 + "66"},
      {"Counter64 as its octets",
       {"", ASN_COUNTER64, 0, {0x02, 0xDF, 0xDC, 0x1C, 0x35}, {}},
       "460502dfdc1c35"},
      {"endOfMibView", {"", SNMP_EXCEPTION_ENDOFMIBVIEW, 0, {}, {}}, "8200"},
      {"wide INTEGER as an INTEGER of its octets",
       {"", ASN_INTEGER_WIDE, 0, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
       "020500ffffffff"},
      {"IpAddress of three octets", {"", ASN_IPADDRESS, 0, {10, 0, 5}, {}}, "40030a0005"},
  };
  // The shortest name there is: 0.0 packs into the single octet 00.
  std::vector<uint32_t> name = {0, 0};
  std::vector<uint8_t> community;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RFC1157VarBind binding{oidOver(name), asAny(c.value)};
    SnmpMessage m{};
    m.version = SNMP_VERSION_1;
    m.pduType = SNMP_PDU_RESPONSE;
    m.bindings = {&binding, 1};
    std::vector<uint8_t> out;
    ASSERT_TRUE(snmpMessageEncode(m, &out));
    std::vector<uint8_t> expected = fromHex(c.hex);
    // Guards the iterator arithmetic below, which would step before the start of a message shorter
    // than the expected value.
    ASSERT_GE(out.size(), expected.size());
    // The value is the last element of the last binding, so its octets are the last of the whole
    // message, and the rows need not spell out the lengths around them.
    EXPECT_EQ(expected, std::vector<uint8_t>(
                            out.end() - static_cast<std::ptrdiff_t>(expected.size()), out.end()));
  }
}

// In each row one thing keeps an otherwise good message from being encoded. The call must fail
// with kErrorInvalidArgument and leave the output as it was.
TEST(SnmpCodecEncode, RefusesWhatCannotBeEncoded) {
  struct Case {
    const char* what;
    int32_t version;
    uint8_t pduType;
    ValueCase value;
    std::vector<uint32_t> name;
    uint32_t badLength;  // when not 0: the value's length claims this with a null buffer
  };
  // Some rows lie right beside an accepted value. 1.40 would pack as 40 + 40 = 80, which is how
  // 2.0 packs. Under 2, the arc 0xFFFFFFFF - 79 gives 80 + arc = 2^32, one more than fits, where
  // 0xFFFFFFFF - 80 is still good. In 0x30 and 0xA0 the bit 0x20 marks a constructed element, and
  // in 0x5F the low five bits, all set, announce a tag that continues in further octets.
  Case cases[] = {
      {"SNMPv2-Trap in version 1",
       SNMP_VERSION_1,
       SNMP_PDU_V2TRAP,
       {"", ASN_NULL, 0, {}, {}},
       {1, 3},
       0},
      {"InformRequest in version 1",
       SNMP_VERSION_1,
       SNMP_PDU_INFORM,
       {"", ASN_NULL, 0, {}, {}},
       {1, 3},
       0},
      {"GetNextRequest in version 2c",
       SNMP_VERSION_2C,
       SNMP_PDU_GETNEXT,
       {"", ASN_NULL, 0, {}, {}},
       {1, 3},
       0},
      {"Trap in version 2c", SNMP_VERSION_2C, SNMP_PDU_TRAP, {"", ASN_NULL, 0, {}, {}}, {1, 3}, 0},
      {"version 3", 3, SNMP_PDU_GETNEXT, {"", ASN_NULL, 0, {}, {}}, {1, 3}, 0},
      {"GetBulk", SNMP_VERSION_1, 0xA5, {"", ASN_NULL, 0, {}, {}}, {1, 3}, 0},
      {"constructed value tag", SNMP_VERSION_1, SNMP_PDU_SET, {"", 0x30, 0, {}, {}}, {1, 3}, 0},
      {"constructed context tag", SNMP_VERSION_1, SNMP_PDU_SET, {"", 0xA0, 0, {}, {}}, {1, 3}, 0},
      {"high tag number form", SNMP_VERSION_1, SNMP_PDU_SET, {"", 0x5F, 0, {}, {}}, {1, 3}, 0},
      {"wide INTEGER without octets",
       SNMP_VERSION_1,
       SNMP_PDU_SET,
       {"", ASN_INTEGER_WIDE, 0, {}, {}},
       {1, 3},
       0},
      {"OCTET STRING null with a length",
       SNMP_VERSION_1,
       SNMP_PDU_SET,
       {"", ASN_OCTETSTRING, 0, {}, {}},
       {1, 3},
       5},
      {"Opaque null with a length",
       SNMP_VERSION_1,
       SNMP_PDU_SET,
       {"", ASN_OPAQUE, 0, {}, {}},
       {1, 3},
       1},
      {"IpAddress null with a length",
       SNMP_VERSION_1,
       SNMP_PDU_SET,
       {"", ASN_IPADDRESS, 0, {}, {}},
       {1, 3},
       4},
      {"unknown tag null with a length",
       SNMP_VERSION_1,
       SNMP_PDU_SET,
       {"", 0x47, 0, {}, {}},
       {1, 3},
       2},
      {"name of one arc", SNMP_VERSION_1, SNMP_PDU_GETNEXT, {"", ASN_NULL, 0, {}, {}}, {1}, 0},
      {"name empty", SNMP_VERSION_1, SNMP_PDU_GETNEXT, {"", ASN_NULL, 0, {}, {}}, {}, 0},
      {"name first arc 3", SNMP_VERSION_1, SNMP_PDU_GETNEXT, {"", ASN_NULL, 0, {}, {}}, {3, 1}, 0},
      {"name 1.40 would read back as 2.0",
       SNMP_VERSION_1,
       SNMP_PDU_GETNEXT,
       {"", ASN_NULL, 0, {}, {}},
       {1, 40},
       0},
      {"name 2.x past 32 bits",
       SNMP_VERSION_1,
       SNMP_PDU_GETNEXT,
       {"", ASN_NULL, 0, {}, {}},
       {2, 0xFFFFFFFFu - 79},
       0},
      {"OID value of one arc",
       SNMP_VERSION_1,
       SNMP_PDU_SET,
       {"", ASN_OBJECTIDENTIFIER, 0, {}, {1}},
       {1, 3},
       0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RFC1157VarBind binding{oidOver(c.name), asAny(c.value)};
    // Set after asAny, which gives a null pointer only together with length 0. The length claimed
    // here promises bytes that are not there, and the encoder must refuse it without following the
    // pointer.
    if (c.badLength != 0) {
      binding.value.octets = {nullptr, c.badLength, 0};
    }
    SnmpMessage m{};
    m.version = c.version;
    m.pduType = c.pduType;
    m.bindings = {&binding, 1};
    // Holds bytes beforehand because the encoder appends: a refusal may not leave half a message
    // behind them, also when the trouble is found only in the last binding.
    std::vector<uint8_t> out = {1, 2, 3};
    setLastErrorCode(0);
    EXPECT_FALSE(snmpMessageEncode(m, &out));
    EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
    // The extra parentheses keep the commas inside the braces from being taken for separators of
    // macro arguments.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), out);
  }
}

TEST(SnmpCodecEncode, RefusesBrokenMessageFields) {
  std::vector<uint32_t> name = {1, 3, 6};
  RFC1157VarBind binding{oidOver(name), {}};
  binding.value.asnType = ASN_NULL;
  struct Case {
    const char* what;
    // Makes one change to a message that is good without it. A plain function pointer is enough,
    // as a lambda without captures converts to it; the lambdas therefore cannot use the test's
    // locals.
    void (*spoil)(SnmpMessage*);
  };
  // A trap must have an enterprise of at least two arcs, and the second-last row leaves it empty.
  // This is stricter than for a value, where the empty identifier is accepted and round-trips.
  const Case cases[] = {
      {"community null with a length",
       [](SnmpMessage* m) {
         m->community = {nullptr, 6, 0};
       }},
      {"bindings null with a count",
       [](SnmpMessage* m) {
         m->bindings = {nullptr, 2};
       }},
      {"trap without an enterprise", [](SnmpMessage* m) { m->pduType = SNMP_PDU_TRAP; }},
      {"trap agent address null with a length",
       [](SnmpMessage* m) {
         // Static because the message keeps the pointer after the lambda has returned.
         static uint32_t enterprise[] = {1, 3, 6};
         m->pduType = SNMP_PDU_TRAP;
         m->enterprise = {3, enterprise};
         m->agentAddress = {nullptr, 4, 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so that one row's change does not reach the next. Zeroed fields
    // already mean version 1, whose number on the wire is 0, and an empty community.
    SnmpMessage m{};
    m.pduType = SNMP_PDU_GETNEXT;
    m.bindings = {&binding, 1};
    c.spoil(&m);
    std::vector<uint8_t> out;
    setLastErrorCode(0);
    EXPECT_FALSE(snmpMessageEncode(m, &out));
    EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
    EXPECT_TRUE(out.empty());
  }
}

// The largest datagram is accepted both ways; one octet more is refused both ways.
TEST(SnmpCodec, SizeLimit) {
  // Finds the size of everything around the string by a first encoding, then picks the string's
  // length so that the message is exactly as large as allowed.
  std::vector<uint32_t> name = {1, 3, 6, 1};
  std::vector<uint8_t> payload;
  RFC1157VarBind binding{oidOver(name), {}};
  binding.value.asnType = ASN_OCTETSTRING;
  SnmpMessage m{};
  m.pduType = SNMP_PDU_RESPONSE;
  m.bindings = {&binding, 1};
  // Overhead around a string of 65,000 octets: every length there takes 0x82.
  payload.assign(65000, 'z');
  binding.value.octets = bytesOver(payload);
  std::vector<uint8_t> probe;
  ASSERT_TRUE(snmpMessageEncode(m, &probe));
  // This number holds for other string lengths as long as every enclosing length stays between 256
  // and 65,535 and so keeps the three-octet form 82 xx xx.
  size_t overhead = probe.size() - payload.size();

  payload.assign(SNMP_MAX_MESSAGE - overhead, 'z');
  // Taken again after each change of the payload: the record holds a copy of the pointer and the
  // length, and the vector may have moved its bytes.
  binding.value.octets = bytesOver(payload);
  std::vector<uint8_t> largest;
  ASSERT_TRUE(snmpMessageEncode(m, &largest));
  // The padding steps below rest on this exact size, so the test stops here if the overhead came
  // out differently.
  ASSERT_EQ(SNMP_MAX_MESSAGE, largest.size());
  SnmpMessage back;
  ASSERT_TRUE(snmpMessageDecode(largest.data(), largest.size(), &back));
  // Shows that the decoder kept the whole string, not just that it accepted the datagram.
  EXPECT_EQ(payload.size(), back.bindings.list[0].value.octets.length);
  // `back` is used again below, and decoding into it without a release would lose the first
  // message's memory.
  snmpMessageRelease(&back);

  payload.push_back('z');
  binding.value.octets = bytesOver(payload);
  std::vector<uint8_t> tooLarge;
  setLastErrorCode(0);
  EXPECT_FALSE(snmpMessageEncode(m, &tooLarge));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  // The largest message with its outer length padded by one octet is one octet too
  // many; a message one octet shorter, padded alike, is accepted.
  auto padOuter = [](std::vector<uint8_t> bytes) {
    // The padding rewrites exactly this length form, so it must be there. The vector is passed by
    // value, which leaves the caller's message as it was.
    EXPECT_EQ(0x82, bytes[1]);
    // Turns 30 82 hi lo into 30 83 00 hi lo: the same length with a leading zero, one octet more
    // in all. The contents do not change, so only the total size can make a difference to the
    // decoder.
    bytes[1] = 0x83;
    bytes.insert(bytes.begin() + 2, 0x00);
    return bytes;
  };
  std::vector<uint8_t> padded = padOuter(largest);
  ASSERT_EQ(SNMP_MAX_MESSAGE + 1, padded.size());
  setLastErrorCode(0);
  // The limit counts the octets received, not those the message would need in its shortest form.
  // After this refusal `back` is zeroed, so nothing has to be released before its next use.
  EXPECT_FALSE(snmpMessageDecode(padded.data(), padded.size(), &back));
  EXPECT_EQ(kErrorBadMessage, getLastErrorCode());
  // The payload is one octet over the largest at this point, so taking off two leaves it one
  // under. The message is then SNMP_MAX_MESSAGE - 1 octets long, and the padding brings it to the
  // limit exactly.
  payload.resize(payload.size() - 2);
  binding.value.octets = bytesOver(payload);
  std::vector<uint8_t> smaller;
  ASSERT_TRUE(snmpMessageEncode(m, &smaller));
  padded = padOuter(smaller);
  ASSERT_EQ(SNMP_MAX_MESSAGE, padded.size());
  EXPECT_TRUE(snmpMessageDecode(padded.data(), padded.size(), &back));
  snmpMessageRelease(&back);
}

// A datagram that both the decoder and the scan must refuse: RefusesMalformed and
// AgreesWithTheDecoder walk the same table, so a row added to it is checked against both.
struct MalformedCase {
  const char* what;
  const char* hex;
};

// Each row is a well-formed message with one thing wrong, every length around the
// fault kept right. The messages they start from:
//   GetResponse  30 27  02 01 00  04 06 "public"  A2 1A  02 01 01  02 01 00  02 01 00
//                  30 0F  30 0D  06 08 2B 06 01 04 01 79 01 00  02 01 05
//   Trap         30 36  02 01 00  04 06 "public"  A4 29  06 06 2B 06 01 04 01 79
//                  40 04 0A 00 00 05  02 01 06  02 01 01  43 02 30 39
//                  30 0F  30 0D  06 08 2B 06 01 04 01 79 01 00  02 01 07
//   SNMPv2-Trap  as the GetResponse with version 1 and the tag A7.
const MalformedCase kMalformed[] = {
    {"empty datagram", ""},
    {"one octet", "30"},
    {"header only", "3000"},
    {"outer tag not SEQUENCE",
     "312702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"outer indefinite length",
     "308002010004067075626c6963a21a020101020100020100300f300d06082b060104017901000201050000"},
    {"outer length of five octets",
     "3085000000002702010004067075626c6963a21a020101020100020100300f300d06082b0601040179010002010"
     "5"},
    {"outer length 0xff",
     "30ff02010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"outer length one past the end",
     "302802010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"outer length short, bytes left over",
     "302602010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"trailing byte after the message",
     "302702010004067075626c6963a21a020101020100020100300f300d06082b0601040179010002010500"},
    {"second message after the first",
     "302702010004067075626c6963a21a020101020100020100300f300d06082b0601040179010002010530270201000"
     "4067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"high tag number form",
     "3f012702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"version 2",
     "302702010204067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"version 3",
     "302702010304067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"version -1",
     "30270201ff04067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"version empty INTEGER",
     "3026020004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"version as OCTET STRING",
     "302704010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"community missing", "301f020100a21a020101020100020100300f300d06082b06010401790100020105"},
    {"community as INTEGER",
     "3022020100020101a21a020101020100020100300f300d06082b06010401790100020105"},
    {"community constructed",
     "3029020100240804067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"community runs past message",
     "3027020100047f7075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"GetBulk PDU",
     "302702010004067075626c6963a51a020101020100020100300f300d06082b06010401790100020105"},
    {"Inform PDU",
     "302702010004067075626c6963a61a020101020100020100300f300d06082b06010401790100020105"},
    {"Report PDU",
     "302702010004067075626c6963a81a020101020100020100300f300d06082b06010401790100020105"},
    {"PDU tag primitive 0x82",
     "302702010004067075626c6963821a020101020100020100300f300d06082b06010401790100020105"},
    {"PDU as SEQUENCE",
     "302702010004067075626c6963301a020101020100020100300f300d06082b06010401790100020105"},
    {"SNMPv2-Trap in a version 1 message",
     "302702010004067075626c6963a71a020101020100020100300f300d06082b06010401790100020105"},
    {"GetResponse in a version 2c message",
     "302702010104067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
    {"Trap in a version 2c message",
     "303602010104067075626c6963a42906062b060104017940040a00000502010602010143023039300f300d06082b0"
     "6010401790100020107"},
    {"trailing byte inside the message SEQUENCE",
     "302802010004067075626c6963a21a020101020100020100300f300d06082b0601040179010002010500"},
    {"two PDUs",
     "304302010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105a21a0201010"
     "20100020100300f300d06082b06010401790100020105"},
    {"request-id empty",
     "302602010004067075626c6963a2190200020100020100300f300d06082b06010401790100020105"},
    {"request-id of five octets",
     "302b02010004067075626c6963a21e02050080000000020100020100300f300d06082b06010401790100020105"},
    {"request-id as Counter",
     "302702010004067075626c6963a21a410101020100020100300f300d06082b06010401790100020105"},
    {"error-status missing",
     "302402010004067075626c6963a217020101020100300f300d06082b06010401790100020105"},
    {"error-index runs past the PDU", "301602010004067075626c6963a209020101020100027f00"},
    {"variable list missing", "301602010004067075626c6963a209020101020100020100"},
    {"variable list as SET",
     "302702010004067075626c6963a21a020101020100020100310f300d06082b06010401790100020105"},
    {"trailing byte inside the PDU",
     "302802010004067075626c6963a21b020101020100020100300f300d06082b0601040179010002010500"},
    {"trailing NULL inside the variable list",
     "302902010004067075626c6963a21c0201010201000201003011300d06082b060104017901000201050500"},
    {"binding not a SEQUENCE",
     "302702010004067075626c6963a21a020101020100020100300f310d06082b06010401790100020105"},
    {"binding empty", "301a02010004067075626c6963a20d02010102010002010030023000"},
    {"binding without value",
     "302402010004067075626c6963a217020101020100020100300c300a06082b06010401790100"},
    {"binding with two values",
     "302a02010004067075626c6963a21d0201010201000201003012301006082b06010401790100020105020106"},
    {"binding length past the list",
     "302702010004067075626c6963a21a020101020100020100300f307f06082b06010401790100020105"},
    {"name as OCTET STRING",
     "302202010004067075626c6963a215020101020100020100300a300804032b0601020105"},
    {"name empty OID", "301f02010004067075626c6963a212020101020100020100300730050600020105"},
    {"name sub-identifier over 32 bits",
     "302502010004067075626c6963a218020101020100020100300d300b06062b9080808000020105"},
    {"name sub-identifier of six octets",
     "302602010004067075626c6963a219020101020100020100300e300c06072b818080808000020105"},
    {"name first sub-identifier over 32 bits",
     "302502010004067075626c6963a218020101020100020100300d300b0606908080800001020105"},
    {"name ends inside a sub-identifier",
     "302202010004067075626c6963a215020101020100020100300a300806032b0686020105"},
    {"name sub-identifier padded with 0x80",
     "302202010004067075626c6963a215020101020100020100300a300806032b8001020105"},
    {"name constructed",
     "302902010004067075626c6963a21c0201010201000201003011300f260a06082b06010401790100020105"},
    {"INTEGER value empty",
     "302602010004067075626c6963a219020101020100020100300e300c06082b060104017901000200"},
    // The last value claims two octets more than are left: exactly its own header.
    {"last value runs past the datagram by two",
     "302902010004067075626c6963a21c0201010201000201003011300f06082b060104017901000405616263"},
    {"NULL value with the indefinite length",
     "302602010004067075626c6963a219020101020100020100300e300c06082b060104017901000580"},
    {"NULL with contents",
     "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100050100"},
    // A constructed element where a value belongs, whatever its tag: 0x22 in particular,
    // the tag the records give an INTEGER too wide for 32 bits, is never taken from the
    // wire.
    {"value constructed INTEGER 0x22",
     "302902010004067075626c6963a21c0201010201000201003011300f06082b060104017901002203020105"},
    {"value constructed context tag 0xA0",
     "302902010004067075626c6963a21c0201010201000201003011300f06082b06010401790100a003020105"},
    {"value constructed private tag 0xE1",
     "302602010004067075626c6963a219020101020100020100300e300c06082b06010401790100e100"},
    {"value of the high tag number form",
     "302802010004067075626c6963a21b0201010201000201003010300e06082b060104017901005f210100"},
    {"value tag without a length",
     "302502010004067075626c6963a218020101020100020100300d300b06082b0601040179010046"},
    {"Counter empty",
     "302602010004067075626c6963a219020101020100020100300e300c06082b060104017901004100"},
    {"TimeTicks empty",
     "302602010004067075626c6963a219020101020100020100300e300c06082b060104017901004300"},
    {"OID value ends inside a sub-identifier",
     "302802010004067075626c6963a21b0201010201000201003010300e06082b0601040179010006022bff"},
    {"value constructed OCTET STRING",
     "302a02010004067075626c6963a21d0201010201000201003012301006082b06010401790100240404026162"},
    {"value nested SEQUENCE",
     "302d02010004067075626c6963a2200201010201000201003015301306082b0601040179010030073005300302010"
     "1"},
    {"inner indefinite length",
     "302902010004067075626c6963a21c0280010000020100020100300f300d06082b06010401790100020105"},
    {"trap enterprise empty",
     "303002010004067075626c6963a423060040040a00000502010602010143023039300f300d06082b0601040179010"
     "0020107"},
    {"trap enterprise as OCTET STRING",
     "303302010004067075626c6963a42604032b060140040a00000502010602010143023039300f300d06082b0601040"
     "1790100020107"},
    {"trap agent address as OCTET STRING",
     "303602010004067075626c6963a42906062b060104017904040a00000502010602010143023039300f300d06082b0"
     "6010401790100020107"},
    {"trap generic-trap empty",
     "303502010004067075626c6963a42806062b060104017940040a000005020002010143023039300f300d06082b060"
     "10401790100020107"},
    {"trap time-stamp as INTEGER",
     "303602010004067075626c6963a42906062b060104017940040a00000502010602010102023039300f300d06082b0"
     "6010401790100020107"},
    // The header's numbers in more octets than they need are read (AcceptsLenientForms);
    // those that do not fit their field are not.
    {"trap generic-trap of 2^31",
     "303a02010004067075626c6963a42d06062b060104017940040a0000050205008000000002010143023039300f300"
     "d06082b06010401790100020107"},
    {"trap specific-trap of 2^32",
     "303a02010004067075626c6963a42d06062b060104017940040a0000050201060205010000000043023039300f300"
     "d06082b06010401790100020107"},
    {"trap specific-trap below -2^31",
     "303a02010004067075626c6963a42d06062b060104017940040a0000050201060205ff7fffffff43023039300f300"
     "d06082b06010401790100020107"},
    {"trap time-stamp of 2^32",
     "303902010004067075626c6963a42c06062b060104017940040a00000502010602010143050100000000300f300d0"
     "6082b06010401790100020107"},
    {"trap without time-stamp",
     "303202010004067075626c6963a42506062b060104017940040a000005020106020101300f300d06082b060104017"
     "90100020107"},
    {"trap with request-id fields",
     "302702010004067075626c6963a41a020101020100020100300f300d06082b06010401790100020107"},
    {"trailing byte inside the trap PDU",
     "303702010004067075626c6963a42a06062b060104017940040a00000502010602010143023039300f300d06082b0"
     "601040179010002010700"},
};

TEST(SnmpCodecDecode, RefusesMalformed) {
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = fromHex(c.hex);
    SnmpMessage m;
    // Garbage in every member, pointers included: a decoder that read or freed anything before it
    // had set the message up would go wrong here, and the zeros checked below have to be its own
    // work.
    std::memset(&m, 0xA5, sizeof m);
    setLastErrorCode(0);
    EXPECT_FALSE(snmpMessageDecode(bytes.data(), bytes.size(), &m));
    // One code covers all rows: the caller learns that the datagram is bad, not where.
    EXPECT_EQ(kErrorBadMessage, getLastErrorCode());
    SnmpMessage zero{};
    // Because of this a caller may use the same message again, or release it, after a refusal
    // without having kept track of how far the decoding went.
    EXPECT_EQ(0, std::memcmp(&zero, &m, sizeof m)) << "the message is left zeroed";
  }
}

// A well-formed message keeps every binding, whatever its value holds: an IpAddress of
// any length, a number too wide for 32 bits (as its octets), and any primitive tag
// outside the SMI's table, with its tag and octets. Each row is a GetResponse (a
// version 2c SNMPv2-Trap where the value needs it) of one binding; each comes back from
// the encoder byte for byte.
TEST(SnmpCodecDecode, KeepsEveryWellFormedValue) {
  struct Case {
    const char* what;
    const char* hex;
    // The tag in the record. It differs from the wire for the wide numbers: 02 becomes
    // ASN_INTEGER_WIDE, and the encoder turns it back into 02.
    uint8_t tag;
    const char* octetsHex;  // what the value holds in `octets`
  };
  // A wide number keeps its redundant octets: 2^32 as 00 01 00 00 00 00 comes back with all six
  // and counts as canonical, since the record holds the octets themselves. A number that fits 32
  // bits is held as a number and loses them, as the rows of AcceptsLenientForms show.
  const Case cases[] = {
      {"INTEGER of five octets, 2^32 - 1",
       "302b02010004067075626c6963a21e0201010201000201003013301106082b06010401790100020500ffffffff",
       ASN_INTEGER_WIDE, "00ffffffff"},
      {"INTEGER of five octets, -2^31 - 1",
       "302b02010004067075626c6963a21e0201010201000201003013301106082b060104017901000205ff7fffffff",
       ASN_INTEGER_WIDE, "ff7fffffff"},
      {"INTEGER of nine octets, 2^64 - 1",
       "302f02010004067075626c6963a2220201010201000201003017301506082b06010401790100020900fffffffff"
       "fffffff",
       ASN_INTEGER_WIDE, "00ffffffffffffffff"},
      {"Counter of 2^32",
       "302b02010004067075626c6963a21e0201010201000201003013301106082b0601040179010041050100000000",
       ASN_COUNTER_WIDE, "0100000000"},
      {"Gauge of nine octets, past 64 bits",
       "302f02010004067075626c6963a2220201010201000201003017301506082b060104017901004209fffffffffff"
       "fffffff",
       ASN_GAUGE_WIDE, "ffffffffffffffffff"},
      {"wide TimeTicks keeps a redundant octet",
       "302c02010004067075626c6963a21f0201010201000201003014301206082b06010401790100430600010000000"
       "0",
       ASN_TIMETICKS_WIDE, "000100000000"},
      {"wide INTEGER keeps a redundant octet",
       "302c02010004067075626c6963a21f0201010201000201003014301206082b0601040179010002060000fffffff"
       "f",
       ASN_INTEGER_WIDE, "0000ffffffff"},
      {"IpAddress empty",
       "302602010004067075626c6963a219020101020100020100300e300c06082b060104017901004000",
       ASN_IPADDRESS, ""},
      {"IpAddress of three octets",
       "302902010004067075626c6963a21c0201010201000201003011300f06082b0601040179010040030a0005",
       ASN_IPADDRESS, "0a0005"},
      {"IpAddress of five octets",
       "302b02010004067075626c6963a21e0201010201000201003013301106082b0601040179010040050a00000509",
       ASN_IPADDRESS, "0a00000509"},
      {"IpAddress of sixteen octets",
       "303602010004067075626c6963a229020101020100020100301e301c06082b06010401790100401020010db8000"
       "000000000000000000001",
       ASN_IPADDRESS, "20010db8000000000000000000000001"},
      {"OCTET STRING empty",
       "302602010004067075626c6963a219020101020100020100300e300c06082b060104017901000400",
       ASN_OCTETSTRING, ""},
      {"Opaque empty",
       "302602010004067075626c6963a219020101020100020100300e300c06082b060104017901004400",
       ASN_OPAQUE, ""},
      {"BOOLEAN",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b060104017901000101ff", 0x01,
       "ff"},
      {"BIT STRING",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100030100", 0x03,
       "00"},
      {"NsapAddress",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100450101", 0x45,
       "01"},
      {"UInteger32",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100470101", 0x47,
       "01"},
      {"Counter64 in version 1",
       "302b02010004067075626c6963a21e0201010201000201003013301106082b06010401790100460502dfdc1c35",
       ASN_COUNTER64, "02dfdc1c35"},
      {"context tag 0x80 in version 1",
       "302602010004067075626c6963a219020101020100020100300e300c06082b060104017901008000", 0x80,
       ""},
      {"context tag 0x83",
       "302602010004067075626c6963a219020101020100020100300e300c06082b060104017901008300", 0x83,
       ""},
      {"private tag 0xC5",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100c50161", 0xC5,
       "61"},
      {"endOfMibView with contents",
       "302702010104067075626c6963a71a020101020100020100300f300d06082b06010401790100820100",
       SNMP_EXCEPTION_ENDOFMIBVIEW, "00"},
      {"Counter64 empty",
       "302602010104067075626c6963a719020101020100020100300e300c06082b060104017901004600",
       ASN_COUNTER64, ""},
      {"Counter64 of nine octets without a leading zero",
       "302f02010104067075626c6963a7220201010201000201003017301506082b06010401790100460901000000000"
       "0000000",
       ASN_COUNTER64, "010000000000000000"},
      {"Counter64 of ten octets",
       "303002010104067075626c6963a7230201010201000201003018301606082b06010401790100460a00000000000"
       "000000000",
       ASN_COUNTER64, "00000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = fromHex(c.hex);
    SnmpMessage m;
    bool canonical = false;
    ASSERT_TRUE(snmpMessageDecodeCanonical(bytes.data(), bytes.size(), &m, &canonical));
    EXPECT_TRUE(canonical);
    // There must be a first binding before the reference below is taken.
    ASSERT_EQ(1u, m.bindings.len);
    const AsnAny& value = m.bindings.list[0].value;
    ASSERT_EQ(c.tag, value.asnType);
    // For a wide number these are the contents as sent, with leading zeros and sign octets and
    // without tag and length.
    std::vector<uint8_t> expected = fromHex(c.octetsHex);
    EXPECT_EQ(std::string(expected.begin(), expected.end()), bytesOf(value.octets));
    EXPECT_EQ(1u, value.octets.dynamic);
    EXPECT_NE(nullptr, value.octets.stream);  // owned even when empty
    std::vector<uint8_t> out;
    EXPECT_TRUE(snmpMessageEncode(m, &out));
    // Together with `canonical` this closes the circle: the flag says that the encoder would give
    // the same bytes, and here it does.
    EXPECT_EQ(bytes, out);
    snmpMessageRelease(&m);  // LeakSanitizer checks the octets went with it
    // The helper decodes the datagram once more for itself, so it does not need the message
    // released above.
    expectScanAgrees(bytes);
  }
}

// The agent address of a Trap is kept at any length, like an IpAddress value.
TEST(SnmpCodecDecode, KeepsAnAgentAddressOfAnyLength) {
  const std::vector<std::vector<uint8_t>> addresses = {
      {}, {10, 0, 5}, {10, 0, 0, 5, 1}, std::vector<uint8_t>(16, 0x20)};
  std::vector<uint8_t> community = {'p', 'u', 'b', 'l', 'i', 'c'};
  std::vector<uint32_t> enterprise = {1, 3, 6, 1, 4, 1, 121};
  std::vector<RFC1157VarBind> none;
  // Copied on purpose: the table is const, while bytesOver needs mutable storage that lives until
  // the round trip is over.
  for (std::vector<uint8_t> address : addresses) {
    SCOPED_TRACE(address.size());
    // Uses the Trap row by its position in kPdus; the assert after it catches a reordering, which
    // would otherwise leave the agent address out of the message and its comparison.
    SnmpMessage m = messageFor(kPdus[4], community, enterprise, none);
    ASSERT_EQ(SNMP_PDU_TRAP, m.pduType);
    // Replaces the four-octet address messageFor put in. For the empty address the decoded side
    // must still be marked as owned, which expectSameMessage checks.
    m.agentAddress = bytesOver(address);
    roundTrip(m);
  }
}

// A datagram that does not decode is told apart by its framing: the version and the
// PDU's tag where they can be read.
TEST(SnmpCodecPeek, VersionAndPduType) {
  struct Case {
    const char* what;
    const char* hex;
    // What the call returns. It can be true for a datagram that the full decoder refuses, such as
    // one of version 3: it is enough that the outer SEQUENCE and the version can be read.
    bool framed;
    int32_t version;
    // 0 when no PDU tag was found where one belongs, either because the message ends after the
    // version or because something other than a community follows it, as in version 3.
    uint8_t pduType;
  };
  // The rows that are not framed fail at the first two elements: 30 05 promises five octets where
  // three follow, 04 is not a SEQUENCE, and 00 FF FF FF FF is 2^32 - 1, too large for the signed
  // 32-bit version.
  const Case cases[] = {
      {"SNMPv1 GetResponse",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105", true,
       0, SNMP_PDU_RESPONSE},
      {"SNMPv2c GetRequest",
       "302702010104067075626c6963a01a020101020100020100300f300d06082b06010401790100050100", true,
       1, SNMP_PDU_GET},
      // An SNMPv3 message: version 3, then a header SEQUENCE where the community would be.
      {"SNMPv3",
       "3049020103301102044e5a0b6f020300ffe30401040201030410300e0400020100020100040004000400301f040"
       "00400"
       "a019020101020100020100300e300c06082b060104017901000500",
       true, 3, 0},
      {"version only", "3003020103", true, 3, 0},
      {"outer SEQUENCE too short", "3005020103", false, 0, 0},
      {"not a SEQUENCE", "0403020103", false, 0, 0},
      {"version of five octets", "3007020500ffffffff", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = fromHex(c.hex);
    // Values that no row expects, so that an output left unset shows when the call succeeds. When
    // it fails, both must still be there.
    int32_t version = -7;
    uint8_t pduType = 0xEE;
    EXPECT_EQ(c.framed, snmpMessagePeek(bytes.data(), bytes.size(), &version, &pduType));
    if (c.framed) {
      EXPECT_EQ(c.version, version);
      EXPECT_EQ(c.pduType, pduType);
    } else {
      // A caller may therefore set defaults before the call and keep them when the framing cannot
      // be read.
      EXPECT_EQ(-7, version);
      EXPECT_EQ(0xEE, pduType);
    }
  }
}

// The Response to an inform may be encoded: version 2c, GetResponse's tag.
TEST(SnmpCodecEncode, ResponseInVersionTwo) {
  std::vector<uint8_t> community = {'p', 'u', 'b', 'l', 'i', 'c'};
  // Left empty, which is fine here: messageFor reads it for a Trap only.
  std::vector<uint32_t> enterprise;
  std::vector<RFC1157VarBind> none;
  // Not a row of kPdus, because the two directions differ here: the encoder writes a version 2c
  // Response, but the decoder refuses one, as the malformed table shows. A round trip would fail.
  const PduCase response = {"Response", SNMP_VERSION_2C, SNMP_PDU_RESPONSE, 7, 0, 0};
  SnmpMessage m = messageFor(response, community, enterprise, none);
  std::vector<uint8_t> out;
  ASSERT_TRUE(snmpMessageEncode(m, &out));
  // The outer length is 3 for the version, 8 for the community and 13 for the PDU, together 24 =
  // 0x18. The PDU holds three INTEGERs of three octets each and the empty list 30 00, so 11 =
  // 0x0B.
  EXPECT_EQ(fromHex("301802010104067075626c6963a20b0201070201000201003000"), out);
}

TEST(SnmpCodecDecode, RefusesDeepNestingWithoutRecursing) {
  // 30 82 ff ff ... a tower of SEQUENCEs, each holding the next, as deep as a
  // datagram allows.
  std::vector<uint8_t> bytes;
  // Each level costs exactly four octets, 30 82 and a two-octet length, so this is the deepest
  // tower of that form that stays within the size limit.
  size_t depth = SNMP_MAX_MESSAGE / 4;
  for (size_t i = 0; i < depth; ++i) {
    // The octets that follow this header, all of them further headers: (depth - 1) * 4 for the
    // outermost and 0 for the innermost. With every length right, the datagram can be refused only
    // for its structure: the second SEQUENCE stands where the version belongs.
    size_t inner = (depth - i - 1) * 4;
    bytes.insert(bytes.end(),
                 {0x30, 0x82, static_cast<uint8_t>(inner >> 8), static_cast<uint8_t>(inner)});
  }
  // Not initialised, as the decoder has to zero it on refusal; nothing is allocated for it that
  // would need a release.
  SnmpMessage m;
  setLastErrorCode(0);
  EXPECT_FALSE(snmpMessageDecode(bytes.data(), bytes.size(), &m));
  EXPECT_EQ(kErrorBadMessage, getLastErrorCode());
}

// Every proper prefix of a good message is refused: nothing is read past the end
// (the sanitizer build checks that), nothing leaks, and the error is kErrorBadMessage.
TEST(SnmpCodecDecode, RefusesEveryTruncation) {
  // Both directions and all kinds of PDU are present, so that the cuts fall inside trap headers,
  // request headers, names and values of many types.
  const char* captures[] = {
      "trap-v1.bin",
      "trap-v1-types.bin",
      "trap-v2c.bin",
      "trap-v1-wide.bin",
      "trap-v1-odd.bin",
      "inform-v2c.bin",
      "getnext-request.bin",
      "set-request.bin",
      "response-system.bin",
      "response-interfaces.bin",
      "response-nosuchname.bin",
      "request-system.bin",
  };
  for (const char* name : captures) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> whole = readCapture(name);
    // A missing file gives no bytes, and the loop below would then pass without having checked
    // anything.
    ASSERT_FALSE(whole.empty());
    SnmpMessage m;
    // The whole capture must decode first; otherwise the refusals below would say nothing about
    // the cutting.
    ASSERT_TRUE(snmpMessageDecode(whole.data(), whole.size(), &m));
    snmpMessageRelease(&m);
    // Starts with the empty datagram and stops one octet short of the whole. Each cut leaves the
    // outer length claiming more than is there, which alone is reason to refuse.
    for (size_t size = 0; size < whole.size(); ++size) {
      // A copy of exactly `size` bytes, so that a read past it is an overrun.
      std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      setLastErrorCode(0);
      // `m` is used for all prefixes without a release in between, which works because a refusal
      // leaves it zeroed.
      ASSERT_FALSE(snmpMessageDecode(part.data(), part.size(), &m)) << size;
      ASSERT_EQ(kErrorBadMessage, getLastErrorCode()) << size;
    }
  }
}

// Forms real agents send that the encoder does not produce: accepted, reported as
// not canonical, and re-encoded in the shortest form.
TEST(SnmpCodecDecode, AcceptsLenientForms) {
  struct Case {
    const char* what;
    const char* hex;
    // What the encoder writes for the decoded message. It can be longer than the input: the
    // Counter 04 FF FF FF FF is read as unsigned and written as 05 00 FF FF FF FF, which makes the
    // enclosing lengths grow from 2A to 2B.
    const char* canonicalHex;
  };
  // A redundant octet is tolerated in lengths and numbers alike: 81 27 means 27, and 02 02 00 01
  // means 1. What decides is whether the number fits its field, not how many octets it came in.
  // This does not extend to names, where padding with 80 is refused.
  const Case cases[] = {
      {"outer length padded to 0x81",
       "30812702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
      {"outer length padded to 0x82 0x00",
       "3082002702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
      {"outer length in four octets",
       "30840000002702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
      {"value length padded",
       "302a02010004067075626c6963a21d0201010201000201003012301006082b06010401790100048103616263",
       "302902010004067075626c6963a21c0201010201000201003011300f06082b060104017901000403616263"},
      {"request-id with a redundant zero octet",
       "302802010004067075626c6963a21b02020001020100020100300f300d06082b06010401790100020105",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
      {"request-id -1 in four octets",
       "302a02010004067075626c6963a21d0204ffffffff020100020100300f300d06082b06010401790100020105",
       "302702010004067075626c6963a21a0201ff020100020100300f300d06082b06010401790100020105"},
      {"Counter with the top bit set",
       "302a02010004067075626c6963a21d0201010201000201003012301006082b060104017901004104ffffffff",
       "302b02010004067075626c6963a21e0201010201000201003013301106082b06010401790100410500fffffff"
       "f"},
      {"Counter of one octet with the top bit set",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100410180",
       "302802010004067075626c6963a21b0201010201000201003010300e06082b0601040179010041020080"},
      {"Gauge of five octets for 1",
       "302b02010004067075626c6963a21e0201010201000201003013301106082b0601040179010042050000000001",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100420101"},
      {"TimeTicks with a redundant zero octet",
       "302802010004067075626c6963a21b0201010201000201003010300e06082b0601040179010043020005",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100430105"},
      {"INTEGER -1 in five octets",
       "302b02010004067075626c6963a21e0201010201000201003013301106082b060104017901000205ffffffffff",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b060104017901000201ff"},
      {"Gauge of six octets for 2^32 - 1",
       "302c02010004067075626c6963a21f0201010201000201003014301206082b0601040179010042060000fffffff"
       "f",
       "302b02010004067075626c6963a21e0201010201000201003013301106082b06010401790100420500fffffff"
       "f"},
      // The numbers of a Trap's header, each in more octets than it needs: version 0 in
      // three, generic-trap 6 in two, specific-trap 2^32 - 1 in five (RFC 1157 sets it
      // no bound; the writer gives its 32 bits as -1), time-stamp 12345 in six.
      {"trap header numbers padded",
       "3041020300000004067075626c6963a43206062b060104017940040a00000502020006020500ffffffff4306000"
       "000003039300f300d06082b06010401790100020107",
       "303602010004067075626c6963a42906062b060104017940040a0000050201060201ff43023039300f300d06082"
       "b06010401790100020107"},
      {"INTEGER 5 in eight octets",
       "302e02010004067075626c6963a2210201010201000201003016301406082b06010401790100020800000000000"
       "0000"
       "5",
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010401790100020105"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = fromHex(c.hex);
    SnmpMessage m;
    // Starts as true, the opposite of what these rows expect, so the decoder has to clear it.
    bool canonical = true;
    ASSERT_TRUE(snmpMessageDecodeCanonical(bytes.data(), bytes.size(), &m, &canonical));
    EXPECT_FALSE(canonical);
    std::vector<uint8_t> out;
    EXPECT_TRUE(snmpMessageEncode(m, &out));
    // Shows that no meaning was lost on the way: the padded datagram and its shortest form stand
    // for the same message.
    EXPECT_EQ(fromHex(c.canonicalHex), out);
    snmpMessageRelease(&m);
    expectScanAgrees(bytes);
    std::vector<uint8_t> shortest = fromHex(c.canonicalHex);
    // Decoding the shortest form turns the flag back on, so it follows the datagram just read and
    // does not stay false from the call before.
    ASSERT_TRUE(snmpMessageDecodeCanonical(shortest.data(), shortest.size(), &m, &canonical));
    EXPECT_TRUE(canonical);
    snmpMessageRelease(&m);
  }
}

TEST(SnmpCodecDecode, SplitsTheFirstSubIdentifier) {
  struct Case {
    const char* contents;  // of the OBJECT IDENTIFIER
    std::vector<uint32_t> arcs;
  };
  // The first number on the wire holds two arcs: below 40 it is 0.n, from 40 to 79 it is 1.(n -
  // 40), and from 80 on it is 2.(n - 80). So 27 (39) is 0.39, 28 (40) is 1.0, 4F (79) is 1.39 and
  // 50 (80) is 2.0. 88 37 is 8 * 128 + 55 = 1079, hence 2.999: only under 2 can the second arc
  // pass 39.
  const Case cases[] = {
      {"00", {0, 0}},
      {"27", {0, 39}},
      {"28", {1, 0}},
      {"2b0601", {1, 3, 6, 1}},
      {"4f", {1, 39}},
      {"50", {2, 0}},
      {"8837", {2, 999}},
      {"8fffffff7f", {2, 0xFFFFFFFFu - 80}},
      {"2b8fffffff7f00", {1, 3, 0xFFFFFFFFu, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    // The message is then built from the inside out, since each length counts what it encloses.
    // The longest identifier has 7 octets and gives a message of 34, so every length fits the
    // short form of one octet.
    std::vector<uint8_t> oid = fromHex(c.contents);
    // GetResponse { 0, "", { { 0.0, OID } } } around the identifier.
    std::vector<uint8_t> value = {0x06, static_cast<uint8_t>(oid.size())};
    value.insert(value.end(), oid.begin(), oid.end());
    // The 3 added to the length is the name 06 01 00, that is 0.0.
    std::vector<uint8_t> binding = {0x30, static_cast<uint8_t>(value.size() + 3), 0x06, 0x01, 0x00};
    binding.insert(binding.end(), value.begin(), value.end());
    // The 11 is nine octets for request-id, error-status and error-index, all 0, and two for the
    // header of the variable list.
    std::vector<uint8_t> pdu = {
        0xA2, static_cast<uint8_t>(binding.size() + 11), 2, 1, 0, 2, 1, 0, 2, 1, 0,
        0x30, static_cast<uint8_t>(binding.size())};
    pdu.insert(pdu.end(), binding.begin(), binding.end());
    // The 5 is the version 02 01 00 and the empty community 04 00.
    std::vector<uint8_t> bytes = {0x30, static_cast<uint8_t>(pdu.size() + 5), 2, 1, 0, 4, 0};
    bytes.insert(bytes.end(), pdu.begin(), pdu.end());
    SnmpMessage m;
    bool canonical = false;
    ASSERT_TRUE(snmpMessageDecodeCanonical(bytes.data(), bytes.size(), &m, &canonical));
    EXPECT_TRUE(canonical);
    ASSERT_EQ(1u, m.bindings.len);
    ASSERT_EQ(ASN_OBJECTIDENTIFIER, m.bindings.list[0].value.asnType);
    EXPECT_EQ(c.arcs, idsOf(m.bindings.list[0].value.object));
    std::vector<uint8_t> out;
    EXPECT_TRUE(snmpMessageEncode(m, &out));
    // Joining the two arcs again must give the same octets, so the split is checked in both
    // directions.
    EXPECT_EQ(bytes, out);
    snmpMessageRelease(&m);
  }
}

// Compares each capture with its description. Trap headers are left to TrapHeaders, which walks
// the same list.
TEST(SnmpCodecCaptures, DecodeFieldByField) {
  for (const CaptureCase& c : readCaptureCases()) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> bytes = readCapture(c.file);
    SnmpMessage m;
    // Starts at the opposite of the expected answer, whichever that is, so an unset flag fails for
    // every capture.
    bool canonical = !c.canonical;
    ASSERT_TRUE(snmpMessageDecodeCanonical(bytes.data(), bytes.size(), &m, &canonical));
    EXPECT_EQ(c.canonical, canonical);
    EXPECT_EQ(c.version, m.version);
    EXPECT_EQ(c.pduType, m.pduType);
    EXPECT_EQ(c.community, bytesOf(m.community));
    if (c.pduType != SNMP_PDU_TRAP) {
      // A negative id in the description means that none is given, and the capture's own is then
      // not compared.
      if (c.requestId >= 0) {
        EXPECT_EQ(c.requestId, m.requestId);
      }
      EXPECT_EQ(c.errorStatus, m.errorStatus);
      EXPECT_EQ(c.errorIndex, m.errorIndex);
    }
    // Asserted because the loop runs over the decoded bindings and indexes the described ones.
    ASSERT_EQ(c.bindings.size(), m.bindings.len);
    for (uint32_t i = 0; i < m.bindings.len; ++i) {
      SCOPED_TRACE("binding " + std::to_string(i));
      const CapturedBinding& want = c.bindings[i];
      const RFC1157VarBind& got = m.bindings.list[i];
      EXPECT_EQ(want.name, idsOf(got.name));
      // Asserted because the described tag chooses the member read from the decoded value.
      ASSERT_EQ(want.tag, got.value.asnType);
      switch (want.tag) {
        case ASN_INTEGER:
          // Without `exact` only the name and the tag are checked and the number is left open.
          if (want.exact) {
            EXPECT_EQ(want.number, got.value.integer);
          }
          break;
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
          if (want.exact) {
            EXPECT_EQ(want.number, got.value.counter);
          }
          break;
        case ASN_NULL:
          break;
        case ASN_OBJECTIDENTIFIER:
          EXPECT_EQ(want.arcs, idsOf(got.value.object));
          break;
        default:
          EXPECT_EQ(want.bytes, bytesOf(got.value.octets));
          EXPECT_EQ(1u, got.value.octets.dynamic);
          break;
      }
    }
    // Only a canonical capture can come back byte for byte; from any other the encoder would write
    // a different, shortest form.
    if (c.canonical) {
      std::vector<uint8_t> out;
      EXPECT_TRUE(snmpMessageEncode(m, &out));
      EXPECT_EQ(bytes, out);
    }
    snmpMessageRelease(&m);
  }
}

// The trap header fields of every SNMPv1 trap, and the same trap built by hand encodes
// to snmptrap's bytes.
TEST(SnmpCodecCaptures, TrapHeaders) {
  for (const CaptureCase& c : readCaptureCases()) {
    if (c.pduType != SNMP_PDU_TRAP) {
      continue;
    }
    SCOPED_TRACE(c.file);
    // Without a described header the comparisons below would be made against values nobody gave.
    ASSERT_TRUE(c.trapHeader) << "an SNMPv1 trap's description gives its header";
    std::vector<uint8_t> bytes = readCapture(c.file);
    SnmpMessage m;
    ASSERT_TRUE(snmpMessageDecode(bytes.data(), bytes.size(), &m));
    EXPECT_EQ(c.enterprise, idsOf(m.enterprise));
    // Built from pointer and length, so an address of any length is compared in full.
    EXPECT_EQ(c.agent, std::vector<uint8_t>(m.agentAddress.stream,
                                            m.agentAddress.stream + m.agentAddress.length));
    EXPECT_EQ(c.generic, m.genericTrap);
    EXPECT_EQ(c.specific, m.specificTrap);
    EXPECT_EQ(c.timeStamp, m.timeStamp);
    snmpMessageRelease(&m);
  }

  std::vector<uint8_t> community = {'p', 'u', 'b', 'l', 'i', 'c'};
  std::vector<uint32_t> enterprise = {1, 3, 6, 1, 4, 1, 121, 3};
  std::vector<uint32_t> first = {1, 3, 6, 1, 4, 1, 121, 3, 1, 0};
  std::vector<uint32_t> second = {1, 3, 6, 1, 4, 1, 121, 3, 2, 0};
  std::vector<uint8_t> text = {'d', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l'};
  // The array and the vectors behind it are locals that live to the end of the test. The message
  // built from them owns nothing and is not released.
  RFC1157VarBind bindings[2] = {{oidOver(first), {}}, {oidOver(second), {}}};
  bindings[0].value.asnType = ASN_INTEGER;
  bindings[0].value.integer = 7;
  bindings[1].value.asnType = ASN_OCTETSTRING;
  bindings[1].value.octets = bytesOver(text);
  SnmpMessage m{};
  m.version = SNMP_VERSION_1;
  m.community = bytesOver(community);
  m.pduType = SNMP_PDU_TRAP;
  m.enterprise = oidOver(enterprise);
  std::vector<uint8_t> agent = {10, 0, 0, 5};
  m.agentAddress = bytesOver(agent);
  m.genericTrap = 6;
  m.specificTrap = 1;
  m.timeStamp = 12345;
  m.bindings = {bindings, 2};
  std::vector<uint8_t> out;
  ASSERT_TRUE(snmpMessageEncode(m, &out));
  // The file is compared with a message that did not come from the decoder, so a mistake shared by
  // decoding and encoding cannot hide here. If the file is missing, its empty contents do not
  // match either.
  EXPECT_EQ(readCapture("trap-v1.bin"), out);
}

// Release takes back what decode allocated and leaves alone bytes that are not the
// message's own (dynamic 0); under the sanitizers a wrong free or a leak fails here.
TEST(SnmpCodecRelease, FreesOnlyDynamicBytes) {
  std::vector<uint8_t> bytes = readCapture("set-request.bin");
  SnmpMessage m;
  ASSERT_TRUE(snmpMessageDecode(bytes.data(), bytes.size(), &m));
  // The binding at index 1 is changed below, so the list must be as long as expected before it is
  // touched.
  ASSERT_EQ(4u, m.bindings.len);
  // Swap the string's bytes for the test's own, marked as not the record's.
  AsnOctetString& octets = m.bindings.list[1].value.octets;
  ASSERT_EQ(1u, octets.dynamic);
  // The decoder's own bytes have to be given back by hand before the pointer is overwritten, as
  // release could no longer find them. They came from the shared allocator, so sharedFree is the
  // call that matches.
  sharedFree(octets.stream);
  // Bytes on the stack: handing them to the allocator would be an invalid free, which the
  // sanitizers report.
  uint8_t borrowed[3] = {'a', 'b', 'c'};
  octets = {borrowed, 3, 0};
  // Must free the list and everything else the decoder allocated but pass over this one string, by
  // its `dynamic` of 0.
  snmpMessageRelease(&m);
  SnmpMessage zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &m, sizeof m));
  EXPECT_EQ('a', borrowed[0]);
  snmpMessageRelease(&m);  // a released message releases nothing again
  EXPECT_EQ(0, std::memcmp(&zero, &m, sizeof m));
}

// The scan, through which the trap receiver checks every datagram, agrees with the
// decoder on the malformed rows, on the captures and each of their truncations, and
// (in the tests above) on the lenient forms and the odd values.
TEST(SnmpCodecScan, AgreesWithTheDecoder) {
  // No expected result is given per row: the helper takes the decoder's answer as the measure, and
  // RefusesMalformed makes sure that this answer is a refusal.
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.what);
    expectScanAgrees(fromHex(c.hex));
  }
  for (const CaptureCase& c : readCaptureCases()) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> whole = readCapture(c.file);
    // An empty file would still pass the loop below, with the empty datagram as its only size.
    ASSERT_FALSE(whole.empty());
    // Includes the full size, unlike the loop in RefusesEveryTruncation, so each capture is also
    // compared once as a datagram that is accepted.
    for (size_t size = 0; size <= whole.size(); ++size) {
      // The helper's failures carry its own line numbers; this and the file's trace tell which cut
      // of which capture they belong to.
      SCOPED_TRACE(size);
      expectScanAgrees(
          std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    }
  }
}

}  // namespace
