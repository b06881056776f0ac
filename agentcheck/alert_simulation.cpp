// The SetRequest that asks the product's agent for a simulated red-alert trap.
#include <cstring>

#include "agent/common/output.h"
#include "agent/common/snmp.h"
#include "agentcheck/alert_simulation.h"
#include "platform/last_error.h"
#include "platform/shared_allocator.h"

namespace {

constexpr uint32_t kAlertNameLength = 10;
constexpr uint32_t kAlertBindingCount = 4;
constexpr char kTestSource[] = "TEST SOURCE";
constexpr char kTestText[] = "This is a simulation of a red alert trap";

// setAlertName names `binding` 1.3.6.1.4.1.121.2.<variable>.0. False when the array
// cannot be had.
bool setAlertName(RFC1157VarBind& binding, uint32_t variable) {
  auto* ids = static_cast<uint32_t*>(sharedAlloc(kAlertNameLength * sizeof(uint32_t)));
  if (ids == nullptr) {
    return false;
  }
  for (uint32_t i = 0; i < kProductPrefixLength; ++i) {
    ids[i] = kProductPrefixIds[i];
  }
  ids[7] = 2;
  ids[8] = variable;
  ids[9] = 0;
  binding.name.idLength = kAlertNameLength;
  binding.name.ids = ids;
  return true;
}

// setIntegerValue and setTextValue fill the binding's value; the text is a fresh copy
// of its bytes without a NUL, released with the binding.
void setIntegerValue(RFC1157VarBind& binding, int32_t value) {
  binding.value.asnType = ASN_INTEGER;
  binding.value.integer = value;
}

bool setTextValue(RFC1157VarBind& binding, const char* text) {
  uint32_t length = static_cast<uint32_t>(std::strlen(text));
  auto* bytes = static_cast<uint8_t*>(sharedAlloc(length));
  if (bytes == nullptr) {
    return false;
  }
  std::memcpy(bytes, text, length);
  binding.value.asnType = ASN_OCTETSTRING;
  binding.value.octets.stream = bytes;
  binding.value.octets.length = length;
  binding.value.octets.dynamic = 1;
  return true;
}

bool fillAlertBindings(RFC1157VarBind* bindings, int32_t value) {
  setIntegerValue(bindings[0], 1111);
  setIntegerValue(bindings[3], value);
  return setAlertName(bindings[0], 7) && setAlertName(bindings[1], 8) &&
         setTextValue(bindings[1], kTestSource) && setAlertName(bindings[2], 9) &&
         setTextValue(bindings[2], kTestText) && setAlertName(bindings[3], 10);
}

}  // namespace

void sendAlertSimulation(ManagerSession session, int32_t value) {
  RFC1157VarBindList requestList = {nullptr, 0};
  requestList.len = kAlertBindingCount;
  requestList.list =
      static_cast<RFC1157VarBind*>(sharedAlloc(kAlertBindingCount * sizeof(RFC1157VarBind)));
  if (requestList.list == nullptr) {
    return;
  }
  // A binding left half-filled by a failed allocation is not sent; the list is
  // released as it is, silently, as when the array itself cannot be had.
  if (fillAlertBindings(requestList.list, value)) {
    int32_t errorStatus = 0;
    int32_t errorIndex = 0;
    if (!SnmpMgrRequest(session, SNMP_PDU_SET, &requestList, &errorStatus, &errorIndex)) {
      printText(formatText("Set SNMP |set request rejected status %d\n",
                           static_cast<int>(getLastErrorCode())));
    } else if (errorStatus != SNMP_ERRORSTATUS_NOERROR) {
      // The agent answered but refused the values: no trap is coming.
      printText(formatText("Set SNMP |Error indic: errorStatus=%d, errorIndex=%d \n", errorStatus,
                           errorIndex));
    } else {
      printText("\nSet SNMP |set values and requested RED ALERT trap......\n");
    }
  }
  varBindListRelease(requestList);
}
