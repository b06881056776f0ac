// The trap receiver: binding the trap port, traps of both versions through the socket
// (their translation apart from it in snmp_trap_translate_test.cpp), informs, bursts,
// what is dropped, the queue's limits and the event.
//
// SnmpMgrTrapListen works once per process, so the tests share one listener bound to
// a port the system picks; each test starts from an empty queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/last_error.h"
#include "platform/snmp/stack.h"
#include "tests/snmp_stack_support.h"

namespace {

using namespace stacktest;
using testsupport::rowRuns;
using testsupport::waitUntil;

const std::string kAgentAddress("\xc0\x00\x02\x07", 4);

// v1Trap encodes a product trap whose one variable is `specific`; `padding` bytes of an
// OCTET STRING variable make it that much larger.
std::vector<uint8_t> v1Trap(int32_t specific, size_t padding = 0) {
  Message trap;
  makeV1Trap(&trap, {1, 3, 6, 1, 4, 1, 121}, kAgentAddress, 6, specific, 1000);
  trap.add({1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, integerValue(specific));
  if (padding != 0) {
    trap.add({1, 3, 6, 1, 4, 1, 121, 2, 8, 0},
             stringValue(ASN_OCTETSTRING, std::string(padding, 'p')));
  }
  return trap.encode();
}

// wideTrap encodes a product trap like v1Trap with `bindings` more INTEGER bindings: its
// records take some five times its datagram's size.
std::vector<uint8_t> wideTrap(int32_t specific, uint32_t bindings) {
  Message trap;
  makeV1Trap(&trap, {1, 3, 6, 1, 4, 1, 121}, kAgentAddress, 6, specific, 1000);
  trap.add({1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, integerValue(specific));
  for (uint32_t i = 1; i <= bindings; ++i) {
    trap.add({1, 3, 6, 1, 4, 1, 121, 3, i, 0}, integerValue(static_cast<int32_t>(i)));
  }
  return trap.encode();
}

class TrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ = listeningOnAnyPort();
    ASSERT_NE(nullptr, event_);
    ASSERT_NE(0, trapListenPort());
    drain(event_);
    trapQueueSetLimits(kTrapQueueMaxTraps, kTrapQueueMaxBytes);
  }
  void TearDown() override { trapQueueSetLimits(kTrapQueueMaxTraps, kTrapQueueMaxBytes); }

  EventHandle event_ = nullptr;
};

// listenFirst runs the rows of TrapListenFirst in a process that has not listened yet:
// the ports that cannot be bound, each failing with code 42, and last the one listen
// that succeeds, over IPv4 alone where IPv6 sockets cannot be had. It returns the
// process's exit status, 0 when every row held; what went wrong goes to stderr.
int listenFirst(bool withIpv6) {
  int failures = 0;
  auto check = [&failures](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "%s\n", what.c_str());
      ++failures;
    }
  };
  if (trapListenPort() != 0) {
    std::fprintf(stderr, "the process already listens\n");
    return 2;
  }
  struct Case {
    const char* label;
    int family;        // of the socket holding the port; 0 for none
    bool wildcard;     // bound to every address rather than loopback
    const char* port;  // PELLAMY_TRAP_PORT when no socket holds one
    TrapSocketTrouble trouble;
    uint32_t code;
  };
  const TrapSocketTrouble kTaken = TrapSocketTrouble::kPortOpen;
  const TrapSocketTrouble kSetting = TrapSocketTrouble::kPortSetting;
  const uint32_t kInUse = testsock::kAddressInUse;
  const Case cases[] = {
      {"held on 0.0.0.0", AF_INET, true, nullptr, kTaken, kInUse},
      {"held on 127.0.0.1", AF_INET, false, nullptr, kTaken, kInUse},
      {"held on [::]", AF_INET6, true, nullptr, kTaken, kInUse},
      {"not a number", 0, false, "16two", kSetting, kErrorInvalidArgument},
      {"out of range", 0, false, "70000", kSetting, kErrorInvalidArgument},
  };
  for (const Case& c : cases) {
    if (c.family == AF_INET6 && !withIpv6) {
      continue;
    }
    std::unique_ptr<LoopbackSocket> holder;
    std::string port = c.port != nullptr ? c.port : "";
    if (c.family != 0) {
      sockaddr_storage address = LoopbackSocket::loopback(c.family, 0);
      if (c.wildcard && c.family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_ANY);
      } else if (c.wildcard) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_any;
      }
      holder = std::make_unique<LoopbackSocket>(address);
      check(holder->ok(), std::string(c.label) + ": cannot hold a port");
      port = std::to_string(holder->port());
    }
    ScopedEnvironment env("PELLAMY_TRAP_PORT", port);
    EventHandle event = nullptr;
    setLastErrorCode(0);
    check(!SnmpMgrTrapListen(&event), std::string(c.label) + ": the listen succeeded");
    check(getLastErrorCode() == SNMP_MGR_ERROR_TRAP_SOCKET,
          std::string(c.label) + ": code " + std::to_string(getLastErrorCode()));
    check(event == nullptr, std::string(c.label) + ": an event was handed out");
    // Why, for the line beside 42: the system's code, and the port it was about.
    TrapListenFailure failure{};
    trapListenFailure(&failure);
    check(failure.trouble == c.trouble && failure.code == c.code,
          std::string(c.label) + ": failure " + std::to_string(static_cast<int>(failure.trouble)) +
              " code " + std::to_string(failure.code));
    check(c.family == 0 || failure.port == std::stoi(port),
          std::string(c.label) + ": failure names port " + std::to_string(failure.port));
  }
  check(trapListenPort() == 0, "a failed listen left a port");

  // Where the dual-stack socket cannot be had, the listener binds IPv4 alone.
  if (!testsys::refuseIpv6Sockets()) {
    std::fprintf(stderr, "cannot refuse IPv6 sockets here\n");
    return 3;
  }
  check(testsock::openUdp(AF_INET6) == testsock::kNoSocket, "IPv6 sockets are still to be had");
  ScopedEnvironment env("PELLAMY_TRAP_PORT", "0");
  EventHandle event = nullptr;
  bool listening = SnmpMgrTrapListen(&event);
  check(listening, "no IPv4 listener without IPv6: code " + std::to_string(getLastErrorCode()));
  TrapListenFailure after{};
  trapListenFailure(&after);
  check(after.trouble == TrapSocketTrouble::kNone, "a listen that succeeded left a failure");
  if (listening) {
    LoopbackSocket sender(AF_INET);
    check(sender.sendTo(v1Trap(41), trapPort(AF_INET)), "cannot send the trap");
    bool queued = waitUntil([] { return trapQueueLength() == 1; });
    TakenTrap trap;
    check(queued && trap.take() && trap.specific == 41, "the trap sent over IPv4 did not arrive");
  }
  return failures == 0 ? 0 : 1;
}

