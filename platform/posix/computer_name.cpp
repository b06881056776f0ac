/*
 * Gives the computer's name as a terminated string, preferring the configured name to the system's
 * host name.
 */
#include "platform/computer_name.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/environment.h"
#include "platform/last_error.h"

bool readComputerName(char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) {
    setLastErrorCode(EINVAL);
    return false;
  }
  char hostName[HOST_NAME_MAX + 1] = {};
  const char* name = computerNameSetting();
  if (name == nullptr) {
    if (gethostname(hostName, sizeof hostName - 1) != 0) {
      setLastErrorCode(static_cast<uint32_t>(errno));
      return false;
    }
    name = hostName;
  }
  // One byte is kept for the terminator, so longer names are cut: capacity 4 turns "server" into
  // "ser".
  size_t length = strnlen(name, capacity - 1);
  std::memcpy(buffer, name, length);
  buffer[length] = '\0';
  return true;
}
