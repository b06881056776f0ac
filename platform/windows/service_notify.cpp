// A Windows service tells the service control manager how it stands (service.cpp): ready
// is RUNNING, and the stop STOP_PENDING with a wait hint. At a console there is no one to
// tell.
#include "platform/service_notify.h"

#include "service_hooks.h"

bool serviceNotifyReady() {
  serviceReportRunning();
  return true;
}

bool serviceNotifyStopping() {
  serviceReportStopping();
  return true;
}
