// POSIX systems add no option of their own.
#include "platform/command_line.h"

const SystemOption* systemOptions(size_t* count) {
  *count = 0;
  return nullptr;
}
