// One query of the registry interface, as the registry tests of both systems make it:
// open a key under HKEY_LOCAL_MACHINE, query one value into a buffer of a given
// capacity, close the key.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/last_error.h"
#include "platform/registry.h"

namespace registrytest {

// fixture is the path of the registry file `name` of the tests' fixtures.
inline std::string fixture(std::string_view name) {
  return std::string(PELLAMY_FIXTURES) + "/registry/" + std::string(name);
}

// What one query gave: the result, the last-error code on failure, the size and bytes.
struct QueryResult {
  bool opened = false;
  uint32_t openError = 0;
  bool ok = false;
  uint32_t error = 0;
  uint32_t size = 0;
  std::string data;
};

inline QueryResult query(const char* keyPath, const char* name, uint32_t capacity = 1024) {
  QueryResult result;
  RegistryKey key = nullptr;
  setLastErrorCode(0);
  result.opened = registryOpenKey(HKEY_LOCAL_MACHINE, keyPath, &key);
  if (!result.opened) {
    result.openError = getLastErrorCode();
    return result;
  }
  std::vector<char> buffer(capacity + 1u, '\x5a');
  result.size = capacity;
  setLastErrorCode(0);
  result.ok = registryQueryValue(key, name, buffer.data(), &result.size);
  result.error = result.ok ? 0 : getLastErrorCode();
  if (result.ok && result.size <= capacity) {
    result.data.assign(buffer.data(), result.size);
  }
  registryCloseKey(key);
  return result;
}

// The keys of the fixtures' files.
inline constexpr char kValuesKey[] = "Software\\Test\\Values";
inline constexpr char kCommunitiesKey[] =
    "System\\CurrentControlSet\\Services\\snmp\\parameters\\ValidCommunities";

// One value of a registry file as the interface gives it: its data, or that it is
// missing.
struct ValueCase {
  const char* file;  // in the fixtures' registry folder
  const char* key;
  const char* name;
  bool found;
  std::string_view data;
};

// The values that both systems give alike for the same files: the POSIX file reader and
// the system's registry after `regedit /S`. A text is in the ANSI code page (UTF-8 on
// POSIX) with its NUL; everything else is as stored. (Not here: REG_EXPAND_SZ and
// REG_MULTI_SZ, which the programs never read and which the registry editors store
// differently from a file that is not UTF-16.)
inline constexpr ValueCase kSharedValueCases[] = {
    {"values.reg", kValuesKey, "", true, std::string_view("the default\0", 12)},
    {"values.reg", kValuesKey, "@", true, std::string_view("the default\0", 12)},
    {"values.reg", kValuesKey, nullptr, true, std::string_view("the default\0", 12)},
    {"values.reg", kValuesKey, "Text", true, std::string_view("plain\0", 6)},
    {"values.reg", kValuesKey, "tExT", true, std::string_view("plain\0", 6)},
    {"values.reg", kValuesKey, "Empty", true, std::string_view("\0", 1)},
    {"values.reg", kValuesKey, "Escapes", true, std::string_view("C:\\Temp\\ say \"hi\"\0", 18)},
    {"values.reg", kValuesKey, "Quote\"d \\ name", true, std::string_view("odd name\0", 9)},
    {"values.reg", kValuesKey, "Number", true, std::string_view("\x2c\x01\x00\x00", 4)},
    {"values.reg", kValuesKey, "Short", true, std::string_view("\x1f\x00\x00\x00", 4)},
    {"values.reg", kValuesKey, "Bytes", true, std::string_view("\xde\xad\xbe\xef", 4)},
    {"values.reg", kValuesKey, "NoBytes", true, std::string_view()},
    {"values.reg", kValuesKey, "Wrapped", true,
     std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
                      "\x12\x13\x14\x15\x16\x17\x18\x19\x1a",
                      27)},
    {"values.reg", kValuesKey, "Typed", true, std::string_view("\x01\0\0\0\0\0\0\0", 8)},
    {"values.reg", kValuesKey, "Missing", false, {}},
    {"values.reg", kValuesKey, "Tex", false, {}},
    {"values.reg", "Software\\Test", "Text", false, {}},  // an implied parent has no values

    // The example of the README, as the programs read it.
    {"example.reg", kCommunitiesKey, "1", true, std::string_view("public\0", 7)},
    {"example.reg", "Software\\Kestrova\\Pellamy\\TIRL\\Configuration", "ServiceTrap", true,
     std::string_view("Y\0", 2)},
    {"example.reg", "Software\\Kestrova\\Pellamy\\VOKE\\Configuration", "ServiceTrap", true,
     std::string_view("Y\0", 2)},
    {"example.reg", "Software\\Kestrova\\Pellamy\\VOKE\\Configuration", "RedTrap", true,
     std::string_view("Yes\0", 4)},
};

