// The registry interface over the system's own registry, with the keys of the same
// registry files the POSIX edition reads, imported by the registry editor. What the
// file reader alone decides (its syntax, its encodings, malformed lines) is tested with
// the reader on POSIX.
#include <gtest/gtest.h>

#include <windows.h>
#undef HKEY_LOCAL_MACHINE  // the interface's own handle of the same name

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/last_error.h"
#include "platform/registry.h"
#include "test_system.h"

namespace {

using namespace std::string_view_literals;

std::string fixture(std::string_view name) {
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

QueryResult query(const char* keyPath, const char* name, uint32_t capacity = 1024) {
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

constexpr char kValuesKey[] = "Software\\Test\\Values";
constexpr char kCommunitiesKey[] =
    "System\\CurrentControlSet\\Services\\snmp\\parameters\\ValidCommunities";

TEST(SystemRegistry, OpensKeys) {
  struct KeyCase {
    const char* key;
    bool exists;
  };
  const KeyCase kCases[] = {
      {kValuesKey, true},
      {"software\\TEST\\values", true},  // names compare case-insensitively
      {"Software\\Test", true},
      {"Software\\Test\\Val", false},  // a prefix of a name is not a key
      {"Software\\Test\\Values\\Sub", false},
      {kCommunitiesKey, false},
  };
  testsys::RegistryFixture registry(fixture("values.reg"));
  ASSERT_TRUE(registry.ok());
  for (const KeyCase& c : kCases) {
    SCOPED_TRACE(c.key);
    RegistryKey key = nullptr;
    setLastErrorCode(0);
    bool opened = registryOpenKey(HKEY_LOCAL_MACHINE, c.key, &key);
    ASSERT_EQ(c.exists, opened);
    if (opened) {
      EXPECT_NE(nullptr, key);
      EXPECT_NE(HKEY_LOCAL_MACHINE, key);
      registryCloseKey(key);
    } else {
      EXPECT_EQ(static_cast<uint32_t>(ERROR_FILE_NOT_FOUND), getLastErrorCode());
    }
  }
}

struct ValueCase {
  const char* file;
  const char* key;
  const char* name;
  uint32_t error;  // 0 when the query succeeds
  std::string_view data;
};

// The data as the system hands it to a program of the ANSI code page: a text in that
// code page with its NUL, everything else as stored. (Not here: REG_EXPAND_SZ and
// REG_MULTI_SZ, which the programs never read and which the registry editors store
// differently from a file that is not UTF-16.)
const ValueCase kValueCases[] = {
    {"values.reg", kValuesKey, "", 0, "the default\0"sv},
    {"values.reg", kValuesKey, "@", 0, "the default\0"sv},
    {"values.reg", kValuesKey, nullptr, 0, "the default\0"sv},
    {"values.reg", kValuesKey, "Text", 0, "plain\0"sv},
    {"values.reg", kValuesKey, "tExT", 0, "plain\0"sv},
    {"values.reg", kValuesKey, "Empty", 0, "\0"sv},
    {"values.reg", kValuesKey, "Escapes", 0, "C:\\Temp\\ say \"hi\"\0"sv},
    {"values.reg", kValuesKey, "Quote\"d \\ name", 0, "odd name\0"sv},
    {"values.reg", kValuesKey, "Number", 0, "\x2c\x01\x00\x00"sv},
    {"values.reg", kValuesKey, "Short", 0, "\x1f\x00\x00\x00"sv},
    {"values.reg", kValuesKey, "Bytes", 0, "\xde\xad\xbe\xef"sv},
    {"values.reg", kValuesKey, "NoBytes", 0, ""sv},
    {"values.reg", kValuesKey, "Wrapped", 0,
     "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
     "\x16\x17\x18\x19\x1a"sv},
    {"values.reg", kValuesKey, "Typed", 0, "\x01\0\0\0\0\0\0\0"sv},
    {"values.reg", kValuesKey, "Missing", ERROR_FILE_NOT_FOUND, ""sv},
    {"values.reg", kValuesKey, "Tex", ERROR_FILE_NOT_FOUND, ""sv},
    {"values.reg", "Software\\Test", "Text", ERROR_FILE_NOT_FOUND, ""sv},

    // The example of the README, as the programs read it.
    {"example.reg", kCommunitiesKey, "1", 0, "public\0"sv},
    {"example.reg", "Software\\Kestrova\\Pellamy\\TIRL\\Configuration", "ServiceTrap", 0, "Y\0"sv},
    {"example.reg", "Software\\Kestrova\\Pellamy\\VOKE\\Configuration", "ServiceTrap", 0, "Y\0"sv},
    {"example.reg", "Software\\Kestrova\\Pellamy\\VOKE\\Configuration", "RedTrap", 0, "Yes\0"sv},
};

TEST(SystemRegistry, QueriesValues) {
  std::string loaded;
  std::unique_ptr<testsys::RegistryFixture> registry;
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.key + " [" + (c.name ? c.name : "(null)") + "]");
    if (loaded != c.file) {
      registry.reset();
      registry = std::make_unique<testsys::RegistryFixture>(fixture(c.file));
      ASSERT_TRUE(registry->ok());
      loaded = c.file;
    }
    QueryResult result = query(c.key, c.name);
    ASSERT_TRUE(result.opened) << "open failed with " << result.openError;
    ASSERT_EQ(c.error == 0, result.ok) << result.error;
    EXPECT_EQ(c.error, result.error);
    if (result.ok) {
      EXPECT_EQ(c.data.size(), result.size);
      EXPECT_EQ(c.data, result.data);
    }
  }
}

// A buffer too small gets nothing at all and learns the size needed; a buffer large
// enough gets the data and nothing after it.
TEST(SystemRegistry, DataLargerThanTheBufferWritesNothing) {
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
  testsys::RegistryFixture registry(fixture("values.reg"));
  ASSERT_TRUE(registry.ok());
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
      EXPECT_EQ(static_cast<uint32_t>(ERROR_MORE_DATA), getLastErrorCode());
      // For a text the system may ask for room for its UTF-16 form: at least enough.
      EXPECT_LE(c.needed, size);
    }
    for (size_t i = written; i < buffer.size(); i++) {
      ASSERT_EQ(0xA5, buffer[i]) << "byte " << i << " was written";
    }
  }
  uint32_t size = 0;
  EXPECT_FALSE(registryQueryValue(key, "Bytes", nullptr, &size));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_MORE_DATA), getLastErrorCode());
  EXPECT_EQ(4u, size);
  registryCloseKey(key);
}

