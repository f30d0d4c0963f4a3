// Per-face cost of the recognition, age and gender libraries, beside face-api's own nets; and the whole analysis
// of a picture as every program runs it (TFaceAnalyzer::AnalyseFaces).
//
//   bench_face_analysis [--peer DIR] [google-benchmark flags]
//
// Extraction = FaceRec_ExtractFRFeature (landmarks, alignment, descriptor of the chip and its mirror);
// age + gender = AgeEst_ + GenderEst_..._StaticImage on one face (the gender call reuses the landmarks and
// network outputs the age call computed, as in the product's pipeline). Every iteration moves the face box by
// a pixel or two so that no result is reused from an earlier iteration.
// Picture = AnalyseFaces on sample1 (loading, detection, age and gender of its faces, their features), the
// picture cut by a pixel or two each iteration for the same reason.
// With the peer tool installed (npm ci'd: --peer DIR, else ../peer/peer-faceapi or ../shared/tools/peer-faceapi
// beside the source tree), its bench-nets.js runs first, in the same run, and each benchmark reports
// face-api's time for the same work (landmark + recognition nets; landmark + age-gender nets) as faceapi_ms
// and our speed-up over it as speedup.
#include "AnalysisSettings.h"
#include "FaceAnalyzer.h"
#include "PictureFile.h"
#include "age_estimation.h"
#include "face_recognition.h"
#include "gender_estimation.h"
#include "nets/FaceNet.h"
#include "support/PictureFile.h"
#include "runtime/ModelFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvex::engine;

namespace {

// face-api's medians in ms by row of bench-nets.js ("landmark", "recognition", "age/gender").
std::map<std::string, double> gFaceApi;

void RunPeer(const fs::path &aPeer)
{
    if (!fs::exists(aPeer / "bench-nets.js")) {
        std::fprintf(stderr, "peer tool not found at %s: face-api figures left out\n", aPeer.c_str());
        return;
    }
    const std::string lCommand = "cd '" + aPeer.string() + "' && node bench-nets.js --reps 10 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> lPipe(popen(lCommand.c_str(), "r"), pclose);
    if (!lPipe)
        return;
    char lLine[512];
    std::fprintf(stderr, "face-api (peer tool, wasm backend), measured now:\n");
    while (std::fgets(lLine, sizeof lLine, lPipe.get())) {
        std::fputs(lLine, stderr);
        const std::string lRow(lLine);
        const auto lBar = lRow.rfind("| ", lRow.size() - 3);
        if (lBar == std::string::npos)
            continue;
        const double lMs = std::atof(lRow.c_str() + lBar + 2);
        for (const char *lKey : {"landmark", "recognition", "age/gender"})
            if (lRow.find(std::string("| ") + lKey) == 0 && lMs > 0)
                gFaceApi[lKey] = lMs;
    }
}

// Wall time of the timed loop, for the speed-up (the networks run on several threads, so CPU time would
// overstate our cost).
class WallClock {
public:
    WallClock() : FStart(std::chrono::steady_clock::now()) {}
    double Ms() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - FStart).count();
    }

private:
    std::chrono::steady_clock::time_point FStart;
};

void ReportBeside(benchmark::State &aState, const WallClock &aClock, std::initializer_list<const char *> aFaceApiRows)
{
    double lFaceApi = 0;
    for (const char *lRow : aFaceApiRows) {
        if (!gFaceApi.count(lRow))
            return;
        lFaceApi += gFaceApi[lRow];
    }
    const double lOurs = aClock.Ms() / static_cast<double>(std::max<benchmark::IterationCount>(aState.iterations(), 1));
    aState.counters["faceapi_ms"] = lFaceApi;
    aState.counters["speedup"] = lFaceApi / lOurs;
}

fs::path DefaultPeer()
{
    const fs::path lTree = quorvex::engine::testing::SharedDataDir().parent_path().parent_path();
    for (const fs::path &lCandidate : {lTree / "peer" / "peer-faceapi", lTree / "shared" / "tools" / "peer-faceapi"})
        if (fs::exists(lCandidate / "node_modules"))
            return lCandidate;
    return lTree / "peer" / "peer-faceapi";
}

const cv::Mat &Sample1()
{
    static const cv::Mat sPicture = quorvex::engine::testing::ReadPicture(quorvex::engine::testing::DemoPicture(1));
    return sPicture;
}

const IMG_RECT kFaces[] = {{414, 355, 592, 594}, {838, 421, 1025, 648}, {1476, 200, 1679, 440}};

// Face i of sample1, shifted so that 3 × 29 boxes come round before one repeats: more than the networks
// remember (FaceNet).
IMG_RECT MovingBox(int64_t aIteration)
{
    IMG_RECT lBox = kFaces[aIteration % 3];
    const auto lShift = static_cast<int32_t>((aIteration / 3) % 29);
    return {lBox.left + lShift, lBox.top + lShift, lBox.right + lShift, lBox.bottom + lShift};
}

class Block {
public:
    explicit Block(int32_t aSize) : FSize(aSize), FData(std::malloc(static_cast<size_t>(aSize))) {}
    ~Block() { std::free(FData); }
    void *Data() const { return FData; }
    int32_t Size() const { return FSize; }

private:
    int32_t FSize;
    void *FData;
};

