// Read-only registry under HKEY_LOCAL_MACHINE. Key paths and value names compare
// case-insensitively.
//
// Windows: the system's own registry (RegOpenKeyExA, RegQueryValueExA, RegCloseKey); a
// text value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) comes in the ANSI code page with its
// NUL, as RegQueryValueExA gives it. <windows.h> defines HKEY_LOCAL_MACHINE as a macro:
// a source that needs both undefines it after <windows.h>.
//
// POSIX: HKEY_LOCAL_MACHINE is read from a text file in the Windows registry export
// format (REGEDIT4 or "Windows Registry Editor Version 5.00", UTF-8 with or without BOM,
// or UTF-16LE with BOM) whose path is the environment variable PELLAMY_REGISTRY, by
// default /etc/pellamy/registry.reg. A missing or unreadable file holds no keys. The
// file is read anew by every registryOpenKey, in one pass at any size, and only the key
// opened is kept.
#pragma once

#include <cstdint>

using RegistryKey = struct RegistryKeyRecord*;

// The root of every path; never closed.
extern const RegistryKey HKEY_LOCAL_MACHINE;

// registryOpenKey opens `path` (backslash-separated, relative to `root`) and stores
// its handle in `*key`. Returns false (last-error code ENOENT on POSIX,
// ERROR_FILE_NOT_FOUND on Windows) when there is no such key, and
// kErrorInvalidArgument for a null argument. The handle is released with
// registryCloseKey.
bool registryOpenKey(RegistryKey root, const char* path, RegistryKey* key);

// registryQueryValue copies the data of the value `name` (an empty name or "@"
// being the key's default value) into `data`, whose capacity `*size` gives, and
// sets `*size` to the data's size. A string value's data is its text and one
// terminating NUL; a value with no data has size 0. Fails with ENOENT
// (ERROR_FILE_NOT_FOUND) for a missing value and with EMSGSIZE (ERROR_MORE_DATA),
// writing nothing into `data` and setting `*size` to the size needed, when the data
// does not fit. (Windows may ask a text more room than it needs: the room for its
// UTF-16 form.)
bool registryQueryValue(RegistryKey key, const char* name, void* data, uint32_t* size);

// registryCloseKey releases a handle of registryOpenKey; null and the root do nothing.
void registryCloseKey(RegistryKey key);
