// No service manager takes these messages on Windows: a Windows service reports its
// state to the service control manager itself.
#include "platform/service_notify.h"

bool serviceNotifyReady() {
  return true;
}

bool serviceNotifyStopping() {
  return true;
}
