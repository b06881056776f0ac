// The trap queue in chunks. Each trap is an entry: a header (its length and sender) and
// the datagram, 8-aligned, written at the chunk's next free place; an entry that does
// not fit what is left of a chunk goes to the start of a fresh one, and a mark in the
// old chunk's next place says so (every chunk keeps room for that mark). The appender
// writes entries and marks, then publishes them by raising `count`; the taker reads an
// entry only while `count` says one is published, so every byte it reads was written
// before the count that let it. A chunk the taker has read to its end goes back as the
// spare that the appender takes before it asks the system for a new one, so a queue
// that keeps up lives in two chunks; a backlog's chunks go back to the heap, which is
// trimmed once the backlog drains.
#include "platform/snmp/trap_queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/snmp/stack.h"
#include "platform/thread_annotations.h"

namespace {

// Large enough for an entry of any datagram, and a mark.
constexpr size_t kChunkBytes = 128 * 1024;

// After a backlog of at least this many traps drains, free heap pages go back to the
// system.
constexpr size_t kTrimAfterBacklog = 4096;

struct EntryHeader {
  uint32_t length;  // of the datagram; kEndOfChunk: the next entry starts the next chunk
  UdpEndpoint sender;
  int64_t receivedMicroseconds;
};
constexpr uint32_t kEndOfChunk = UINT32_MAX;

constexpr size_t entryBytes(size_t length) {
  return (sizeof(EntryHeader) + length + 7) / 8 * 8;
}

static_assert(entryBytes(SNMP_MAX_MESSAGE) + sizeof(EntryHeader) <= kChunkBytes,
              "every entry fits a chunk with its mark");

struct Chunk {
  Chunk* next = nullptr;  // written before any entry of the next chunk is published
  alignas(8) uint8_t bytes[kChunkBytes];
};

struct Queue {
  // Published traps not yet popped, and the bytes they count; both change only by
  // atomic steps, up by the appender, down by the taker.
  alignas(64) std::atomic<size_t> count{0};
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> maxTraps{kTrapQueueMaxTraps};
  std::atomic<size_t> maxBytes{kTrapQueueMaxBytes};
  std::atomic<uint64_t> dropped{0};  // past the limits
  std::atomic<size_t> peak{0};       // the most traps waiting since the heap was last trimmed
  // A taker gave up on a trap, leaving the queue as it was, since the event was last
  // set: the next publish sets it even though the queue holds traps.
  std::atomic<bool> takerGaveUp{false};
  std::atomic<Chunk*> spare{nullptr};

  // The appender's own.
  alignas(64) Chunk* tail GUARDED_BY(trapQueueAppending()) = nullptr;
  size_t tailUsed GUARDED_BY(trapQueueAppending()) = 0;
  size_t batchTraps GUARDED_BY(trapQueueAppending()) = 0;
  size_t batchBytes GUARDED_BY(trapQueueAppending()) = 0;
  bool batchFull GUARDED_BY(trapQueueAppending()) = false;  // a trap of this batch found no room

  // The taker's own (the appender sets them once: startTakerAt).
  alignas(64) Chunk* head GUARDED_BY(trapQueueTaking()) = nullptr;
  size_t headRead GUARDED_BY(trapQueueTaking()) = 0;
  std::atomic<uint64_t> taken{0};  // handed over, since the process began
};

Queue& queue() {
  static Queue* instance = new Queue;  // lives as long as the process
  return *instance;
}

}  // namespace

// Like the queue, they live as long as the process.
Mutex& trapQueueAppending() {
  static Mutex* instance = new Mutex;
  return *instance;
}

Mutex& trapQueueTaking() {
  static Mutex* instance = new Mutex;
  return *instance;
}

namespace {

Chunk* newChunk(Queue& q) {
  Chunk* chunk = q.spare.exchange(nullptr, std::memory_order_acquire);
  if (chunk == nullptr) {
    // Left uninitialised: only what is written into a chunk is read from it.
    chunk = new (std::nothrow) Chunk;
    if (chunk == nullptr) {
      return nullptr;
    }
  }
  chunk->next = nullptr;
  return chunk;
}

// startTakerAt makes the queue's first chunk the taker's: the appender writes the
// taker's place once, before its first publish, and the taker reads it only once a
// publish has counted a trap, so no lock is needed.
void startTakerAt(Queue& q, Chunk* first) NO_THREAD_SAFETY_ANALYSIS {
  q.head = first;
  q.headRead = 0;
}

EntryHeader* headerAt(Chunk* chunk, size_t offset) {
  return reinterpret_cast<EntryHeader*>(chunk->bytes + offset);
}

}  // namespace

