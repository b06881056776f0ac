// The local computer's name: PELLAMY_COMPUTERNAME when it is set (on Windows, where no
// variable holds an empty text, when it is set and not empty), otherwise the host name
// (GetComputerNameA on Windows).
#pragma once

#include <cstdint>

// readComputerName writes the name and a terminating NUL into `buffer`, never more
// than `capacity` bytes; a longer name is cut to capacity - 1 characters. Returns
// false (last-error code set, buffer untouched) when no name can be had or
// `capacity` is 0.
bool readComputerName(char* buffer, uint32_t capacity);
