// The queue of traps waiting to be taken: each trap's datagram with its sender, one
// after another in chunks of memory, oldest first. One thread at a time appends (the
// receive step, under trapQueueAppending()) and one at a time takes (SnmpMgrGetTrap,
// under trapQueueTaking()); the two meet in a few atomic counts and never wait for each
// other.
// A chunk is taken from the system once and used again as long as the queue passes
// through it, so a trap costs no allocation of its own on either side.
//
// Appended traps are taken only once they are published, a batch at a time; a publish
// sets the trap event by its rule, which SnmpMgrTrapListen (snmp_manager.h) states.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/events.h"
#include "platform/mutex.h"
#include "platform/net/udp.h"
#include "platform/thread_annotations.h"

// The locks of the queue's two sides: whoever holds one is that side's one thread.
Mutex& trapQueueAppending();
Mutex& trapQueueTaking();

// One waiting trap as the taker sees it: valid until queuePopTrap.
struct QueuedTrap {
  const uint8_t* datagram;
  uint32_t length;
  UdpEndpoint sender;
  int64_t receivedMicroseconds;  // since 1970, UTC
};

// What queueAppendTrap did with a trap.
enum class Appended {
  kQueued,    // appended; takeable once published
  kFull,      // past the queue's limits: dropped, and so is the rest of the batch
  kNoMemory,  // no chunk could be had for it: dropped
};

// queueAppendTrap appends the `length` bytes at `datagram`, sent from `sender` and taken
// from the socket at `receivedMicroseconds`, to the batch being gathered, within the
// limits of trapQueueSetLimits counted with the traps waiting and those already
// appended. The drops for the limits are counted here (trapQueueDropped).
Appended queueAppendTrap(const uint8_t* datagram, uint32_t length, const UdpEndpoint& sender,
                         int64_t receivedMicroseconds) REQUIRES(trapQueueAppending());

// queuePublishTraps makes the batch appended since the last call takeable, in order,
// and sets `event` when the batch found the queue empty, or a taker gave up since the
// last publish (queueTakerGaveUp). It is called after every batch, also an empty one, so
// that a taker that gave up is woken by the next datagram whatever becomes of it.
void queuePublishTraps(EventHandle event) REQUIRES(trapQueueAppending());

// queuePeekTrap gives the oldest published trap in `*out`; false when none waits.
bool queuePeekTrap(QueuedTrap* out) REQUIRES(trapQueueTaking());

// queuePopTrap takes the trap queuePeekTrap gave off the queue; its bytes are gone. It
// says whether a backlog has just drained, the moment to give heap pages back.
bool queuePopTrap() REQUIRES(trapQueueTaking());

// queueTakerGaveUp notes that a taker left the oldest trap waiting for want of memory.
void queueTakerGaveUp() REQUIRES(trapQueueTaking());

// queueCountTaken counts a trap that a taker handed over; trapQueueTaken is how many
// were, read from any thread (the trap event's sleeper sees from it how fast they go).
void queueCountTaken() REQUIRES(trapQueueTaking());
uint64_t trapQueueTaken();
