// The walk of the product's MIB subtree, one GetNextRequest per variable.
#include <string>

#include "agent/common/manager.h"
#include "agent/common/output.h"
#include "agent/common/snmp.h"
#include "agentcheck/walk.h"
#include "platform/last_error.h"
#include "platform/shared_allocator.h"

int oidLexicalCompare(const AsnObjectIdentifier& a, const AsnObjectIdentifier& b) {
  uint32_t common = a.idLength < b.idLength ? a.idLength : b.idLength;
  for (uint32_t i = 0; i < common; ++i) {
    if (a.ids[i] != b.ids[i]) {
      return a.ids[i] < b.ids[i] ? -1 : 1;
    }
  }
  if (a.idLength == b.idLength) {
    return 0;
  }
  return a.idLength < b.idLength ? -1 : 1;
}

namespace {

constexpr char kMallocFailure[] = "Walk     |ERROR - malloc variable binding";

// setPrefixName makes `binding` name the product prefix with a NULL value. False when
// the name's array cannot be had.
bool setPrefixName(RFC1157VarBind& binding) {
  auto* ids = static_cast<uint32_t*>(sharedAlloc(sizeof kProductPrefixIds));
  if (ids == nullptr) {
    return false;
  }
  for (uint32_t i = 0; i < kProductPrefixLength; ++i) {
    ids[i] = kProductPrefixIds[i];
  }
  binding.name.idLength = kProductPrefixLength;
  binding.name.ids = ids;
  binding.value.asnType = ASN_NULL;
  return true;
}

// walkSteps runs the walk's requests over `session` with `requestList`, which holds one
// binding, until one of its endings, printing one line per variable. `asked` holds the
// name the pending request asks for; each step replaces it.
void walkSteps(ManagerSession session, RFC1157VarBindList& requestList,
               const AsnObjectIdentifier& root, AsnObjectIdentifier& asked) {
  int32_t errorStatus = 0;
  int32_t errorIndex = 0;
  // Each step asks for a name after the one before (an answer that does not advance
  // ends the walk), so the walk ends with the agent's subtree.
  for (;;) {
    if (!SnmpMgrRequest(session, SNMP_PDU_GETNEXT, &requestList, &errorStatus, &errorIndex)) {
      printText(formatText("Walk     |error on SnmpMgrRequest %d\n",
                           static_cast<int>(getLastErrorCode())));
      return;
    }
    if (errorStatus == SNMP_ERRORSTATUS_NOSUCHNAME) {
      printText("Walk     |End of MIB subtree reached.\n");
      return;
    }
    // A GetNextRequest of one name is answered with one binding. An error answer may
    // come without it (the stack takes any number of bindings then): its status is what
    // there is to show, and a name there is none of cannot have left the subtree.
    bool oneBinding = requestList.len == 1 && requestList.list != nullptr;
    if (oneBinding && oidPrefixCompare(requestList.list[0].name, root, root.idLength) != 0) {
      printText("Walk     |End of MIB subtree reached.\n");
      return;
    }
    if (errorStatus > 0) {
      printText(formatText("Walk     |Error indic: errorStatus=%d, errorIndex=%d \n", errorStatus,
                           errorIndex));
      return;
    }
    if (!oneBinding) {
      // Nothing to print or to ask for next.
      printText("Walk     |ERROR - agent answer does not hold one variable\n");
      return;
    }
    RFC1157VarBind& binding = requestList.list[0];
    // An answer that does not come after the name asked for would be asked for again,
    // and the walk would never end.
    if (oidLexicalCompare(binding.name, asked) <= 0) {
      printText("Walk     |ERROR - agent answer did not advance past the name asked for\n");
      return;
    }

    std::string line = "Walk     |" + shortVariableName(binding.name) + "=";
    appendValueText(line, binding.value);
    printText(line);

    // The answer's name is the next name asked for, with a NULL value.
    oidRelease(asked);
    if (!oidCopy(asked, binding.name)) {
      printText(formatText("%s\n", kMallocFailure));
      return;
    }
    varBindRelease(binding);
    if (!oidCopy(binding.name, asked)) {
      printText(formatText("%s\n", kMallocFailure));
      return;
    }
    binding.value.asnType = ASN_NULL;
  }
}

}  // namespace

void walkSubtree(ManagerSession session) {
  RFC1157VarBindList requestList = {nullptr, 0};
  printLine("Walk     |beginning walk through database");

  requestList.len = 1;
  requestList.list = static_cast<RFC1157VarBind*>(sharedAlloc(sizeof(RFC1157VarBind)));
  if (requestList.list == nullptr) {
    printText(kMallocFailure);
    return;
  }

  AsnObjectIdentifier root = {0, nullptr};
  AsnObjectIdentifier asked = {0, nullptr};
  if (!setPrefixName(requestList.list[0]) || !oidCopy(root, requestList.list[0].name) ||
      !oidCopy(asked, requestList.list[0].name)) {
    printText(formatText("%s\n", kMallocFailure));
  } else {
    walkSteps(session, requestList, root, asked);
  }

  printText("\n");
  varBindListRelease(requestList);
  oidRelease(root);
  oidRelease(asked);
}