// expectValue checks one case against the registry as it is now: the key opens, and the
// value has the case's data, or is missing with `missingCode` (ENOENT on POSIX,
// ERROR_FILE_NOT_FOUND on Windows).
inline void expectValue(const ValueCase& c, uint32_t missingCode) {
  SCOPED_TRACE(std::string(c.file) + " " + c.key + " [" + (c.name ? c.name : "(null)") + "]");
  QueryResult result = query(c.key, c.name);
  ASSERT_TRUE(result.opened) << "open failed with " << result.openError;
  ASSERT_EQ(c.found, result.ok) << result.error;
  if (result.ok) {
    EXPECT_EQ(c.data.size(), result.size);
    EXPECT_EQ(c.data, result.data);
  } else {
    EXPECT_EQ(missingCode, result.error);
  }
}

// expectOpens checks that `keyPath` opens under HKEY_LOCAL_MACHINE, giving a key of its
// own, when `exists`, and otherwise fails with `missingCode` and leaves the key null.
inline void expectOpens(const char* keyPath, bool exists, uint32_t missingCode) {
  RegistryKey key = nullptr;
  setLastErrorCode(0);
  bool opened = registryOpenKey(HKEY_LOCAL_MACHINE, keyPath, &key);
  ASSERT_EQ(exists, opened);
  if (opened) {
    EXPECT_NE(nullptr, key);
    EXPECT_NE(HKEY_LOCAL_MACHINE, key);
    registryCloseKey(key);
  } else {
    EXPECT_EQ(missingCode, getLastErrorCode());
    EXPECT_EQ(nullptr, key);
  }
}

// expectBuffersOfEverySize checks, on the keys of values.reg, that a buffer too small
// gets nothing at all and learns the size needed, failing with `tooSmallCode` (EMSGSIZE
// on POSIX, ERROR_MORE_DATA on Windows), and that a buffer large enough gets the data
// and nothing after it. The size learnt is the data's own where `exactSizeNeeded`;
// otherwise it is at least that (the system may ask for room for a text's UTF-16 form).
inline void expectBuffersOfEverySize(uint32_t tooSmallCode, bool exactSizeNeeded) {
  struct SizeCase {
    const char* name;
    uint32_t capacity;
    uint32_t needed;
    bool fits;
  };
  const SizeCase kCases[] = {
      {"Wrapped", 12, 27, false}, {"Wrapped", 26, 27, false}, {"Wrapped", 27, 27, true},
      {"Wrapped", 28, 27, true},  {"Text", 5, 6, false},      {"Text", 6, 6, true},
      {"Text", 0, 6, false},      {"NoBytes", 0, 0, true},    {"Empty", 0, 1, false},
  };
  RegistryKey key = nullptr;
  ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, &key));
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.capacity));
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> buffer(c.capacity + kGuard, 0xA5);
    uint32_t size = c.capacity;
    setLastErrorCode(0);
    bool ok = registryQueryValue(key, c.name, buffer.data(), &size);
    ASSERT_EQ(c.fits, ok);
    size_t written = 0;
    if (ok) {
      EXPECT_EQ(c.needed, size);
      written = size;
    } else {
      EXPECT_EQ(tooSmallCode, getLastErrorCode());
      if (exactSizeNeeded) {
        EXPECT_EQ(c.needed, size);
      } else {
        EXPECT_LE(c.needed, size);
      }
    }
    for (size_t i = written; i < buffer.size(); i++) {
      ASSERT_EQ(0xA5, buffer[i]) << "byte " << i << " was written";
    }
  }
  // With no buffer at all, a capacity of 0 asks for the size.
  uint32_t size = 0;
  EXPECT_FALSE(registryQueryValue(key, "Bytes", nullptr, &size));
  EXPECT_EQ(tooSmallCode, getLastErrorCode());
  EXPECT_EQ(4u, size);
  registryCloseKey(key);
}

// The key of order.reg, and its values as both systems list them, with their types.
inline constexpr char kOrderKey[] = "Software\\Test\\Order";

struct ListedValue {
  const char* name;
  uint32_t type;
};

inline constexpr ListedValue kOrderValues[] = {
    {"", kRegistryString},
    {"Alpha", kRegistryDword},
    {"bravo", kRegistryBinary},
    {"Charlie", kRegistryString},
    {"delta", 11},  // REG_QWORD, from hex(b)
};