// The listener's first SnmpMgrTrapListen, in a process of its own (a death test re-run
// of this binary), so that it comes first whatever order the tests run in.
TEST(TrapListenFirst, PortThatCannotBeBoundFails42ElseItListens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool withIpv6 = rowRuns(ipv6Loopback(), "no IPv6 loopback: the row held on [::]");
  EXPECT_EXIT(std::_Exit(listenFirst(withIpv6)), ::testing::ExitedWithCode(0), "");
}

// stopTheReceiver runs the cases of TrapReceiverStop in a process of its own, since a
// stop is for good; with `stopFirst` the stop comes before the listen. It returns the
// process's exit status, 0 when every check held; what went wrong goes to stderr.
int stopTheReceiver(bool stopFirst) {
  int failures = 0;
  auto check = [&failures](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "%s\n", what.c_str());
      ++failures;
    }
  };
  if (stopFirst) {
    check(trapReceiverStop(), "the stop before any listen failed");
  }
  ScopedEnvironment env("PELLAMY_TRAP_PORT", "0");
  EventHandle event = nullptr;
  if (!SnmpMgrTrapListen(&event)) {
    std::fprintf(stderr, "no listen: code %u\n", getLastErrorCode());
    return 2;
  }
  LoopbackSocket sender(AF_INET);
  int queuedBefore = stopFirst ? 0 : 3;
  if (!stopFirst) {
    for (int32_t n = 1; n <= 3; ++n) {
      check(sender.sendTo(v1Trap(n), trapPort(AF_INET)), "cannot send a trap");
    }
    check(waitUntil([] { return trapQueueLength() == 3; }),
          "the traps before the stop were not queued");
    // The receiver now waits for the next datagram: the stop has to wake it.
    setLastErrorCode(0);
    bool stopped = trapReceiverStop();
    check(stopped, "the stop did not end the receiver: code " + std::to_string(getLastErrorCode()));
  }
  TrapDropCounts before{};
  trapDropCounts(&before);
  for (int32_t n = 4; n <= 5; ++n) {
    check(sender.sendTo(v1Trap(n), trapPort(AF_INET)), "cannot send a trap");
  }
  // Nothing takes them now; a receiver that went on would have them queued in a moment.
  check(!waitUntil([&] { return trapQueueLength() != static_cast<size_t>(queuedBefore); },
                   std::chrono::milliseconds(300)),
        "a trap sent after the stop was queued");
  // Nor a thread that waits on the trap event, which before the stop would take them
  // itself in its wait: its wait goes on until the time runs out.
  eventReset(event);
  check(!testsupport::waitSet(event, std::chrono::milliseconds(300)),
        "a wait on the trap event ended after the stop");
  check(trapQueueLength() == static_cast<size_t>(queuedBefore),
        "a waiting thread queued a trap sent after the stop");
  TrapDropCounts after{};
  trapDropCounts(&after);
  check(std::memcmp(&before, &after, sizeof before) == 0, "a datagram after the stop was counted");
  // What was queued before the stop is still handed over, in order, and then nothing.
  TakenTrap trap;
  for (int32_t n = 1; n <= queuedBefore; ++n) {
    check(trap.take() && trap.specific == n, "trap " + std::to_string(n) + " was not handed over");
  }
  setLastErrorCode(0);
  check(!trap.take() && getLastErrorCode() == SNMP_MGR_ERROR_NO_TRAP,
        "a trap past the queued ones");
  check(trapReceiverStop(), "a second stop failed");
  return failures == 0 ? 0 : 1;
}

