// The report of the product's trap settings in the registry.
#pragma once

#include "platform/registry.h"

// reportTrapConfiguration prints whether TIRL and VOKE are configured to send traps,
// from their configuration keys under HKEY_LOCAL_MACHINE: always the TIRL line, the two
// VOKE lines only when the VOKE key exists. A missing key or an unreadable value counts
// as not configured.
void reportTrapConfiguration();

// readYesFlag says whether the value `name` of `key` reads, with a 12-byte buffer, as
// yes: its data fits and begins with a capital Y. A missing value, one with no data
// and one longer than the buffer are all no.
bool readYesFlag(RegistryKey key, const char* name);
