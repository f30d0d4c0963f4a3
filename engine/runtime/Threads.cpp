#include "runtime/Threads.h"

#include <opencv2/core.hpp>

#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace quorvex::engine {

int EngineThreads()
{
    if (const char *lSetting = std::getenv("QUORVEX_THREADS")) {
        char *lEnd = nullptr;
        const long lValue = std::strtol(lSetting, &lEnd, 10);
        if (lEnd != lSetting && *lEnd == '\0' && lValue > 0 && lValue <= 1024)
            return static_cast<int>(lValue);
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void SetCallerThreads(int aThreads)
{
    omp_set_num_threads(aThreads);
}

void ApplyEngineThreads()
{
    const int lThreads = EngineThreads();
    SetCallerThreads(lThreads);
    // OpenCV's pool is process-wide and costly to resize.
    static std::atomic<int> sOpenCvThreads{0};
    if (sOpenCvThreads.exchange(lThreads) != lThreads)
        cv::setNumThreads(lThreads);
}

}  // namespace quorvex::engine
