// The trap receiver: one socket on the trap port for the whole process, a thread that
// drains it in batches, and the queue SnmpMgrGetTrap takes from.
//
// The receiver only checks and queues, so a burst is limited by the socket's receive
// buffer (made as large as the system allows) and the queue's limits, not by the
// program's pace. Every datagram it does not queue is counted by why (trapDropCounts).
// An SNMPv2c InformRequest is acknowledged from the trap socket once it is queued. It
// decodes each datagram to see that it is a trap, lets the decoded records go, and
// queues the datagram's bytes; SnmpMgrGetTrap decodes them again on the taker's thread.
// So the records a program receives are allocated and released on one thread (the C
// library's per-thread caches serve both), and a waiting trap costs its datagram's size
// rather than that of its records. The check happens outside the queue's lock; a batch
// is pushed under it in one go, and the trap event is set under it too, so that the
// event is never left set by a push that a drain has already emptied.
//
// The event is set only by a push into an empty queue, and by the first batch after a
// taker gave up on a trap for want of memory, queued or dropped (a full queue takes no
// trap until the taker takes one). A taker resets the event and then takes traps until
// none is left, so it can be waiting, or about to wait, only once it has seen the queue
// empty (or given up); a push into a queue that still holds traps is taken by the drain
// under way. A storm thus sets the event about once a drain rather than once a batch.
//
// A stop (trapReceiverStop) asks the receiver to end, and wakes it from its wait with
// the socket's wake; the receiver queues the batch in hand, answers its informs, says
// that it has ended and returns. Until it says so the stopper keeps waking it, since a
// wake sent just before the receiver's wait began can be missed. What the receiver has
// not taken stays in the socket, which under socket activation outlives the process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/last_error.h"
#include "platform/shared_allocator.h"
#include "platform/snmp/codec.h"
#include "platform/snmp/stack.h"
#include "platform/snmp/udp.h"
#include "platform/snmp_manager.h"
#include "platform/threads.h"