// A stop ends the receiver from its wait; the traps queued before it stay to be taken,
// and nothing sent after it is taken, nor counted. A stop before the listen leaves a
// listen that takes nothing.
TEST(TrapReceiverStop, TakesNothingMoreAndLeavesWhatWasQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stopped before the listen" : "stopped while listening");
    EXPECT_EXIT(std::_Exit(stopTheReceiver(stopFirst)), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(TrapTest, SecondListenFails43) {
  EventHandle again = nullptr;
  setLastErrorCode(0);
  EXPECT_FALSE(SnmpMgrTrapListen(&again));
  EXPECT_EQ(SNMP_MGR_ERROR_TRAP_TWICE, getLastErrorCode());
  EXPECT_EQ(nullptr, again);
}

TEST_F(TrapTest, NoTrapWaitingFails44) {
  TakenTrap trap;
  setLastErrorCode(0);
  EXPECT_FALSE(trap.take());
  EXPECT_EQ(SNMP_MGR_ERROR_NO_TRAP, getLastErrorCode());
  EXPECT_FALSE(isSet(event_));
}

TEST_F(TrapTest, VersionOneTrapFieldByField) {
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
    sent.add({1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, stringValue(ASN_OCTETSTRING, "red"));
    sent.add({1, 3, 6, 1, 4, 1, 121, 2, 8, 0}, unsignedValue(ASN_GAUGE, 99));
    LoopbackSocket sender(c.family);
    ASSERT_TRUE(sender.sendTo(sent.encode(), trapPort(c.family)));
    ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));
    // The trap is counted just before the event is set.
    EXPECT_TRUE(waitUntil([&] { return isSet(event_); }));

    TakenTrap trap;
    ASSERT_TRUE(trap.take()) << getLastErrorCode();
    EXPECT_EQ("1.3.6.1.4.1.121.3", textOf(trap.enterprise));
    EXPECT_EQ("192.0.2.7", trap.addressText());
    EXPECT_EQ(1u, trap.address.dynamic);
    EXPECT_EQ(6, trap.generic);
    EXPECT_EQ(42, trap.specific);
    EXPECT_EQ(123456u, trap.timeStamp);
    ASSERT_EQ(2u, trap.variables.len);
    EXPECT_EQ("1.3.6.1.4.1.121.2.7.0", textOf(trap.variables.list[0].name));
    EXPECT_EQ("red", bytesOf(trap.variables.list[0].value.octets));
    EXPECT_EQ(ASN_GAUGE, trap.variables.list[1].value.asnType);
    EXPECT_EQ(99u, trap.variables.list[1].value.gauge);
    EXPECT_FALSE(trap.take());
    eventReset(event_);
  }
}