TEST(SystemRegistry, BadArgumentsFail) {
  testsys::RegistryFixture registry(fixture("values.reg"));
  ASSERT_TRUE(registry.ok());
  RegistryKey key = nullptr;
  setLastErrorCode(0);
  EXPECT_FALSE(registryOpenKey(nullptr, kValuesKey, &key));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  EXPECT_FALSE(registryOpenKey(HKEY_LOCAL_MACHINE, nullptr, &key));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  EXPECT_FALSE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, nullptr));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  EXPECT_EQ(nullptr, key);

  ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, &key));
  char data[16];
  uint32_t size = sizeof data;
  EXPECT_FALSE(registryQueryValue(nullptr, "Text", data, &size));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  EXPECT_FALSE(registryQueryValue(key, "Text", data, nullptr));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  EXPECT_FALSE(registryQueryValue(key, "Text", nullptr, &size));
  EXPECT_EQ(kErrorInvalidArgument, getLastErrorCode());
  EXPECT_EQ(sizeof data, size);
  registryCloseKey(key);

  // The root is a handle of its own, and closing it or null does nothing.
  registryCloseKey(HKEY_LOCAL_MACHINE);
  registryCloseKey(nullptr);
  EXPECT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, kValuesKey, &key));
  registryCloseKey(key);
}

TEST(SystemRegistry, OpensRelativeToAnOpenKey) {
  testsys::RegistryFixture registry(fixture("values.reg"));
  ASSERT_TRUE(registry.ok());
  RegistryKey parent = nullptr;
  ASSERT_TRUE(registryOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\test", &parent));
  RegistryKey child = nullptr;
  ASSERT_TRUE(registryOpenKey(parent, "Values", &child));
  char data[16];
  uint32_t size = sizeof data;
  ASSERT_TRUE(registryQueryValue(child, "Text", data, &size));
  EXPECT_EQ("plain\0"sv, std::string_view(data, size));
  RegistryKey missing = nullptr;
  EXPECT_FALSE(registryOpenKey(child, "Values", &missing));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_FILE_NOT_FOUND), getLastErrorCode());
  registryCloseKey(child);
  registryCloseKey(parent);
}

// The fixture leaves nothing behind: the next test starts from a registry without the
// test keys.
TEST(SystemRegistry, FixtureRemovesItsKeys) {
  {
    testsys::RegistryFixture registry(fixture("example.reg"));
    ASSERT_TRUE(registry.ok());
    EXPECT_TRUE(query(kCommunitiesKey, "1").ok);
  }
  EXPECT_FALSE(query(kCommunitiesKey, "1").opened);
}

}  // namespace
