// The trap receiver's whole record (takeReceivedTrap): when and from where each trap
// came, its version and PDU, its identifier and every binding, through the socket; and
// the record made from decoded messages.
//
// SnmpMgrTrapListen works once per process, so the tests share one listener bound to
// a port the system picks; each test starts from an empty queue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/snmp/stack.h"
#include "tests/snmp_stack_support.h"

namespace {

using namespace stacktest;
using testsupport::waitUntil;

// The address holds a zero octet, so the length is given: without the 4 the string would end after
// \xc0.
const std::string kAgentAddress("\xc0\x00\x02\x07", 4);  // 192.0.2.7

// Wall-clock time in the unit of receivedMicroseconds, so that a test can bracket a trap's arrival
// between two readings. It holds only while the system clock is not set back in between.
int64_t microsecondsNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A trap taken with takeReceivedTrap, handed back with the object.
struct Taken {
  // take() and the destructor both release the record, also when nothing was ever taken, so it has
  // to start as all zeros and not as stray pointers.
  Taken() { std::memset(&trap, 0, sizeof trap); }
  ~Taken() { releaseReceivedTrap(&trap); }
  // A copy would hold the same pointers, and both destructors would release them.
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;

  // Releases the record of the previous call first, so one object can take several traps in turn.
  // References into the old record's strings and lists end here, also when no trap is waiting and
  // the call returns false.
  bool take() {
    releaseReceivedTrap(&trap);
    return takeReceivedTrap(&trap);
  }
  // The binding names as dotted text in the order of the record, so that one comparison checks
  // names, order and count.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < trap.bindings.len; ++i) {
      out.push_back(textOf(trap.bindings.list[i].name));
    }
    return out;
  }

  ReceivedTrap trap;
};

std::string octetsOf(const uint8_t* bytes, uint32_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// The octets of the loopback address of `family`, as the record holds a sender's.
std::string loopbackOctets(int family) {
  return family == AF_INET ? std::string("\x7f\x00\x00\x01", 4)
                           : std::string(15, '\0') + std::string("\x01", 1);
}

// Gives each socket test the shared listener's event and an empty queue. The tests wait for exact
// queue lengths, so a trap left over from an earlier test would upset them.
class ReceivedTrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ = listeningOnAnyPort();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // listener.
    ASSERT_NE(nullptr, event_);
    ASSERT_NE(0, trapListenPort());
    drain(event_);
  }

  EventHandle event_ = nullptr;
};

TEST_F(ReceivedTrapTest, SnmpV1TrapWithItsSenderAndTime) {
  struct Case {
    const char* label;
    int family;
  };
  const Case cases[] = {{"over IPv4", AF_INET}, {"over IPv6", AF_INET6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!familyRuns(c.family)) {
      continue;
    }
    Message sent;
    makeV1Trap(&sent, {1, 3, 6, 1, 4, 1, 121, 3}, kAgentAddress, 6, 42, 123456);
    sent.add({1, 3, 6, 1, 4, 1, 121, 3, 1, 0}, integerValue(7));
    sent.add({1, 3, 6, 1, 4, 1, 121, 3, 2, 0}, stringValue(ASN_COUNTER64, "\x01\x02"));
    sent.add({1, 3, 6, 1, 4, 1, 121, 3, 3, 0}, stringValue(ASN_OCTETSTRING, "disk full"));
    LoopbackSocket sender(c.family);
    // Read before the send, as the second reading is made after the trap is seen in the queue: the
    // receive time has to lie between the two, both ends included.
    int64_t before = microsecondsNow();
    ASSERT_TRUE(sender.sendTo(sent.encode(), trapPort(c.family)));
    // The datagram is received apart from this thread, so the test waits for the queue to hold it
    // before taking.
    ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));
    int64_t after = microsecondsNow();

    Taken taken;
    ASSERT_TRUE(taken.take()) << getLastErrorCode();
    const ReceivedTrap& trap = taken.trap;
    EXPECT_LE(before, trap.receivedMicroseconds);
    EXPECT_GE(after, trap.receivedMicroseconds);
    EXPECT_EQ(loopbackOctets(c.family), octetsOf(trap.sourceAddress, trap.sourceAddressLength));
    EXPECT_EQ(sender.port(), trap.sourcePort);
    EXPECT_EQ(SNMP_VERSION_1, trap.version);
    EXPECT_EQ(SNMP_PDU_TRAP, trap.pduType);
    EXPECT_EQ("1.3.6.1.4.1.121.3", textOf(trap.enterprise));
    EXPECT_EQ(kAgentAddress, octetsOf(trap.agentAddress.stream, trap.agentAddress.length));
    EXPECT_EQ(6, trap.genericTrap);
    EXPECT_EQ(42u, trap.specificTrap);
    EXPECT_EQ(123456u, trap.timeStamp);
    // Generic trap 6 is enterprise-specific: the identifier is the enterprise, a 0 and the
    // specific number, here 1.3.6.1.4.1.121.3 + 0 + 42.
    EXPECT_EQ("1.3.6.1.4.1.121.3.0.42", textOf(trap.trapOid));
    ASSERT_EQ(3u, trap.bindings.len);
    EXPECT_EQ(7, trap.bindings.list[0].value.integer);
    EXPECT_EQ(ASN_COUNTER64, trap.bindings.list[1].value.asnType);
    EXPECT_EQ("\x01\x02", bytesOf(trap.bindings.list[1].value.octets));
    EXPECT_EQ("disk full", bytesOf(trap.bindings.list[2].value.octets));
    // The queue held one trap only. This call also releases the record that `trap` refers to, so
    // every check of its contents has to stand above.
    EXPECT_FALSE(taken.take());
    EXPECT_EQ(SNMP_MGR_ERROR_NO_TRAP, getLastErrorCode());
    eventReset(event_);
  }
}