// A v2c trap through the socket: the codec's Counter64 reaches the translation.
TEST_F(TrapTest, VersionTwoTrapThroughTheSocket) {
  struct Case {
    const char* label;
    int family;
    const char* address;  // the sender's address as the trap shows it
  };
  const Case cases[] = {{"over IPv4", AF_INET, "127.0.0.1"}, {"over IPv6", AF_INET6, "0.0.0.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!familyRuns(c.family)) {
      continue;
    }
    Message sent;
    sent.m.version = SNMP_VERSION_2C;
    sent.m.pduType = SNMP_PDU_V2TRAP;
    sent.m.requestId = 77;
    sent.setCommunity("public");
    sent.add({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(ASN_TIMETICKS, 555));
    sent.add({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, oidValue({1, 3, 6, 1, 4, 1, 121, 0, 9}));
    sent.add({1, 3, 6, 1, 4, 1, 121, 2, 8, 0}, unsignedValue(ASN_COUNTER64, 0));
    sent.add({1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, integerValue(-3));
    LoopbackSocket sender(c.family);
    ASSERT_TRUE(sender.sendTo(sent.encode(), trapPort(c.family)));
    ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));

    TakenTrap trap;
    ASSERT_TRUE(trap.take());
    EXPECT_EQ("1.3.6.1.4.1.121", textOf(trap.enterprise));
    EXPECT_EQ(c.address, trap.addressText());
    EXPECT_EQ(6, trap.generic);
    EXPECT_EQ(9, trap.specific);
    EXPECT_EQ(555u, trap.timeStamp);
    ASSERT_EQ(1u, trap.variables.len);
    EXPECT_EQ("1.3.6.1.4.1.121.2.7.0", textOf(trap.variables.list[0].name));
    EXPECT_EQ(-3, trap.variables.list[0].value.integer);
    eventReset(event_);
  }
}

// An inform is answered from the trap port with its Response (RFC 3416, 4.2.7: the
// same request-id, community and bindings, no error), then taken like an SNMPv2c trap.
TEST_F(TrapTest, InformIsAcknowledgedAndShownAsATrap) {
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
    LoopbackSocket sender(c.family);
    ASSERT_TRUE(sender.sendTo(informBytes(SNMP_PDU_INFORM, 0x1234), trapPort(c.family)));
    std::vector<uint8_t> answer;
    sockaddr_storage from{};
    ASSERT_TRUE(sender.receive(30000, &answer, &from));
    EXPECT_EQ(informBytes(SNMP_PDU_RESPONSE, 0x1234), answer);
    EXPECT_TRUE(udpSameEndpoint(endpointOf(trapPort(c.family)), endpointOf(from)));

    ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));
    TakenTrap trap;
    ASSERT_TRUE(trap.take());
    EXPECT_EQ("1.3.6.1.4.1.121", textOf(trap.enterprise));
    EXPECT_EQ(6, trap.generic);
    EXPECT_EQ(5, trap.specific);
    EXPECT_EQ(4321u, trap.timeStamp);
    ASSERT_EQ(2u, trap.variables.len);
    EXPECT_EQ(77, trap.variables.list[0].value.integer);
    EXPECT_EQ(0x47, trap.variables.list[1].value.asnType);
    eventReset(event_);
  }
}

// An inform that is dropped, for want of room or as malformed, gets no answer, so that
// its sender tries again; the next one that is queued does.
TEST_F(TrapTest, DroppedInformIsNotAcknowledged) {
  LoopbackSocket sender;
  TrapDropCounts before{};
  trapDropCounts(&before);
  trapQueueSetLimits(0, kTrapQueueMaxBytes);
  ASSERT_TRUE(sender.sendTo(informBytes(SNMP_PDU_INFORM, 1), trapPort(AF_INET)));
  ASSERT_TRUE(waitUntil([&] { return trapQueueDropped() == before.queueFull + 1; }));
  trapQueueSetLimits(kTrapQueueMaxTraps, kTrapQueueMaxBytes);
  ASSERT_TRUE(sender.sendTo(informBytes(SNMP_PDU_INFORM, 3, false), trapPort(AF_INET)));
  ASSERT_TRUE(sender.sendTo(informBytes(SNMP_PDU_INFORM, 2), trapPort(AF_INET)));
  // The socket hands datagrams over in order, and so are they answered: the first answer
  // is the one to the last inform.
  std::vector<uint8_t> answer;
  sockaddr_storage from{};
  ASSERT_TRUE(sender.receive(30000, &answer, &from));
  EXPECT_EQ(informBytes(SNMP_PDU_RESPONSE, 2), answer);
  ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));
  TrapDropCounts after{};
  trapDropCounts(&after);
  EXPECT_EQ(1u, after.malformed - before.malformed);
  EXPECT_FALSE(sender.receive(0, &answer, &from));
}

