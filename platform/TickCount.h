// The millisecond tick counter: an unsigned 32-bit count from a monotonic clock. It wraps after about 49.7 days;
// durations are differences taken in unsigned 32-bit arithmetic. Tests may replace the source.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

uint32_t GetTickCount();

// Installs a replacement counter (tests only); an empty function restores the monotonic clock.
void SetTickCountSource(std::function<uint32_t()> aSource);

}  // namespace platform
