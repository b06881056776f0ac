// The trap receiver's translations, from decoded messages and without a socket: an
// SNMPv2c notification to the SNMPv1 trap the records hold (RFC 3584, 3.2), the
// bindings kept, what is no trap, and the Response that acknowledges an inform.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/snmp/stack.h"
#include "tests/snmp_stack_support.h"

namespace {

using namespace stacktest;

TEST(TrapTranslation, VersionTwoToVersionOneFields) {
  enum class From { kV4, kV6, kV4Mapped };
  struct Case {
    const char* label;
    std::initializer_list<uint32_t> trapOid;
    int enterprises;      // snmpTrapEnterprise.0 bindings: 1.3.6.1.4.1.121.5, then .6
    std::string address;  // the octets of snmpTrapAddress.0; empty for none
    From from;
    const char* enterprise;
    int32_t generic;
    int32_t specific;
    const char* addressText;
  };
  const std::string kAddress = "\xc6\x33\x64\x04";  // 198.51.100.4
  const Case cases[] = {
      {"coldStart",
       {1, 3, 6, 1, 6, 3, 1, 1, 5, 1},
       0,
       "",
       From::kV4,
       "1.3.6.1.6.3.1.1.5",
       0,
       0,
       "127.0.0.9"},
      {"linkDown with its enterprise",
       {1, 3, 6, 1, 6, 3, 1, 1, 5, 3},
       1,
       "",
       From::kV4,
       "1.3.6.1.4.1.121.5",
       2,
       0,
       "127.0.0.9"},
      // Of two snmpTrapEnterprise.0 bindings the first counts; the second is dropped
      // with it from the variables.
      {"linkDown with two enterprises",
       {1, 3, 6, 1, 6, 3, 1, 1, 5, 3},
       2,
       "",
       From::kV4,
       "1.3.6.1.4.1.121.5",
       2,
       0,
       "127.0.0.9"},
      {"egpNeighborLoss",
       {1, 3, 6, 1, 6, 3, 1, 1, 5, 6},
       0,
       kAddress,
       From::kV4,
       "1.3.6.1.6.3.1.1.5",
       5,
       0,
       "198.51.100.4"},
      // An snmpTrapAddress.0 of two octets is kept as it came, like an agent-addr of
      // two (nothing is read past its value: run under AddressSanitizer).
      {"snmpTrapAddress.0 of two octets",
       {1, 3, 6, 1, 6, 3, 1, 1, 5, 6},
       0,
       std::string("\xc6\x33", 2),
       From::kV4,
       "1.3.6.1.6.3.1.1.5",
       5,
       0,
       "198.51.?.?"},
      {"snmpTraps.7 is no standard trap",
       {1, 3, 6, 1, 6, 3, 1, 1, 5, 7},
       0,
       "",
       From::kV4,
       "1.3.6.1.6.3.1.1.5",
       6,
       7,
       "127.0.0.9"},
      {"enterprise specific after 0",
       {1, 3, 6, 1, 4, 1, 121, 0, 17},
       1,
       "",
       From::kV4,
       "1.3.6.1.4.1.121",
       6,
       17,
       "127.0.0.9"},
      {"enterprise specific without 0",
       {1, 3, 6, 1, 4, 1, 121, 2, 17},
       0,
       "",
       From::kV4,
       "1.3.6.1.4.1.121.2",
       6,
       17,
       "127.0.0.9"},
      {"large specific number",
       {1, 3, 6, 1, 4, 1, 121, 0, 2147483647},
       0,
       "",
       From::kV4,
       "1.3.6.1.4.1.121",
       6,
       2147483647,
       "127.0.0.9"},
      {"IPv6 sender",
       {1, 3, 6, 1, 4, 1, 121, 0, 1},
       0,
       "",
       From::kV6,
       "1.3.6.1.4.1.121",
       6,
       1,
       "0.0.0.0"},
      {"IPv6 sender, address given",
       {1, 3, 6, 1, 4, 1, 121, 0, 1},
       0,
       kAddress,
       From::kV6,
       "1.3.6.1.4.1.121",
       6,
       1,
       "198.51.100.4"},
      {"v4-mapped sender",
       {1, 3, 6, 1, 4, 1, 121, 0, 1},
       0,
       "",
       From::kV4Mapped,
       "1.3.6.1.4.1.121",
       6,
       1,
       "127.0.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Message m;
    m.m.version = SNMP_VERSION_2C;
    m.m.pduType = SNMP_PDU_V2TRAP;
    m.setCommunity("public");
    m.add({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(ASN_TIMETICKS, 31337));
    AsnAny trapOid{};
    trapOid.asnType = ASN_OBJECTIDENTIFIER;
    trapOid.object = oid(c.trapOid);
    m.add({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, trapOid);
    m.add({1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, integerValue(1));
    if (!c.address.empty()) {
      m.add({1, 3, 6, 1, 6, 3, 18, 1, 3, 0}, stringValue(ASN_IPADDRESS, c.address));
    }
    m.add({1, 3, 6, 1, 4, 1, 121, 2, 8, 0}, unsignedValue(ASN_COUNTER64, 0));
    m.add({1, 3, 6, 1, 6, 3, 18, 1, 4, 0}, stringValue(ASN_OCTETSTRING, "public"));
    if (c.enterprises >= 1) {
      m.add({1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0}, oidValue({1, 3, 6, 1, 4, 1, 121, 5}));
    }
    if (c.enterprises >= 2) {
      m.add({1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0}, oidValue({1, 3, 6, 1, 4, 1, 121, 6}));
    }
    m.add({1, 3, 6, 1, 4, 1, 121, 2, 9, 0}, unsignedValue(SNMP_EXCEPTION_NOSUCHOBJECT, 0));
    m.add({1, 3, 6, 1, 4, 1, 121, 2, 10, 0}, unsignedValue(SNMP_EXCEPTION_ENDOFMIBVIEW, 0));
    m.add({1, 3, 6, 1, 4, 1, 121, 2, 11, 0}, stringValue(ASN_OCTETSTRING, "last"));

    sockaddr_storage from{};
    if (c.from == From::kV4) {
      from = LoopbackSocket::loopback(AF_INET, 4000);
      reinterpret_cast<sockaddr_in&>(from).sin_addr.s_addr = htonl(0x7f000009);
    } else {
      from = LoopbackSocket::loopback(AF_INET6, 4000);
      if (c.from == From::kV4Mapped) {
        inet_pton(AF_INET6, "::ffff:127.0.0.9", &reinterpret_cast<sockaddr_in6&>(from).sin6_addr);
      }
    }
    StackTrap trap;
    ASSERT_TRUE(trapFromMessage(&m.m, endpointOf(from), &trap));
    EXPECT_EQ(nullptr, m.m.bindings.list);  // taken over
    EXPECT_EQ(c.enterprise, textOf(trap.enterprise));
    EXPECT_EQ(c.generic, trap.genericTrap);
    EXPECT_EQ(c.specific, trap.specificTrap);
    EXPECT_EQ(31337u, trap.timeStamp);
    EXPECT_EQ(1u, trap.agentAddress.dynamic);
    std::string address;
    for (uint32_t i = 0; i < 4; ++i) {
      address += i == 0 ? "" : ".";
      address += i < trap.agentAddress.length ? std::to_string(trap.agentAddress.stream[i]) : "?";
    }
    EXPECT_EQ(c.addressText, address);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < trap.variables.len; ++i) {
      names.push_back(textOf(trap.variables.list[i].name));
    }
    EXPECT_EQ((std::vector<std::string>{"1.3.6.1.4.1.121.2.7.0", "1.3.6.1.4.1.121.2.11.0"}), names);
    ASSERT_EQ(2u, trap.variables.len);
    EXPECT_EQ("last", bytesOf(trap.variables.list[1].value.octets));
    stackTrapRelease(&trap);
  }
}

// A binding is never the reason a trap goes: in an SNMPv1 trap every one is kept, the
// values the records hold by tag and octets too; from an SNMPv2 notification only
// Counter64 and the exceptions are left out of the variables.
TEST(TrapTranslation, KeepsEveryBindingItCanShow) {
  struct Odd {
    uint8_t tag;
    std::string octets;
    bool keptFromV2;
  };
  const Odd odd[] = {
      {0x45, std::string("\x47\x00", 2), true},  // NsapAddress
      {0x46, "\x05", false},                     // Counter64
      {0x47, "\x01", true},                      // UInteger32
      {0x80, "", false},                         // noSuchObject in SNMPv2
      {0x83, "ab", true},                        // a context tag that is no exception
      {ASN_INTEGER_WIDE, std::string("\x00\xff\xff\xff\xff", 5), true},
      {ASN_IPADDRESS, "", true},
      {ASN_IPADDRESS, "\x0a\x01\x02", true},
      {ASN_IPADDRESS, std::string(16, '\x20'), true},
      {ASN_OCTETSTRING, "", true},
      {ASN_OPAQUE, "", true},
  };
  const std::string kShortAddress("\x0a\x00\x05", 3);
  for (int32_t version : {SNMP_VERSION_1, SNMP_VERSION_2C}) {
    SCOPED_TRACE(version);
    Message m;
    m.setCommunity("public");
    if (version == SNMP_VERSION_1) {
      makeV1Trap(&m, {1, 3, 6, 1, 4, 1, 121}, kShortAddress, 6, 1, 5);
    } else {
      m.m.version = SNMP_VERSION_2C;
      m.m.pduType = SNMP_PDU_V2TRAP;
      m.add({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(ASN_TIMETICKS, 5));
      m.add({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, oidValue({1, 3, 6, 1, 4, 1, 121, 0, 1}));
      // snmpTrapAddress.0 of three octets names the agent as agent-addr would.
      m.add({1, 3, 6, 1, 6, 3, 18, 1, 3, 0}, stringValue(ASN_IPADDRESS, kShortAddress));
    }
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < std::size(odd); ++i) {
      m.add({1, 3, 6, 1, 4, 1, 121, 2, i, 0}, stringValue(odd[i].tag, odd[i].octets));
      if (version == SNMP_VERSION_1 || odd[i].keptFromV2) {
        expected.push_back("1.3.6.1.4.1.121.2." + std::to_string(i) + ".0");
      }
    }
    sockaddr_storage from = LoopbackSocket::loopback(AF_INET, 4000);
    StackTrap trap;
    ASSERT_TRUE(trapFromMessage(&m.m, endpointOf(from), &trap)) << getLastErrorCode();
    EXPECT_EQ(kShortAddress, bytesOf(trap.agentAddress));
    EXPECT_EQ(1u, trap.agentAddress.dynamic);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < trap.variables.len; ++i) {
      const RFC1157VarBind& b = trap.variables.list[i];
      names.push_back(textOf(b.name));
      uint32_t which = b.name.ids[8];
      EXPECT_EQ(odd[which].tag, b.value.asnType) << names.back();
      EXPECT_EQ(odd[which].octets, bytesOf(b.value.octets)) << names.back();
    }
    EXPECT_EQ(expected, names);
    stackTrapRelease(&trap);  // LeakSanitizer: the octets go with the trap
  }
}

TEST(TrapTranslation, RefusesWhatIsNoTrap) {
  enum class Shape { kResponse, kGetNext, kNoBindings, kUptimeNotFirst, kTrapOidNotOid };
  struct Case {
    const char* label;
    Shape shape;
  };
  const Case cases[] = {
      {"GetResponse", Shape::kResponse},
      {"GetNextRequest", Shape::kGetNext},
      {"SNMPv2 trap without bindings", Shape::kNoBindings},
      {"SNMPv2 trap with snmpTrapOID.0 first", Shape::kUptimeNotFirst},
      {"SNMPv2 trap whose snmpTrapOID.0 is an INTEGER", Shape::kTrapOidNotOid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Message m;
    m.setCommunity("public");
    m.m.version = SNMP_VERSION_2C;
    m.m.pduType = SNMP_PDU_V2TRAP;
    switch (c.shape) {
      case Shape::kResponse:
      case Shape::kGetNext:
        m.m.version = SNMP_VERSION_1;
        m.m.pduType = c.shape == Shape::kResponse ? SNMP_PDU_RESPONSE : SNMP_PDU_GETNEXT;
        m.add({1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, integerValue(1));
        break;
      case Shape::kNoBindings:
        break;
      case Shape::kUptimeNotFirst:
        m.add({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, oidValue({1, 3, 6, 1, 4, 1, 121, 0, 1}));
        m.add({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(ASN_TIMETICKS, 1));
        break;
      case Shape::kTrapOidNotOid:
        m.add({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(ASN_TIMETICKS, 1));
        m.add({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, integerValue(1));
        break;
    }
    sockaddr_storage from = LoopbackSocket::loopback(AF_INET, 4000);
    StackTrap trap;
    setLastErrorCode(0);
    EXPECT_FALSE(trapFromMessage(&m.m, endpointOf(from), &trap));
    EXPECT_EQ(kErrorBadMessage, getLastErrorCode());
    EXPECT_EQ(nullptr, trap.enterprise.ids);
    EXPECT_EQ(nullptr, trap.variables.list);
    EXPECT_EQ(nullptr, m.m.bindings.list);  // released, not leaked
  }
}

// A Response longer than the largest datagram to the inform's sender (an agent's lenient
// forms are sent back canonical, and longer) is replaced by one with error-status tooBig
// and no bindings (RFC 3416, 4.2.7), so that the sender stops sending the inform again;
// one that cannot be sent even so is none.
TEST(InformResponse, TooLongForItsSenderIsTooBig) {
  Message inform;
  makeInform(&inform, SNMP_PDU_INFORM, 0x4321);
  const std::vector<uint8_t> whole = informBytes(SNMP_PDU_RESPONSE, 0x4321);
  Message tooBig;
  tooBig.m.version = SNMP_VERSION_2C;
  tooBig.m.pduType = SNMP_PDU_RESPONSE;
  tooBig.m.requestId = 0x4321;
  tooBig.m.errorStatus = SNMP_ERRORSTATUS_TOOBIG;
  tooBig.setCommunity("inform-community");
  const std::vector<uint8_t> refused = tooBig.encode();
  ASSERT_LT(refused.size(), whole.size());
  struct Case {
    const char* label;
    size_t largest;
    const std::vector<uint8_t>* answer;  // null: none
  };
  const Case cases[] = {
      {"fits", whole.size(), &whole},
      {"one octet too long", whole.size() - 1, &refused},
      {"not even tooBig fits", refused.size() - 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> out;
    setLastErrorCode(0);
    bool answered = informResponse(inform.m, c.largest, &out);
    ASSERT_EQ(c.answer != nullptr, answered);
    if (answered) {
      EXPECT_EQ(*c.answer, out);
    } else {
      EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
    }
  }
}

// The largest datagram to a sender is its family's; an IPv4 sender seen on the
// dual-stack socket has an IPv4-mapped address.
TEST(InformResponse, LargestDatagramToEachSender) {
  sockaddr_storage mapped = LoopbackSocket::loopback(AF_INET6, 4000);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&mapped);
  const uint8_t v4Mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::memcpy(&v6->sin6_addr, v4Mapped, sizeof v4Mapped);
  struct Case {
    const char* label;
    sockaddr_storage sender;
    size_t largest;
  };
  const Case cases[] = {
      {"IPv4", LoopbackSocket::loopback(AF_INET, 4000), 65507},
      {"IPv4-mapped IPv6", mapped, 65507},
      {"IPv6", LoopbackSocket::loopback(AF_INET6, 4000), 65527},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.largest, udpLargestPayloadTo(endpointOf(c.sender)));
  }
}

}  // namespace
