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

// registryEnumValue gives the name and type of the value at `index` of `key`, counted
// from 0 in the key's order: on POSIX the order in which the file first names the
// values, on Windows the system's. It copies the name and a NUL into `name`, whose
// capacity in bytes `*nameSize` gives, and sets `*nameSize` to the name's length
// (without the NUL) and `*type` to the value's type (kRegistryString and so on; on
// POSIX "text" is kRegistryString, dword: kRegistryDword, hex: kRegistryBinary and
// hex(N): N). The default value has the empty name. Fails with kRegistryNoMoreValues
// when `index` is past the last value, and with kRegistryMoreData when the name and its
// NUL do not fit (the next index may still fit); on failure `name` holds nothing
// meaningful.
bool registryEnumValue(RegistryKey key, uint32_t index, char* name, uint32_t* nameSize,
                       uint32_t* type);

// Why a value that the registry names could not be read (registryValueFault).
enum class RegistryValueFault {
  kNone,            // nothing to tell: the value reads, or nothing names it
  kNoClosingQuote,  // its text has no closing quote
  kBadEscape,       // its text has an escape other than \\ and \"
  kBadData,         // its data is in none of the forms the registry takes
};

// registryValueFault tells why registryQueryValue finds no value `name` in `key` although
// the registry names one. POSIX: the value's line in the registry file could not be read,
// and was passed over (the last such line of the key, when no line reads). Windows: the
// system's registry holds no such values; always kNone.
RegistryValueFault registryValueFault(RegistryKey key, const char* name);

// registryCloseKey releases a handle of registryOpenKey; null and the root do nothing.
void registryCloseKey(RegistryKey key);

// The types of values, numbered as Windows numbers them.
inline constexpr uint32_t kRegistryString = 1;  // REG_SZ
inline constexpr uint32_t kRegistryBinary = 3;  // REG_BINARY
inline constexpr uint32_t kRegistryDword = 4;   // REG_DWORD: four bytes, little-endian

// The last-error codes of the registry's failures, by meaning (POSIX; Windows).
extern const uint32_t kRegistryNotFound;      // ENOENT; ERROR_FILE_NOT_FOUND: no such key or value
extern const uint32_t kRegistryMoreData;      // EMSGSIZE; ERROR_MORE_DATA: it does not fit
extern const uint32_t kRegistryNoMoreValues;  // ENOENT; ERROR_NO_MORE_ITEMS: past the last value
