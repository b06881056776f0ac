// Manager sessions: resolving the agent, and the request/response exchange over UDP.
//
// A session owns one UDP socket, left unconnected so that the kernel hands over every
// datagram and the matching below decides: a reply counts only when it is a
// GetResponse of SNMPv1 with the request's id and the session's community, from the
// agent's own address and port. An answer with an error status is handed over with
// whatever bindings it has; one without must have as many as the request. An SNMPv2
// exception among its values stands for noSuchName at its binding (RFC 3584, 4.4). Every
// try waits `timeoutMs` from its send; the tries of one request share its request-id, so
// a late answer to an earlier try still counts. A datagram from the agent that cannot be
// used (one that does not decode, or an answer whose error fields RFC 3416 does not
// allow) is dropped like any other, but remembered: when no usable answer came after
// every try, the request fails with kErrorBadMessage instead of the time-out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/last_error.h"
#include "platform/mutex.h"
#include "platform/net/udp.h"
#include "platform/snmp/codec.h"
#include "platform/snmp/stack.h"
#include "platform/snmp_manager.h"

struct ManagerSessionRecord {
  UdpEndpoint agent{};
  std::string community;
  int32_t timeoutMs = 0;
  int32_t retries = 0;
  UdpSocket socket = kNoUdpSocket;
  bool receiveTimeoutSet = false;  // the socket ends a blocking receive after `timeoutMs`
  Mutex mutex;                     // one request at a time on the socket
  std::vector<uint8_t> receive GUARDED_BY(mutex);  // the receive buffer
};

namespace {

// The error-status values of RFC 3416: noError (0) to inconsistentName (18).
constexpr int32_t kLargestErrorStatus = 18;
// Large enough for any UDP payload, over IPv4 or IPv6.
constexpr size_t kReceiveBufferSize = 65536;

// Sessions are never closed: they are kept here until the process ends.
Mutex sessionsMutex;
std::vector<std::unique_ptr<ManagerSessionRecord>> sessions GUARDED_BY(sessionsMutex);

// nextRequestId gives a request-id not used recently by this process: a counter that
// starts at a random point, kept to the positive 31-bit range.
int32_t nextRequestId() {
  static std::atomic<uint32_t> counter{[] {
    try {
      std::random_device device;
      return static_cast<uint32_t>(device());
    } catch (const std::exception&) {
      // No entropy source: the clock still makes ids differ from one run to the next.
      // The address of a local adds what address-space layout randomisation varies.
      int local = 0;
      return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                   reinterpret_cast<uintptr_t>(&local));
    }
  }()};
  // 0 is skipped by taking the next value, so two requests in a row never share an id.
  for (;;) {
    uint32_t id = counter.fetch_add(1, std::memory_order_relaxed) & 0x7fffffffu;
    if (id != 0) {
      return static_cast<int32_t>(id);
    }
  }
}

// isAnswer says whether the decoded `reply` answers request `requestId` of `session`.
bool isAnswer(const ManagerSessionRecord& session, int32_t requestId, const SnmpMessage& reply) {
  return reply.version == SNMP_VERSION_1 && reply.pduType == SNMP_PDU_RESPONSE &&
         reply.requestId == requestId && reply.community.length == session.community.size() &&
         (reply.community.length == 0 ||
          std::memcmp(reply.community.stream, session.community.data(), reply.community.length) ==
              0);
}

// hasValidErrorFields says whether the error-status and error-index of `reply` are ones
// RFC 3416 allows.
bool hasValidErrorFields(const SnmpMessage& reply) {
  return reply.errorStatus >= SNMP_ERRORSTATUS_NOERROR &&
         reply.errorStatus <= kLargestErrorStatus && reply.errorIndex >= 0;
}

// isException says whether `tag` is one of the SNMPv2 exceptions, which stand for a
// value the agent has not got.
bool isException(uint8_t tag) {
  return tag == SNMP_EXCEPTION_NOSUCHOBJECT || tag == SNMP_EXCEPTION_NOSUCHINSTANCE ||
         tag == SNMP_EXCEPTION_ENDOFMIBVIEW;
}

// exceptionsAsNoSuchName gives an answer without an error status that holds SNMPv2
// exceptions the SNMPv1 form RFC 3584 (4.4) maps it to: noSuchName, with the index of
// the first binding that holds one.
void exceptionsAsNoSuchName(SnmpMessage* reply) {
  if (reply->errorStatus != SNMP_ERRORSTATUS_NOERROR) {
    return;
  }
  for (uint32_t i = 0; i < reply->bindings.len; ++i) {
    if (isException(reply->bindings.list[i].value.asnType)) {
      reply->errorStatus = SNMP_ERRORSTATUS_NOSUCHNAME;
      reply->errorIndex = static_cast<int32_t>(i + 1);
      return;
    }
  }
}

// Outcome of waiting for one try's answer.
enum class Wait { kAnswered, kTimedOut, kFailed };