// The largest datagram of each family is taken: 65,507 octets over IPv4, 65,527 over
// IPv6.
TEST_F(TrapTest, LargestDatagramOfEachFamily) {
  struct Case {
    const char* label;
    int family;
    size_t size;
  };
  const Case cases[] = {{"over IPv4", AF_INET, 65507}, {"over IPv6", AF_INET6, 65527}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!familyRuns(c.family)) {
      continue;
    }
    // A trap around one string, grown to the size wanted: every length there takes 0x82.
    auto trapOf = [](size_t payload) {
      Message m;
      makeV1Trap(&m, {1, 3, 6, 1, 4, 1, 121}, kAgentAddress, 6, 1, 0);
      m.add({1, 3, 6, 1, 4, 1, 121, 2, 9, 0},
            stringValue(ASN_OCTETSTRING, std::string(payload, 'z')));
      return m.encode();
    };
    size_t overhead = trapOf(60000).size() - 60000;
    std::vector<uint8_t> largest = trapOf(c.size - overhead);
    ASSERT_EQ(c.size, largest.size());
    LoopbackSocket sender(c.family);
    ASSERT_TRUE(sender.sendTo(largest, trapPort(c.family)));
    ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));
    TakenTrap trap;
    ASSERT_TRUE(trap.take());
    ASSERT_EQ(1u, trap.variables.len);
    EXPECT_EQ(c.size - overhead, trap.variables.list[0].value.octets.length);
    eventReset(event_);
  }
}

// sendAll sends every datagram at once, as fast as the system takes them.
bool sendAll(const LoopbackSocket& sender, const std::vector<std::vector<uint8_t>>& datagrams,
             sockaddr_storage to) {
  return testsock::sendBurst(sender.handle(), datagrams, to, sender.length());
}

TEST_F(TrapTest, BurstIsQueuedWholeInOrder) {
  constexpr int kTraps = 10000;
  PELLAMY_REQUIRE(trapReceiveBufferBytes() >= (16 << 20),
                  "the trap socket got only " << trapReceiveBufferBytes()
                                              << " bytes of receive buffer (needs CAP_NET_ADMIN "
                                                 "or a larger rmem_max)");
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < kTraps; ++i) {
    datagrams.push_back(v1Trap(i));
  }
  uint64_t droppedBefore = trapQueueDropped();
  LoopbackSocket sender;
  ASSERT_TRUE(sendAll(sender, datagrams, trapPort(AF_INET)));
  ASSERT_TRUE(waitUntil([] { return trapQueueLength() == kTraps; })) << trapQueueLength();
  EXPECT_EQ(droppedBefore, trapQueueDropped());
  EXPECT_TRUE(isSet(event_));

  ASSERT_TRUE(eventReset(event_));
  TakenTrap trap;
  int taken = 0;
  for (; taken < kTraps + 1 && trap.take(); ++taken) {
    ASSERT_EQ(taken, trap.specific);
    ASSERT_EQ(1u, trap.variables.len);
    ASSERT_EQ(taken, trap.variables.list[0].value.integer);
  }
  EXPECT_EQ(kTraps, taken);
  EXPECT_EQ(SNMP_MGR_ERROR_NO_TRAP, getLastErrorCode());
  EXPECT_FALSE(isSet(event_));  // nothing arrived after the reset
}

