// The service manager's notification socket (sd_notify(3)): a datagram socket of the
// AF_UNIX family, named by NOTIFY_SOCKET. Each message goes out from a socket opened
// for it, so that nothing is held between the two messages a program sends.
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/last_error.h"

namespace {

bool notifyServiceManager(const char* message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') {
    return true;  // no service manager listens
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(name);
  // A path, with room for its NUL, or an abstract name, whose first byte is a NUL.
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  }
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setLastErrorCode(static_cast<uint32_t>(errno));
    return false;
  }
  bool sent = sendto(fd, message, std::strlen(message), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&address), size) >= 0;
  if (!sent) {
    setLastErrorCode(static_cast<uint32_t>(errno));
  }
  close(fd);
  return sent;
}

}  // namespace

bool serviceNotifyReady() {
  return notifyServiceManager("READY=1");
}

bool serviceNotifyStopping() {
  return notifyServiceManager("STOPPING=1");
}
