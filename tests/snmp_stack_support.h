// Pieces the SNMP stack's tests share, beside those of test_support.h: loopback UDP
// sockets, records built from lists of numbers, messages encoded with the codec, and a
// fake agent on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/snmp.h"
#include "platform/events.h"
#include "platform/last_error.h"
#include "platform/net/udp.h"
#include "platform/shared_allocator.h"
#include "platform/snmp/codec.h"
#include "platform/snmp/stack.h"
#include "platform/snmp_manager.h"
#include "test_sockets.h"
#include "tests/test_support.h"

namespace stacktest {

using testsupport::ScopedEnvironment;

// endpointOf gives the stack's form of an IPv4 or IPv6 socket address.
inline UdpEndpoint endpointOf(const sockaddr_storage& address) {
  UdpEndpoint endpoint{};
  socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::memcpy(endpoint.bytes, &address, length);
  endpoint.length = length;
  return endpoint;
}

// A UDP socket bound to a loopback address and a port the system picked.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int family = AF_INET) : LoopbackSocket(loopback(family, 0)) {}

  // A socket bound to `address` (a loopback address; port 0 lets the system pick).
  explicit LoopbackSocket(const sockaddr_storage& address) : family_(address.ss_family) {
    fd_ = testsock::openUdp(family_);
    if (fd_ == testsock::kNoSocket) {
      return;
    }
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), length()) != 0) {
      testsock::closeSocket(fd_);
      fd_ = testsock::kNoSocket;
    }
  }
  ~LoopbackSocket() {
    if (fd_ != testsock::kNoSocket) {
      testsock::closeSocket(fd_);
    }
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return fd_ != testsock::kNoSocket; }
  testsock::Handle handle() const { return fd_; }
  socklen_t length() const {
    return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }

  uint16_t port() const {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
    return ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  }

  // loopback gives 127.0.0.1 or ::1 with `port`.
  static sockaddr_storage loopback(int family, uint16_t port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4.sin_port = htons(port);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      v6.sin6_port = htons(port);
    }
    return address;
  }

  bool sendTo(const std::vector<uint8_t>& bytes, const sockaddr_storage& to) const {
    socklen_t toLength = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return testsock::sendDatagram(fd_, bytes.data(), bytes.size(),
                                  reinterpret_cast<const sockaddr*>(&to),
                                  toLength) == static_cast<long>(bytes.size());
  }

  // receive waits up to `waitMs` for one datagram; false when none came.
  bool receive(int waitMs, std::vector<uint8_t>* bytes, sockaddr_storage* from) const {
    if (!testsock::waitReadable(fd_, waitMs)) {
      return false;
    }
    bytes->resize(65536);
    long got = testsock::receiveWaiting(fd_, bytes->data(), bytes->size(), from);
    if (got < 0) {
      return false;
    }
    bytes->resize(static_cast<size_t>(got));
    return true;
  }

 private:
  int family_;
  testsock::Handle fd_ = testsock::kNoSocket;
};

// ipv6Loopback says whether ::1 can be bound here.
inline bool ipv6Loopback() {
  return LoopbackSocket(AF_INET6).ok();
}

// oid allocates an identifier holding `ids`.
inline AsnObjectIdentifier oid(std::initializer_list<uint32_t> ids) {
  AsnObjectIdentifier out{};
  out.idLength = static_cast<uint32_t>(ids.size());
  out.ids = static_cast<uint32_t*>(sharedAlloc(sizeof(uint32_t) * ids.size()));
  std::copy(ids.begin(), ids.end(), out.ids);
  return out;
}

inline std::vector<uint32_t> idsOf(const AsnObjectIdentifier& id) {
  return std::vector<uint32_t>(id.ids, id.ids + id.idLength);
}

inline std::string textOf(const AsnObjectIdentifier& id) {
  char* text = nullptr;
  if (!SnmpMgrOidToStr(&id, &text)) {
    return "<no text>";
  }
  std::string out = text;
  sharedFree(text);
  return out;
}

inline std::string bytesOf(const AsnOctetString& octets) {
  return std::string(reinterpret_cast<const char*>(octets.stream), octets.length);
}

// Values, each with its buffers from the shared allocator.
inline AsnAny integerValue(int32_t number) {
  AsnAny value{};
  value.asnType = ASN_INTEGER;
  value.integer = number;
  return value;
}
inline AsnAny nullValue() {
  AsnAny value{};
  value.asnType = ASN_NULL;
  return value;
}
inline AsnAny stringValue(uint8_t tag, const std::string& bytes) {
  AsnAny value{};
  value.asnType = tag;
  value.octets.stream = static_cast<uint8_t*>(sharedAlloc(bytes.size()));
  std::memcpy(value.octets.stream, bytes.data(), bytes.size());
  value.octets.length = static_cast<uint32_t>(bytes.size());
  value.octets.dynamic = 1;
  return value;
}
inline AsnAny oidValue(std::initializer_list<uint32_t> ids) {
  AsnAny value{};
  value.asnType = ASN_OBJECTIDENTIFIER;
  value.object = oid(ids);
  return value;
}
inline AsnAny unsignedValue(uint8_t tag, uint32_t number) {
  AsnAny value{};
  value.asnType = tag;
  value.ticks = number;
  return value;
}