// awaitAnswer waits until `deadline` for the answer to `requestId` and decodes it into
// `*reply`. Every other datagram is dropped and the wait goes on; `*unusable` is set when
// one of them came from the agent and could be the answer but cannot be used (it does
// not decode, or its error fields are out of range). kFailed leaves the reason in the
// last-error code.
//
// The first receive of a try blocks on the socket itself, bounded by its receive
// time-out (the session's timeout, set when the session opened), so the usual
// exchange costs one send and one receive. Once a stray datagram has been dropped,
// or the blocking receive was interrupted or ended early, the rest of the wait polls
// for what is left of the deadline.
Wait awaitAnswer(ManagerSessionRecord& session, int32_t requestId,
                 std::chrono::steady_clock::time_point deadline, SnmpMessage* reply, bool* unusable)
    REQUIRES(session.mutex) {
  bool blockOnSocket = session.receiveTimeoutSet;
  for (;;) {
    int32_t waitMs = -1;
    if (blockOnSocket) {
      blockOnSocket = false;
    } else {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return Wait::kTimedOut;
      }
      // Round up so that a wait never ends before the deadline and spins.
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      waitMs = static_cast<int32_t>(std::min<int64_t>(remaining, 1 << 30));
    }
    UdpEndpoint from{};
    size_t got = 0;
    switch (udpReceiveFrom(session.socket, session.receive.data(), session.receive.size(), &got,
                           &from, waitMs)) {
      case UdpReceived::kFailed:
        return Wait::kFailed;
      case UdpReceived::kNothing:
        continue;  // the clock decides at the top
      case UdpReceived::kDatagram:
        break;
    }
    if (!udpSameEndpoint(session.agent, from)) {
      continue;
    }
    SnmpMessage decoded;
    if (!snmpMessageDecode(session.receive.data(), got, &decoded)) {
      *unusable = *unusable || getLastErrorCode() == kErrorBadMessage;
      continue;
    }
    if (!isAnswer(session, requestId, decoded)) {
      snmpMessageRelease(&decoded);
      continue;
    }
    if (!hasValidErrorFields(decoded)) {
      *unusable = true;
      snmpMessageRelease(&decoded);
      continue;
    }
    *reply = decoded;
    return Wait::kAnswered;
  }
}

}  // namespace

ManagerSession SnmpMgrOpen(const char* agent, const char* community, int32_t timeoutMs,
                           int32_t retries) {
  if (agent == nullptr || *agent == '\0' || community == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return nullptr;
  }
  PortSetting port = agentPortSetting();
  if (!port.valid) {
    setLastErrorCode(kErrorInvalidArgument);
    return nullptr;
  }
  auto session = std::unique_ptr<ManagerSessionRecord>(new (std::nothrow) ManagerSessionRecord);
  if (session == nullptr) {
    setLastErrorCode(kErrorNoMemory);
    return nullptr;
  }
  if (!udpStartup() || !udpResolve(agent, port.port, &session->agent)) {
    return nullptr;
  }
  try {
    session->community = community;
    MutexLock lock(session->mutex);
    session->receive.resize(kReceiveBufferSize);
  } catch (const std::bad_alloc&) {
    setLastErrorCode(kErrorNoMemory);
    return nullptr;
  }
  session->timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
  session->retries = retries < 0 ? 0 : retries;
  session->socket = udpOpenFor(session->agent, session->timeoutMs, &session->receiveTimeoutSet);
  if (session->socket == kNoUdpSocket) {
    return nullptr;
  }
  ManagerSession handle = session.get();
  try {
    MutexLock lock(sessionsMutex);
    sessions.push_back(std::move(session));
  } catch (const std::bad_alloc&) {
    udpClose(handle->socket);
    setLastErrorCode(kErrorNoMemory);
    return nullptr;
  }
  return handle;
}

bool SnmpMgrRequest(ManagerSession session, uint8_t pduType, RFC1157VarBindList* variables,
                    int32_t* errorStatus, int32_t* errorIndex) {
  if (session == nullptr || variables == nullptr || errorStatus == nullptr ||
      errorIndex == nullptr || (pduType != SNMP_PDU_GETNEXT && pduType != SNMP_PDU_SET) ||
      (variables->len != 0 && variables->list == nullptr)) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  MutexLock lock(session->mutex);

  int32_t requestId = nextRequestId();
  SnmpMessage request;
  std::memset(&request, 0, sizeof request);
  request.version = SNMP_VERSION_1;
  request.community.stream =
      reinterpret_cast<uint8_t*>(const_cast<char*>(session->community.data()));
  request.community.length = static_cast<uint32_t>(session->community.size());
  request.pduType = pduType;
  request.requestId = requestId;
  request.bindings = *variables;  // borrowed: the encoder only reads
  std::vector<uint8_t> datagram;
  try {
    datagram.reserve(512);
    if (!snmpMessageEncode(request, &datagram)) {
      return false;  // the encoder has set the code
    }
  } catch (const std::bad_alloc&) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }

  bool unusable = false;  // an answer came that could not be used
  for (int64_t attempt = 0; attempt <= session->retries; ++attempt) {
    if (!udpSendTo(session->socket, datagram.data(), datagram.size(), session->agent)) {
      return false;
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(session->timeoutMs);
    SnmpMessage reply;
    switch (awaitAnswer(*session, requestId, deadline, &reply, &unusable)) {
      case Wait::kFailed:
        return false;
      case Wait::kTimedOut:
        continue;
      case Wait::kAnswered:
        break;
    }
    // An error answer stands whatever it carries: RFC 1157 has the agent send the
    // request's bindings back, but agents that send fewer, or none, exist. An answer
    // without an error must hold one binding for each asked.
    if (reply.errorStatus == SNMP_ERRORSTATUS_NOERROR && reply.bindings.len != variables->len) {
      snmpMessageRelease(&reply);
      setLastErrorCode(kErrorBadMessage);
      return false;
    }
    exceptionsAsNoSuchName(&reply);
    snmpBindingListRelease(variables);
    *variables = reply.bindings;
    reply.bindings.list = nullptr;
    reply.bindings.len = 0;
    *errorStatus = reply.errorStatus;
    *errorIndex = reply.errorIndex;
    snmpMessageRelease(&reply);
    return true;
  }
  setLastErrorCode(unusable ? kErrorBadMessage : SNMP_MGR_ERROR_TIMEOUT);
  return false;
}
