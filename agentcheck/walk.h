// The console's walk of the product's MIB subtree, one GetNextRequest per variable.
#pragma once

#include "platform/snmp_manager.h"
#include "platform/snmp_records.h"

// walkSubtree prints every variable under 1.3.6.1.4.1.121, one GetNextRequest each over
// `session`, and ends with an empty line. It stops at a failed request, noSuchName, a
// name outside the subtree, an error status, or an answer that does not come after the
// name asked for, each with its message. Its request list is its own and is released
// before it returns.
void walkSubtree(ManagerSession session);

// oidLexicalCompare orders two identifiers sub-identifier by sub-identifier, as unsigned
// numbers, a proper prefix first: negative when a comes before b, 0 when equal,
// positive when a comes after b.
int oidLexicalCompare(const AsnObjectIdentifier& a, const AsnObjectIdentifier& b);