// An SNMPv2c notification with what the SNMPv1 fields leave out: its bindings after
// sysUpTime.0 and snmpTrapOID.0 come whole, those of the translation, Counter64 and the
// exceptions too, all but the community a proxy passed on.
void makeNotification(Message* m, uint8_t pduType) {
  m->m.version = SNMP_VERSION_2C;
  m->m.pduType = pduType;
  m->m.requestId = 99;
  m->setCommunity("public");
  // sysUpTime.0 first and snmpTrapOID.0 second is the order SNMPv2 notifications must have. The
  // record gives them as timeStamp and trapOid, not among its bindings.
  m->add({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(ASN_TIMETICKS, 555));
  // The next-to-last sub-identifier is 0, so the enterprise is what stands before it,
  // 1.3.6.1.4.1.121, and the last one, the largest 32-bit value, is the specific number.
  m->add({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, oidValue({1, 3, 6, 1, 4, 1, 121, 0, 4294967295u}));
  // Three octets, not four: the test expects the agent address with just this length, not padded
  // or dropped.
  m->add({1, 3, 6, 1, 6, 3, 18, 1, 3, 0},
         stringValue(ASN_IPADDRESS, std::string("\x0a\x00\x05", 3)));
  m->add({1, 3, 6, 1, 6, 3, 18, 1, 4, 0}, stringValue(ASN_OCTETSTRING, "s3cret-word"));
  // Names another enterprise (121.5) than the trap identifier yields (121), so the test shows
  // which of the two the record takes.
  m->add({1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0}, oidValue({1, 3, 6, 1, 4, 1, 121, 5}));
  m->add({1, 3, 6, 1, 4, 1, 121, 2, 8, 0}, stringValue(ASN_COUNTER64, std::string(8, '\xff')));
  m->add({1, 3, 6, 1, 4, 1, 121, 2, 9, 0}, stringValue(SNMP_EXCEPTION_NOSUCHINSTANCE, ""));
  m->add({1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, integerValue(-3));
}

// Of the eight bindings sent, the first two and the community are gone; the other five keep their
// order. The tests index by this list: 2 is the Counter64, 3 the exception, 4 the integer -3.
const std::vector<std::string> kNotificationNames = {
    "1.3.6.1.6.3.18.1.3.0",  "1.3.6.1.6.3.1.1.4.3.0", "1.3.6.1.4.1.121.2.8.0",
    "1.3.6.1.4.1.121.2.9.0", "1.3.6.1.4.1.121.2.7.0",
};

TEST_F(ReceivedTrapTest, SnmpV2cNotificationsKeepEveryBindingButTheCommunity) {
  struct Case {
    const char* label;
    uint8_t pduType;
    int family;
  };
  const Case cases[] = {{"trap over IPv4", SNMP_PDU_V2TRAP, AF_INET},
                        {"inform over IPv6", SNMP_PDU_INFORM, AF_INET6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!familyRuns(c.family)) {
      continue;
    }
    Message sent;
    makeNotification(&sent, c.pduType);
    LoopbackSocket sender(c.family);
    ASSERT_TRUE(sender.sendTo(sent.encode(), trapPort(c.family)));
    // An inform, unlike a trap, is answered by its receiver; the answer has to reach the sending
    // socket within 30 s.
    if (c.pduType == SNMP_PDU_INFORM) {
      std::vector<uint8_t> answer;
      sockaddr_storage from{};
      ASSERT_TRUE(sender.receive(30000, &answer, &from)) << "the inform was not acknowledged";
    }
    ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));

    Taken taken;
    ASSERT_TRUE(taken.take()) << getLastErrorCode();
    const ReceivedTrap& trap = taken.trap;
    EXPECT_EQ(loopbackOctets(c.family), octetsOf(trap.sourceAddress, trap.sourceAddressLength));
    EXPECT_EQ(sender.port(), trap.sourcePort);
    EXPECT_EQ(SNMP_VERSION_2C, trap.version);
    EXPECT_EQ(c.pduType, trap.pduType);
    // Derived from the trap identifier by leaving off its last two parts, 0 and 4294967295; the
    // snmpTrapEnterprise.0 binding with 121.5 does not replace it.
    EXPECT_EQ("1.3.6.1.4.1.121", textOf(trap.enterprise));
    EXPECT_EQ(std::string("\x0a\x00\x05", 3),
              octetsOf(trap.agentAddress.stream, trap.agentAddress.length));
    EXPECT_EQ(6, trap.genericTrap);
    EXPECT_EQ(4294967295, trap.specificTrap);
    EXPECT_EQ(555u, trap.timeStamp);
    EXPECT_EQ("1.3.6.1.4.1.121.0.4294967295", textOf(trap.trapOid));
    EXPECT_EQ(kNotificationNames, taken.names());
    ASSERT_EQ(kNotificationNames.size(), trap.bindings.len);
    EXPECT_EQ(std::string(8, '\xff'), bytesOf(trap.bindings.list[2].value.octets));
    EXPECT_EQ(SNMP_EXCEPTION_NOSUCHINSTANCE, trap.bindings.list[3].value.asnType);
    EXPECT_EQ(-3, trap.bindings.list[4].value.integer);
    eventReset(event_);
  }
}

// Both calls take from the one queue, each the oldest trap.
TEST_F(ReceivedTrapTest, BothTakingCallsShareOneQueueInOrder) {
  LoopbackSocket sender;
  // The specific number marks the order of sending, 1 to 3, and so shows which trap each call
  // took.
  for (int32_t specific = 1; specific <= 3; ++specific) {
    Message sent;
    makeV1Trap(&sent, {1, 3, 6, 1, 4, 1, 121}, kAgentAddress, 6, specific, 0);
    ASSERT_TRUE(sender.sendTo(sent.encode(), trapPort(AF_INET)));
  }
  // All three have to be queued before the first take, or a later one could find the queue empty.
  ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 3; }));
  TakenTrap first;
  ASSERT_TRUE(first.take());
  EXPECT_EQ(1, first.specific);
  Taken second;
  ASSERT_TRUE(second.take());
  EXPECT_EQ(2u, second.trap.specificTrap);
  TakenTrap third;
  ASSERT_TRUE(third.take());
  EXPECT_EQ(3, third.specific);
  EXPECT_FALSE(second.take());
  EXPECT_EQ(SNMP_MGR_ERROR_NO_TRAP, getLastErrorCode());
  EXPECT_EQ(0u, second.trap.bindings.len);
}

