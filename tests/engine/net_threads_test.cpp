// Thread counts and runs: the one rule for a count written out; every network's outputs agree whatever the
// count (oneDNN shares the work out by the count its primitives were made for, which moves the last bits of a
// few sums); and runs of one compiled network give, side by side on two threads, the very bits one run gives
// alone.
#include "engine_threads.h"
#include "nets/AgeGenderNet.h"
#include "nets/FaceNet.h"
#include "nets/LandmarkNet.h"
#include "nets/RecognitionNet.h"
#include "nets/SsdMobilenetV1.h"
#include "nets/TinyFaceDetector.h"
#include "runtime/ModelFolder.h"
#include "runtime/Threads.h"
#include "runtime/Weights.h"
#include "support/EnvironmentGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using namespace quorvex::engine;

namespace {

// The fixed seed gives the same values on each call for a given side, so separate tests and kernel
// choices are fed one input. The shape is batch 1, 3 planes, then aSide by aSide.
cv::Mat RandomBlob(int aSide)
{
    const int lShape[] = {1, 3, aSide, aSide};
    cv::Mat lBlob(4, lShape, CV_32F);
    cv::RNG lRng(11);
    lRng.fill(lBlob, cv::RNG::UNIFORM, -1.5, 1.5);
    return lBlob;
}

// Joins the outputs in order into one vector. Each matrix is read as a single run of total()
// floats, so it must be continuous and CV_32F. The result is a copy, unaffected by a later Forward
// into the same matrices.
std::vector<float> Flatten(const std::vector<cv::Mat> &aOutputs)
{
    std::vector<float> lFlat;
    for (const cv::Mat &lOutput : aOutputs)
        lFlat.insert(lFlat.end(), lOutput.ptr<float>(), lOutput.ptr<float>() + lOutput.total());
    return lFlat;
}

// Stricter than comparing floats: 0.0 and -0.0 differ here, while NaNs of equal bits match. Two
// empty vectors count as different, so a run without output cannot pass as agreement.
bool SameBits(const std::vector<float> &aA, const std::vector<float> &aB)
{
    return !aA.empty() && aA.size() == aB.size() && std::memcmp(aA.data(), aB.data(), aA.size() * sizeof(float)) == 0;
}

// The calling thread's setting for the scope, then the previous one again.
class CallerThreads {
public:
    // The initializer reads the old setting before the body replaces it. Being a scope object, it
    // also restores when an ASSERT leaves the test early. It must end on the thread that made it,
    // as the setting is per thread.
    explicit CallerThreads(int aThreads) : FPrevious(CallerThreadsSetting()) { SetCallerThreads(aThreads); }
    ~CallerThreads() { SetCallerThreads(FPrevious); }
    CallerThreads(const CallerThreads &) = delete;
    CallerThreads &operator=(const CallerThreads &) = delete;

private:
    int FPrevious;
};

// Every network of the engine, with its input side.
struct NetCase {
    const char *name;
    // Must equal the side that build compiles for, since Blob() makes its input from this number
    // alone.
    int side;
    std::function<Net(NetKernels)> build;
};

const NetCase kNets[] = {
    {"Ssd", SsdMobilenetV1::kInputSize,
     [](NetKernels aKernels) {
         return SsdMobilenetV1::BuildNet(ModelWeights(ModelFolder(), SsdMobilenetV1::kModelName), aKernels);
     }},
    {"Tiny", TinyFaceDetector::kDefaultInputSize,
     [](NetKernels aKernels) {
         return TinyFaceDetector::BuildNet(ModelWeights(ModelFolder(), TinyFaceDetector::kModelName),
                                           TinyFaceDetector::kDefaultInputSize, aKernels);
     }},
    {"Landmarks", 112,
     [](NetKernels aKernels) {
         return BuildLandmarkNet(ModelWeights(ModelFolder(), "face_landmark_68_model"), aKernels)->Compiled();
     }},
    {"Recognition", 150,
     [](NetKernels aKernels) {
         return BuildRecognitionNet(ModelWeights(ModelFolder(), "face_recognition_model"), aKernels)->Compiled();
     }},
    {"AgeGender", 112,
     [](NetKernels aKernels) {
         return BuildAgeGenderNet(ModelWeights(ModelFolder(), "age_gender_model"), aKernels)->Compiled();
     }},
};

// Pairs one network with one kernel choice. Build() compiles afresh on each call, so the tests
// share no compiled network.
class EveryNet : public ::testing::TestWithParam<std::tuple<NetCase, NetKernels>> {
protected:
    Net Build() const { return std::get<0>(GetParam()).build(std::get<1>(GetParam())); }
    cv::Mat Blob() const { return RandomBlob(std::get<0>(GetParam()).side); }
};

}  // namespace