void BM_ExtractionPerFace(benchmark::State &aState)
{
    Block lBlock(40 << 20);
    MHandle lEngine = nullptr;
    if (FaceRec_InitialEngine(lBlock.Data(), lBlock.Size(), &lEngine) != MERR_NONE) {
        aState.SkipWithError("recognition engine did not start");
        return;
    }
    IMG_OFFSCREEN lImage = quorvex::engine::testing::OffscreenOf(Sample1());
    int64_t i = 0;
    const WallClock lClock;
    for (auto _ : aState) {
        FaceRec_FACEINPUT lInput{MovingBox(i++), FACE_ORIENT_0};
        FaceRec_FACEMODEL lModel{};
        if (FaceRec_ExtractFRFeature(lEngine, &lImage, &lInput, &lModel) != MERR_NONE)
            aState.SkipWithError("extraction failed");
        benchmark::DoNotOptimize(lModel.pbFeature);
    }
    ReportBeside(aState, lClock, {"landmark", "recognition"});
    FaceRec_UninitialEngine(lEngine);
}

void BM_AgeAndGenderPerFace(benchmark::State &aState)
{
    Block lAgeBlock(30 << 20), lGenderBlock(30 << 20);
    MHandle lAge = nullptr, lGender = nullptr;
    if (AgeEst_InitAgeEngine(lAgeBlock.Data(), lAgeBlock.Size(), &lAge) != MERR_NONE ||
        GenderEst_InitGenderEngine(lGenderBlock.Data(), lGenderBlock.Size(), &lGender) != MERR_NONE) {
        aState.SkipWithError("age or gender engine did not start");
        return;
    }
    IMG_OFFSCREEN lImage = quorvex::engine::testing::OffscreenOf(Sample1());
    int64_t i = 0;
    const WallClock lClock;
    for (auto _ : aState) {
        IMG_RECT lBox = MovingBox(i++);
        int32_t lOrient = FACE_ORIENT_0;
        AgeEst_AGEFACEINPUT lAgeIn{&lBox, &lOrient, 1};
        GenderEst_GENDERFACEINPUT lGenderIn{&lBox, &lOrient, 1};
        AgeEst_AGERESULT lAgeRes{};
        GenderEst_GENDERRESULT lGenderRes{};
        if (AgeEst_AgeEstimation_StaticImage(lAge, &lImage, &lAgeIn, &lAgeRes) != MERR_NONE ||
            GenderEst_GenderEstimation_StaticImage(lGender, &lImage, &lGenderIn, &lGenderRes) != MERR_NONE)
            aState.SkipWithError("estimation failed");
        benchmark::DoNotOptimize(lAgeRes.pAgeResultArray);
    }
    ReportBeside(aState, lClock, {"landmark", "age/gender"});
    AgeEst_UninitAgeEngine(lAge);
    GenderEst_UninitGenderEngine(lGender);
}

void BM_PictureAnalysis(benchmark::State &aState)
{
    TFaceAnalyzer lAnalyzer;
    if (const std::string lFailed = quorvex::face::StartEngines(lAnalyzer, false); !lFailed.empty()) {
        aState.SkipWithError(("engines did not start: " + lFailed).c_str());
        return;
    }
    platform::Bitmap lPicture;
    platform::ReadPictureFile(quorvex::engine::testing::DemoPicture(1).string(), lPicture);
    // 29 cuts of 3 faces: more distinct face crops than the networks remember.
    std::vector<platform::Bitmap> lCuts(29);
    for (size_t k = 0; k < lCuts.size(); ++k) {
        const int lCut = static_cast<int>(k);
        lCuts[k].SetImage(lPicture.Image().copy(lCut, lCut, lPicture.Width() - lCut, lPicture.Height() - lCut));
    }
    size_t i = 0;
    size_t lFaces = 0;
    for (auto _ : aState) {
        const TFaceAnalysis lAnalysis = lAnalyzer.AnalyseFaces(lCuts[i++ % lCuts.size()]);
        if (!lAnalysis.Complete)
            aState.SkipWithError("the analysis failed");
        lFaces = lAnalysis.Faces.size();
    }
    aState.counters["faces"] = static_cast<double>(lFaces);
}

// One network's forward pass with its input path, on crops of the network's own size (as bench-nets.js).
void BM_Net(benchmark::State &aState, FaceNetKind aKind, const char *aFaceApiRow)
{
    const std::shared_ptr<FaceNet> lNet = SharedFaceNet(aKind, ModelFolder());
    // More distinct crops than the network remembers, so that every pass is computed.
    std::vector<cv::Mat> lCrops;
    cv::RNG lRng(7);
    for (int k = 0; k < 64; ++k) {
        cv::Mat lCrop(lNet->InputSize(), lNet->InputSize(), CV_8UC3);
        lRng.fill(lCrop, cv::RNG::UNIFORM, 0, 256);
        lCrops.push_back(lCrop);
    }
    size_t i = 0;
    const WallClock lClock;
    for (auto _ : aState)
        benchmark::DoNotOptimize(lNet->Run(lCrops[i++ % lCrops.size()]));
    ReportBeside(aState, lClock, {aFaceApiRow});
}

}  // namespace

BENCHMARK(BM_ExtractionPerFace)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_AgeAndGenderPerFace)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_PictureAnalysis)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Net, landmarks_112, FaceNetKind::Landmarks, "landmark")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Net, recognition_150, FaceNetKind::Recognition, "recognition")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Net, age_gender_112, FaceNetKind::AgeGender, "age/gender")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

int main(int argc, char **argv)
{
    fs::path lPeer = DefaultPeer();
    std::vector<char *> lArgs;
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--peer") && i + 1 < argc)
            lPeer = argv[++i];
        else
            lArgs.push_back(argv[i]);
    }
    RunPeer(lPeer);
    int lCount = static_cast<int>(lArgs.size());
    benchmark::Initialize(&lCount, lArgs.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
