// Trap intake: classification of enterprises, and the drain's reset-first rule
// against the real trap receiver on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "agent/common/trapintake.h"
#include "platform/events.h"
#include "platform/last_error.h"
#include "platform/snmp/stack.h"
#include "platform/snmp_manager.h"
#include "tests/output_capture.h"
#include "tests/snmp_stack_support.h"
#include "tests/test_support.h"

namespace {

struct EnterpriseCase {
  const char* label;
  std::vector<uint32_t> ids;
  bool own;
};

const EnterpriseCase kEnterpriseCases[] = {
    {"the prefix exactly", {1, 3, 6, 1, 4, 1, 121}, true},
    {"under the prefix", {1, 3, 6, 1, 4, 1, 121, 3, 2}, true},
    {"one sub-identifier under", {1, 3, 6, 1, 4, 1, 121, 3}, true},
    {"1210 shares digits only", {1, 3, 6, 1, 4, 1, 1210}, false},
    {"six sub-identifiers", {1, 3, 6, 1, 4, 1}, false},
    {"the next enterprise", {1, 3, 6, 1, 4, 1, 122, 1}, false},
    {"the enterprise before", {1, 3, 6, 1, 4, 1, 120}, false},
    {"121 elsewhere in the tree", {1, 3, 6, 1, 4, 2, 121}, false},
    {"another vendor", {1, 3, 6, 1, 4, 1, 311, 1}, false},
    {"empty", {}, false},
};

TEST(IsOwnEnterprise, Table) {
  for (const EnterpriseCase& c : kEnterpriseCases) {
    SCOPED_TRACE(c.label);
    std::vector<uint32_t> ids = c.ids;
    AsnObjectIdentifier enterprise = {static_cast<uint32_t>(ids.size()),
                                      ids.empty() ? nullptr : ids.data()};
    EXPECT_EQ(c.own, isOwnEnterprise(enterprise));
  }
}

// What the reporter saw, copied out of the records before they are released.
struct SeenTrap {
  std::vector<uint32_t> enterprise;
  std::vector<uint8_t> address;
  int32_t genericTrap;
  int32_t specificTrap;
  uint32_t timeStamp;
  uint32_t variables;
  bool own;
};
std::vector<SeenTrap> seen;

void recordTrap(const TrapRecord& trap) {
  SeenTrap copy;
  copy.enterprise.assign(trap.enterprise.ids, trap.enterprise.ids + trap.enterprise.idLength);
  copy.address.assign(trap.agentAddress.stream,
                      trap.agentAddress.stream + trap.agentAddress.length);
  copy.genericTrap = trap.genericTrap;
  copy.specificTrap = trap.specificTrap;
  copy.timeStamp = trap.timeStamp;
  copy.variables = trap.variables.len;
  copy.own = trap.own;
  seen.push_back(copy);
}

TEST(DrainTraps, FailedResetPrintsTheCodeAndTakesNothing) {
  seen.clear();
  beginOutputCapture();
  drainTraps(nullptr, "error on ResetEvent %d\n", recordTrap);
  EXPECT_EQ("error on ResetEvent " + std::to_string(kErrorInvalidArgument) + "\n",
            endOutputCapture());
  EXPECT_TRUE(seen.empty());
}

// A BER element with a short-form length (every element here is under 128 bytes).
std::vector<uint8_t> element(uint8_t tag, const std::vector<uint8_t>& contents) {
  std::vector<uint8_t> out = {tag, static_cast<uint8_t>(contents.size())};
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// An SNMPv1 trap, community "public", enterprise 1.3.6.1.4.1.121.3, from 10.0.0.5,
// generic 6, the given specific number (below 128), time stamp 100, no variables.
std::vector<uint8_t> productTrap(uint8_t specific) {
  std::vector<uint8_t> pdu = joined({
      element(0x06, {0x2b, 6, 1, 4, 1, 121, 3}),
      element(0x40, {10, 0, 0, 5}),
      element(0x02, {6}),
      element(0x02, {specific}),
      element(0x43, {100}),
      element(0x30, {}),
  });
  return element(0x30, joined({element(0x02, {0}), element(0x04, {'p', 'u', 'b', 'l', 'i', 'c'}),
                               element(0xA4, pdu)}));
}

// sendToLoopback sends `datagram` to `port` of 127.0.0.1.
bool sendToLoopback(uint16_t port, const std::vector<uint8_t>& datagram) {
  stacktest::LoopbackSocket sender;
  return sender.ok() && sender.sendTo(datagram, stacktest::LoopbackSocket::loopback(AF_INET, port));
}

// Every wait for a trap is bounded: one that never comes fails the test.
constexpr std::chrono::seconds kLimit{60};
using testsupport::waitSet;

// A trap stays queued when the reset fails, and the next drain reports it with every
// field; a later trap is reported after it. Each drain follows a wait that saw the
// event set, as the programs do.
TEST(DrainTraps, TrapsSurviveAFailedResetAndArriveInOrder) {
  // The process's one listener, on a port the system picks and the listener reports.
  EventHandle trapEvent = stacktest::listeningOnAnyPort();
  ASSERT_NE(nullptr, trapEvent);
  uint16_t port = trapListenPort();
  ASSERT_NE(0, port);
  seen.clear();

  ASSERT_TRUE(sendToLoopback(port, productTrap(1)));
  ASSERT_TRUE(waitSet(trapEvent, kLimit));
  beginOutputCapture();
  drainTraps(nullptr, "error on ResetEvent %d\n", recordTrap);
  EXPECT_EQ("error on ResetEvent " + std::to_string(kErrorInvalidArgument) + "\n",
            endOutputCapture());
  EXPECT_TRUE(seen.empty());

  // The event was never reset: the wait returns at once and the drain takes the trap.
  ASSERT_TRUE(waitSet(trapEvent, kLimit));
  drainTraps(trapEvent, "error on ResetEvent %d\n", recordTrap);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 6, 1, 4, 1, 121, 3}), seen[0].enterprise);
  EXPECT_EQ((std::vector<uint8_t>{10, 0, 0, 5}), seen[0].address);
  EXPECT_EQ(6, seen[0].genericTrap);
  EXPECT_EQ(1, seen[0].specificTrap);
  EXPECT_EQ(100u, seen[0].timeStamp);
  EXPECT_EQ(0u, seen[0].variables);
  EXPECT_TRUE(seen[0].own);

  // Nothing is left: a drain now reports nothing, and the trap sent next sets the
  // event the drain reset.
  drainTraps(trapEvent, "error on ResetEvent %d\n", recordTrap);
  EXPECT_EQ(1u, seen.size());
  ASSERT_TRUE(sendToLoopback(port, productTrap(2)));
  ASSERT_TRUE(waitSet(trapEvent, kLimit));
  drainTraps(trapEvent, "error on ResetEvent %d\n", recordTrap);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(2, seen[1].specificTrap);
}

}  // namespace
