// Detector networks and libraries: each forward pass (with its floating-point operations and the GFLOP/s
// achieved), the input preparation, and detection / tracking of each demo picture end to end.
// compare_faceapi.sh runs this and the reference's own timings side by side.
#include "face_detection.h"
#include "face_tracking.h"
#include "nets/SsdMobilenetV1.h"
#include "nets/TinyFaceDetector.h"
#include "runtime/Weights.h"
#include "support/PictureFile.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstdlib>
#include <vector>

using namespace quorvex::engine;

namespace {

constexpr int32_t kBlockSize = 40 << 20;

const cv::Mat &demo(int aNumber)
{
    static std::vector<cv::Mat> sPictures = [] {
        std::vector<cv::Mat> lPictures;
        for (int i = 1; i <= 6; ++i)
            lPictures.push_back(testing::readPicture(testing::demoPicture(i)));
        return lPictures;
    }();
    return sPictures.at(static_cast<size_t>(aNumber - 1));
}

void setFlops(benchmark::State &aState, int64_t aFlops)
{
    aState.counters["MFLOP"] = static_cast<double>(aFlops) / 1e6;
    aState.counters["GFLOP/s"] = benchmark::Counter(static_cast<double>(aFlops) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SsdForward(benchmark::State &aState)
{
    SsdMobilenetV1 lNet(*sharedWeights(SsdMobilenetV1::kModelName));
    cv::Mat lBlob;
    SsdMobilenetV1::makeInput(demo(1), lBlob);
    SsdMobilenetV1::Output lOut;
    for (auto _ : aState)
        lNet.forward(lBlob, lOut);
    setFlops(aState, lNet.flops());
}
BENCHMARK(BM_SsdForward)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SsdInput1920(benchmark::State &aState)
{
    cv::Mat lBlob;
    for (auto _ : aState)
        SsdMobilenetV1::makeInput(demo(1), lBlob);
}
BENCHMARK(BM_SsdInput1920)->Unit(benchmark::kMillisecond);

void BM_TinyForward(benchmark::State &aState)
{
    TinyFaceDetector lNet(*sharedWeights(TinyFaceDetector::kModelName));
    cv::Mat lBlob;
    lNet.makeInput(demo(1), lBlob);
    for (auto _ : aState)
        benchmark::DoNotOptimize(lNet.forward(lBlob));
    setFlops(aState, lNet.flops());
}
BENCHMARK(BM_TinyForward)->Unit(benchmark::kMillisecond)->MinTime(2);

// Detection of one demo picture through the library; range(0) is the picture, range(1) the priority.
void BM_Detect(benchmark::State &aState)
{
    std::vector<unsigned char> lBlock(static_cast<size_t>(kBlockSize));
    MHandle lHandle = nullptr;
    if (FaceDet_InitialFaceEngine(lBlock.data(), kBlockSize, &lHandle, static_cast<int32_t>(aState.range(1)), 16, 10) != MERR_NONE) {
        aState.SkipWithError("no detection engine");
        return;
    }
    IMG_OFFSCREEN lImage = testing::offscreenOf(demo(static_cast<int>(aState.range(0))));
    LPFaceDet_FACERES lRes = nullptr;
    for (auto _ : aState)
        FaceDet_StillImageFaceDetection(lHandle, &lImage, &lRes);
    aState.counters["faces"] = lRes ? lRes->nFace : -1;
    FaceDet_UninitialFaceEngine(lHandle);
}
BENCHMARK(BM_Detect)->ArgsProduct({{1, 2, 3, 4, 5, 6}, {FaceDet_OPF_0_ONLY}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detect)->Args({1, FaceDet_OPF_0_HIGHER_EXT})->Unit(benchmark::kMillisecond);

void BM_Track(benchmark::State &aState)
{
    std::vector<unsigned char> lBlock(static_cast<size_t>(kBlockSize));
    MHandle lHandle = nullptr;
    if (FaceTrk_InitialFaceEngine(lBlock.data(), kBlockSize, &lHandle, FaceDet_OPF_0_ONLY, 16, 10) != MERR_NONE) {
        aState.SkipWithError("no tracking engine");
        return;
    }
    IMG_OFFSCREEN lImage = testing::offscreenOf(demo(static_cast<int>(aState.range(0))));
    LPFaceTrk_FACERES lRes = nullptr;
    for (auto _ : aState)
        FaceTrk_FaceFeatureDetect(lHandle, &lImage, &lRes);
    aState.counters["faces"] = lRes ? lRes->nFace : -1;
    FaceTrk_UninitialFaceEngine(lHandle);
}
BENCHMARK(BM_Track)->DenseRange(1, 6)->Unit(benchmark::kMillisecond);

}  // namespace

// QUORVEX_BENCH_THREADS=1 runs OpenCV on one thread, as the reference's wasm backend runs.
int main(int argc, char **argv)
{
    if (const char *lThreads = std::getenv("QUORVEX_BENCH_THREADS"))
        cv::setNumThreads(std::atoi(lThreads));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