Appended queueAppendTrap(const uint8_t* datagram, uint32_t length, const UdpEndpoint& sender,
                         int64_t receivedMicroseconds) {
  Queue& q = queue();
  size_t size = entryBytes(length);
  if (q.batchFull ||
      q.count.load(std::memory_order_relaxed) + q.batchTraps >=
          q.maxTraps.load(std::memory_order_relaxed) ||
      q.bytes.load(std::memory_order_relaxed) + q.batchBytes + size >
          q.maxBytes.load(std::memory_order_relaxed)) {
    q.batchFull = true;
    q.dropped.fetch_add(1, std::memory_order_relaxed);
    return Appended::kFull;
  }
  if (q.tail == nullptr || q.tailUsed + size + sizeof(EntryHeader) > kChunkBytes) {
    Chunk* chunk = newChunk(q);
    if (chunk == nullptr) {
      return Appended::kNoMemory;
    }
    if (q.tail == nullptr) {
      startTakerAt(q, chunk);
    } else {
      headerAt(q.tail, q.tailUsed)->length = kEndOfChunk;
      q.tail->next = chunk;
    }
    q.tail = chunk;
    q.tailUsed = 0;
  }
  EntryHeader* header = headerAt(q.tail, q.tailUsed);
  header->length = length;
  header->sender = sender;
  header->receivedMicroseconds = receivedMicroseconds;
  std::memcpy(header + 1, datagram, length);
  q.tailUsed += size;
  ++q.batchTraps;
  q.batchBytes += size;
  return Appended::kQueued;
}

void queuePublishTraps(EventHandle event) {
  Queue& q = queue();
  size_t published = q.batchTraps;
  q.bytes.fetch_add(q.batchBytes, std::memory_order_relaxed);
  // Sequentially consistent with the taker's pop: a publish that finds the queue empty
  // comes after the taker's last look at it, and sets the event.
  size_t before = published != 0 ? q.count.fetch_add(published) : q.count.load();
  size_t after = before + published;
  size_t peak = q.peak.load(std::memory_order_relaxed);
  while (after > peak && !q.peak.compare_exchange_weak(peak, after, std::memory_order_relaxed)) {
  }
  q.batchTraps = 0;
  q.batchBytes = 0;
  q.batchFull = false;
  bool gaveUp = q.takerGaveUp.load() && q.takerGaveUp.exchange(false);
  if ((published != 0 && before == 0) || gaveUp) {
    eventSet(event);
  }
}

bool queuePeekTrap(QueuedTrap* out) {
  Queue& q = queue();
  if (q.count.load() == 0) {
    return false;
  }
  EntryHeader* header = headerAt(q.head, q.headRead);
  if (header->length == kEndOfChunk) {
    Chunk* done = q.head;
    q.head = done->next;
    q.headRead = 0;
    header = headerAt(q.head, 0);
    // The appender has moved on from it for good.
    delete q.spare.exchange(done, std::memory_order_release);
  }
  out->datagram = reinterpret_cast<const uint8_t*>(header + 1);
  out->length = header->length;
  out->sender = header->sender;
  out->receivedMicroseconds = header->receivedMicroseconds;
  return true;
}

bool queuePopTrap() {
  Queue& q = queue();
  size_t size = entryBytes(headerAt(q.head, q.headRead)->length);
  q.headRead += size;
  q.bytes.fetch_sub(size, std::memory_order_relaxed);
  if (q.count.fetch_sub(1) != 1 || q.peak.load(std::memory_order_relaxed) < kTrimAfterBacklog) {
    return false;
  }
  q.peak.store(0, std::memory_order_relaxed);
  return true;
}

void queueTakerGaveUp() {
  queue().takerGaveUp.store(true);
}

void queueCountTaken() {
  queue().taken.fetch_add(1, std::memory_order_relaxed);
}

uint64_t trapQueueTaken() {
  return queue().taken.load(std::memory_order_relaxed);
}

void trapQueueSetLimits(size_t maxTraps, size_t maxBytes) {
  Queue& q = queue();
  q.maxTraps.store(maxTraps);
  q.maxBytes.store(maxBytes);
}

size_t trapQueueLength() {
  return queue().count.load();
}

uint64_t trapQueueDropped() {
  return queue().dropped.load();
}
