// Manager sessions against fake agents on loopback: what is sent, which replies are
// taken, time-outs and retries, and the texts of identifiers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/last_error.h"
#include "platform/snmp/stack.h"
#include "tests/snmp_stack_support.h"

namespace {

using namespace stacktest;

const std::initializer_list<uint32_t> kAsked = {1, 3, 6, 1, 4, 1, 121, 2, 7, 0};

// openAt opens a session to `agent` with the agent port set to `port`.
ManagerSession openAt(const char* agent, uint16_t port, const char* community, int32_t timeoutMs,
                      int32_t retries) {
  ScopedEnvironment env("PELLAMY_SNMP_PORT", std::to_string(port));
  return SnmpMgrOpen(agent, community, timeoutMs, retries);
}

TEST(SnmpMgrOpen, Failures) {
  struct Case {
    const char* label;
    const char* agent;
    const char* community;
    const char* port;  // PELLAMY_SNMP_PORT
    uint32_t code;
  };
  const Case cases[] = {
      {"empty name", "", "public", "161", kErrorInvalidArgument},
      {"no name", nullptr, "public", "161", kErrorInvalidArgument},
      {"no community", "127.0.0.1", nullptr, "161", kErrorInvalidArgument},
      {"port zero", "127.0.0.1", "public", "0", kErrorInvalidArgument},
      {"port too large", "127.0.0.1", "public", "65536", kErrorInvalidArgument},
      {"port not a number", "127.0.0.1", "public", "16x", kErrorInvalidArgument},
      {"port negative", "127.0.0.1", "public", "-1", kErrorInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnvironment env("PELLAMY_SNMP_PORT", c.port);
    setLastErrorCode(0);
    EXPECT_EQ(nullptr, SnmpMgrOpen(c.agent, c.community, 500, 3));
    EXPECT_EQ(c.code, getLastErrorCode());
  }
}

TEST(SnmpMgrOpen, ResolvesLoopbackNames) {
  const char* names[] = {"localhost", "127.0.0.1", "::1"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(nullptr, SnmpMgrOpen(name, "public", 500, 3)) << getLastErrorCode();
  }
}

// What the agent saw of two requests, and what the manager got back.
TEST(SnmpMgrRequest, SendsVersionOneWithCommunityAndFreshIds) {
  std::mutex mutex;
  std::vector<int32_t> ids;
  std::vector<std::string> communities;
  std::vector<uint8_t> types;
  std::vector<int32_t> versions;
  std::vector<std::string> names;
  FakeAgent agent([&](const Received& r, const LoopbackSocket& socket) {
    {
      std::lock_guard lock(mutex);
      ids.push_back(r.request.requestId);
      communities.push_back(bytesOf(r.request.community));
      types.push_back(r.request.pduType);
      versions.push_back(r.request.version);
      names.push_back(textOf(r.request.bindings.list[0].name));
    }
    echoAnswer(r, socket, 100, "secret");
  });
  ASSERT_TRUE(agent.ok());
  ManagerSession session = openAt("127.0.0.1", agent.port(), "secret", 2000, 1);
  ASSERT_NE(nullptr, session);

  const uint8_t kTypes[] = {SNMP_PDU_GETNEXT, SNMP_PDU_SET};
  for (uint8_t type : kTypes) {
    Bindings request;
    request.add(kAsked, type == SNMP_PDU_SET ? integerValue(7) : nullValue());
    int32_t status = -1;
    int32_t index = -1;
    ASSERT_TRUE(SnmpMgrRequest(session, type, &request.list, &status, &index))
        << getLastErrorCode();
    ASSERT_EQ(1u, request.list.len);
    EXPECT_EQ("1.3.6.1.4.1.121.2.7.0", textOf(request.list.list[0].name));
    EXPECT_EQ(ASN_INTEGER, request.list.list[0].value.asnType);
    EXPECT_EQ(100, request.list.list[0].value.integer);
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, index);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(2u, ids.size());
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ((std::vector<std::string>{"secret", "secret"}), communities);
  EXPECT_EQ((std::vector<uint8_t>{SNMP_PDU_GETNEXT, SNMP_PDU_SET}), types);
  EXPECT_EQ((std::vector<int32_t>{0, 0}), versions);
  EXPECT_EQ(2u, names.size());
  EXPECT_EQ("1.3.6.1.4.1.121.2.7.0", names[0]);
}

// What reaches the manager before the true answer.
enum class Decoy {
  kWrongId,
  kOtherPort,
  kOtherAddress,
  kOtherCommunity,
  kVersion2c,
  kRequestNotResponse,
  kGarbage,
};

// expectOnlyTheMatchingAnswer has the decoy reach the manager before the true answer,
// which follows it after `answerDelay`; only the true one counts, within the one try.
void expectOnlyTheMatchingAnswer(
    Decoy kind, std::chrono::milliseconds answerDelay = std::chrono::milliseconds(0)) {
  LoopbackSocket otherPort;
  ASSERT_TRUE(otherPort.ok());
  // 127.0.0.2 with the agent's own port: only the address differs.
  sockaddr_storage second = LoopbackSocket::loopback(AF_INET, 0);
  reinterpret_cast<sockaddr_in&>(second).sin_addr.s_addr = htonl(0x7f000002);
  LoopbackSocket otherAddress(second);
  ASSERT_TRUE(otherAddress.ok());
  FakeAgent agent(
      [&](const Received& r, const LoopbackSocket& socket) {
        Message decoy;
        makeResponse(&decoy, r.request.requestId, "public");
        decoy.add(kAsked, integerValue(666));
        std::vector<uint8_t> bytes;
        const LoopbackSocket* from = &socket;
        switch (kind) {
          case Decoy::kWrongId:
            decoy.m.requestId = r.request.requestId + 1;
            bytes = decoy.encode();
            break;
          case Decoy::kOtherPort:
            bytes = decoy.encode();
            from = &otherPort;
            break;
          case Decoy::kOtherAddress:
            bytes = decoy.encode();
            from = &otherAddress;
            break;
          case Decoy::kOtherCommunity:
            decoy.setCommunity("publid");
            bytes = decoy.encode();
            break;
          case Decoy::kVersion2c:
            bytes = decoy.encode();
            // 30 len 02 01 <version>: the short outer length puts the version at 4.
            EXPECT_EQ(0x02, bytes[2]);
            EXPECT_EQ(0x00, bytes[4]);
            bytes[4] = 0x01;
            break;
          case Decoy::kRequestNotResponse:
            decoy.m.pduType = SNMP_PDU_GETNEXT;
            bytes = decoy.encode();
            break;
          case Decoy::kGarbage:
            bytes = {0x30, 0x03, 0x02, 0x01};
            break;
        }
        EXPECT_TRUE(from->sendTo(bytes, r.from));
        std::this_thread::sleep_for(answerDelay);
        echoAnswer(r, socket, 42);
      },
      LoopbackSocket::loopback(AF_INET, kind == Decoy::kOtherAddress ? otherAddress.port() : 0));
  ASSERT_TRUE(agent.ok());
  if (kind == Decoy::kOtherAddress) {
    ASSERT_EQ(otherAddress.port(), agent.port());
  }
  ManagerSession session = openAt("127.0.0.1", agent.port(), "public", 5000, 0);
  ASSERT_NE(nullptr, session);
  Bindings request;
  request.add(kAsked, nullValue());
  int32_t status = -1;
  int32_t index = -1;
  ASSERT_TRUE(SnmpMgrRequest(session, SNMP_PDU_GETNEXT, &request.list, &status, &index))
      << getLastErrorCode();
  ASSERT_EQ(1u, request.list.len);
  EXPECT_EQ(42, request.list.list[0].value.integer);
  EXPECT_EQ(1, agent.requests());  // the decoy did not end the wait into a retry
}

TEST(SnmpMgrRequest, TakesOnlyTheMatchingAnswer) {
  using std::chrono::milliseconds;
  struct Case {
    const char* label;
    Decoy decoy;
    milliseconds answerDelay;
  };
  const Case cases[] = {
      {"wrong request-id", Decoy::kWrongId, milliseconds(0)},
      {"from another port", Decoy::kOtherPort, milliseconds(0)},
      {"another community", Decoy::kOtherCommunity, milliseconds(0)},
      {"version 2c", Decoy::kVersion2c, milliseconds(0)},
      {"a request, not a response", Decoy::kRequestNotResponse, milliseconds(0)},
      {"garbage", Decoy::kGarbage, milliseconds(0)},
      // The wait after a decoy still lasts the try's time-out (5 s), in milliseconds.
      {"wrong request-id, the answer 100 ms later", Decoy::kWrongId, milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expectOnlyTheMatchingAnswer(c.decoy, c.answerDelay);
  }
}

// The same port on another loopback address. (Wine binds a socket of 127.0.0.2 to every
// address underneath, so no other socket can have its port on 127.0.0.1: the Windows
// stage leaves this test out.)
TEST(SnmpMgrRequest, TakesOnlyTheAnswerFromTheAgentsAddress) {
  expectOnlyTheMatchingAnswer(Decoy::kOtherAddress);
}

TEST(SnmpMgrRequest, HandsOverErrorStatusAndIndexAndEveryValue) {
  FakeAgent agent([](const Received& r, const LoopbackSocket& socket) {
    Message reply;
    makeResponse(&reply, r.request.requestId, "public");
    reply.m.errorStatus = SNMP_ERRORSTATUS_NOSUCHNAME;  // 2
    reply.m.errorIndex = 3;  // unlike the status, so that the two cannot be swapped unseen
    const uint8_t address[4] = {10, 0, 0, 1};
    reply.add({1, 3, 6, 1, 2, 1, 1, 1, 0}, stringValue(ASN_OCTETSTRING, "text"));
    reply.add({1, 3, 6, 1, 2, 1, 1, 2, 0}, oidValue({1, 3, 6, 1, 4, 1, 121}));
    reply.add({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(ASN_TIMETICKS, 4242));
    reply.add({1, 3, 6, 1, 2, 1, 4, 20, 1, 1},
              stringValue(ASN_IPADDRESS, std::string(address, address + 4)));
    socket.sendTo(reply.encode(), r.from);
  });
  ASSERT_TRUE(agent.ok());
  ManagerSession session = openAt("localhost", agent.port(), "public", 5000, 0);
  ASSERT_NE(nullptr, session);
  // The request's own values are dynamic strings and identifiers: all released by
  // the call (ASan would report them otherwise).
  Bindings request;
  request.add({1, 3, 6, 1, 2, 1, 1, 1}, stringValue(ASN_OCTETSTRING, "gone"));
  request.add({1, 3, 6, 1, 2, 1, 1, 2}, oidValue({1, 3, 6, 1}));
  request.add({1, 3, 6, 1, 2, 1, 1, 3}, stringValue(ASN_OPAQUE, "x"));
  request.add({1, 3, 6, 1, 2, 1, 4, 20, 1}, nullValue());
  int32_t status = -1;
  int32_t index = -1;
  ASSERT_TRUE(SnmpMgrRequest(session, SNMP_PDU_SET, &request.list, &status, &index))
      << getLastErrorCode();
  EXPECT_EQ(SNMP_ERRORSTATUS_NOSUCHNAME, status);
  EXPECT_EQ(3, index);
  ASSERT_EQ(4u, request.list.len);
  const RFC1157VarBind* b = request.list.list;
  EXPECT_EQ("1.3.6.1.2.1.1.1.0", textOf(b[0].name));
  EXPECT_EQ(ASN_OCTETSTRING, b[0].value.asnType);
  EXPECT_EQ("text", bytesOf(b[0].value.octets));
  EXPECT_EQ(ASN_OBJECTIDENTIFIER, b[1].value.asnType);
  EXPECT_EQ("1.3.6.1.4.1.121", textOf(b[1].value.object));
  EXPECT_EQ(ASN_TIMETICKS, b[2].value.asnType);
  EXPECT_EQ(4242u, b[2].value.ticks);
  EXPECT_EQ(ASN_IPADDRESS, b[3].value.asnType);
  EXPECT_EQ(std::string("\x0a\x00\x00\x01", 4), bytesOf(b[3].value.address));
}

TEST(SnmpMgrRequest, AnswerWithAnotherNumberOfBindingsFails) {
  struct Case {
    const char* label;
    int answered;  // bindings in the answer; the request has two
  };
  const Case cases[] = {{"fewer", 1}, {"none", 0}, {"more", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAgent agent([&](const Received& r, const LoopbackSocket& socket) {
      Message reply;
      makeResponse(&reply, r.request.requestId, "public");
      for (int i = 0; i < c.answered; ++i) {
        reply.add(kAsked, integerValue(i));
      }
      socket.sendTo(reply.encode(), r.from);
    });
    ASSERT_TRUE(agent.ok());
    ManagerSession session = openAt("127.0.0.1", agent.port(), "public", 5000, 2);
    ASSERT_NE(nullptr, session);
    Bindings request;
    request.add(kAsked, nullValue());
    request.add({1, 3, 6, 1, 4, 1, 121, 2, 8, 0}, stringValue(ASN_OCTETSTRING, "kept"));
    int32_t status = -1;
    int32_t index = -1;
    setLastErrorCode(0);
    EXPECT_FALSE(SnmpMgrRequest(session, SNMP_PDU_GETNEXT, &request.list, &status, &index));
    EXPECT_EQ(kErrorBadMessage, getLastErrorCode());
    // The request's bindings are left as they were, for the caller to release.
    ASSERT_EQ(2u, request.list.len);
    EXPECT_EQ("1.3.6.1.4.1.121.2.7.0", textOf(request.list.list[0].name));
    EXPECT_EQ(ASN_NULL, request.list.list[0].value.asnType);
    EXPECT_EQ("kept", bytesOf(request.list.list[1].value.octets));
    EXPECT_EQ(1, agent.requests());  // failed at once, no retry
  }
}

// An answer that cannot be used is no answer: the request waits on for a usable one,
// and when none comes it fails with kErrorBadMessage, not the time-out. The agent sends
// its row's datagram for every try but the one it answers properly (-1: none).
TEST(SnmpMgrRequest, UnusableAnswersFailWithBadMessage) {
  enum class Unusable { kMalformed, kErrorStatus, kErrorIndex };
  struct Case {
    const char* label;
    Unusable kind;
    int32_t number;  // the error-status or error-index sent
    int answeredAt;  // the try (from 1) answered properly, -1 for none
  };
  const Case cases[] = {
      {"malformed every time", Unusable::kMalformed, 0, -1},
      {"negative error-status", Unusable::kErrorStatus, -1, -1},
      {"error-status 19, past RFC 3416's", Unusable::kErrorStatus, 19, -1},
      {"lowest error-status", Unusable::kErrorStatus, INT32_MIN, -1},
      {"negative error-index", Unusable::kErrorIndex, -1, -1},
      {"malformed, then a good answer", Unusable::kMalformed, 0, 2},
      {"negative error-status, then a good answer", Unusable::kErrorStatus, -5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<int> tries{0};
    FakeAgent agent([&](const Received& r, const LoopbackSocket& socket) {
      if (++tries == c.answeredAt) {
        echoAnswer(r, socket, 70);
        return;
      }
      Message reply;
      makeResponse(&reply, r.request.requestId, "public");
      // One advancing binding, as a walk step would take it.
      reply.add({1, 3, 6, 1, 4, 1, 121, 2, 8, 0}, integerValue(1));
      if (c.kind == Unusable::kErrorStatus) {
        reply.m.errorStatus = c.number;
      } else if (c.kind == Unusable::kErrorIndex) {
        reply.m.errorStatus = SNMP_ERRORSTATUS_NOSUCHNAME;
        reply.m.errorIndex = c.number;
      }
      std::vector<uint8_t> bytes = reply.encode();
      if (c.kind == Unusable::kMalformed) {
        bytes.push_back(0x00);  // a byte after the message
      }
      socket.sendTo(bytes, r.from);
    });
    ASSERT_TRUE(agent.ok());
    ManagerSession session = openAt("127.0.0.1", agent.port(), "public", 150, 2);
    ASSERT_NE(nullptr, session);
    Bindings request;
    request.add(kAsked, nullValue());
    int32_t status = -1;
    int32_t index = -1;
    setLastErrorCode(0);
    bool ok = SnmpMgrRequest(session, SNMP_PDU_GETNEXT, &request.list, &status, &index);
    if (c.answeredAt < 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(kErrorBadMessage, getLastErrorCode());
      EXPECT_EQ(3, agent.requests());  // every try was made
      ASSERT_EQ(1u, request.list.len);
      EXPECT_EQ(ASN_NULL, request.list.list[0].value.asnType);
    } else {
      ASSERT_TRUE(ok) << getLastErrorCode();
      EXPECT_EQ(0, status);
      ASSERT_EQ(1u, request.list.len);
      EXPECT_EQ(70, request.list.list[0].value.integer);
      EXPECT_EQ(c.answeredAt, agent.requests());
    }
  }
}

// SNMPv2 exceptions in an answer to an SNMPv1 request stand for noSuchName at the index
// of the first binding that holds one (RFC 3584, 4.4); an error status the agent gave
// stays. The bindings are handed over as they came.
TEST(SnmpMgrRequest, ExceptionsAreNoSuchNameAtTheirIndex) {
  constexpr uint8_t kNone = ASN_INTEGER;
  struct Case {
    const char* label;
    uint8_t first;   // the first binding's value tag
    uint8_t second;  // the second's
    int32_t sentStatus;
    int32_t status;
    int32_t index;
  };
  const Case cases[] = {
      {"endOfMibView first", SNMP_EXCEPTION_ENDOFMIBVIEW, kNone, 0, SNMP_ERRORSTATUS_NOSUCHNAME, 1},
      {"noSuchObject second", kNone, SNMP_EXCEPTION_NOSUCHOBJECT, 0, SNMP_ERRORSTATUS_NOSUCHNAME,
       2},
      {"noSuchInstance second", kNone, SNMP_EXCEPTION_NOSUCHINSTANCE, 0,
       SNMP_ERRORSTATUS_NOSUCHNAME, 2},
      {"the first of two counts", SNMP_EXCEPTION_NOSUCHINSTANCE, SNMP_EXCEPTION_NOSUCHOBJECT, 0,
       SNMP_ERRORSTATUS_NOSUCHNAME, 1},
      {"another context tag is no exception", 0x83, kNone, 0, 0, 0},
      {"the agent's error status stays", kNone, SNMP_EXCEPTION_NOSUCHOBJECT,
       SNMP_ERRORSTATUS_GENERR, SNMP_ERRORSTATUS_GENERR, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAgent agent([&](const Received& r, const LoopbackSocket& socket) {
      Message reply;
      makeResponse(&reply, r.request.requestId, "public");
      reply.m.errorStatus = c.sentStatus;
      reply.m.errorIndex = c.sentStatus == 0 ? 0 : 9;
      for (uint8_t tag : {c.first, c.second}) {
        reply.add(kAsked, tag == kNone ? integerValue(3) : stringValue(tag, ""));
      }
      socket.sendTo(reply.encode(), r.from);
    });
    ASSERT_TRUE(agent.ok());
    ManagerSession session = openAt("127.0.0.1", agent.port(), "public", 5000, 0);
    ASSERT_NE(nullptr, session);
    Bindings request;
    request.add(kAsked, nullValue());
    request.add(kAsked, nullValue());
    int32_t status = -1;
    int32_t index = -1;
    ASSERT_TRUE(SnmpMgrRequest(session, SNMP_PDU_SET, &request.list, &status, &index))
        << getLastErrorCode();
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.index, index);
    ASSERT_EQ(2u, request.list.len);
    EXPECT_EQ(c.first, request.list.list[0].value.asnType);
    EXPECT_EQ(c.second, request.list.list[1].value.asnType);
  }
}

// An error answer answers the request whatever its bindings: agents that send back
// fewer than asked, or none, exist. The caller gets the answer's list and both fields.
TEST(SnmpMgrRequest, ErrorAnswerWithAnyNumberOfBindings) {
  struct Case {
    const char* label;
    int32_t status;
    int answered;  // bindings in the answer; the request has two
  };
  const Case cases[] = {
      {"noSuchName, none", SNMP_ERRORSTATUS_NOSUCHNAME, 0},
      {"noSuchName, one", SNMP_ERRORSTATUS_NOSUCHNAME, 1},
      {"noSuchName, four", SNMP_ERRORSTATUS_NOSUCHNAME, 4},
      {"genErr, none", SNMP_ERRORSTATUS_GENERR, 0},
      {"genErr, one", SNMP_ERRORSTATUS_GENERR, 1},
      {"genErr, four", SNMP_ERRORSTATUS_GENERR, 4},
      {"badValue, two", SNMP_ERRORSTATUS_BADVALUE, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAgent agent([&](const Received& r, const LoopbackSocket& socket) {
      Message reply;
      makeResponse(&reply, r.request.requestId, "public");
      reply.m.errorStatus = c.status;
      reply.m.errorIndex = 2;
      for (int i = 0; i < c.answered; ++i) {
        reply.add(kAsked, stringValue(ASN_OCTETSTRING, "answer " + std::to_string(i)));
      }
      socket.sendTo(reply.encode(), r.from);
    });
    ASSERT_TRUE(agent.ok());
    ManagerSession session = openAt("127.0.0.1", agent.port(), "public", 5000, 2);
    ASSERT_NE(nullptr, session);
    Bindings request;
    request.add(kAsked, nullValue());
    request.add({1, 3, 6, 1, 4, 1, 121, 2, 8, 0}, stringValue(ASN_OCTETSTRING, "asked"));
    int32_t status = -1;
    int32_t index = -1;
    ASSERT_TRUE(SnmpMgrRequest(session, SNMP_PDU_SET, &request.list, &status, &index))
        << getLastErrorCode();
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(2, index);
    ASSERT_EQ(static_cast<uint32_t>(c.answered), request.list.len);
    EXPECT_EQ(c.answered == 0, request.list.list == nullptr);
    for (int i = 0; i < c.answered; ++i) {
      EXPECT_EQ("answer " + std::to_string(i), bytesOf(request.list.list[i].value.octets));
    }
    EXPECT_EQ(1, agent.requests());
  }
}

// An agent that never answers gets the request retries + 1 times, all with one id,
// and the call gives up after the time-outs: each try waits its time-out in
// milliseconds (a receive time-out of whole seconds as well for 1,250 ms), also when a
// stray datagram (an answer with another request-id) came during the try and the rest
// of the wait is a poll. The call runs on a thread of its own so that a wait in the
// wrong unit (seconds for milliseconds: a thousand times as long), or one that never
// ends, fails the test instead of stalling it; the 20 s bound is no measure of speed,
// only far past the longest right wait (1.25 s).
TEST(SnmpMgrRequest, SilentAgentTimesOutAfterEveryTry) {
  struct Case {
    int32_t timeoutMs;
    int32_t retries;
    bool strays;  // each try gets a stray datagram, and nothing else
  };
  const Case cases[] = {{30, 0, false}, {30, 2, false}, {1250, 0, false}, {30, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.timeoutMs) + " ms, " + std::to_string(c.retries) + " retries" +
                 (c.strays ? ", stray datagrams" : ""));
    LoopbackSocket silent;
    ASSERT_TRUE(silent.ok());
    std::mutex strayIdsMutex;
    std::set<int32_t> strayIds;
    std::unique_ptr<FakeAgent> straying;
    if (c.strays) {
      straying = std::make_unique<FakeAgent>([&](const Received& r, const LoopbackSocket& socket) {
        {
          std::lock_guard lock(strayIdsMutex);
          strayIds.insert(r.request.requestId);
        }
        Message stray;
        makeResponse(&stray, r.request.requestId + 1, "public");
        stray.add(kAsked, integerValue(666));
        socket.sendTo(stray.encode(), r.from);
      });
      ASSERT_TRUE(straying->ok());
    }
    uint16_t port = c.strays ? straying->port() : silent.port();
    ManagerSession session = openAt("127.0.0.1", port, "public", c.timeoutMs, c.retries);
    ASSERT_NE(nullptr, session);
    auto request = std::make_shared<Bindings>();
    request->add(kAsked, nullValue());
    struct Outcome {
      bool ok = true;
      uint32_t code = 0;
      int32_t status = -1;
      std::atomic<bool> returned{false};
    };
    auto outcome = std::make_shared<Outcome>();
    // Detached, and holding what it uses: a call that overstays the bound is left to
    // end on its own while the test fails.
    std::thread([session, request, outcome] {
      int32_t index = -1;
      setLastErrorCode(0);
      outcome->ok =
          SnmpMgrRequest(session, SNMP_PDU_GETNEXT, &request->list, &outcome->status, &index);
      outcome->code = getLastErrorCode();
      outcome->returned = true;
    }).detach();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return outcome->returned.load(); }, std::chrono::seconds(20)))
        << "the call still waits after 20 s";
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(SNMP_MGR_ERROR_TIMEOUT, outcome->code);
    EXPECT_EQ(1u, request->list.len);
    EXPECT_EQ(-1, outcome->status);

    if (c.strays) {
      // The agent counts a try once it has read it: wait, a bounded while, for the last.
      EXPECT_TRUE(testsupport::waitUntil([&] { return straying->requests() >= c.retries + 1; },
                                         std::chrono::seconds(10)));
      EXPECT_EQ(c.retries + 1, straying->requests());
      std::lock_guard lock(strayIdsMutex);
      EXPECT_EQ(1u, strayIds.size());
      continue;
    }
    // Every try was sent before the call returned: count what is waiting now.
    std::set<int32_t> ids;
    int tries = 0;
    std::vector<uint8_t> bytes;
    sockaddr_storage from{};
    while (tries < 100 && silent.receive(0, &bytes, &from)) {
      SnmpMessage sent;
      ASSERT_TRUE(snmpMessageDecode(bytes.data(), bytes.size(), &sent));
      ids.insert(sent.requestId);
      snmpMessageRelease(&sent);
      ++tries;
    }
    EXPECT_EQ(c.retries + 1, tries);
    EXPECT_EQ(1u, ids.size());
  }
}

// A late answer to the first try still answers the request during the second: the
// agent holds the first request's answer back, and sends it only once the retry has
// come (and answers the retry itself never).
TEST(SnmpMgrRequest, LateAnswerToAnEarlierTryCounts) {
  std::vector<uint8_t> held;  // only the agent's thread touches it
  int requests = 0;           // likewise
  FakeAgent agent([&held, &requests](const Received& r, const LoopbackSocket& socket) {
    ++requests;
    if (requests == 1) {
      Message reply;
      makeResponse(&reply, r.request.requestId, "public");
      reply.add(r.request.bindings.list[0].name, integerValue(5));
      held = reply.encode();
    } else if (requests == 2) {
      socket.sendTo(held, r.from);
    }
  });
  ASSERT_TRUE(agent.ok());
  ManagerSession session = openAt("127.0.0.1", agent.port(), "public", 200, 5);
  ASSERT_NE(nullptr, session);
  Bindings request;
  request.add(kAsked, nullValue());
  int32_t status = -1;
  int32_t index = -1;
  ASSERT_TRUE(SnmpMgrRequest(session, SNMP_PDU_GETNEXT, &request.list, &status, &index))
      << getLastErrorCode();
  EXPECT_EQ(5, request.list.list[0].value.integer);
  EXPECT_EQ(2, agent.requests());  // answered during the second try, no third
}

TEST(SnmpMgrRequest, OverIpv6) {
  PELLAMY_REQUIRE(ipv6Loopback(), "no IPv6 loopback here");
  FakeAgent agent([](const Received& r, const LoopbackSocket& socket) { echoAnswer(r, socket, 6); },
                  AF_INET6);
  ASSERT_TRUE(agent.ok());
  ManagerSession session = openAt("::1", agent.port(), "public", 5000, 0);
  ASSERT_NE(nullptr, session);
  Bindings request;
  request.add(kAsked, nullValue());
  int32_t status = -1;
  int32_t index = -1;
  ASSERT_TRUE(SnmpMgrRequest(session, SNMP_PDU_GETNEXT, &request.list, &status, &index))
      << getLastErrorCode();
  EXPECT_EQ(6, request.list.list[0].value.integer);
}

TEST(SnmpMgrRequest, RefusesWhatItCannotSend) {
  LoopbackSocket silent;
  ASSERT_TRUE(silent.ok());
  ManagerSession session = openAt("127.0.0.1", silent.port(), "public", 10, 0);
  ASSERT_NE(nullptr, session);
  struct Case {
    const char* label;
    bool nullSession;
    uint8_t type;
    bool badName;  // an identifier the encoder refuses
  };
  const Case cases[] = {
      {"no session", true, SNMP_PDU_GETNEXT, false},
      {"GetResponse is not a request", false, SNMP_PDU_RESPONSE, false},
      {"Trap is not a request", false, SNMP_PDU_TRAP, false},
      {"a name of one sub-identifier", false, SNMP_PDU_GETNEXT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bindings request;
    if (c.badName) {
      request.add({1}, nullValue());
    } else {
      request.add(kAsked, nullValue());
    }
    int32_t status = -1;
    int32_t index = -1;
    setLastErrorCode(0);
    EXPECT_FALSE(
        SnmpMgrRequest(c.nullSession ? nullptr : session, c.type, &request.list, &status, &index));
    EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
    EXPECT_EQ(1u, request.list.len);
    std::vector<uint8_t> bytes;
    sockaddr_storage from{};
    EXPECT_FALSE(silent.receive(0, &bytes, &from)) << "nothing is sent";
  }
}

TEST(SnmpMgrOidToStr, Texts) {
  struct Case {
    std::vector<uint32_t> ids;
    const char* text;
  };
  const Case cases[] = {
      {{1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, "1.3.6.1.4.1.121.2.7.0"},
      {{0}, "0"},
      {{4294967295u, 0, 10}, "4294967295.0.10"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AsnObjectIdentifier id{static_cast<uint32_t>(c.ids.size()),
                           const_cast<uint32_t*>(c.ids.empty() ? nullptr : c.ids.data())};
    char* text = nullptr;
    ASSERT_TRUE(SnmpMgrOidToStr(&id, &text));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ(c.text, text);
    sharedFree(text);
  }
}

TEST(SnmpMgrOidToStr, LongestIdentifierFitsItsBuffer) {
  std::vector<uint32_t> ids(128, 4294967295u);
  AsnObjectIdentifier id{static_cast<uint32_t>(ids.size()), ids.data()};
  char* text = nullptr;
  ASSERT_TRUE(SnmpMgrOidToStr(&id, &text));
  EXPECT_EQ(128u * 11 - 1, std::strlen(text));
  sharedFree(text);
}

TEST(SnmpMgrOidToStr, RefusesAMissingIdentifier) {
  char* text = reinterpret_cast<char*>(1);
  setLastErrorCode(0);
  EXPECT_FALSE(SnmpMgrOidToStr(nullptr, &text));
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  AsnObjectIdentifier broken{3, nullptr};
  text = reinterpret_cast<char*>(1);
  EXPECT_FALSE(SnmpMgrOidToStr(&broken, &text));
  EXPECT_EQ(nullptr, text);
}

}  // namespace