TEST_F(TrapTest, WhatIsNoTrapIsDroppedAndTrapsAroundItKept) {
  Message response;
  makeResponse(&response, 5, "public");
  response.add({1, 3, 6, 1, 2, 1, 1, 1, 0}, integerValue(1));
  Message getNext;
  makeResponse(&getNext, 6, "public");
  getNext.m.pduType = SNMP_PDU_GETNEXT;
  getNext.add({1, 3, 6, 1, 2, 1, 1, 1, 0}, nullValue());
  Message v2NoUptime;
  v2NoUptime.m.version = SNMP_VERSION_2C;
  v2NoUptime.m.pduType = SNMP_PDU_V2TRAP;
  v2NoUptime.setCommunity("public");
  v2NoUptime.add({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, oidValue({1, 3, 6, 1, 4, 1, 121, 0, 1}));
  std::vector<uint8_t> truncated = v1Trap(99);
  truncated.pop_back();
  std::vector<uint8_t> trapAsV2c = v1Trap(98);
  ASSERT_EQ(0x00, trapAsV2c[4]);
  trapAsV2c[4] = 0x01;  // a Trap-PDU under version 2c
  std::vector<uint8_t> trailing = v1Trap(97);
  trailing.push_back(0x00);
  // Requests of SNMPv2c, which the stack does not decode: GetRequest and GetBulkRequest.
  std::vector<uint8_t> v2cGet = getNext.encode();
  ASSERT_EQ(0x00, v2cGet[4]);
  v2cGet[4] = 0x01;
  std::vector<uint8_t> v2cGetBulk = v2cGet;
  v2cGet[13] = SNMP_PDU_GET;
  v2cGetBulk[13] = 0xA5;
  // An SNMPv3 message (a GetRequest, noAuthNoPriv) and one of version 2.
  std::vector<uint8_t> v3 = {
      0x30, 0x49, 0x02, 0x01, 0x03, 0x30, 0x11, 0x02, 0x04, 0x4e, 0x5a, 0x0b, 0x6f, 0x02, 0x03,
      0x00, 0xff, 0xe3, 0x04, 0x01, 0x04, 0x02, 0x01, 0x03, 0x04, 0x10, 0x30, 0x0e, 0x04, 0x00,
      0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x30, 0x1f, 0x04,
      0x00, 0x04, 0x00, 0xa0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30,
      0x0e, 0x30, 0x0c, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x79, 0x01, 0x00, 0x05, 0x00};
  std::vector<uint8_t> version2 = v1Trap(96);
  version2[4] = 0x02;

  const std::vector<std::vector<uint8_t>> datagrams = {
      v1Trap(1),
      {0xde, 0xad, 0xbe, 0xef},
      response.encode(),
      getNext.encode(),
      v1Trap(2),
      truncated,
      v2NoUptime.encode(),
      trapAsV2c,
      trailing,
      {},
      v2cGet,
      v2cGetBulk,
      v3,
      version2,
      v1Trap(3),
  };
  TrapDropCounts before{};
  trapDropCounts(&before);
  uint64_t droppedBefore = trapQueueDropped();
  LoopbackSocket sender;
  ASSERT_TRUE(sendAll(sender, datagrams, trapPort(AF_INET)));
  // The socket hands datagrams over in order: once the last trap is in, every
  // datagram before it has been dealt with.
  ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 3; })) << trapQueueLength();
  EXPECT_EQ(droppedBefore, trapQueueDropped());  // not counted as overflow
  TrapDropCounts after{};
  trapDropCounts(&after);
  EXPECT_EQ(6u, after.malformed - before.malformed);
  EXPECT_EQ(4u, after.notTrap - before.notTrap);
  EXPECT_EQ(2u, after.otherVersion - before.otherVersion);
  EXPECT_EQ(before.truncated, after.truncated);
  EXPECT_EQ(before.queueFull, after.queueFull);
  EXPECT_EQ(before.noMemory, after.noMemory);
  TakenTrap trap;
  for (int expected = 1; expected <= 3; ++expected) {
    ASSERT_TRUE(trap.take());
    EXPECT_EQ(expected, trap.specific);
  }
  EXPECT_FALSE(trap.take());
}

// Past the limit newer traps are dropped and counted; the oldest stay. The byte limits
// are given in bytes, for traps whose datagrams differ in size a hundredfold: a large
// one (some 16,000 bytes) counts its size, a small one (under 100) hardly anything.
TEST_F(TrapTest, LimitsDropNewerTrapsAndCountThem) {
  constexpr size_t kLarge = 16000;  // padding of a large trap
  struct Case {
    const char* label;
    size_t maxTraps;
    size_t maxBytes;
    std::vector<size_t> paddings;  // one trap each, sent in this order
    int kept;
  };
  const Case cases[] = {
      {"by count", 5, kTrapQueueMaxBytes, std::vector<size_t>(8, 0), 5},
      // Two large traps fit in 40,000 bytes and a third does not, whatever a queue
      // entry costs beside its datagram (anything up to 4,000 bytes).
      {"by bytes, large traps", kTrapQueueMaxTraps, 40000, std::vector<size_t>(4, kLarge), 2},
      // Ten small traps take up some 2,000 bytes of the 40,000 at most: two large ones
      // still fit after them.
      {"by bytes, small traps, then large ones",
       kTrapQueueMaxTraps,
       40000,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kLarge, kLarge, kLarge},
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    drain(event_);
    trapQueueSetLimits(c.maxTraps, c.maxBytes);
    uint64_t droppedBefore = trapQueueDropped();
    std::vector<std::vector<uint8_t>> datagrams;
    for (size_t i = 0; i < c.paddings.size(); ++i) {
      datagrams.push_back(v1Trap(static_cast<int32_t>(i), c.paddings[i]));
    }
    int sent = static_cast<int>(datagrams.size());
    LoopbackSocket sender;
    ASSERT_TRUE(sendAll(sender, datagrams, trapPort(AF_INET)));
    uint64_t expectDropped = droppedBefore + static_cast<uint64_t>(sent - c.kept);
    ASSERT_TRUE(waitUntil([&] {
      return trapQueueDropped() + trapQueueLength() == droppedBefore + sent;
    })) << trapQueueDropped() - droppedBefore;
    EXPECT_EQ(expectDropped, trapQueueDropped());
    TrapDropCounts counts{};
    trapDropCounts(&counts);
    EXPECT_EQ(expectDropped, counts.queueFull);
    EXPECT_EQ(static_cast<size_t>(c.kept), trapQueueLength());
    TakenTrap trap;
    for (int expected = 0; expected < c.kept; ++expected) {
      ASSERT_TRUE(trap.take());
      EXPECT_EQ(expected, trap.specific);
    }
    EXPECT_FALSE(trap.take());

    // Room again once the queue is drained.
    ASSERT_TRUE(sender.sendTo(v1Trap(100, c.paddings.back()), trapPort(AF_INET)));
    ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));
    ASSERT_TRUE(trap.take());
    EXPECT_EQ(100, trap.specific);
    EXPECT_EQ(expectDropped, trapQueueDropped());
  }
}

