/*
 * Returns steady-clock milliseconds unless a replacement function is installed. The mutex guards
 * that function, which reader and setter share.
 */
#include "TickCount.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex sourceMutex;
std::function<uint32_t()> replacementSource;

uint32_t SteadyClockTicks()
{
    const auto lNow = std::chrono::steady_clock::now().time_since_epoch();
    // Truncation to 32 bits is the counter's wrap-around.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(lNow).count());
}

}  // namespace

uint32_t GetTickCount()
{
    std::function<uint32_t()> lSource;
    {
        std::lock_guard lLock(sourceMutex);
        // Copied under the lock but called after its release, so a source may itself call
        // SetTickCountSource without deadlock.
        lSource = replacementSource;
    }
    return lSource ? lSource() : SteadyClockTicks();
}

void SetTickCountSource(std::function<uint32_t()> aSource)
{
    std::lock_guard lLock(sourceMutex);
    replacementSource = std::move(aSource);
}

}  // namespace platform
