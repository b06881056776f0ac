// Intake of traps: once the trap event is seen set, take every waiting trap, say
// whether it is the product's, hand it to the program's reporter and release it.
#pragma once

#include <cstdint>

#include "platform/events.h"
#include "platform/snmp_manager.h"
#include "platform/snmp_records.h"

// One dequeued trap, held only while it is reported.
struct TrapRecord {
  AsnObjectIdentifier enterprise;  // owned
  AsnOctetString agentAddress;     // most significant first: 4 octets, or as many as the
                                   // agent sent; owned when dynamic
  int32_t genericTrap;             // RFC 1157 generic-trap number
  int32_t specificTrap;            // the specific-trap number's 32 bits, shown unsigned
                                   // (0 to 4294967295) like the SNMPv2 trap OID's last
                                   // sub-identifier it stands for
  uint32_t timeStamp;              // TimeTicks; never shown
  RFC1157VarBindList variables;    // owned
  bool own;                        // the enterprise lies under 1.3.6.1.4.1.121
};

// The program's report of one trap. It is called before anything of the trap is
// released and must not keep pointers into it.
using TrapReporter = void (*)(const TrapRecord& trap);

// isOwnEnterprise says whether `enterprise` has at least seven sub-identifiers and
// begins with 1.3.6.1.4.1.121.
bool isOwnEnterprise(const AsnObjectIdentifier& enterprise);

// drainTraps resets `trapEvent`, then takes every waiting trap with SnmpMgrGetTrap,
// classifies it with isOwnEnterprise, calls `reporter` and releases the trap (the
// address bytes when `dynamic` is non-zero, the enterprise, the variables), until
// SnmpMgrGetTrap finds none; then it flushes standard output. So the reports of traps
// that waited together share writes (as many as kOutputBufferLimit holds), and the
// report of a trap that no other follows is handed on at once. When the reset fails it
// prints `resetFailureFormat` with its first "%d" replaced by the last-error code,
// flushes, and takes no trap: the traps stay queued for the next signal.
void drainTraps(EventHandle trapEvent, const char* resetFailureFormat, TrapReporter reporter);

// The program's report of one trap taken whole (takeReceivedTrap), with `own` telling
// whether its enterprise is the product's. It is called before the trap is handed back
// and must not keep pointers into it.
using ReceivedTrapReporter = void (*)(const ReceivedTrap& trap, bool own);

// drainReceivedTraps does what drainTraps does, with the traps taken whole: it resets
// `trapEvent` (printing `resetFailureFormat` and taking nothing when that fails), then
// takes every waiting trap with takeReceivedTrap, classifies its enterprise with
// isOwnEnterprise, calls `reporter` and hands the trap back, until none is left; then
// it flushes standard output, as drainTraps does.
void drainReceivedTraps(EventHandle trapEvent, const char* resetFailureFormat,
                        ReceivedTrapReporter reporter);
