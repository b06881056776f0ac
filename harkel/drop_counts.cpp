/*
 * Copies the trap port's drop counters into a local struct, formats them as text and writes that
 * to standard error.
 */
#include "harkel/drop_counts.h"

#include "agent/common/output.h"
#include "platform/standard_streams.h"

std::string dropCountsLineText(const TrapDropCounts& counts) {
  // Each cast matches its argument to %llu whatever the field's width; arguments must follow the
  // order of the words.
  return formatText(
      "harkel: dropped on the trap port: %llu malformed, %llu not a trap, %llu other version, "
      "%llu truncated, %llu queue full, %llu out of memory\n",
      static_cast<unsigned long long>(counts.malformed),
      static_cast<unsigned long long>(counts.notTrap),
      static_cast<unsigned long long>(counts.otherVersion),
      static_cast<unsigned long long>(counts.truncated),
      static_cast<unsigned long long>(counts.queueFull),
      static_cast<unsigned long long>(counts.noMemory));
}

void reportDropCounts() {
  // Zeroed, so a field the call leaves unset prints as 0.
  TrapDropCounts counts{};
  trapDropCounts(&counts);
  std::string line = dropCountsLineText(counts);
  // One write: the line goes out whole at once.
  standardErrorWrite(line.data(), line.size());
}
