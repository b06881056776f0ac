// The registry export file behind HKEY_LOCAL_MACHINE, for platform/posix/registry.cpp and
// its tests: the format, and the reader that takes one key out of it (registry_file.cpp).
// Not part of the system's interface.
//
// Accepted format, line by line (lines end with LF or CR LF):
// - the first line that is not blank is "Windows Registry Editor Version 5.00" or
//   "REGEDIT4"; without it the file holds no keys, and it is read no further than the
//   first bytes that show the line to be another;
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
// to UTF-8 as it is read (an unpaired surrogate becomes U+FFFD, an odd last byte is
// dropped).
//
// The file is read in one pass, in chunks of kRegistryReadChunk bytes, at any size,
// and only the key asked for is kept: memory while reading is the chunk, the line in
// hand and that key's values, whatever the file's size. A line longer than
// kRegistryLineLimit (from its first non-blank character, the line end not counted)
// is held whole only when it is a value line of the key asked for or continues one of
// its hex values; any other such line is passed over unread: it starts no section (the
// values after it belong to no key), continues no hex data, and before the header it
// is no header. Real exports have no line near that length outside string data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/registry_syntax.h"  // foldRegistryName, normalizeRegistryPath
#include "platform/registry.h"

// The bytes taken from the file by one read.
inline constexpr size_t kRegistryReadChunk = 64 * 1024;

// The longest line held for reading when it is not part of the key asked for.
inline constexpr size_t kRegistryLineLimit = 1024 * 1024;

// One value as read from the file: its name as the file first writes it, its type as
// Windows numbers them (kRegistryString for "text", kRegistryDword for dword:,
// kRegistryBinary for hex:, N for hex(N):) and its bytes, which a later line of the same
// name replaces with its own type.
struct RegistryValue {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;

  bool operator==(const RegistryValue&) const = default;
};

// One key as read from the file: its values in the order in which the file first names
// them, and where each stands in that order by its case-folded name.
struct RegistryKeyContents {
  bool exists = false;
  std::vector<RegistryValue> values;
  std::map<std::string, size_t> positions;
  // The values whose line in the key could not be read, by folded name, with why.
  std::map<std::string, RegistryValueFault> unreadable;
};

// findRegistryValue returns the value of `key` named `name` (compared case-insensitively),
// or null.
const RegistryValue* findRegistryValue(const RegistryKeyContents& key, std::string_view name);

// RegistryKeyReader reads the key `path` (a normalized path, see above) out of the
// bytes of a registry file handed to it in parts of any size, and fills `*key` with
// whether the key exists and its values. However the bytes are split, the result is
// the same. Malformed lines are skipped; it never reads outside the bytes it is given.
// Its calls may throw std::bad_alloc.
class RegistryKeyReader {
 public:
  // The reader empties `*key`, which must outlive it.
  RegistryKeyReader(std::string_view path, RegistryKeyContents* key);

  // feed reads the next bytes of the file.
  void feed(std::span<const uint8_t> bytes);

  // finish reads what the end of the file completes: a last line without a line end,
  // a hex value whose continuation never came. Nothing may be fed afterwards.
  void finish();

  // refused says whether the bytes so far show that the file is no registry export:
  // its first line that is not blank or a comment is not, or cannot become, a header
  // line. Nothing more need be fed then; the file holds no keys.
  bool refused() const { return notRegistry_; }

 private:
  enum class Encoding { kUnknown, kUtf8, kUtf16 };

  void decideEncoding(bool atEnd);
  void feedUtf16(std::span<const uint8_t> bytes);
  void appendCode(uint32_t code);
  void feedText(std::string_view text);
  void feedLinePart(std::string_view part);
  bool lineIsKept(char first) const;
  void endLine();
  void readLine(std::string_view line);
  void passOverLine(char first);
  void keepValue(const std::string& name, uint32_t type);
  void noteUnreadable(const std::string& name, RegistryValueFault fault);

  std::string path_;
  RegistryKeyContents* key_;

  // Decoding: the first bytes while the encoding is not known yet; for UTF-16, a byte
  // waiting for its pair and a high surrogate waiting for its low one.
  Encoding encoding_ = Encoding::kUnknown;
  std::string head_;
  int oddByte_ = -1;
  uint32_t highSurrogate_ = 0;
  std::string decoded_;

  // The line in hand, from its first non-blank character; past the limit only its
  // first character is kept.
  std::string line_;
  bool lineStarted_ = false;
  bool lineOverlong_ = false;
  char lineFirst_ = 0;

  // Where the reading stands: the header seen, the section being the key asked for, a
  // hex value going on on the next line (with its name and data when it is kept).
  bool notRegistry_ = false;
  bool headerSeen_ = false;
  bool inKey_ = false;
  bool continuing_ = false;
  bool continuingKept_ = false;
  std::string valueName_;
  uint32_t valueType_ = 0;
  std::vector<uint8_t> valueData_;
  std::string section_;
  std::string name_;
};

// parseRegistryKey reads the key `path` out of the whole bytes of a registry file, as
// RegistryKeyReader does. May throw std::bad_alloc.
void parseRegistryKey(std::span<const uint8_t> file, std::string_view path,
                      RegistryKeyContents* key);

// readRegistryKey reads the key `path` (normalized) out of the file at `file` into
// `*key`, in one pass, kRegistryReadChunk bytes at a time. Returns false, with `*key`
// empty, when the file cannot be opened or read or is not a regular file. May throw
// std::bad_alloc.
bool readRegistryKey(const char* file, std::string_view path, RegistryKeyContents* key);
