// The manager interface from two threads at once, with no lock of the caller's: run
// under ThreadSanitizer by the `threads` label.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/last_error.h"
#include "platform/snmp/stack.h"
#include "tests/snmp_stack_support.h"

namespace {

using namespace stacktest;

constexpr int kRounds = 200;

ManagerSession openAt(uint16_t port) {
  ScopedEnvironment env("PELLAMY_SNMP_PORT", std::to_string(port));
  return SnmpMgrOpen("127.0.0.1", "public", 5000, 2);
}

// requestRounds sends `kRounds` GetNextRequests for ...121.<arc>.<round> and checks
// that each answer is its own: the fake agent echoes the last arc of the name.
int requestRounds(ManagerSession session, uint32_t arc) {
  int good = 0;
  for (int round = 0; round < kRounds; ++round) {
    Bindings request;
    request.add({1, 3, 6, 1, 4, 1, 121, arc, static_cast<uint32_t>(round)}, nullValue());
    int32_t status = -1;
    int32_t index = -1;
    if (!SnmpMgrRequest(session, SNMP_PDU_GETNEXT, &request.list, &status, &index)) {
      ADD_FAILURE() << "round " << round << ": " << getLastErrorCode();
      continue;
    }
    std::string text = textOf(request.list.list[0].name);
    std::string expected = "1.3.6.1.4.1.121." + std::to_string(arc) + "." + std::to_string(round);
    if (text == expected && request.list.list[0].value.integer == round) {
      ++good;
    }
  }
  return good;
}

void echoLastArc(const Received& r, const LoopbackSocket& socket) {
  Message reply;
  makeResponse(&reply, r.request.requestId, "public");
  const AsnObjectIdentifier& name = r.request.bindings.list[0].name;
  reply.add(name, integerValue(static_cast<int32_t>(name.ids[name.idLength - 1])));
  socket.sendTo(reply.encode(), r.from);
}

// Requests on one thread while the other takes traps and makes texts.
TEST(TwoThreads, RequestsWhileTrapsAreTaken) {
  EventHandle trapEvent = listeningOnAnyPort();
  ASSERT_NE(nullptr, trapEvent);
  FakeAgent agent(echoLastArc);
  ASSERT_TRUE(agent.ok());
  ManagerSession session = openAt(agent.port());
  ASSERT_NE(nullptr, session);

  std::atomic<int> requested{0};
  std::thread requester([&] { requested = requestRounds(session, 2); });

  int trapsTaken = 0;
  std::thread watcher([&] {
    LoopbackSocket sender;
    sockaddr_storage to = LoopbackSocket::loopback(AF_INET, trapListenPort());
    const std::string address("\x7f\x00\x00\x01", 4);
    for (int round = 0; round < kRounds; ++round) {
      Message trap;
      makeV1Trap(&trap, {1, 3, 6, 1, 4, 1, 121}, address, 6, round, 0);
      trap.add({1, 3, 6, 1, 4, 1, 121, 2, static_cast<uint32_t>(round), 0}, integerValue(round));
      ASSERT_TRUE(eventReset(trapEvent));
      ASSERT_TRUE(sender.sendTo(trap.encode(), to));
      TakenTrap taken;
      bool got = false;
      for (int poll = 0; poll < 10000 && !got; ++poll) {
        got = taken.take();
        if (!got) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      ASSERT_TRUE(got) << "round " << round;
      // Set by the trap's arrival; a taker that polls may take it just before.
      EXPECT_TRUE(testsupport::waitUntil([&] { return isSet(trapEvent); }));
      EXPECT_EQ(round, taken.specific);
      EXPECT_EQ("1.3.6.1.4.1.121", textOf(taken.enterprise));
      EXPECT_EQ("1.3.6.1.4.1.121.2." + std::to_string(round) + ".0",
                textOf(taken.variables.list[0].name));
      ++trapsTaken;
    }
  });
  requester.join();
  watcher.join();
  EXPECT_EQ(kRounds, requested.load());
  EXPECT_EQ(kRounds, trapsTaken);
}

// A taker on its own thread that waits for the trap event, resets it and takes traps
// until none is left, as the programs do, while traps arrive in clumps with pauses of
// varying length between them: each clump can land just as a drain finds the queue
// empty, just before the taker sleeps, or while it sleeps. A wake-up lost at any of
// those moments leaves traps queued and the taker asleep.
TEST(TwoThreads, DrainingTakerMissesNoWakeUp) {
  EventHandle trapEvent = listeningOnAnyPort();
  ASSERT_NE(nullptr, trapEvent);
  EventHandle giveUp = eventCreate();
  ASSERT_NE(nullptr, giveUp);
  eventReset(trapEvent);
  for (TakenTrap old; old.take();) {
  }
  constexpr int kClumps = 1500;
  std::atomic<int> taken{0};
  std::thread taker([&] {
    for (;;) {
      uint32_t which = 9;
      ASSERT_TRUE(eventWaitFirstOfTwo(giveUp, trapEvent, &which));
      if (which == 0) {
        return;
      }
      ASSERT_TRUE(eventReset(trapEvent));
      for (TakenTrap trap; trap.take();) {
        ++taken;
      }
    }
  });
  LoopbackSocket sender;
  sockaddr_storage to = LoopbackSocket::loopback(AF_INET, trapListenPort());
  const std::string address("\x7f\x00\x00\x01", 4);
  Message trap;
  makeV1Trap(&trap, {1, 3, 6, 1, 4, 1, 121}, address, 6, 1, 0);
  const std::vector<uint8_t> datagram = trap.encode();
  int sent = 0;
  for (int clump = 0; clump < kClumps; ++clump) {
    for (int i = 0; i <= clump % 3; ++i) {
      ASSERT_TRUE(sender.sendTo(datagram, to));
      ++sent;
    }
    // 0 to 96 microseconds, about the time a wake-up and a drain take.
    std::this_thread::sleep_for(std::chrono::microseconds((clump * 37) % 97));
  }
  // Every trap is taken long before this; a lost wake-up never ends it.
  testsupport::waitUntil([&] { return taken.load() >= sent; });
  eventSet(giveUp);
  taker.join();
  EXPECT_EQ(sent, taken.load()) << trapQueueLength() << " still queued";
}

// Two threads sharing one session each get their own answers.
TEST(TwoThreads, ShareOneSession) {
  FakeAgent agent(echoLastArc);
  ASSERT_TRUE(agent.ok());
  ManagerSession session = openAt(agent.port());
  ASSERT_NE(nullptr, session);
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::thread a([&] { first = requestRounds(session, 3); });
  std::thread b([&] { second = requestRounds(session, 4); });
  a.join();
  b.join();
  EXPECT_EQ(kRounds, first.load());
  EXPECT_EQ(kRounds, second.load());
  EXPECT_EQ(2 * kRounds, agent.requests());  // no try timed out into a retry
}

}  // namespace