namespace {

// Large enough for any UDP payload.
constexpr size_t kDatagramBuffer = 65536;

// After a backlog of at least this many traps drains, free heap pages go back to the
// system.
constexpr size_t kTrimAfterBacklog = 4096;

// A trap waiting to be taken: the datagram, known to decode into a trap, where it came
// from (the SNMPv2c translation may need the sender's address) and when.
struct QueuedTrap {
  std::unique_ptr<uint8_t[]> datagram;
  uint32_t length = 0;
  UdpEndpoint sender{};
  int64_t receivedMicroseconds = 0;  // since 1970, UTC
};

// What malloc keeps beside each block, near enough.
constexpr size_t kPerAllocation = 16;

struct TrapQueue {
  std::mutex mutex;
  std::deque<QueuedTrap> traps;  // oldest first
  size_t bytes = 0;
  size_t maxTraps = kTrapQueueMaxTraps;
  size_t maxBytes = kTrapQueueMaxBytes;
  uint64_t dropped = 0;  // past the limits
  size_t peak = 0;       // the most traps queued since the heap was last trimmed
  // A taker gave up on a trap, leaving the queue as it was, since the event was last
  // set: the next batch sets it even though the queue holds traps, queued or not.
  bool takerGaveUp = false;
};

// Why a datagram was not queued. The queue's own limits are counted under its lock
// (TrapQueue::dropped); every other kind here, by the receiver thread, read by any.
enum class Drop { kNone, kMalformed, kNotTrap, kOtherVersion, kTruncated, kNoMemory, kKinds };

struct DropCounters {
  std::atomic<uint64_t> byKind[static_cast<size_t>(Drop::kKinds)]{};
};

// How the receiver thread is asked to end, and says that it has.
struct ReceiverControl {
  std::mutex mutex;
  std::condition_variable ended;
  std::atomic<bool> stopAsked{false};
  bool done = false;  // under the mutex; the thread takes no lock and sends no wake after it
  UdpWake wake = nullptr;
};

struct Listener {
  std::mutex mutex;  // serialises SnmpMgrTrapListen and trapReceiverStop
  bool listening = false;
  bool stopped = false;  // trapReceiverStop came: no receiver starts any more
  EventHandle event = nullptr;
  std::shared_ptr<ReceiverControl> receiver;  // while one runs, or ran
  TrapListenFailure failure{};
  std::atomic<uint16_t> port{0};
  std::atomic<int> receiveBuffer{0};
};

// How long a stop keeps waking the receiver before it gives up: the receiver ends
// within one batch, far sooner.
constexpr auto kWakeInterval = std::chrono::milliseconds(10);
constexpr int kWakeTries = 500;

TrapQueue& queue() {
  static TrapQueue* instance = new TrapQueue;  // lives as long as the process
  return *instance;
}

Listener& listener() {
  static Listener* instance = new Listener;
  return *instance;
}

DropCounters& dropCounters() {
  static DropCounters* instance = new DropCounters{};
  return *instance;
}

void countDrop(Drop why) {
  if (why != Drop::kNone) {
    dropCounters().byKind[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t dropCount(Drop why) {
  return dropCounters().byKind[static_cast<size_t>(why)].load(std::memory_order_relaxed);
}

// pushBatch queues `batch` in order, drops what does not fit, and sets `event` when
// anything was queued into an empty queue, or when a taker gave up. Returns how many
// were queued: the first ones of the batch. The dropped traps are released after the
// lock is let go, by the batch's clear.
size_t pushBatch(std::vector<QueuedTrap>* batch, EventHandle event) {
  size_t queued = 0;
  TrapQueue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    const bool wasEmpty = q.traps.empty();
    for (QueuedTrap& item : *batch) {
      size_t bytes = stackQueuedTrapBytes(item.length);
      if (q.traps.size() >= q.maxTraps || q.bytes + bytes > q.maxBytes) {
        break;
      }
      try {
        q.traps.push_back(std::move(item));
      } catch (const std::bad_alloc&) {
        break;
      }
      q.bytes += bytes;
      ++queued;
    }
    q.peak = std::max(q.peak, q.traps.size());
    q.dropped += batch->size() - queued;
    if ((queued != 0 && wasEmpty) || q.takerGaveUp) {
      q.takerGaveUp = false;
      eventSet(event);
    }
  }
  batch->clear();
  return queued;
}

// microsecondsNow is the time of day in microseconds since 1970, UTC.
int64_t microsecondsNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// decodeTrap decodes the queued `item` into `*trap`. False, with the last-error code
// set, when it is not a trap (kErrorBadMessage) or memory ran out (kErrorNoMemory).
bool decodeTrap(const QueuedTrap& item, StackTrap* trap) {
  SnmpMessage message;
  if (!snmpMessageDecode(item.datagram.get(), item.length, &message)) {
    return false;
  }
  return trapFromMessage(&message, item.sender, trap);
}

// decodeReceivedTrap decodes the queued `item` into `*trap`, as decodeTrap does.
bool decodeReceivedTrap(const QueuedTrap& item, ReceivedTrap* trap) {
  SnmpMessage message;
  if (!snmpMessageDecode(item.datagram.get(), item.length, &message)) {
    return false;
  }
  if (!receivedTrapFromMessage(&message, item.sender, trap)) {
    return false;
  }
  trap->receivedMicroseconds = item.receivedMicroseconds;
  return true;
}

// isRequestOrResponse says whether `pduType` is one of the request and response PDUs
// of SNMPv1 and SNMPv2c (RFC 3416): GetRequest to SetRequest, GetBulkRequest, Report.
bool isRequestOrResponse(uint8_t pduType) {
  return (pduType >= SNMP_PDU_GET && pduType <= SNMP_PDU_SET) || pduType == 0xA5 || pduType == 0xA8;
}

// whyUndecodable tells what a datagram that snmpMessageDecode refused is: a message of
// a version other than 1 and 2c (SNMPv3 among them), a request or response this stack
// does not decode (an SNMPv2c GetRequest, say), or malformed.
Drop whyUndecodable(const uint8_t* data, size_t size) {
  int32_t version = 0;
  uint8_t pduType = 0;
  if (!snmpMessagePeek(data, size, &version, &pduType)) {
    return Drop::kMalformed;
  }
  if (version != SNMP_VERSION_1 && version != SNMP_VERSION_2C) {
    return Drop::kOtherVersion;
  }
  return isRequestOrResponse(pduType) ? Drop::kNotTrap : Drop::kMalformed;
}

// checkDatagram decides whether the datagram is a trap to queue; for an inform it also
// puts the Response that acknowledges it in `*response` (left empty otherwise, or when
// it cannot be made: the sender then tries again).
Drop checkDatagram(const uint8_t* data, size_t size, const UdpEndpoint& sender,
                   std::vector<uint8_t>* response) {
  response->clear();
  SnmpMessage message;
  if (!snmpMessageDecode(data, size, &message)) {
    return getLastErrorCode() == kErrorNoMemory ? Drop::kNoMemory : whyUndecodable(data, size);
  }
  if (!isTrapPdu(message.version, message.pduType)) {
    snmpMessageRelease(&message);
    return Drop::kNotTrap;
  }
  if (message.pduType == SNMP_PDU_INFORM &&
      !informResponse(message, udpLargestPayloadTo(sender), response)) {
    response->clear();
  }
  StackTrap trap;
  if (!trapFromMessage(&message, sender, &trap)) {
    response->clear();
    return getLastErrorCode() == kErrorNoMemory ? Drop::kNoMemory : Drop::kMalformed;
  }
  stackTrapRelease(&trap);
  return Drop::kNone;
}

// An acknowledgement to send once its inform is queued.
struct PendingAnswer {
  size_t position;  // of the inform in the batch
  std::vector<uint8_t> bytes;
  UdpEndpoint to;
};

// The receiver thread's working memory, allocated before the thread starts so that a
// shortage fails the listen instead of leaving a receiver that takes nothing.
struct ReceiverSlots {
  // Left uninitialised on purpose: the system maps the pages in only where datagrams
  // are written, so the 4 MiB of slots cost resident memory only as far as they are
  // used (a page or so a slot for ordinary traps).
  std::unique_ptr<uint8_t[]> buffers{new uint8_t[kUdpMaxBatch * kDatagramBuffer]};
  std::vector<UdpDatagram> slots = std::vector<UdpDatagram>(kUdpMaxBatch);
  std::vector<QueuedTrap> batch;
  std::vector<PendingAnswer> answers;
  std::vector<uint8_t> response;

  ReceiverSlots() {
    batch.reserve(kUdpMaxBatch);
    answers.reserve(kUdpMaxBatch);
    for (unsigned i = 0; i < kUdpMaxBatch; ++i) {
      slots[i].data = buffers.get() + i * kDatagramBuffer;
      slots[i].capacity = kDatagramBuffer;
    }
  }
};

// receive runs on the receiver thread until a stop asks it to end.
void receive(UdpSocket socket, EventHandle event, ReceiverSlots& receiver,
             ReceiverControl& control) {
  std::vector<UdpDatagram>& slots = receiver.slots;
  std::vector<QueuedTrap>& batch = receiver.batch;
  std::vector<PendingAnswer>& answers = receiver.answers;
  while (!control.stopAsked.load()) {
    int got = udpReceiveBatch(socket, slots.data(), kUdpMaxBatch, control.wake);
    if (got < 0) {
      // A lasting failure (out of kernel memory, say): pause rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // One reading of the clock for the batch: its datagrams were taken in one call.
    const int64_t received = got > 0 ? microsecondsNow() : 0;
    for (int i = 0; i < got; ++i) {
      const UdpDatagram& slot = slots[static_cast<size_t>(i)];
      if (slot.truncated) {
        countDrop(Drop::kTruncated);
        continue;
      }
      Drop why = checkDatagram(slot.data, slot.length, slot.from, &receiver.response);
      if (why != Drop::kNone) {
        countDrop(why);
        continue;
      }
      QueuedTrap item;
      item.datagram.reset(new (std::nothrow) uint8_t[slot.length]);
      if (item.datagram == nullptr) {
        countDrop(Drop::kNoMemory);
        continue;
      }
      std::memcpy(item.datagram.get(), slot.data, slot.length);
      item.length = static_cast<uint32_t>(slot.length);
      item.sender = slot.from;
      item.receivedMicroseconds = received;
      if (!receiver.response.empty()) {
        // Within the reserved capacity; the bytes move over.
        answers.push_back(PendingAnswer{batch.size(), std::move(receiver.response), slot.from});
        receiver.response = std::vector<uint8_t>();
      }
      batch.push_back(std::move(item));  // within the reserved capacity
    }
    if (!batch.empty()) {
      size_t queued = pushBatch(&batch, event);
      // An inform is acknowledged only once it waits in the queue: one dropped for want
      // of room gets no answer, and its sender tries again.
      for (const PendingAnswer& answer : answers) {
        if (answer.position < queued) {
          udpSendTo(socket, answer.bytes.data(), answer.bytes.size(), answer.to);
        }
      }
      answers.clear();
    }
  }
  std::lock_guard lock(control.mutex);
  control.done = true;
  control.ended.notify_all();
}

// failWith records why the listen fails and leaves code 42.
bool failWith(Listener& state, TrapSocketTrouble trouble, uint32_t code) {
  state.failure.trouble = trouble;
  state.failure.code = code;
  setLastErrorCode(SNMP_MGR_ERROR_TRAP_SOCKET);
  return false;
}

// openTrapSocket takes the socket a service manager passed, or else binds the port of
// PELLAMY_TRAP_PORT (trapPortSetting). False with code 42 and the failure recorded.
bool openTrapSocket(Listener& state, UdpSocket* socket) {
  int refused = -1;
  switch (udpTakePassedTrapSocket(socket, &refused)) {
    case UdpPassed::kTaken:
      return true;
    case UdpPassed::kRefused:
      state.failure.descriptor = refused;
      return failWith(state, TrapSocketTrouble::kPassedSocket, getLastErrorCode());
    case UdpPassed::kUnreadable:
      return failWith(state, TrapSocketTrouble::kPassedCount, getLastErrorCode());
    case UdpPassed::kNone:
      break;
  }
  PortSetting setting = trapPortSetting();
  if (!setting.valid) {
    return failWith(state, TrapSocketTrouble::kPortSetting, kErrorInvalidArgument);
  }
  state.failure.port = setting.port;
  *socket = udpStartup() ? udpOpenTrapSocket(setting.port) : kNoUdpSocket;
  if (*socket == kNoUdpSocket) {
    return failWith(state, TrapSocketTrouble::kPortOpen, getLastErrorCode());
  }
  return true;
}

}  // namespace

bool SnmpMgrTrapListen(EventHandle* trapEvent) {
  if (trapEvent == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  Listener& state = listener();
  std::lock_guard lock(state.mutex);
  state.failure = TrapListenFailure{};
  if (state.listening) {
    setLastErrorCode(SNMP_MGR_ERROR_TRAP_TWICE);
    return false;
  }
  UdpSocket socket = kNoUdpSocket;
  if (!openTrapSocket(state, &socket)) {
    return false;
  }
  if (state.event == nullptr) {
    state.event = eventCreate();
    if (state.event == nullptr) {
      udpClose(socket);
      return false;  // kErrorNoMemory
    }
  }
  int granted = udpGrowReceiveBuffer(socket, kTrapReceiveBuffer);
  uint16_t port = udpLocalPort(socket);
  // After a stop the socket is held and nothing is taken from it.
  if (!state.stopped) {
    std::shared_ptr<ReceiverSlots> slots;
    std::shared_ptr<ReceiverControl> control;
    try {
      slots = std::make_shared<ReceiverSlots>();
      control = std::make_shared<ReceiverControl>();
    } catch (const std::bad_alloc&) {
      udpClose(socket);
      setLastErrorCode(kErrorNoMemory);
      return false;
    }
    control->wake = udpWakeOpen(socket);
    if (control->wake == nullptr) {
      udpClose(socket);
      return false;  // its code
    }
    EventHandle event = state.event;
    if (!threadStartWorker(
            [socket, event, slots, control] { receive(socket, event, *slots, *control); })) {
      udpClose(socket);
      return false;
    }
    state.receiver = control;
  }
  state.port.store(port);
  state.receiveBuffer.store(granted);
  state.listening = true;
  *trapEvent = state.event;
  return true;
}

namespace {

// takeQueued takes the oldest waiting trap and hands it to `decode`, which fills the
// caller's record (false with the last-error code when it cannot). The trap leaves the
// queue under its lock and is decoded outside it, so the receiver is never kept
// waiting by a decode. False (SNMP_MGR_ERROR_NO_TRAP) when none waits; kErrorNoMemory
// when the decode ran out of memory, the trap then put back first.
template <typename Decode>
bool takeQueued(Decode decode) {
  TrapQueue& q = queue();
  for (;;) {
    QueuedTrap item;
    bool trim = false;
    {
      std::lock_guard lock(q.mutex);
      if (q.traps.empty()) {
        setLastErrorCode(SNMP_MGR_ERROR_NO_TRAP);
        return false;
      }
      item = std::move(q.traps.front());
      q.traps.pop_front();
      q.bytes -= stackQueuedTrapBytes(item.length);
      if (q.traps.empty() && q.peak >= kTrimAfterBacklog) {
        q.peak = 0;
        trim = true;
      }
    }
    // The records come from one block of the shared allocator, which the caller's
    // release of them gives back: an ordinary trap costs no heap allocation.
    sharedGroupBegin();
    bool decoded = decode(item);
    sharedGroupEnd();
    if (!decoded && getLastErrorCode() == kErrorNoMemory) {
      // Back to the head of the queue, so that the failure loses nothing.
      std::lock_guard lock(q.mutex);
      try {
        size_t bytes = stackQueuedTrapBytes(item.length);
        q.traps.push_front(std::move(item));
        q.bytes += bytes;
      } catch (const std::bad_alloc&) {
        countDrop(Drop::kNoMemory);
      }
      // The drain ends here with traps still queued: the next push wakes the taker
      // again.
      q.takerGaveUp = true;
      setLastErrorCode(kErrorNoMemory);
      return false;
    }
    item.datagram.reset();
    if (trim) {
      // A backlog has drained. Its datagrams were copied on the receiver thread and
      // freed on this one, which leaves their memory in the receiver's heap, free but
      // resident; hand those pages back so that a storm does not leave the process
      // large.
      sharedAllocatorTrim();
    }
    if (decoded) {
      return true;
    }
    // It decoded when it arrived, so this does not happen; were it to, the next trap
    // is taken instead.
  }
}

}  // namespace

bool SnmpMgrGetTrap(AsnObjectIdentifier* enterprise, AsnOctetString* agentAddress,
                    int32_t* genericTrap, int32_t* specificTrap, uint32_t* timeStamp,
                    RFC1157VarBindList* variables) {
  if (enterprise == nullptr || agentAddress == nullptr || genericTrap == nullptr ||
      specificTrap == nullptr || timeStamp == nullptr || variables == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  StackTrap trap;
  if (!takeQueued([&trap](const QueuedTrap& item) { return decodeTrap(item, &trap); })) {
    return false;
  }
  *enterprise = trap.enterprise;
  *agentAddress = trap.agentAddress;
  *genericTrap = trap.genericTrap;
  *specificTrap = trap.specificTrap;
  *timeStamp = trap.timeStamp;
  *variables = trap.variables;
  return true;
}

bool takeReceivedTrap(ReceivedTrap* trap) {
  if (trap == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  std::memset(trap, 0, sizeof *trap);
  return takeQueued([trap](const QueuedTrap& item) { return decodeReceivedTrap(item, trap); });
}

void trapListenFailure(TrapListenFailure* out) {
  if (out == nullptr) {
    return;
  }
  Listener& state = listener();
  std::lock_guard lock(state.mutex);
  *out = state.failure;
}

bool trapReceiverStop() {
  Listener& state = listener();
  std::lock_guard lock(state.mutex);
  state.stopped = true;
  if (state.receiver == nullptr) {
    return true;
  }
  ReceiverControl& control = *state.receiver;
  std::unique_lock wait(control.mutex);
  control.stopAsked.store(true);
  for (int tries = 0; !control.done && tries < kWakeTries; ++tries) {
    // The receiver is alive while it has not said that it is done: it says so under
    // this lock and takes no lock after.
    udpWakeUp(control.wake);
    control.ended.wait_for(wait, kWakeInterval);
  }
  if (!control.done) {
    setLastErrorCode(SNMP_MGR_ERROR_TIMEOUT);
    return false;
  }
  return true;
}

size_t stackQueuedTrapBytes(size_t datagramLength) {
  return sizeof(QueuedTrap) + datagramLength + kPerAllocation;
}

void trapQueueSetLimits(size_t maxTraps, size_t maxBytes) {
  TrapQueue& q = queue();
  std::lock_guard lock(q.mutex);
  q.maxTraps = maxTraps;
  q.maxBytes = maxBytes;
}

size_t trapQueueLength() {
  TrapQueue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.traps.size();
}

uint64_t trapQueueDropped() {
  TrapQueue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.dropped;
}

void trapDropCounts(TrapDropCounts* out) {
  if (out == nullptr) {
    return;
  }
  out->malformed = dropCount(Drop::kMalformed);
  out->notTrap = dropCount(Drop::kNotTrap);
  out->otherVersion = dropCount(Drop::kOtherVersion);
  out->truncated = dropCount(Drop::kTruncated);
  out->queueFull = trapQueueDropped();
  out->noMemory = dropCount(Drop::kNoMemory);
}

uint16_t trapListenPort() {
  return listener().port.load();
}

int trapReceiveBufferBytes() {
  return listener().receiveBuffer.load();
}