// expectValuesListed checks, on the key of order.reg, that registryEnumValue gives each
// value's name (its case kept) and type in order, then fails past the last one with
// `noMoreCode`; and that a name buffer without room for the NUL fails with
// `moreDataCode` and leaves the next index as it was.
inline void expectValuesListed(uint32_t noMoreCode, uint32_t moreDataCode) {
  RegistryKey key = nullptr;
  ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kOrderKey, &key));
  char name[64];
  uint32_t index = 0;
  for (const ListedValue& expected : kOrderValues) {
    SCOPED_TRACE(std::to_string(index) + " [" + expected.name + "]");
    uint32_t size = sizeof name;
    uint32_t type = 0;
    setLastErrorCode(0);
    ASSERT_TRUE(registryEnumValue(key, index, name, &size, &type)) << getLastErrorCode();
    EXPECT_EQ(std::string(expected.name), std::string(name));
    EXPECT_EQ(std::strlen(expected.name), size);
    EXPECT_EQ(expected.type, type);
    index++;
  }
  uint32_t size = sizeof name;
  uint32_t type = 0;
  setLastErrorCode(0);
  EXPECT_FALSE(registryEnumValue(key, index, name, &size, &type));
  EXPECT_EQ(noMoreCode, getLastErrorCode());

  // "Charlie" (index 3) needs 8 bytes with its NUL.
  for (uint32_t capacity : {1u, 7u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    size = capacity;
    setLastErrorCode(0);
    EXPECT_FALSE(registryEnumValue(key, 3, name, &size, &type));
    EXPECT_EQ(moreDataCode, getLastErrorCode());
  }
  size = 8;
  ASSERT_TRUE(registryEnumValue(key, 3, name, &size, &type));
  EXPECT_STREQ("Charlie", name);
  size = sizeof name;
  ASSERT_TRUE(registryEnumValue(key, 4, name, &size, &type));
  EXPECT_STREQ("delta", name);

  setLastErrorCode(0);
  EXPECT_FALSE(registryEnumValue(nullptr, 0, name, &size, &type));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  EXPECT_FALSE(registryEnumValue(key, 0, nullptr, &size, &type));
  EXPECT_FALSE(registryEnumValue(key, 0, name, nullptr, &type));
  EXPECT_FALSE(registryEnumValue(key, 0, name, &size, nullptr));
  registryCloseKey(key);
}

// expectBadArgumentsFail checks, on the keys of values.reg, that each call refuses a
// missing argument with kErrorInvalidArgument and changes nothing, and that the root
// is a handle of its own, which closing (like closing null) does not end.
inline void expectBadArgumentsFail() {
  RegistryKey key = nullptr;
  setLastErrorCode(0);
  EXPECT_FALSE(registryOpenKey(nullptr, kValuesKey, &key));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  setLastErrorCode(0);
  EXPECT_FALSE(registryOpenKey(HKEY_LOCAL_MACHINE, nullptr, &key));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  setLastErrorCode(0);
  EXPECT_FALSE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, nullptr));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  EXPECT_EQ(nullptr, key);

  ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, &key));
  char data[16];
  uint32_t size = sizeof data;
  setLastErrorCode(0);
  EXPECT_FALSE(registryQueryValue(nullptr, "Text", data, &size));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  setLastErrorCode(0);
  EXPECT_FALSE(registryQueryValue(key, "Text", data, nullptr));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  setLastErrorCode(0);
  EXPECT_FALSE(registryQueryValue(key, "Text", nullptr, &size));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  EXPECT_EQ(sizeof data, size);
  registryCloseKey(key);

  EXPECT_NE(nullptr, HKEY_LOCAL_MACHINE);
  registryCloseKey(HKEY_LOCAL_MACHINE);
  registryCloseKey(nullptr);
  EXPECT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, &key));
  registryCloseKey(key);
}

// expectOpensRelativeToAnOpenKey checks, on the keys of values.reg, that a key opens
// below an open one and that a name is looked up there only, a missing one failing with
// `missingCode`.
inline void expectOpensRelativeToAnOpenKey(uint32_t missingCode) {
  RegistryKey parent = nullptr;
  ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\test", &parent));
  RegistryKey child = nullptr;
  ASSERT_TRUE(registryOpenKey(parent, "Values", &child));
  char data[16];
  uint32_t size = sizeof data;
  ASSERT_TRUE(registryQueryValue(child, "Text", data, &size));
  EXPECT_EQ(std::string_view("plain\0", 6), std::string_view(data, size));
  RegistryKey missing = nullptr;
  setLastErrorCode(0);
  EXPECT_FALSE(registryOpenKey(child, "Values", &missing));
  EXPECT_EQ(missingCode, getLastErrorCode());
  registryCloseKey(child);
  registryCloseKey(parent);
}

}  // namespace registrytest
