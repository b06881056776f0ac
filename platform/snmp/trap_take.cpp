// The takers' side of the trap receiver: SnmpMgrGetTrap and takeReceivedTrap take the
// oldest trap off the queue (trap_queue.h) and decode it on the caller's thread, into a
// group of the shared allocator, which the caller's release of the records gives back.
#include <cstring>

#include "platform/last_error.h"
#include "platform/mutex.h"
#include "platform/shared_allocator.h"
#include "platform/snmp/codec.h"
#include "platform/snmp/stack.h"
#include "platform/snmp/trap_queue.h"
#include "platform/snmp_manager.h"

namespace {

// decodeTrap decodes the queued `item` into `*trap`. False, with the last-error code
// set, when it is not a trap (kErrorBadMessage) or memory ran out (kErrorNoMemory).
bool decodeTrap(const QueuedTrap& item, StackTrap* trap) {
  SnmpMessage message;
  if (!snmpMessageDecode(item.datagram, item.length, &message)) {
    return false;
  }
  return trapFromMessage(&message, item.sender, trap);
}

// decodeReceivedTrap decodes the queued `item` into `*trap`, as decodeTrap does.
bool decodeReceivedTrap(const QueuedTrap& item, ReceivedTrap* trap) {
  SnmpMessage message;
  if (!snmpMessageDecode(item.datagram, item.length, &message)) {
    return false;
  }
  if (!receivedTrapFromMessage(&message, item.sender, trap)) {
    return false;
  }
  trap->receivedMicroseconds = item.receivedMicroseconds;
  return true;
}

// takeQueued takes the oldest waiting trap and hands it to `decode`, which fills the
// caller's record (false with the last-error code when it cannot), its buffers from one
// block of the shared allocator, which the caller's release of them gives back: an
// ordinary trap costs no heap allocation. False (SNMP_MGR_ERROR_NO_TRAP) when none
// waits; kErrorNoMemory when the decode ran out of memory, the trap then left first.
template <typename Decode>
bool takeQueued(Decode decode) EXCLUDES(trapQueueTaking()) {
  MutexLock lock(trapQueueTaking());
  for (;;) {
    QueuedTrap item;
    if (!queuePeekTrap(&item)) {
      setLastErrorCode(SNMP_MGR_ERROR_NO_TRAP);
      return false;
    }
    sharedGroupBegin();
    bool decoded = decode(item);
    sharedGroupEnd();
    if (!decoded && getLastErrorCode() == kErrorNoMemory) {
      // The trap stays first in the queue, so that the failure loses nothing; the next
      // datagram wakes the taker again.
      queueTakerGaveUp();
      setLastErrorCode(kErrorNoMemory);
      return false;
    }
    if (queuePopTrap()) {
      // A backlog has drained. Its chunks went back to the heap, free but resident:
      // hand those pages back so that a storm does not leave the process large.
      sharedAllocatorTrim();
    }
    if (decoded) {
      queueCountTaken();
      return true;
    }
    // It was checked when it arrived, so this does not happen; were it to, the next
    // trap is taken instead.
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
