// Windows' own options: "/?", the help a Windows user asks for first, and for a program
// that is a service its registration with the service control manager and the option
// the SCM starts it with (service.cpp).
#include "platform/command_line.h"

#include <iterator>

// The options of a service, carried out in service.cpp.
bool serviceInstallOption(const SystemOptionCall& call);
bool serviceUninstallOption(const SystemOptionCall& call);
bool serviceStartedOption(const SystemOptionCall& call);

namespace {

constexpr SystemOption kOptions[] = {
    {"/?", "--help", nullptr, "the same as --help", false, nullptr, nullptr, nullptr},
    {"--install-service", nullptr, nullptr,
     "register the Windows service, with the options beside it", true, serviceInstallOption,
     "installed the service", "cannot install the service"},
    {"--uninstall-service", nullptr, nullptr, "stop and remove the Windows service", true,
     serviceUninstallOption, "removed the service", "cannot remove the service"},
    {"--service", nullptr, nullptr, "run as the Windows service (the way it is started)", true,
     serviceStartedOption, nullptr, "cannot run as the service"},
};

}  // namespace

const SystemOption* systemOptions(size_t* count) {
  *count = std::size(kOptions);
  return kOptions;
}
