// The registry interface over the system's own registry, with the keys of the same
// registry files the POSIX edition reads, imported by the registry editor. What the
// file reader alone decides (its syntax, its encodings, malformed lines) is tested with
// the reader on POSIX.
#include <gtest/gtest.h>

#include <windows.h>
#undef HKEY_LOCAL_MACHINE  // the interface's own handle of the same name

#include <memory>
#include <string>

#include "platform/registry.h"
#include "tests/registry_query.h"
#include "tests/support/test_system.h"

namespace {

using registrytest::expectBadArgumentsFail;
using registrytest::expectBuffersOfEverySize;
using registrytest::expectOpens;
using registrytest::expectOpensRelativeToAnOpenKey;
using registrytest::expectValue;
using registrytest::expectValuesListed;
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
    expectOpens(c.key, c.exists, ERROR_FILE_NOT_FOUND);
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
  testsys::RegistryFixture registry(fixture("values.reg"));
  ASSERT_TRUE(registry.ok());
  expectBuffersOfEverySize(ERROR_MORE_DATA, false);
}

// Wine lists a key's values in the order of their names, Windows in the order they were
// made: the fixture's values are in both orders at once.
TEST(SystemRegistry, ListsValuesInOrder) {
  testsys::RegistryFixture registry(fixture("order.reg"));
  ASSERT_TRUE(registry.ok());
  expectValuesListed(ERROR_NO_MORE_ITEMS, ERROR_MORE_DATA);
}

TEST(SystemRegistry, BadArgumentsFail) {
  testsys::RegistryFixture registry(fixture("values.reg"));
  ASSERT_TRUE(registry.ok());
  expectBadArgumentsFail();
}

TEST(SystemRegistry, OpensRelativeToAnOpenKey) {
  testsys::RegistryFixture registry(fixture("values.reg"));
  ASSERT_TRUE(registry.ok());
  expectOpensRelativeToAnOpenKey(ERROR_FILE_NOT_FOUND);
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
