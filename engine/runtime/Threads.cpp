/*
 * Keeps a thread count per calling thread, falls back to the environment and then the hardware,
 * and hands counts to OpenMP and OpenCV. Storing a count resizes nothing; ApplyThreads acts only
 * on the count passed to it.
 */
#include "runtime/Threads.h"

#include <opencv2/core.hpp>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace quorvex::engine {
namespace {

thread_local int tCallerThreads = 0;

}  // namespace

std::optional<int> ReadThreadCount(std::string_view aText)
{
    // Four digits at most: larger counts are refused anyway, and the value never overflows.
    if (aText.empty() || aText.size() > 4 || aText.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int lCount = 0;
    // "16" runs 0, 1, 16; leading zeros are accepted, so "0008" gives 8.
    for (const char lDigit : aText)
        lCount = lCount * 10 + (lDigit - '0');
    if (lCount < 1 || lCount > kMostThreads)
        return std::nullopt;
    return lCount;
}

int DefaultThreads()
{
    if (const char *lSetting = std::getenv("QUORVEX_THREADS"))
        if (const std::optional<int> lCount = ReadThreadCount(lSetting))
            return *lCount;
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool SetCallerThreads(int aThreads)
{
    if (aThreads < 0 || aThreads > kMostThreads)
        return false;
    tCallerThreads = aThreads;
    return true;
}

int CallerThreadsSetting()
{
    return tCallerThreads;
}

int EngineThreads()
{
    return tCallerThreads > 0 ? tCallerThreads : DefaultThreads();
}

void ApplyThreads(int aThreads)
{
    // OpenMP keeps this setting per calling thread, so it is made on every call, even when
    // OpenCV's pool already matches.
    omp_set_num_threads(aThreads);
    // OpenCV's pool is process-wide and costly to resize.
    static std::atomic<int> sOpenCvThreads{0};
    // exchange returns the previous count, so of several threads bringing the same new count only
    // one resizes the pool.
    if (sOpenCvThreads.exchange(aThreads) != aThreads)
        cv::setNumThreads(aThreads);
}

}  // namespace quorvex::engine

MRESULT FaceEngine_SetThreads(int32_t aThreads)
{
    return quorvex::engine::SetCallerThreads(aThreads) ? MERR_NONE : MERR_INVALID_PARAM;
}

int32_t FaceEngine_GetThreads(void)
{
    return quorvex::engine::CallerThreadsSetting();
}

int32_t FaceEngine_DefaultThreads(void)
{
    return quorvex::engine::DefaultThreads();
}

int32_t FaceEngine_ReadThreads(const char *aSzText)
{
    // 0 can signal refusal because valid counts start at 1.
    return aSzText ? quorvex::engine::ReadThreadCount(aSzText).value_or(0) : 0;
}
