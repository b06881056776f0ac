// The trap receiver: one socket on the trap port for the whole process, a thread that
// drains it in batches into the queue (trap_queue.h) that SnmpMgrGetTrap takes from
// (trap_take.cpp).
//
// A receive step takes what waits on the socket, up to a batch, checks each datagram,
// queues those that are traps and publishes them: a scan checks each datagram by every
// rule of the decoder and keeps nothing, and the queue keeps its bytes, so the step
// allocates nothing (but for the Response that acknowledges an inform, sent once the
// inform is queued). SnmpMgrGetTrap decodes the oldest datagram on the taker's thread.
// So the receiver is limited by the socket, not by the program's pace, and
// a waiting trap costs its datagram's size rather than that of its records. Every
// datagram that is not queued is counted by why (trapDropCounts).
//
// Who takes the receive step: the thread that waits on the trap event, as long as it
// waits, else the receiver thread. Where the system can (Linux), the socket has two
// waits, the taker's and the receiver's, and the system wakes the taker's whenever a
// thread sleeps in it and the receiver's only when none does. The taker's wait is the
// event's own (event_sleeper.h): a program that waits on the trap event sleeps in the
// socket, takes the datagram itself and finds the event set, so a trap that comes
// alone costs one wake-up, not one for each thread. While the program is busy, the
// receiver thread takes every datagram that comes, as it does where the system has no
// such waits: a burst, or a program held up by its output, never waits on the program.
// One receive step at a time, so the queue keeps the socket's order.
//
// A stop (trapReceiverStop) asks the receiver to end, and wakes it from its wait with
// the socket's wake; the receiver queues the batch in hand, answers its informs, says
// that it has ended and returns. Until it says so the stopper keeps waking it, since a
// wake sent just before the receiver's wait began can be missed. The taker's wait
// leaves the socket too, and no receive step takes anything after the stop. What is not
// taken stays in the socket, which under socket activation outlives the process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/last_error.h"
#include "platform/mutex.h"
#include "platform/net/udp.h"
#include "platform/shared/event_sleeper.h"
#include "platform/snmp/codec.h"
#include "platform/snmp/stack.h"
#include "platform/snmp/trap_queue.h"
#include "platform/snmp_manager.h"
#include "platform/threads.h"

