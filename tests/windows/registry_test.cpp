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
#include "tests/registry_query.h"
#include "tests/support/test_system.h"

namespace {

using namespace std::string_view_literals;

using registrytest::expectValue;
using registrytest::fixture;
using registrytest::kCommunitiesKey;
using registrytest::kSharedValueCases;
using registrytest::kValuesKey;
using registrytest::query;
using registrytest::ValueCase;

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

TEST(SystemRegistry, QueriesValues) {
  std::string loaded;
  std::unique_ptr<testsys::RegistryFixture> registry;
  for (const ValueCase& c : kSharedValueCases) {
    if (loaded != c.file) {
      registry.reset();
      registry = std::make_unique<testsys::RegistryFixture>(fixture(c.file));
      ASSERT_TRUE(registry->ok()) << c.file;
      loaded = c.file;
    }
    expectValue(c, ERROR_FILE_NOT_FOUND);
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
