// The read-only registry's handles, over the keys read from a registry export file
// (registry_file.h).
#include "platform/registry.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/environment.h"
#include "platform/last_error.h"
#include "platform/posix/registry_file.h"

// A key handle: the key's path as normalized and a copy of its values, taken when it
// was opened. The root holds no copy; its values are read when queried.
struct RegistryKeyRecord {
  std::string path;
  RegistryKeyContents contents;
};

namespace {
RegistryKeyRecord rootRecord;
}  // namespace

const RegistryKey HKEY_LOCAL_MACHINE = &rootRecord;

const uint32_t kRegistryNotFound = ENOENT;
const uint32_t kRegistryMoreData = EMSGSIZE;
const uint32_t kRegistryNoMoreValues = ENOENT;

namespace {

// loadKey reads the key `path` (normalized) out of the file into `*key`; an unreadable
// file holds no keys. Returns false with the last-error code set when memory runs out.
bool loadKey(std::string_view path, RegistryKeyContents* key) {
  try {
    readRegistryKey(registryFileSetting(), path, key);
    return true;
  } catch (const std::bad_alloc&) {
    *key = RegistryKeyContents{};
    setLastErrorCode(ENOMEM);
    return false;
  }
}

// withContents returns what `read` returns for the values of `key`: the copy an open key
// holds, or for the root, whose values are read when asked for, those of the file. False,
// with the last-error code ENOMEM, when memory runs out.
template <typename Read>
bool withContents(RegistryKey key, Read read) {
  try {
    if (key != HKEY_LOCAL_MACHINE) {
      return read(key->contents);
    }
    RegistryKeyContents rootContents;
    return loadKey(std::string_view(), &rootContents) && read(rootContents);
  } catch (const std::bad_alloc&) {
    setLastErrorCode(ENOMEM);
    return false;
  }
}

std::string joinPath(std::string_view parent, const char* sub) {
  std::string path(parent);
  std::string tail = normalizeRegistryPath(sub);
  if (!path.empty() && !tail.empty()) {
    path += '\\';
  }
  path += tail;
  return path;
}

}  // namespace

bool registryOpenKey(RegistryKey root, const char* path, RegistryKey* key) {
  if (root == nullptr || path == nullptr || key == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  try {
    auto record = std::make_unique<RegistryKeyRecord>();
    record->path = joinPath(root->path, path);
    if (!loadKey(record->path, &record->contents)) {
      return false;
    }
    if (!record->contents.exists) {
      setLastErrorCode(ENOENT);
      return false;
    }
    *key = record.release();
    return true;
  } catch (const std::bad_alloc&) {
    setLastErrorCode(ENOMEM);
    return false;
  }
}

bool registryQueryValue(RegistryKey key, const char* name, void* data, uint32_t* size) {
  if (key == nullptr || size == nullptr || (data == nullptr && *size != 0)) {
    setLastErrorCode(EINVAL);
    return false;
  }
  bool isDefault = name == nullptr || std::strcmp(name, "@") == 0;
  return withContents(key, [&](const RegistryKeyContents& contents) {
    const RegistryValue* value = findRegistryValue(contents, isDefault ? "" : name);
    if (value == nullptr) {
      setLastErrorCode(ENOENT);
      return false;
    }
    const std::vector<uint8_t>& bytes = value->data;
    if (bytes.size() > *size) {
      *size = static_cast<uint32_t>(bytes.size());
      setLastErrorCode(EMSGSIZE);
      return false;
    }
    if (!bytes.empty()) {
      std::memcpy(data, bytes.data(), bytes.size());
    }
    *size = static_cast<uint32_t>(bytes.size());
    return true;
  });
}

bool registryEnumValue(RegistryKey key, uint32_t index, char* name, uint32_t* nameSize,
                       uint32_t* type) {
  if (key == nullptr || name == nullptr || nameSize == nullptr || type == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  return withContents(key, [&](const RegistryKeyContents& contents) {
    if (index >= contents.values.size()) {
      setLastErrorCode(kRegistryNoMoreValues);
      return false;
    }
    const RegistryValue& value = contents.values[index];
    if (value.name.size() >= *nameSize) {
      setLastErrorCode(EMSGSIZE);
      return false;
    }
    std::memcpy(name, value.name.c_str(), value.name.size() + 1);
    *nameSize = static_cast<uint32_t>(value.name.size());
    *type = value.type;
    return true;
  });
}

RegistryValueFault registryValueFault(RegistryKey key, const char* name) {
  RegistryValueFault fault = RegistryValueFault::kNone;
  if (key == nullptr) {
    return fault;
  }
  std::string_view wanted = (name == nullptr || std::strcmp(name, "@") == 0) ? "" : name;
  withContents(key, [&](const RegistryKeyContents& contents) {
    auto unreadable = contents.unreadable.find(foldRegistryName(wanted));
    if (unreadable != contents.unreadable.end() && findRegistryValue(contents, wanted) == nullptr) {
      fault = unreadable->second;
    }
    return true;
  });
  return fault;
}

void registryCloseKey(RegistryKey key) {
  if (key != nullptr && key != HKEY_LOCAL_MACHINE) {
    delete key;
  }
}
