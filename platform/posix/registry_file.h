// The registry export file behind HKEY_LOCAL_MACHINE, for platform/posix/registry.cpp and
// its tests. Not part of the system's interface.
//
// Accepted format, line by line (lines end with LF or CR LF):
// - the first line that is not blank is "Windows Registry Editor Version 5.00" or
//   "REGEDIT4"; without it the file holds no keys;
// - "[HKEY_LOCAL_MACHINE\path]" starts a key section; sections of other hives,
//   deletion sections "[-...]" and malformed section lines select no key, so the
//   values after them are read and dropped;
// - "name"=data and @=data give a value of the current key; a name is quoted, with
//   \\ and \" as its only escapes; @ is the key's default value (the empty name);
// - data is "text" (same escapes; stored as the UTF-8 text and one NUL),
//   dword:XXXXXXXX (1 to 8 hex digits; stored as 4 bytes little-endian), hex:bytes or
//   hex(N):bytes (comma-separated hex bytes, stored as they are, whatever N is; a
//   line ending in \ continues on the next line); "name"=- (a deletion) is dropped;
// - lines starting with ; are comments; a value may be followed by blanks and a
//   ; comment; every other line is skipped.
// A key that appears twice merges; a value named twice keeps its last data. Key
// paths and value names compare case-insensitively (ASCII only). A section implies
// its parent keys, which exist with no values; HKEY_LOCAL_MACHINE itself (the empty
// path) exists when the file has any key of it. Leading and trailing backslashes of a
// path do not count.
//
// The bytes are UTF-8 (with or without BOM), or UTF-16LE with BOM, which is converted
// to UTF-8 first (an unpaired surrogate becomes U+FFFD, an odd last byte is dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Files larger than this are treated as unreadable, so that no file can exhaust memory.
inline constexpr size_t kRegistryFileSizeLimit = 16 * 1024 * 1024;

// The path read when PELLAMY_REGISTRY is unset or empty.
inline constexpr char kDefaultRegistryFile[] = "/etc/pellamy/registry.reg";

// One key as read from the file: its values by case-folded name, each value's bytes.
struct RegistryKeyContents {
  bool exists = false;
  std::map<std::string, std::vector<uint8_t>> values;
};

// foldRegistryName returns `name` with ASCII letters in lower case, the form in which
// key paths and value names are compared.
std::string foldRegistryName(std::string_view name);

// normalizeRegistryPath returns `path` folded, without leading and trailing
// backslashes: "" is HKEY_LOCAL_MACHINE itself.
std::string normalizeRegistryPath(std::string_view path);

// parseRegistryKey reads the key `path` (a normalized path, see above) out of the
// bytes of a registry file into `*key`: whether it exists, and its values. Malformed
// lines are skipped; it never reads outside `file`. May throw std::bad_alloc.
void parseRegistryKey(std::span<const uint8_t> file, std::string_view path,
                      RegistryKeyContents* key);

// readRegistryFile reads the whole file at `path` into `*bytes`. Returns false when the
// file cannot be opened or read, is not a regular file, or is larger than
// kRegistryFileSizeLimit. May throw std::bad_alloc.
bool readRegistryFile(const char* path, std::vector<uint8_t>* bytes);

// registryFilePath returns PELLAMY_REGISTRY, or kDefaultRegistryFile when it is unset
// or empty.
const char* registryFilePath();
