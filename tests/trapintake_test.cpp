// Trap intake: classification of enterprises, and the drain's reset-first rule
// against the real trap receiver on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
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

// A product trap whose specific number is `specific`, of any size.
std::vector<uint8_t> numberedTrap(int32_t specific) {
  stacktest::Message trap;
  stacktest::makeV1Trap(&trap, {1, 3, 6, 1, 4, 1, 121, 3}, std::string("\x0a\0\0\x05", 4), 6,
                        specific, 100);
  return trap.encode();
}

// The report the flush rule is watched with: one line of kReportLength bytes per trap,
// printed and never flushed by the reporter itself.
constexpr size_t kReportLength = 1000;

std::string reportOf(int32_t specific) {
  std::string line = "trap " + std::to_string(specific) + " ";
  line.resize(kReportLength - 1, '.');
  return line + "\n";
}

void printReport(const TrapRecord& trap) {
  printText(reportOf(trap.specificTrap));
}

// When reports are written: the reports of traps that wait together share writes, each
// write whole reports and at most the output buffer's limit; and the last report, which
// no waiting trap follows, is written before the drain returns, as is the report of a
// trap that waits alone.
TEST(DrainTraps, ReportsShareWritesWhileTrapsWaitAndTheLastGoesAtOnce) {
  EventHandle trapEvent = stacktest::listeningOnAnyPort();
  ASSERT_NE(nullptr, trapEvent);
  uint16_t port = trapListenPort();
  constexpr size_t kPerWrite = kOutputBufferLimit / kReportLength;
  struct Case {
    const char* label;
    int traps;  // waiting together when the drain begins
    size_t writes;
  };
  const Case cases[] = {
      {"one trap alone", 1, 1},
      {"ten together", 10, 1},
      {"as many as one write holds", static_cast<int>(kPerWrite), 1},
      {"more than three writes hold", static_cast<int>(3 * kPerWrite + 5), 4},
  };
  // What each case wrote, checked once standard output is back, where the test's own
  // messages go.
  std::vector<std::vector<std::string>> written;
  std::vector<std::string> expected;
  bool queued = true;
  {
    testsys::WriteCapture capture;
    PELLAMY_REQUIRE(capture.ok(), "the bounds of writes cannot be watched here");
    stacktest::LoopbackSocket sender;
    int32_t next = 1;
    for (const Case& c : cases) {
      drainTraps(trapEvent, "error on ResetEvent %d\n", printReport);
      capture.writes();
      expected.emplace_back();
      for (int i = 0; i < c.traps; ++i, ++next) {
        sender.sendTo(numberedTrap(next), stacktest::LoopbackSocket::loopback(AF_INET, port));
        expected.back() += reportOf(next);
      }
      queued = queued && testsupport::waitUntil(
                             [&] { return trapQueueLength() == static_cast<size_t>(c.traps); });
      drainTraps(trapEvent, "error on ResetEvent %d\n", printReport);
      written.push_back(capture.writes());
    }
  }
  ASSERT_TRUE(queued) << "traps sent did not all wait in the queue";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(cases[i].writes, written[i].size());
    std::string got;
    for (const std::string& write : written[i]) {
      EXPECT_LE(write.size(), kOutputBufferLimit);
      EXPECT_EQ(0u, write.size() % kReportLength) << "a report split between writes";
      got += write;
    }
    EXPECT_EQ(expected[i], got);
  }
}

}  // namespace