namespace {

// Large enough for any UDP payload.
constexpr size_t kDatagramBuffer = 65536;
// The slots start a cache line apart modulo the page, not all at one place in it,
// where they would compete for the same few lines of the processor's caches.
constexpr size_t kSlotStride = kDatagramBuffer + 64;

// Why a datagram was not queued. The queue's own limits are counted by the queue
// (trapQueueDropped); every other kind here, by the receive step, read by any thread.
enum class Drop { kNone, kMalformed, kNotTrap, kOtherVersion, kTruncated, kNoMemory, kKinds };

struct DropCounters {
  std::atomic<uint64_t> byKind[static_cast<size_t>(Drop::kKinds)]{};
};

struct Receiver;

struct Listener {
  Mutex mutex;  // serialises SnmpMgrTrapListen and trapReceiverStop
  bool listening GUARDED_BY(mutex) = false;
  bool stopped GUARDED_BY(mutex) = false;  // trapReceiverStop came: no receiver starts any more
  EventHandle event GUARDED_BY(mutex) = nullptr;
  Receiver* receiver GUARDED_BY(mutex) = nullptr;  // while one runs, or ran
  TrapListenFailure failure GUARDED_BY(mutex){};
  std::atomic<uint16_t> port{0};
  std::atomic<int> receiveBuffer{0};
};

// How long a stop keeps waking the receiver before it gives up: the receiver ends
// within one batch, far sooner.
constexpr auto kWakeInterval = std::chrono::milliseconds(10);
constexpr int kWakeTries = 500;

Listener& listener() {
  static Listener* instance = new Listener;
  return *instance;
}

DropCounters& dropCounters() {
  static DropCounters* instance = new DropCounters{};
  return *instance;
}

// A batch of at least this many datagrams, or a drain of at least this many traps,
// says that traps come faster than one every few microseconds.
constexpr int kBusyBatch = 8;
constexpr uint64_t kBusyDrain = 32;
// How long a thread naps then. Each wake-up costs as much as showing some tens of
// traps, so the longer the nap, the less a trap costs, and nothing is lost as long as
// the socket's buffer holds what comes meanwhile: a millisecond of the loopback's
// fastest (some 700 datagrams, under 1 MiB of the kernel's buffers) where the buffer
// has 4 MiB or more, in proportion to a smaller buffer, 50 µs at the least. The taker
// naps the full millisecond: what comes meanwhile waits in the queue.
constexpr std::chrono::microseconds kLongestNap{1000};
constexpr std::chrono::microseconds kShortestNap{50};
constexpr int kBufferForLongestNap = 4 << 20;

std::chrono::microseconds receiverNap(int receiveBuffer) {
  auto nap = std::chrono::microseconds(
      kLongestNap.count() * std::min(receiveBuffer, kBufferForLongestNap) / kBufferForLongestNap);
  return std::max(nap, kShortestNap);
}

void countDrop(Drop why) {
  if (why != Drop::kNone) {
    dropCounters().byKind[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t dropCount(Drop why) {
  return dropCounters().byKind[static_cast<size_t>(why)].load(std::memory_order_relaxed);
}

// microsecondsNow is the time of day in microseconds since 1970, UTC.
int64_t microsecondsNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  SnmpMessageShape shape;
  if (!snmpMessageScan(data, size, &shape)) {
    return whyUndecodable(data, size);
  }
  if (!isTrapPdu(shape.version, shape.pduType)) {
    return Drop::kNotTrap;
  }
  if (!trapShapeAccepted(shape)) {
    return Drop::kMalformed;
  }
  if (shape.pduType != SNMP_PDU_INFORM) {
    return Drop::kNone;
  }
  // The Response repeats the inform's bindings: those are decoded for it.
  SnmpMessage message;
  if (!snmpMessageDecode(data, size, &message)) {
    return Drop::kNoMemory;  // the scan took it: only memory can be missing
  }
  if (!informResponse(message, udpLargestPayloadTo(sender), response)) {
    response->clear();
  }
  snmpMessageRelease(&message);
  return Drop::kNone;
}

// An acknowledgement to send once its inform is queued.
struct PendingAnswer {
  std::vector<uint8_t> bytes;
  UdpEndpoint to;
};

// The socket and what a receive step works with, allocated before the receiver thread
// starts, so that a shortage fails the listen instead of leaving a receiver that takes
// nothing. It lives as long as the process.
struct Receiver {
  UdpSocket socket = kNoUdpSocket;
  EventHandle event = nullptr;
  UdpWaits waits = nullptr;  // null where the system has none: the receiver thread reads
  // How the receiver thread is asked to end, and says that it has.
  std::atomic<bool> stopAsked{false};  // set, then seen under trapQueueAppending() by every step
  Mutex control;
  ConditionVariable ended;
  bool done GUARDED_BY(control) = false;  // the thread takes no lock and sends no wake after it
  UdpWake wake = nullptr;
  // Left uninitialised on purpose: the system maps the pages in only where datagrams
  // are written, so the 4 MiB of slots cost resident memory only as far as they are
  // used (a page or so a slot for ordinary traps). The slots and what follows are the
  // receive step's, which the queue's appender lock makes one at a time.
  std::unique_ptr<uint8_t[]> buffers{new uint8_t[kUdpMaxBatch * kSlotStride]};
  std::vector<UdpDatagram> slots GUARDED_BY(trapQueueAppending()) =
      std::vector<UdpDatagram>(kUdpMaxBatch);
  std::vector<PendingAnswer> answers GUARDED_BY(trapQueueAppending());
  std::vector<uint8_t> response GUARDED_BY(trapQueueAppending());
  EventSleeper sleeper{};
  uint64_t takenBeforeSleep = 0;                 // trapQueueTaken when the sleeper last slept
  std::chrono::microseconds nap = kShortestNap;  // the receiver thread's (receiverNap)

  Receiver() {
    answers.reserve(kUdpMaxBatch);
    for (unsigned i = 0; i < kUdpMaxBatch; ++i) {
      slots[i].data = buffers.get() + i * kSlotStride;
      slots[i].capacity = kDatagramBuffer;
    }
  }
};

// receiveStep takes the datagrams waiting on the socket, up to a batch (with `wait`,
// once at least one came, or `wake` woke the wait), queues the traps, publishes them and
// answers the informs queued. Returns the number of datagrams taken, 0 for none, -1 on
// a lasting failure. Only the receiver thread hands over the wake: the first receive
// with it binds it to its thread. The step appends to the queue: one at a time.
int receiveStep(Receiver& r, bool wait, UdpWake wake) EXCLUDES(trapQueueAppending()) {
  MutexLock lock(trapQueueAppending());
  if (r.stopAsked.load()) {
    return 0;  // after a stop nothing is taken off the socket
  }
  int got = udpReceiveBatch(r.socket, r.slots.data(), kUdpMaxBatch, wake, wait);
  if (got <= 0) {
    return got;
  }
  // One reading of the clock for the batch: its datagrams were taken in one call.
  const int64_t received = microsecondsNow();
  for (int i = 0; i < got; ++i) {
    const UdpDatagram& slot = r.slots[static_cast<size_t>(i)];
    if (slot.truncated) {
      countDrop(Drop::kTruncated);
      continue;
    }
    Drop why = checkDatagram(slot.data, slot.length, slot.from, &r.response);
    if (why != Drop::kNone) {
      countDrop(why);
      continue;
    }
    Appended appended =
        queueAppendTrap(slot.data, static_cast<uint32_t>(slot.length), slot.from, received);
    if (appended == Appended::kNoMemory) {
      countDrop(Drop::kNoMemory);
    } else if (appended == Appended::kQueued && !r.response.empty()) {
      // Within the reserved capacity; the bytes move over.
      r.answers.push_back(PendingAnswer{std::move(r.response), slot.from});
    }
  }
  queuePublishTraps(r.event);
  // An inform is acknowledged only once it waits in the queue: one dropped for want of
  // room gets no answer, and its sender tries again.
  for (const PendingAnswer& answer : r.answers) {
    udpSendTo(r.socket, answer.bytes.data(), answer.bytes.size(), answer.to);
  }
  r.answers.clear();
  return got;
}

// The receiver thread's name, as ps and top show it.
constexpr char kReceiverThreadName[] = "trap receiver";

// receive runs on the receiver thread until a stop asks it to end.
void receive(Receiver& r) {
  threadSetName(kReceiverThreadName);
  int got = 0;
  while (!r.stopAsked.load()) {
    // After a full batch more may wait: take it before sleeping. After a batch of some
    // size traps come fast: a short nap lets the next batch gather, where waiting would
    // be woken by each datagram.
    if (r.waits != nullptr && got >= kBusyBatch && got != static_cast<int>(kUdpMaxBatch)) {
      std::this_thread::sleep_for(r.nap);
    } else if (r.waits != nullptr && got != static_cast<int>(kUdpMaxBatch)) {
      udpReceiverWait(r.waits, r.wake);
    }
    got = receiveStep(r, r.waits == nullptr, r.wake);
    if (got < 0) {
      // A lasting failure (out of kernel memory, say): pause rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  MutexLock lock(r.control);
  r.done = true;
  r.ended.notifyAll();
}

// The trap event's sleeper: a thread waiting on the event sleeps in the socket's
// taker wait and takes what wakes it. After a drain of some length traps come fast: it
// naps instead, leaving the socket to the receiver thread, and looks at the event once
// the next traps have gathered.
bool takerSleep(void* receiver) {
  auto* r = static_cast<Receiver*>(receiver);
  uint64_t taken = trapQueueTaken();
  if (taken - r->takenBeforeSleep >= kBusyDrain) {
    r->takenBeforeSleep = taken;
    std::this_thread::sleep_for(kLongestNap);
    return false;
  }
  r->takenBeforeSleep = taken;
  return udpTakerWait(r->waits);
}

void takerWork(void* receiver) {
  // Without the wake, which belongs to the receiver thread alone.
  receiveStep(*static_cast<Receiver*>(receiver), false, nullptr);
}

void takerWake(void* receiver) {
  udpTakerWake(static_cast<Receiver*>(receiver)->waits);
}

// failWith records why the listen fails and leaves code 42.
bool failWith(Listener& state, TrapSocketTrouble trouble, uint32_t code) REQUIRES(state.mutex) {
  state.failure.trouble = trouble;
  state.failure.code = code;
  setLastErrorCode(SNMP_MGR_ERROR_TRAP_SOCKET);
  return false;
}

// openTrapSocket takes the socket a service manager passed, or else binds the port of
// PELLAMY_TRAP_PORT (trapPortSetting). False with code 42 and the failure recorded.
bool openTrapSocket(Listener& state, UdpSocket* socket) REQUIRES(state.mutex) {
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
  MutexLock lock(state.mutex);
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
    Receiver* receiver = nullptr;
    try {
      receiver = new Receiver;
    } catch (const std::bad_alloc&) {
      udpClose(socket);
      setLastErrorCode(kErrorNoMemory);
      return false;
    }
    receiver->socket = socket;
    receiver->event = state.event;
    receiver->nap = receiverNap(granted);
    receiver->wake = udpWakeOpen(socket);
    if (receiver->wake == nullptr) {
      udpClose(socket);
      delete receiver;
      return false;  // its code
    }
    // The taker's wait in the socket is an optimisation: without it the receiver thread
    // takes every datagram.
    receiver->waits = udpOpenWaits(socket);
    if (!threadStartWorker([receiver] { receive(*receiver); })) {
      udpCloseWaits(receiver->waits);
      udpClose(socket);
      delete receiver;
      return false;
    }
    if (receiver->waits != nullptr) {
      receiver->sleeper = EventSleeper{takerSleep, takerWork, takerWake, receiver};
      eventAttachSleeper(state.event, &receiver->sleeper);
    }
    state.receiver = receiver;
  }
  state.port.store(port);
  state.receiveBuffer.store(granted);
  state.listening = true;
  *trapEvent = state.event;
  return true;
}

void trapListenFailure(TrapListenFailure* out) {
  if (out == nullptr) {
    return;
  }
  Listener& state = listener();
  MutexLock lock(state.mutex);
  *out = state.failure;
}

bool trapReceiverStop() {
  Listener& state = listener();
  MutexLock lock(state.mutex);
  state.stopped = true;
  if (state.receiver == nullptr) {
    return true;
  }
  Receiver& r = *state.receiver;
  r.stopAsked.store(true);
  if (r.waits != nullptr) {
    // A step under way (the taker's, in its wait) ends first; every later one sees the
    // stop. The taker's wait no longer watches the socket, which nobody reads now.
    // Without the waits the receiver thread is the only reader, and it may wait for a
    // datagram within its step: the wake below ends that.
    MutexLock reading(trapQueueAppending());
    udpTakerLeaveSocket(r.waits);
  }
  MutexLock wait(r.control);
  for (int tries = 0; !r.done && tries < kWakeTries; ++tries) {
    // The receiver is alive while it has not said that it is done: it says so under
    // this lock and takes no lock after.
    udpWakeUp(r.wake);
    r.ended.waitFor(r.control, kWakeInterval);
  }
  if (!r.done) {
    setLastErrorCode(SNMP_MGR_ERROR_TIMEOUT);
    return false;
  }
  return true;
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
