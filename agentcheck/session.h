// The console's manager session with the agent: how long each request waits for its
// answer and how often it is sent again.
#pragma once

#include <cstdint>

inline constexpr int32_t kSessionTimeoutMs = 500;
inline constexpr int32_t kSessionRetries = 3;