// The identifier of an SNMPv1 trap (RFC 3584, 3.1).
TEST(ReceivedTrapFromMessage, SnmpV1TrapIdentifier) {
  struct Case {
    int32_t generic;
    int32_t specific;
    const char* trapOid;  // empty: none
  };
  // Generic 0 to 5 are the standard traps, numbered from 1 under 1.3.6.1.6.3.1.1.5, so 0 ends in 1
  // and 5 in 6, whatever the specific number. Generic 6 uses enterprise, 0 and specific, with -2
  // read as unsigned 4294967294. Values outside 0 to 6 give no identifier, yet the conversion
  // still succeeds.
  const Case cases[] = {
      {0, 0, "1.3.6.1.6.3.1.1.5.1"},
      {1, 7, "1.3.6.1.6.3.1.1.5.2"},
      {5, 0, "1.3.6.1.6.3.1.1.5.6"},
      {6, 9, "1.3.6.1.4.1.121.3.0.9"},
      {6, 0, "1.3.6.1.4.1.121.3.0.0"},
      {6, -2, "1.3.6.1.4.1.121.3.0.4294967294"},
      {7, 1, ""},
      {-1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.generic) + " " + std::to_string(c.specific));
    Message m;
    makeV1Trap(&m, {1, 3, 6, 1, 4, 1, 121, 3}, kAgentAddress, c.generic, c.specific, 10);
    ReceivedTrap trap;
    ASSERT_TRUE(
        receivedTrapFromMessage(&m.m, endpointOf(LoopbackSocket::loopback(AF_INET, 9)), &trap));
    EXPECT_EQ(c.trapOid, c.trapOid[0] == '\0' ? std::string() : textOf(trap.trapOid));
    // The check that counts for the rows without an identifier, as the line above then compares
    // two empty strings.
    EXPECT_EQ(c.trapOid[0] == '\0', trap.trapOid.idLength == 0);
    EXPECT_EQ(c.generic, trap.genericTrap);
    EXPECT_EQ(static_cast<uint32_t>(c.specific), trap.specificTrap);
    EXPECT_EQ(9, trap.sourcePort);
    releaseReceivedTrap(&trap);
    // Releasing also clears the record's pointers.
    EXPECT_EQ(nullptr, trap.enterprise.ids);
  }
}