// A list of bindings, released with the list.
class Bindings {
 public:
  Bindings() = default;
  ~Bindings() { varBindListRelease(list); }
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  Bindings& add(std::initializer_list<uint32_t> name, AsnAny value) {
    return addOwned(oid(name), value);
  }
  Bindings& add(const AsnObjectIdentifier& name, AsnAny value) {
    AsnObjectIdentifier copy{};
    oidCopy(copy, name);
    return addOwned(copy, value);
  }
  // addOwned appends a binding that takes over `name` and `value`.
  Bindings& addOwned(AsnObjectIdentifier name, AsnAny value) {
    auto* grown =
        static_cast<RFC1157VarBind*>(sharedAlloc(sizeof(RFC1157VarBind) * (list.len + 1)));
    if (list.len != 0) {
      std::memcpy(grown, list.list, sizeof(RFC1157VarBind) * list.len);
    }
    sharedFree(list.list);
    grown[list.len].name = name;
    grown[list.len].value = value;
    list.list = grown;
    ++list.len;
    return *this;
  }

  RFC1157VarBindList list{};
};

// A message under construction; its buffers go with it.
struct Message {
  Message() { std::memset(&m, 0, sizeof m); }
  ~Message() {
    sharedFree(m.community.stream);
    sharedFree(m.agentAddress.stream);
    sharedFree(m.enterprise.ids);
    varBindListRelease(m.bindings);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  void setCommunity(const std::string& community) {
    sharedFree(m.community.stream);
    m.community = stringValue(ASN_OCTETSTRING, community).octets;
  }
  template <typename Name>
  void add(const Name& name, AsnAny value) {
    bindings.list = m.bindings;
    bindings.add(name, value);
    m.bindings = bindings.list;
    bindings.list = {};
  }
  void add(std::initializer_list<uint32_t> name, AsnAny value) {
    add<std::initializer_list<uint32_t>>(name, value);
  }
  std::vector<uint8_t> encode() const {
    std::vector<uint8_t> out;
    EXPECT_TRUE(snmpMessageEncode(m, &out));
    return out;
  }

  SnmpMessage m;
  Bindings bindings;  // only a helper for add
};

// A GetResponse of version 1.
inline void makeResponse(Message* out, int32_t requestId, const std::string& community) {
  out->m.version = SNMP_VERSION_1;
  out->m.pduType = SNMP_PDU_RESPONSE;
  out->m.requestId = requestId;
  out->setCommunity(community);
}

// An SNMPv1 Trap, its agent address the octets of `address` (4 from a well-behaved
// agent).
inline void makeV1Trap(Message* out, std::initializer_list<uint32_t> enterprise,
                       const std::string& address, int32_t generic, int32_t specific,
                       uint32_t timeStamp) {
  out->m.version = SNMP_VERSION_1;
  out->m.pduType = SNMP_PDU_TRAP;
  out->setCommunity("public");
  out->m.enterprise = oid(enterprise);
  sharedFree(out->m.agentAddress.stream);
  out->m.agentAddress = stringValue(ASN_IPADDRESS, address).address;
  out->m.genericTrap = generic;
  out->m.specificTrap = specific;
  out->m.timeStamp = timeStamp;
}

// An SNMPv2c InformRequest (or the Response to one, `pduType` SNMP_PDU_RESPONSE) with
// request-id `id`: sysUpTime.0, snmpTrapOID.0 = 1.3.6.1.4.1.121.0.5, then two variables.
inline void makeInform(Message* m, uint8_t pduType, int32_t id, bool withUptime = true) {
  m->m.version = SNMP_VERSION_2C;
  m->m.pduType = pduType;
  m->m.requestId = id;
  m->setCommunity("inform-community");
  if (withUptime) {
    m->add({1, 3, 6, 1, 2, 1, 1, 3, 0}, unsignedValue(ASN_TIMETICKS, 4321));
  }
  m->add({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, oidValue({1, 3, 6, 1, 4, 1, 121, 0, 5}));
  m->add({1, 3, 6, 1, 4, 1, 121, 2, 7, 0}, integerValue(77));
  m->add({1, 3, 6, 1, 4, 1, 121, 2, 8, 0}, stringValue(0x47, "\x01"));
}

inline std::vector<uint8_t> informBytes(uint8_t pduType, int32_t id, bool withUptime = true) {
  Message m;
  makeInform(&m, pduType, id, withUptime);
  return m.encode();
}

// A request as a fake agent received it.
struct Received {
  SnmpMessage request;
  sockaddr_storage from;
};

// A fake agent on a loopback port: a thread that decodes each request it receives and
// hands it, with a socket to answer from, to `answer`. It stops when destroyed.
class FakeAgent {
 public:
  using Answer = std::function<void(const Received& received, const LoopbackSocket& socket)>;

  explicit FakeAgent(Answer answer, int family = AF_INET)
      : FakeAgent(std::move(answer), LoopbackSocket::loopback(family, 0)) {}

  // An agent bound to `address`.
  FakeAgent(Answer answer, const sockaddr_storage& address)
      : socket_(address), answer_(std::move(answer)) {
    if (socket_.ok()) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~FakeAgent() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool ok() const { return socket_.ok(); }
  uint16_t port() const { return socket_.port(); }
  int requests() const { return requests_.load(); }

 private:
  void run() {
    // Bounded by the test's life: at most ten minutes of 50 ms polls.
    for (int round = 0; round < 12000 && !stop_.load(); ++round) {
      std::vector<uint8_t> bytes;
      Received received{};
      if (!socket_.receive(50, &bytes, &received.from)) {
        continue;
      }
      if (!snmpMessageDecode(bytes.data(), bytes.size(), &received.request)) {
        continue;
      }
      requests_.fetch_add(1);
      answer_(received, socket_);
      snmpMessageRelease(&received.request);
    }
  }

  LoopbackSocket socket_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// echoAnswer answers every request with its own bindings, each value replaced by an
// INTEGER of the binding's position plus `base`.
inline void echoAnswer(const Received& received, const LoopbackSocket& socket, int32_t base,
                       const char* community = "public") {
  Message reply;
  makeResponse(&reply, received.request.requestId, community);
  for (uint32_t i = 0; i < received.request.bindings.len; ++i) {
    reply.add(received.request.bindings.list[i].name, integerValue(base + static_cast<int32_t>(i)));
  }
  socket.sendTo(reply.encode(), received.from);
}

// A trap taken with SnmpMgrGetTrap, released with the record.
struct TakenTrap {
  TakenTrap() {
    std::memset(&enterprise, 0, sizeof enterprise);
    std::memset(&address, 0, sizeof address);
    std::memset(&variables, 0, sizeof variables);
  }
  ~TakenTrap() { release(); }
  TakenTrap(const TakenTrap&) = delete;
  TakenTrap& operator=(const TakenTrap&) = delete;

  bool take() {
    release();
    return SnmpMgrGetTrap(&enterprise, &address, &generic, &specific, &timeStamp, &variables);
  }
  void release() {
    oidRelease(enterprise);
    if (address.dynamic != 0) {
      sharedFree(address.stream);
    }
    std::memset(&address, 0, sizeof address);
    varBindListRelease(variables);
  }
  // addressText gives the address's octets in dotted form, as many as there are.
  std::string addressText() const {
    if (address.stream == nullptr) {
      return "<no address>";
    }
    std::string text;
    for (uint32_t i = 0; i < address.length; ++i) {
      text += (i == 0 ? "" : ".") + std::to_string(address.stream[i]);
    }
    return text;
  }

  AsnObjectIdentifier enterprise;
  AsnOctetString address;
  int32_t generic = -1;
  int32_t specific = -1;
  uint32_t timeStamp = 0;
  RFC1157VarBindList variables;
};

// listeningOnAnyPort starts the process's trap listener on a free port the first time
// and gives its event.
inline EventHandle listeningOnAnyPort() {
  static EventHandle event = [] {
    ScopedEnvironment env("PELLAMY_TRAP_PORT", "0");
    EventHandle e = nullptr;
    EXPECT_TRUE(SnmpMgrTrapListen(&e)) << getLastErrorCode();
    return e;
  }();
  return event;
}

// familyRuns says whether a row over `family` can run here: one over IPv6 needs the
// IPv6 loopback, and is left out (or fails, where prerequisites are required) without.
inline bool familyRuns(int family) {
  return family != AF_INET6 ||
         testsupport::rowRuns(ipv6Loopback(), "no IPv6 loopback: a row over IPv6");
}

// trapPort gives the loopback address of `family` with the port the process's trap
// listener is bound to.
inline sockaddr_storage trapPort(int family) {
  return LoopbackSocket::loopback(family, trapListenPort());
}

// drain takes and releases every waiting trap and resets the event.
inline void drain(EventHandle event) {
  eventReset(event);
  TakenTrap trap;
  for (int i = 0; i < 1000000 && trap.take(); ++i) {
  }
}

// isSet says whether `event` is set now, without waiting.
inline bool isSet(EventHandle event) {
  static EventHandle always = [] {
    EventHandle e = eventCreate();
    eventSet(e);
    return e;
  }();
  uint32_t which = 9;
  EXPECT_TRUE(eventWaitFirstOfTwo(event, always, &which));
  return which == 0;
}

}  // namespace stacktest
