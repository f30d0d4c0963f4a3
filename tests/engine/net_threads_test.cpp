// Every network gives bit-identical outputs whatever QUORVEX_THREADS says, so results never depend on the
// machine or the command line's --threads.
#include "nets/FaceNet.h"
#include "nets/SsdMobilenetV1.h"
#include "nets/TinyFaceDetector.h"
#include "runtime/Threads.h"
#include "runtime/Weights.h"
#include "support/EnvironmentGuard.h"
#include "runtime/ModelFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using namespace quorvex::engine;

namespace {

cv::Mat RandomBlob(int aSide)
{
    const int lShape[] = {1, 3, aSide, aSide};
    cv::Mat lBlob(4, lShape, CV_32F);
    cv::RNG lRng(11);
    lRng.fill(lBlob, cv::RNG::UNIFORM, -1.5, 1.5);
    return lBlob;
}

// aForward's outputs, flattened, on one and on two threads.
void ExpectSameOnOneAndTwoThreads(const std::function<std::vector<float>()> &aForward)
{
    std::vector<float> lOne, lTwo;
    {
        const test_support::EnvironmentGuard lSetting("QUORVEX_THREADS", "1");
        lOne = aForward();
    }
    {
        const test_support::EnvironmentGuard lSetting("QUORVEX_THREADS", "2");
        lTwo = aForward();
    }
    ASSERT_FALSE(lOne.empty());
    ASSERT_EQ(lOne.size(), lTwo.size());
    EXPECT_EQ(0, std::memcmp(lOne.data(), lTwo.data(), lOne.size() * sizeof(float)));
}

std::vector<float> Flatten(const std::vector<NetOutput> &aOutputs)
{
    std::vector<float> lFlat;
    for (const NetOutput &lOutput : aOutputs)
        lFlat.insert(lFlat.end(), lOutput.begin(), lOutput.end());
    return lFlat;
}

}  // namespace

TEST(EngineThreads, SettingIsAPositiveNumberElseEveryCore)
{
    const int lCores = [] {
        const test_support::EnvironmentGuard lUnset("QUORVEX_THREADS", "");
        return EngineThreads();
    }();
    EXPECT_GE(lCores, 1);
    for (const auto &[lValue, lExpected] : std::vector<std::pair<const char *, int>>{
             {"1", 1}, {"3", 3}, {"0", lCores}, {"-2", lCores}, {"2x", lCores}, {"many", lCores}, {"99999", lCores}}) {
        const test_support::EnvironmentGuard lSetting("QUORVEX_THREADS", lValue);
        EXPECT_EQ(EngineThreads(), lExpected) << lValue;
    }
}

TEST(EngineThreads, DetectorsGiveTheSameOutputsOnOneAndTwoThreads)
{
    SsdMobilenetV1 lSsd(ModelWeights(ModelFolder(), SsdMobilenetV1::kModelName));
    const cv::Mat lSsdBlob = RandomBlob(SsdMobilenetV1::kInputSize);
    ExpectSameOnOneAndTwoThreads([&] {
        SsdMobilenetV1::Output lOut;
        lSsd.Forward(lSsdBlob, lOut);
        std::vector<float> lFlat(lOut.scores);
        for (const cv::Vec4f &lBox : lOut.boxes)
            lFlat.insert(lFlat.end(), lBox.val, lBox.val + 4);
        return lFlat;
    });
    TinyFaceDetector lTiny(ModelWeights(ModelFolder(), TinyFaceDetector::kModelName));
    const cv::Mat lTinyBlob = RandomBlob(lTiny.InputSize());
    ExpectSameOnOneAndTwoThreads([&] { return lTiny.Forward(lTinyBlob); });
}

TEST(EngineThreads, FaceNetsGiveTheSameOutputsOnOneAndTwoThreads)
{
    for (FaceNetKind lKind : {FaceNetKind::Landmarks, FaceNetKind::Recognition, FaceNetKind::AgeGender}) {
        SCOPED_TRACE(static_cast<int>(lKind));
        FaceNet &lNet = *SharedFaceNet(lKind, ModelFolder());
        const cv::Mat lBlob = RandomBlob(lNet.InputSize());
        ExpectSameOnOneAndTwoThreads([&] { return Flatten(lNet.Forward(lBlob)); });
    }
}
