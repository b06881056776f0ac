// Windows' own options: "/?", the help a Windows user asks for first.
#include "platform/command_line.h"

#include <iterator>

namespace {

constexpr SystemOption kOptions[] = {
    {"/?", nullptr, "--help", nullptr, "the same as --help", nullptr},
};

}  // namespace

const SystemOption* systemOptions(size_t* count) {
  *count = std::size(kOptions);
  return kOptions;
}