TEST(ThreadCount, DigitsOnlyFromOneTo1024)
{
    // Leading zeros pass because the value counts, not the length. A leading space or a sign,
    // which strtol would accept, is refused, as are the neighbours of the range, 0 and 1025.
    const std::pair<const char *, std::optional<int>> lCases[] = {
        {"4", 4},
        {"1", 1},
        {"1024", 1024},
        {"0004", 4},
        {"4x", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"1025", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"+4", std::nullopt},
        {"-2", std::nullopt},
        {"99999", std::nullopt},
        {"many", std::nullopt},
    };
    // Measured with the variable unset, since a setting already in the environment would otherwise
    // be taken for the fallback. The lambda ends this guard's scope before the loop sets the
    // variable itself.
    const int lCores = [] {
        const test_support::EnvironmentGuard lUnset("QUORVEX_THREADS");
        unsetenv("QUORVEX_THREADS");
        return DefaultThreads();
    }();
    EXPECT_GE(lCores, 1);
    for (const auto &[lText, lExpected] : lCases) {
        SCOPED_TRACE(std::string("\"") + lText + "\"");
        EXPECT_EQ(ReadThreadCount(lText), lExpected);
        // The C entry point reports a refused text as 0, which cannot be confused with a count
        // because counts start at 1.
        EXPECT_EQ(FaceEngine_ReadThreads(lText), lExpected.value_or(0));
        // The default follows the same rule, and falls back to every core.
        const test_support::EnvironmentGuard lSetting("QUORVEX_THREADS", lText);
        EXPECT_EQ(FaceEngine_DefaultThreads(), lExpected.value_or(lCores));
    }
    EXPECT_EQ(FaceEngine_ReadThreads(nullptr), 0);
}

TEST(ThreadCount, CallerSettingIsTheCallingThreadsOwn)
{
    const CallerThreads lMine(3);
    EXPECT_EQ(EngineThreads(), 3);
    EXPECT_EQ(FaceEngine_SetThreads(-1), MERR_INVALID_PARAM);
    EXPECT_EQ(FaceEngine_SetThreads(1025), MERR_INVALID_PARAM);
    EXPECT_EQ(FaceEngine_GetThreads(), 3);  // unchanged by the refused values
    // Starts at -1 so that the expected 0 can only come from the other thread, which has no
    // setting of its own.
    int lOther = -1;
    std::thread([&] { lOther = FaceEngine_GetThreads(); }).join();
    EXPECT_EQ(lOther, 0);
    // Unlike in text, 0 is accepted here: it clears the thread's own setting, and EngineThreads()
    // falls back to the default.
    ASSERT_EQ(FaceEngine_SetThreads(0), MERR_NONE);
    EXPECT_EQ(EngineThreads(), DefaultThreads());
}

TEST_P(EveryNet, AgreesOnOneAndTwoThreads)
{
    const Net lNet = Build();
    const cv::Mat lBlob = Blob();
    std::vector<cv::Mat> lOut;
    NetRun lRun(lNet, 1);
    lRun.Forward(lBlob, lOut);
    const std::vector<float> lOne = Flatten(lOut);
    // The same run is switched from one thread to two, so this also covers changing the count
    // after a Forward.
    lRun.SetThreads(2);
    lRun.Forward(lBlob, lOut);
    const std::vector<float> lTwo = Flatten(lOut);
    ASSERT_EQ(lOne.size(), lTwo.size());
    // The tolerance is absolute up to magnitude 1 and relative above: 0.5 may differ by 1e-5, 200
    // by 2e-3.
    for (size_t i = 0; i < lOne.size(); ++i)
        ASSERT_NEAR(lOne[i], lTwo[i], 1e-5f * std::max(1.0f, std::abs(lOne[i]))) << "at " << i;
}

TEST_P(EveryNet, TwoRunsAtOnceGiveWhatOneRunGivesAlone)
{
    const Net lNet = Build();
    const cv::Mat lBlob = Blob();
    std::vector<cv::Mat> lOut;
    NetRun lAloneRun(lNet, 1);
    lAloneRun.Forward(lBlob, lOut);
    const std::vector<float> lAlone = Flatten(lOut);

    constexpr int kPasses = 3;
    // Each thread builds its own NetRun before waiting here, so construction time does not keep
    // the passes from overlapping. Only the compiled network and the input blob are shared, both
    // const.
    std::barrier lStart(2);
    // One row per thread, so the two never write the same vector; the rows are compared only after
    // the join.
    std::vector<float> lResults[2][kPasses];
    const auto lWork = [&](std::vector<float> *aResults) {
        NetRun lRun(lNet, 1);
        lStart.arrive_and_wait();
        std::vector<cv::Mat> lMine;
        for (int p = 0; p < kPasses; ++p) {
            lRun.Forward(lBlob, lMine);
            aResults[p] = Flatten(lMine);
        }
    };
    // The row decays to a pointer, so the thread writes into lResults itself. The call on this
    // thread must come before the join: the barrier needs two arrivals, and joining first would
    // wait forever.
    std::thread lOther(lWork, lResults[1]);
    lWork(lResults[0]);
    lOther.join();
    for (int t = 0; t < 2; ++t)
        for (int p = 0; p < kPasses; ++p)
            EXPECT_TRUE(SameBits(lAlone, lResults[t][p])) << "run " << t << ", pass " << p;
}

// Five networks with two kernel choices make ten pairs, and each of the two tests above runs once
// for each pair.
INSTANTIATE_TEST_SUITE_P(Nets, EveryNet,
                         ::testing::Combine(::testing::ValuesIn(kNets),
                                            ::testing::Values(NetKernels::Fastest, NetKernels::OneDnnOnly)),
                         [](const auto &aInfo) {
                             // The suffix keeps names unique, as GoogleTest requires: "Ssd" for
                             // Fastest, "Ssd_OneDnnOnly" for the other.
                             return std::string(std::get<0>(aInfo.param).name) +
                                    (std::get<1>(aInfo.param) == NetKernels::Fastest ? "" : "_OneDnnOnly");
                         });