// snmpTrapCommunity.0 is a password wherever it stands.
TEST(ReceivedTrapFromMessage, CommunityBindingIsNeverHandedOver) {
  Message m;
  makeV1Trap(&m, {1, 3, 6, 1, 4, 1, 121, 3}, kAgentAddress, 6, 1, 10);
  m.add({1, 3, 6, 1, 4, 1, 121, 3, 1, 0}, integerValue(1));
  m.add({1, 3, 6, 1, 6, 3, 18, 1, 4, 0}, stringValue(ASN_OCTETSTRING, "s3cret-word"));
  m.add({1, 3, 6, 1, 4, 1, 121, 3, 2, 0}, integerValue(2));
  ReceivedTrap trap;
  ASSERT_TRUE(
      receivedTrapFromMessage(&m.m, endpointOf(LoopbackSocket::loopback(AF_INET, 9)), &trap));
  // The community stood between two other bindings, so its removal has to close the gap: the third
  // one sent is now at index 1.
  ASSERT_EQ(2u, trap.bindings.len);
  EXPECT_EQ("1.3.6.1.4.1.121.3.1.0", textOf(trap.bindings.list[0].name));
  EXPECT_EQ("1.3.6.1.4.1.121.3.2.0", textOf(trap.bindings.list[1].name));
  releaseReceivedTrap(&trap);
}

TEST(ReceivedTrapFromMessage, RefusesWhatIsNoTrap) {
  Message response;
  makeResponse(&response, 5, "public");
  response.add({1, 3, 6, 1, 4, 1, 121, 3, 1, 0}, integerValue(1));
  Message noUptime;
  makeNotification(&noUptime, SNMP_PDU_V2TRAP);
  // Only the binding's contents are released; the list keeps its length, so snmpTrapOID.0 is still
  // second and the first place no longer names sysUpTime.0.
  snmpBindingRelease(&noUptime.m.bindings.list[0]);  // sysUpTime.0 no more
  for (Message* m : {&response, &noUptime}) {
    // Left uninitialised on purpose of the checks below: a refusal, too, has to write the record,
    // with a null list and version 0.
    ReceivedTrap trap;
    setLastErrorCode(0);
    EXPECT_FALSE(
        receivedTrapFromMessage(&m->m, endpointOf(LoopbackSocket::loopback(AF_INET, 9)), &trap));
    EXPECT_EQ(kErrorBadMessage, getLastErrorCode());
    EXPECT_EQ(nullptr, trap.bindings.list);
    EXPECT_EQ(0, trap.version);
    EXPECT_EQ(nullptr, m->m.bindings.list);  // released, not leaked
  }
}

}  // namespace
