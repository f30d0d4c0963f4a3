// The machine's FP32 peak, every network's forward pass (its floating-point operations and the FLOPS
// achieved: divided by BM_PeakFma's, the share of the limit), the input preparation, and detection /
// tracking of each demo picture end to end. Everything runs on QUORVEX_THREADS threads (default: all
// cores). compare_faceapi.sh runs this and the reference's own timings side by side. The cost goal of the
// default search: BM_Detect/1/5 (all orientations) at most 1.5 times BM_Detect/1/1 (upright only).
#include "face_detection.h"
#include "face_tracking.h"
#include "nets/AgeGenderNet.h"
#include "nets/FaceNet.h"
#include "nets/LandmarkNet.h"
#include "nets/RecognitionNet.h"
#include "nets/SsdMobilenetV1.h"
#include "nets/TinyFaceDetector.h"
#include "runtime/ModelFolder.h"
#include "runtime/Threads.h"
#include "runtime/Weights.h"
#include "support/PictureFile.h"

#include <benchmark/benchmark.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <immintrin.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <thread>
#include <vector>

using namespace quorvex::engine;

namespace {

constexpr int32_t kBlockSize = 40 << 20;

const cv::Mat &Demo(int aNumber)
{
    static std::vector<cv::Mat> sPictures = [] {
        std::vector<cv::Mat> lPictures;
        for (int i = 1; i <= 6; ++i)
            lPictures.push_back(testing::ReadPicture(testing::DemoPicture(i)));
        return lPictures;
    }();
    return sPictures.at(static_cast<size_t>(aNumber - 1));
}

void SetFlops(benchmark::State &aState, int64_t aFlops)
{
    aState.counters["MFLOP"] = static_cast<double>(aFlops) / 1e6;
    aState.counters["FLOPS"] =
        benchmark::Counter(static_cast<double>(aFlops), benchmark::Counter::kIsIterationInvariantRate);
}

constexpr int kFmaChains = 12;  // Zen 3: 2 FMA pipes × 4 cycles latency = 8 chains in flight at least
constexpr int64_t kFmaSteps = 1 << 22;

// kFmaSteps × kFmaChains independent 8-wide FMAs, all in registers.
__attribute__((target("avx2,fma"))) float FmaChains()
{
    __m256 lAcc[kFmaChains];
    for (int k = 0; k < kFmaChains; ++k)
        lAcc[k] = _mm256_set1_ps(static_cast<float>(k));
    const __m256 lScale = _mm256_set1_ps(0.999f), lOffset = _mm256_set1_ps(0.001f);
    for (int64_t i = 0; i < kFmaSteps; ++i)
    // Unrolled, or the accumulators live in memory and the loop measures store forwarding.
#pragma GCC unroll 16
        for (__m256 &lA : lAcc)
            lA = _mm256_fmadd_ps(lA, lScale, lOffset);
    __m256 lSum = _mm256_setzero_ps();
    for (const __m256 &lA : lAcc)
        lSum = _mm256_add_ps(lSum, lA);
    return _mm_cvtss_f32(_mm256_castps256_ps128(lSum));
}

// The FP32 FMA peak of QUORVEX_THREADS cores (one thread each; 1 gives one core's peak).
void BM_PeakFma(benchmark::State &aState)
{
    const int lThreads = EngineThreads();
    for (auto _ : aState) {
        std::vector<std::thread> lWorkers;
        for (int t = 1; t < lThreads; ++t)
            lWorkers.emplace_back([] { benchmark::DoNotOptimize(FmaChains()); });
        benchmark::DoNotOptimize(FmaChains());
        for (std::thread &lWorker : lWorkers)
            lWorker.join();
    }
    aState.counters["threads"] = lThreads;
    SetFlops(aState, int64_t{2} * 8 * kFmaChains * kFmaSteps * lThreads);
}
BENCHMARK(BM_PeakFma)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsdForward(benchmark::State &aState)
{
    SsdMobilenetV1 lNet(ModelWeights(ModelFolder(), SsdMobilenetV1::kModelName));
    cv::Mat lBlob;
    SsdMobilenetV1::MakeInput(Demo(1), lBlob);
    SsdMobilenetV1::Output lOut;
    for (auto _ : aState)
        lNet.Forward(lBlob, lOut);
    SetFlops(aState, lNet.Flops());
}
BENCHMARK(BM_SsdForward)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_SsdInput1920(benchmark::State &aState)
{
    cv::Mat lBlob;
    for (auto _ : aState)
        SsdMobilenetV1::MakeInput(Demo(1), lBlob);
}
BENCHMARK(BM_SsdInput1920)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TinyForward(benchmark::State &aState)
{
    TinyFaceDetector lNet(ModelWeights(ModelFolder(), TinyFaceDetector::kModelName));
    cv::Mat lBlob;
    lNet.MakeInput(Demo(1), lBlob);
    for (auto _ : aState)
        benchmark::DoNotOptimize(lNet.Forward(lBlob));
    SetFlops(aState, lNet.Flops());
}
BENCHMARK(BM_TinyForward)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// A face network's forward pass alone, on a fixed blob of its input size.
void BM_FaceNetForward(benchmark::State &aState, FaceNetKind aKind)
{
    const std::shared_ptr<FaceNet> lNet = SharedFaceNet(aKind, ModelFolder());
    const int lShape[] = {1, 3, lNet->InputSize(), lNet->InputSize()};
    cv::Mat lBlob(4, lShape, CV_32F);
    cv::randu(lBlob, -1, 1);
    for (auto _ : aState)
        benchmark::DoNotOptimize(lNet->Forward(lBlob));
    SetFlops(aState, lNet->Flops());
}
BENCHMARK_CAPTURE(BM_FaceNetForward, Landmarks, FaceNetKind::Landmarks)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FaceNetForward, Recognition, FaceNetKind::Recognition)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FaceNetForward, AgeGender, FaceNetKind::AgeGender)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1)
    ->UseRealTime();

