// The local computer's name: PELLAMY_COMPUTERNAME when it is set, even to an empty text,
// otherwise the host name (GetComputerNameA on Windows).
#pragma once

#include <cstdint>

// readComputerName writes the name and a terminating NUL into `buffer`, never more
// than `capacity` bytes; a longer name is cut to capacity - 1 characters. Returns
// false (last-error code set, buffer untouched) when no name can be had or
// `capacity` is 0.
bool readComputerName(char* buffer, uint32_t capacity);