// The event follows the queue: set by a push, and left reset by a drain that empties
// the queue, until the next trap.
TEST_F(TrapTest, EventIsSetWhileTrapsWait) {
  EXPECT_FALSE(isSet(event_));
  LoopbackSocket sender;
  ASSERT_TRUE(sender.sendTo(v1Trap(1), trapPort(AF_INET)));
  ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));
  // The trap is counted just before the event is set.
  EXPECT_TRUE(waitUntil([&] { return isSet(event_); }));
  // Taking traps does not touch the event: the caller resets it.
  TakenTrap trap;
  ASSERT_TRUE(trap.take());
  EXPECT_TRUE(isSet(event_));
  ASSERT_TRUE(eventReset(event_));
  EXPECT_FALSE(trap.take());
  EXPECT_FALSE(isSet(event_));
  // A trap into the empty queue sets it again.
  ASSERT_TRUE(sender.sendTo(v1Trap(2), trapPort(AF_INET)));
  ASSERT_TRUE(waitUntil([&] { return isSet(event_); }));
  ASSERT_TRUE(trap.take());
  EXPECT_EQ(2, trap.specific);
}

// A thread that waits on the trap event takes the trap that ends its wait itself: the
// receiver thread sleeps on, not woken once, however many traps come one at a time.
// With no thread waiting, the receiver thread is woken and queues each of them.
TEST_F(TrapTest, AWaitingThreadTakesTheTrapThatWakesIt) {
  // The receiver thread names itself once it runs.
  testsys::ThreadTag receiver = 0;
  waitUntil([&] { return (receiver = testsys::threadNamed("trap receiver")) != 0; });
  PELLAMY_REQUIRE(receiver != 0 && testsys::threadSwitches(receiver) != UINT64_MAX,
                  "the receiver thread cannot be watched here");
  // And sleeps in its wait in the socket, until a datagram comes.
  ASSERT_TRUE(waitUntil([&] { return testsys::threadSleepsIn(receiver, "epoll"); }));
  constexpr int kRounds = 20;
  LoopbackSocket sender;
  int taken = 0;
  uint64_t before = testsys::threadSwitches(receiver);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(eventReset(event_));
    std::atomic<testsys::ThreadTag> waiter{0};
    std::atomic<bool> sent{false};
    // The trap goes out once the waiter sleeps in its wait in the socket.
    std::thread send([&] {
      if (waitUntil([&] {
            return waiter.load() != 0 && testsys::threadSleepsIn(waiter.load(), "epoll");
          })) {
        sent = sender.sendTo(v1Trap(i), trapPort(AF_INET));
      }
    });
    waiter = testsys::currentThread();
    bool woke = testsupport::waitSet(event_, std::chrono::seconds(60));
    send.join();
    TakenTrap trap;
    if (sent && woke && trap.take() && trap.specific == i) {
      ++taken;
    }
  }
  uint64_t whileWaiting = testsys::threadSwitches(receiver) - before;

  before = testsys::threadSwitches(receiver);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(sender.sendTo(v1Trap(i), trapPort(AF_INET)));
    ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 1; }));
    TakenTrap trap;
    ASSERT_TRUE(trap.take());
  }
  uint64_t unwaited = testsys::threadSwitches(receiver) - before;
  EXPECT_EQ(kRounds, taken);
  EXPECT_EQ(0u, whileWaiting) << "the receiver thread was woken";
  EXPECT_GE(unwaited, static_cast<uint64_t>(kRounds));
}