WeightSet WeightsOf(const char *aModel)
{
    return LoadWeights(ModelFolder() / (std::string(aModel) + "-weights_manifest.json"));
}

// What start-up costs: the five weight sets read and the five networks built (weights reordered, kernels
// generated), as in a fresh process: oneDNN's primitive cache is emptied before each pass, so a pass reuses
// only the kernels it generated itself. Tearing the networks down is not start-up and is not timed.
void BM_StartUp(benchmark::State &aState)
{
    const int lCacheCapacity = dnnl::get_primitive_cache_capacity();
    for (auto _ : aState) {
        dnnl::set_primitive_cache_capacity(0);
        dnnl::set_primitive_cache_capacity(lCacheCapacity);
        {
            const SsdMobilenetV1 lSsd(WeightsOf(SsdMobilenetV1::kModelName));
            const TinyFaceDetector lTiny(WeightsOf(TinyFaceDetector::kModelName));
            const auto lLandmarks = BuildLandmarkNet(WeightsOf("face_landmark_68_model"));
            const auto lRecognition = BuildRecognitionNet(WeightsOf("face_recognition_model"));
            const auto lAgeGender = BuildAgeGenderNet(WeightsOf("age_gender_model"));
            aState.PauseTiming();
        }
        aState.ResumeTiming();
    }
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Detection of one demo picture through the library; range(0) is the picture, range(1) the priority.
void BM_Detect(benchmark::State &aState)
{
    std::vector<unsigned char> lBlock(static_cast<size_t>(kBlockSize));
    MHandle lHandle = nullptr;
    if (FaceDet_InitialFaceEngine(lBlock.data(), kBlockSize, &lHandle, static_cast<int32_t>(aState.range(1)), 16, 10) !=
        MERR_NONE) {
        aState.SkipWithError("no detection engine");
        return;
    }
    IMG_OFFSCREEN lImage = testing::OffscreenOf(Demo(static_cast<int>(aState.range(0))));
    LPFaceDet_FACERES lRes = nullptr;
    for (auto _ : aState)
        FaceDet_StillImageFaceDetection(lHandle, &lImage, &lRes);
    aState.counters["faces"] = lRes ? lRes->nFace : -1;
    FaceDet_UninitialFaceEngine(lHandle);
}
BENCHMARK(BM_Detect)
    ->ArgsProduct({{1, 2, 3, 4, 5, 6}, {FaceDet_OPF_0_ONLY}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Detect)->Args({1, FaceDet_OPF_0_HIGHER_EXT})->Unit(benchmark::kMillisecond)->UseRealTime();

// A 4000 × 3000 photo through the library with the product's settings: range(0) 1 is sample1.jpg enlarged
// (its faces), 0 a part of sample1.jpg without a face enlarged. The search is bounded: the photo without a
// face should cost at most twice the one with faces.
void BM_Detect12MP(benchmark::State &aState)
{
    const cv::Mat &lDemo = Demo(1);
    const cv::Mat lSource =
        aState.range(0) ? lDemo : lDemo(cv::Rect(0, lDemo.rows * 3 / 4, lDemo.cols / 5, lDemo.rows / 4));
    cv::Mat lPhoto;
    cv::resize(lSource, lPhoto, cv::Size(4000, 3000), 0, 0, cv::INTER_LINEAR);
    std::vector<unsigned char> lBlock(static_cast<size_t>(kBlockSize));
    MHandle lHandle = nullptr;
    if (FaceDet_InitialFaceEngine(lBlock.data(), kBlockSize, &lHandle, FaceDet_OPF_0_HIGHER_EXT, 16, 10) != MERR_NONE) {
        aState.SkipWithError("no detection engine");
        return;
    }
    IMG_OFFSCREEN lImage = testing::OffscreenOf(lPhoto);
    LPFaceDet_FACERES lRes = nullptr;
    for (auto _ : aState)
        FaceDet_StillImageFaceDetection(lHandle, &lImage, &lRes);
    aState.counters["faces"] = lRes ? lRes->nFace : -1;
    FaceDet_UninitialFaceEngine(lHandle);
}
BENCHMARK(BM_Detect12MP)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Track(benchmark::State &aState)
{
    std::vector<unsigned char> lBlock(static_cast<size_t>(kBlockSize));
    MHandle lHandle = nullptr;
    if (FaceTrk_InitialFaceEngine(lBlock.data(), kBlockSize, &lHandle, FaceDet_OPF_0_ONLY, 16, 10) != MERR_NONE) {
        aState.SkipWithError("no tracking engine");
        return;
    }
    IMG_OFFSCREEN lImage = testing::OffscreenOf(Demo(static_cast<int>(aState.range(0))));
    LPFaceTrk_FACERES lRes = nullptr;
    for (auto _ : aState)
        FaceTrk_FaceFeatureDetect(lHandle, &lImage, &lRes);
    aState.counters["faces"] = lRes ? lRes->nFace : -1;
    FaceTrk_UninitialFaceEngine(lHandle);
}
BENCHMARK(BM_Track)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// QUORVEX_THREADS=1 runs the engine on one thread, as the reference's wasm backend runs.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
