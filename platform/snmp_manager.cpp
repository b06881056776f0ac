// Placeholder until the manager stack lands.
#include "platform/snmp_manager.h"

#include <cerrno>

#include "platform/last_error.h"

ManagerSession SnmpMgrOpen(const char*, const char*, int32_t, int32_t) {
  setLastErrorCode(ENOSYS);
  return nullptr;
}

// The bindings are left untouched on failure, so they remain the caller's to release.
bool SnmpMgrRequest(ManagerSession, uint8_t, RFC1157VarBindList*, int32_t*, int32_t*) {
  setLastErrorCode(ENOSYS);
  return false;
}

// The handle is not written; its value means nothing after false.
bool SnmpMgrTrapListen(EventHandle*) {
  setLastErrorCode(SNMP_MGR_ERROR_TRAP_SOCKET);
  return false;
}

// A loop draining traps ends on its first call, with 44 and no output written.
bool SnmpMgrGetTrap(AsnObjectIdentifier*, AsnOctetString*, int32_t*, int32_t*, uint32_t*,
                    RFC1157VarBindList*) {
  setLastErrorCode(SNMP_MGR_ERROR_NO_TRAP);
  return false;
}

bool SnmpMgrOidToStr(const AsnObjectIdentifier*, char** text) {
  *text = nullptr;
  // Set after the text is nulled, so failure leaves no indeterminate pointer.
  setLastErrorCode(ENOSYS);
  return false;
}