// An ordinary trap is taken and released without the heap: its records come from a
// block of the shared allocator that their release gives back. Records kept keep their
// block, in any number, and stay whole while later traps are taken; once every block is
// kept a take needs the heap, and with no memory to be had fails and leaves the trap
// first in the queue; a block released serves the next take again. Run under
// AddressSanitizer, a block used again while a record of it is held would be reported.
TEST_F(TrapTest, TrapsAreTakenWithoutTheHeapAndKeptRecordsStayWhole) {
  PELLAMY_REQUIRE(testsys::failAllocations(false), "allocations cannot be made to fail here");
  constexpr int kTraps = 200;
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < kTraps; ++i) {
    datagrams.push_back(v1Trap(i, 20));
  }
  LoopbackSocket sender;
  ASSERT_TRUE(sendAll(sender, datagrams, trapPort(AF_INET)));
  ASSERT_TRUE(waitUntil([] { return trapQueueLength() == kTraps; }));

  // Half of them taken and released one by one, with the heap out of reach.
  int next = 0;
  testsys::failAllocations(true);
  bool allTaken = true;
  for (; next < kTraps / 2; ++next) {
    TakenTrap trap;
    allTaken = allTaken && trap.take() && trap.specific == next;
  }
  testsys::failAllocations(false);
  EXPECT_TRUE(allTaken) << "a take needed the heap";

  // The rest kept until a take fails for want of memory.
  std::vector<std::unique_ptr<TakenTrap>> kept;
  uint32_t code = 0;
  testsys::failAllocations(true);
  for (; next < kTraps; ++next) {
    auto trap = std::make_unique<TakenTrap>();
    if (!trap->take()) {
      code = getLastErrorCode();
      break;
    }
    kept.push_back(std::move(trap));
  }
  testsys::failAllocations(false);
  ASSERT_LT(next, kTraps) << "every trap kept without the heap";
  EXPECT_EQ(kErrorNoMemory, code);
  EXPECT_EQ(static_cast<size_t>(kTraps - next), trapQueueLength());
  ASSERT_FALSE(kept.empty());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kTraps / 2 + static_cast<int>(i), kept[i]->specific);
    ASSERT_EQ(2u, kept[i]->variables.len);
    EXPECT_EQ(std::string(20, 'p'), bytesOf(kept[i]->variables.list[1].value.octets));
  }
  // One kept record released, on another thread: the trap that could not be taken now
  // is, without the heap.
  std::thread([&] { kept.front().reset(); }).join();
  testsys::failAllocations(true);
  TakenTrap trap;
  bool took = trap.take();
  testsys::failAllocations(false);
  EXPECT_TRUE(took);
  EXPECT_EQ(next, trap.specific);
  kept.clear();
  drain(event_);
}

// A taker that runs out of memory on a trap leaves it at the head of the queue, and the
// next trap that arrives sets the event again, so that the taker tries once more: also
// when the queue is full and that trap is dropped, as no trap can be queued before the
// taker takes one. The traps' records are larger than a block of the shared allocator
// holds, so that they need the heap.
TEST_F(TrapTest, TakerThatRanOutOfMemoryIsWokenByTheNextTrap) {
  PELLAMY_REQUIRE(testsys::failAllocations(false), "allocations cannot be made to fail here");
  constexpr uint32_t kWide = 1000;  // bindings: some 16 KB of datagram, 90 KB of records
  struct Case {
    const char* label;
    size_t maxTraps;
    bool nextQueued;  // the trap after the failure finds room
  };
  const Case cases[] = {
      {"room in the queue", kTrapQueueMaxTraps, true},
      {"queue full", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    drain(event_);
    trapQueueSetLimits(c.maxTraps, kTrapQueueMaxBytes);
    LoopbackSocket sender;
    ASSERT_TRUE(sendAll(sender, {wideTrap(1, kWide), wideTrap(2, kWide)}, trapPort(AF_INET)));
    ASSERT_TRUE(waitUntil([] { return trapQueueLength() == 2; }));

    ASSERT_TRUE(eventReset(event_));
    TakenTrap trap;
    testsys::failAllocations(true);
    bool took = trap.take();
    uint32_t code = getLastErrorCode();
    testsys::failAllocations(false);
    ASSERT_FALSE(took);
    EXPECT_EQ(kErrorNoMemory, code);
    EXPECT_EQ(2u, trapQueueLength());
    EXPECT_FALSE(isSet(event_));

    uint64_t droppedBefore = trapQueueDropped();
    ASSERT_TRUE(sender.sendTo(wideTrap(3, kWide), trapPort(AF_INET)));
    ASSERT_TRUE(
        waitUntil([&] { return trapQueueLength() + trapQueueDropped() == 3 + droppedBefore; }));
    EXPECT_TRUE(isSet(event_)) << "the taker is never woken to try again";
    int kept = c.nextQueued ? 3 : 2;
    for (int expected = 1; expected <= kept; ++expected) {
      ASSERT_TRUE(trap.take());
      EXPECT_EQ(expected, trap.specific);
    }
    EXPECT_FALSE(trap.take());
  }
}

}  // namespace
