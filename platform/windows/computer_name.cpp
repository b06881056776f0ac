#include "platform/computer_name.h"

#include <windows.h>

#include <cstring>

#include "platform/environment.h"
#include "platform/last_error.h"

bool readComputerName(char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  // GetComputerNameA fails on a buffer too small for the whole name, so the name is read
  // into one that holds any NetBIOS or DNS host name and cut to `capacity` here.
  char computerName[MAX_COMPUTERNAME_LENGTH + 256] = {};
  const char* name = computerNameSetting();
  if (name == nullptr) {
    DWORD size = sizeof computerName;
    if (!GetComputerNameA(computerName, &size)) {
      return false;  // GetComputerNameA's code
    }
    name = computerName;
  }
  size_t length = strnlen(name, capacity - 1);
  std::memcpy(buffer, name, length);
  buffer[length] = '\0';
  return true;
}
