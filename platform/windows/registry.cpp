// The read-only registry is the system's own: HKEY_LOCAL_MACHINE is the machine's hive,
// and an open key's handle is the system's HKEY.
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

// <windows.h> names the system's root key HKEY_LOCAL_MACHINE, as a macro; the interface
// gives the same name to a handle of its own, which stands for it.
namespace {
const HKEY kSystemLocalMachine = HKEY_LOCAL_MACHINE;
}  // namespace
#undef HKEY_LOCAL_MACHINE

#include "platform/last_error.h"
#include "platform/registry.h"

// Never dereferenced: only its address is used, as the handle of the root.
struct RegistryKeyRecord {
  char unused;
};

namespace {
RegistryKeyRecord rootRecord;

HKEY systemKey(RegistryKey key) {
  return key == &rootRecord ? kSystemLocalMachine : reinterpret_cast<HKEY>(key);
}
}  // namespace

const RegistryKey HKEY_LOCAL_MACHINE = &rootRecord;

const uint32_t kRegistryNotFound = ERROR_FILE_NOT_FOUND;
const uint32_t kRegistryMoreData = ERROR_MORE_DATA;
const uint32_t kRegistryNoMoreValues = ERROR_NO_MORE_ITEMS;

bool registryOpenKey(RegistryKey root, const char* path, RegistryKey* key) {
  if (root == nullptr || path == nullptr || key == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  HKEY opened = nullptr;
  LSTATUS status = RegOpenKeyExA(systemKey(root), path, 0, KEY_QUERY_VALUE, &opened);
  if (status != ERROR_SUCCESS) {
    setLastErrorCode(static_cast<uint32_t>(status));  // the Reg* calls return their code
    return false;
  }
  *key = reinterpret_cast<RegistryKey>(opened);
  return true;
}

bool registryQueryValue(RegistryKey key, const char* name, void* data, uint32_t* size) {
  if (key == nullptr || size == nullptr || (data == nullptr && *size != 0)) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  const char* valueName = (name == nullptr || std::strcmp(name, "@") == 0) ? "" : name;
  // RegQueryValueExA leaves the buffer's content undefined when the data does not fit;
  // the data goes through a buffer of the same size first, so that a failed query
  // writes nothing into the caller's.
  DWORD capacity = *size;
  std::unique_ptr<BYTE[]> bounce(new (std::nothrow) BYTE[capacity == 0 ? 1 : capacity]);
  if (bounce == nullptr) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }
  DWORD got = capacity;
  LSTATUS status = RegQueryValueExA(systemKey(key), valueName, nullptr, nullptr,
                                    capacity == 0 ? nullptr : bounce.get(), &got);
  if (status == ERROR_SUCCESS && capacity == 0 && got != 0) {
    status = ERROR_MORE_DATA;  // asked with no buffer: only the size came back
  }
  if (status != ERROR_SUCCESS) {
    if (status == ERROR_MORE_DATA) {
      *size = got;
    }
    setLastErrorCode(static_cast<uint32_t>(status));
    return false;
  }
  if (got > capacity) {
    // Not reported so by the system, but the data would not fit all the same.
    *size = got;
    setLastErrorCode(ERROR_MORE_DATA);
    return false;
  }
  if (got != 0) {
    std::memcpy(data, bounce.get(), got);
  }
  *size = got;
  return true;
}

bool registryEnumValue(RegistryKey key, uint32_t index, char* name, uint32_t* nameSize,
                       uint32_t* type) {
  if (key == nullptr || name == nullptr || nameSize == nullptr || type == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  // In characters, the NUL included, and on return without it; the data is not asked for.
  DWORD length = *nameSize;
  DWORD valueType = 0;
  LSTATUS status =
      RegEnumValueA(systemKey(key), index, name, &length, nullptr, &valueType, nullptr, nullptr);
  if (status != ERROR_SUCCESS) {
    setLastErrorCode(static_cast<uint32_t>(status));
    return false;
  }
  if (length >= *nameSize) {
    setLastErrorCode(ERROR_MORE_DATA);  // no room left for the NUL
    return false;
  }
  name[length] = '\0';
  *nameSize = length;
  *type = valueType;
  return true;
}

RegistryValueFault registryValueFault(RegistryKey, const char*) {
  return RegistryValueFault::kNone;
}

void registryCloseKey(RegistryKey key) {
  if (key != nullptr && key != HKEY_LOCAL_MACHINE) {
    RegCloseKey(systemKey(key));
  }
}
