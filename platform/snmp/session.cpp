// Manager sessions: resolving the agent, and the request/response exchange over UDP.
//
// A session owns one UDP socket, left unconnected so that the kernel hands over every
// datagram and the matching below decides: a reply counts only when it is a
// GetResponse of SNMPv1 with the request's id and the session's community, from the
// agent's own address and port. Every try waits `timeoutMs` from its send; the tries of
// one request share its request-id, so a late answer to an earlier try still counts.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/snmp/codec.h"
#include "platform/snmp_manager.h"
#include "platform/snmp/stack.h"

struct ManagerSessionRecord {
  sockaddr_storage agent{};
  socklen_t agentLength = 0;
  std::string community;
  int32_t timeoutMs = 0;
  int32_t retries = 0;
  int socket = -1;
  bool receiveTimeoutSet = false;  // SO_RCVTIMEO holds `timeoutMs`
  std::mutex mutex;                // one request at a time on the socket
  std::vector<uint8_t> receive;    // the receive buffer, used under `mutex`
};

namespace {

constexpr uint16_t kDefaultAgentPort = 161;
// Large enough for any UDP payload, over IPv4 or IPv6.
constexpr size_t kReceiveBufferSize = 65536;

// Sessions are never closed: they are kept here until the process ends.
std::mutex sessionsMutex;
std::vector<std::unique_ptr<ManagerSessionRecord>> sessions;

// nextRequestId gives a request-id not used recently by this process: a counter that
// starts at a random point, kept to the positive 31-bit range.
int32_t nextRequestId() {
  static std::atomic<uint32_t> counter{[] {
    try {
      std::random_device device;
      return static_cast<uint32_t>(device());
    } catch (const std::exception&) {
      // No entropy source: the clock still makes ids differ from one run to the next.
      return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                   getpid());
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

// resolveAgent stores the first IPv4 address of `name`, else its first IPv6 one, with
// `port`. False with a last-error code when the name does not resolve.
bool resolveAgent(const char* name, uint16_t port, sockaddr_storage* address, socklen_t* length) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &found);
  if (result != 0) {
    switch (result) {
      case EAI_SYSTEM:
        setLastErrorCode(static_cast<uint32_t>(errno));
        break;
      case EAI_MEMORY:
        setLastErrorCode(ENOMEM);
        break;
      case EAI_AGAIN:
        setLastErrorCode(EAGAIN);
        break;
      default:
        setLastErrorCode(ENOENT);
        break;
    }
    return false;
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    if (entry->ai_family == AF_INET6 && chosen == nullptr) {
      chosen = entry;
    }
  }
  bool ok = chosen != nullptr && chosen->ai_addrlen <= sizeof *address;
  if (ok) {
    std::memset(address, 0, sizeof *address);
    std::memcpy(address, chosen->ai_addr, chosen->ai_addrlen);
    *length = chosen->ai_addrlen;
    if (address->ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
    }
  } else {
    setLastErrorCode(ENOENT);
  }
  freeaddrinfo(found);
  return ok;
}

// sameEndpoint says whether `from` is the agent's address and port.
bool sameEndpoint(const sockaddr_storage& agent, const sockaddr_storage& from) {
  if (agent.ss_family != from.ss_family) {
    return false;
  }
  if (agent.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(agent);
    const auto& b = reinterpret_cast<const sockaddr_in&>(from);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(agent);
  const auto& b = reinterpret_cast<const sockaddr_in6&>(from);
  return a.sin6_port == b.sin6_port &&
         std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// isAnswer says whether the decoded `reply` answers request `requestId` of `session`.
bool isAnswer(const ManagerSessionRecord& session, int32_t requestId, const SnmpMessage& reply) {
  return reply.version == SNMP_VERSION_1 && reply.pduType == SNMP_PDU_RESPONSE &&
         reply.requestId == requestId && reply.community.length == session.community.size() &&
         (reply.community.length == 0 ||
          std::memcmp(reply.community.stream, session.community.data(), reply.community.length) ==
              0);
}

// Outcome of waiting for one try's answer.
enum class Wait { kAnswered, kTimedOut, kFailed };

// awaitAnswer waits until `deadline` for the answer to `requestId` and decodes it into
// `*reply`. Every other datagram is dropped and the wait goes on. kFailed leaves the
// reason in the last-error code.
//
// The first receive of a try blocks on the socket itself, bounded by its receive
// time-out (the session's timeout, set when the session opened), so the usual
// exchange costs one send and one receive. Once a stray datagram has been dropped,
// or the blocking receive was interrupted or ended early, the rest of the wait polls
// for what is left of the deadline.
Wait awaitAnswer(ManagerSessionRecord& session, int32_t requestId,
                 std::chrono::steady_clock::time_point deadline, SnmpMessage* reply) {
  bool blockOnSocket = session.receiveTimeoutSet;
  for (;;) {
    int flags = 0;
    if (blockOnSocket) {
      blockOnSocket = false;
    } else {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return Wait::kTimedOut;
      }
      // Round up so that a wait never ends before the deadline and spins.
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd entry{session.socket, POLLIN, 0};
      int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(remaining, 1 << 30)));
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        setLastErrorCode(static_cast<uint32_t>(errno));
        return Wait::kFailed;
      }
      if (ready == 0) {
        continue;  // the clock decides at the top
      }
      flags = MSG_DONTWAIT;
    }
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = recvfrom(session.socket, session.receive.data(), session.receive.size(), flags,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
        continue;
      }
      setLastErrorCode(static_cast<uint32_t>(errno));
      return Wait::kFailed;
    }
    if (!sameEndpoint(session.agent, from)) {
      continue;
    }
    SnmpMessage decoded;
    if (!snmpMessageDecode(session.receive.data(), static_cast<size_t>(got), &decoded)) {
      continue;
    }
    if (!isAnswer(session, requestId, decoded)) {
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
    setLastErrorCode(EINVAL);
    return nullptr;
  }
  uint16_t port = 0;
  if (!stackPortFromEnvironment("PELLAMY_SNMP_PORT", kDefaultAgentPort, false, &port)) {
    setLastErrorCode(EINVAL);
    return nullptr;
  }
  auto session = std::unique_ptr<ManagerSessionRecord>(new (std::nothrow) ManagerSessionRecord);
  if (session == nullptr) {
    setLastErrorCode(ENOMEM);
    return nullptr;
  }
  if (!resolveAgent(agent, port, &session->agent, &session->agentLength)) {
    return nullptr;
  }
  try {
    session->community = community;
    session->receive.resize(kReceiveBufferSize);
  } catch (const std::bad_alloc&) {
    setLastErrorCode(ENOMEM);
    return nullptr;
  }
  session->timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
  session->retries = retries < 0 ? 0 : retries;
  session->socket = socket(session->agent.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (session->socket < 0) {
    setLastErrorCode(static_cast<uint32_t>(errno));
    return nullptr;
  }
  if (session->timeoutMs > 0) {
    timeval limit{};
    limit.tv_sec = session->timeoutMs / 1000;
    limit.tv_usec = static_cast<suseconds_t>(session->timeoutMs % 1000) * 1000;
    session->receiveTimeoutSet =
        setsockopt(session->socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
  }
  ManagerSession handle = session.get();
  try {
    std::lock_guard lock(sessionsMutex);
    sessions.push_back(std::move(session));
  } catch (const std::bad_alloc&) {
    close(handle->socket);
    setLastErrorCode(ENOMEM);
    return nullptr;
  }
  return handle;
}

bool SnmpMgrRequest(ManagerSession session, uint8_t pduType, RFC1157VarBindList* variables,
                    int32_t* errorStatus, int32_t* errorIndex) {
  if (session == nullptr || variables == nullptr || errorStatus == nullptr ||
      errorIndex == nullptr || (pduType != SNMP_PDU_GETNEXT && pduType != SNMP_PDU_SET) ||
      (variables->len != 0 && variables->list == nullptr)) {
    setLastErrorCode(EINVAL);
    return false;
  }
  std::lock_guard lock(session->mutex);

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
    setLastErrorCode(ENOMEM);
    return false;
  }

  for (int64_t attempt = 0; attempt <= session->retries; ++attempt) {
    ssize_t sent = -1;
    for (int interrupted = 0; interrupted < 8 && sent < 0; ++interrupted) {
      sent = sendto(session->socket, datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&session->agent), session->agentLength);
      if (sent < 0 && errno != EINTR) {
        break;
      }
    }
    if (sent < 0) {
      setLastErrorCode(static_cast<uint32_t>(errno));
      return false;
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(session->timeoutMs);
    SnmpMessage reply;
    switch (awaitAnswer(*session, requestId, deadline, &reply)) {
      case Wait::kFailed:
        return false;
      case Wait::kTimedOut:
        continue;
      case Wait::kAnswered:
        break;
    }
    if (reply.bindings.len != variables->len) {
      snmpMessageRelease(&reply);
      setLastErrorCode(EBADMSG);
      return false;
    }
    stackBindingListRelease(variables);
    *variables = reply.bindings;
    reply.bindings.list = nullptr;
    reply.bindings.len = 0;
    *errorStatus = reply.errorStatus;
    *errorIndex = reply.errorIndex;
    snmpMessageRelease(&reply);
    return true;
  }
  setLastErrorCode(SNMP_MGR_ERROR_TIMEOUT);
  return false;
}
