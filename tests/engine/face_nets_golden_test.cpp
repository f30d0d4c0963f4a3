// The landmark, recognition and age-gender networks against the reference's raw outputs on fixed, lossless
// face crops (tests/engine/golden; see its README for how they were made).
#include "nets/AgeGenderNet.h"
#include "nets/FaceNet.h"
#include "nets/LandmarkNet.h"
#include "nets/RecognitionNet.h"
#include "runtime/Weights.h"
#include "support/PictureFile.h"
#include "runtime/ModelFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace quorvex::engine;

namespace {

const fs::path kGolden = QUORVEX_ENGINE_GOLDEN_DIR;

// "<name> v0 v1 …" lines of a golden output file.
std::map<std::string, std::vector<double>> ReadOutputs(const fs::path &aFile)
{
    std::map<std::string, std::vector<double>> lOutputs;
    std::ifstream lIn(aFile);
    std::string lLine;
    while (std::getline(lIn, lLine)) {
        std::istringstream lFields(lLine);
        std::string lName;
        lFields >> lName;
        for (double lValue; lFields >> lValue;)
            lOutputs[lName].push_back(lValue);
    }
    return lOutputs;
}

template <typename TValues>
void ExpectNear(const TValues &aActual, const std::vector<double> &aExpected, double aTolerance,
                const std::string &aWhat)
{
    ASSERT_EQ(aActual.size(), aExpected.size()) << aWhat;
    for (size_t i = 0; i < aExpected.size(); ++i)
        EXPECT_NEAR(aActual[i], aExpected[i], aTolerance) << aWhat << " [" << i << "]";
}

// Both crops: a 150 × 150 square and an 85 × 102 portrait (padding with an odd difference, then upscaling);
// each with our own kernels and with oneDNN's alone (what a CPU without AVX2 runs).
class FaceNetGolden : public ::testing::TestWithParam<std::tuple<const char *, NetKernels>> {
protected:
    const char *Name() const { return std::get<0>(GetParam()); }
    cv::Mat Crop() const
    {
        cv::Mat lCrop = quorvex::engine::testing::ReadPicture(kGolden / (std::string(Name()) + ".bmp"));
        EXPECT_FALSE(lCrop.empty()) << Name();
        return lCrop;
    }
    std::map<std::string, std::vector<double>> Expected(const char *aNet) const
    {
        auto lOutputs = ReadOutputs(kGolden / (std::string(Name()) + "." + aNet + ".txt"));
        EXPECT_FALSE(lOutputs.empty()) << Name() << "." << aNet;
        return lOutputs;
    }
    std::shared_ptr<FaceNet> Build(std::shared_ptr<FaceNet> (*aBuild)(const WeightSet &, NetKernels),
                                   const char *aModel) const
    {
        return aBuild(ModelWeights(ModelFolder(), aModel), std::get<1>(GetParam()));
    }
};

}  // namespace

TEST_P(FaceNetGolden, LandmarksMatchTheReference)
{
    const cv::Mat lCrop = Crop();
    auto lExpected = Expected("landmarks");
    const std::vector<NetOutput> lOut = Build(BuildLandmarkNet, "face_landmark_68_model")->Run(lCrop);
    ASSERT_EQ(lOut.size(), 1u);
    ExpectNear(lOut[0], lExpected["raw"], 1e-4, "raw");
    // Positions in crop pixels: the raw tolerance scaled by the padded square's side.
    const Landmarks68 lMarks = LandmarksInCrop(lOut[0], lCrop.cols, lCrop.rows);
    std::vector<double> lFlat;
    for (const cv::Point2d &lPoint : lMarks.points) {
        lFlat.push_back(lPoint.x);
        lFlat.push_back(lPoint.y);
    }
    ExpectNear(lFlat, lExpected["positions"], 1e-4 * std::max(lCrop.cols, lCrop.rows), "positions");
}

TEST_P(FaceNetGolden, DescriptorMatchesTheReference)
{
    const std::vector<NetOutput> lOut = Build(BuildRecognitionNet, "face_recognition_model")->Run(Crop());
    ASSERT_EQ(lOut.size(), 1u);
    ExpectNear(lOut[0], Expected("recognition")["descriptor"], 1e-4, "descriptor");
}

TEST_P(FaceNetGolden, AgeAndGenderLogitsMatchTheReference)
{
    auto lExpected = Expected("agegender");
    const std::vector<NetOutput> lOut = Build(BuildAgeGenderNet, "age_gender_model")->Run(Crop());
    ASSERT_EQ(lOut.size(), 2u);
    ExpectNear(lOut[0], lExpected["age"], 1e-4, "age");
    ExpectNear(lOut[1], lExpected["genderLogits"], 1e-4, "gender logits");
}

// Each case is named after its golden files.
INSTANTIATE_TEST_SUITE_P(Crops, FaceNetGolden,
                         ::testing::Combine(::testing::Values("face150", "face85x102"),
                                            ::testing::Values(NetKernels::Fastest, NetKernels::OneDnnOnly)),
                         [](const auto &aInfo) {
                             return std::string(std::get<0>(aInfo.param)) +
                                    (std::get<1>(aInfo.param) == NetKernels::Fastest ? "" : "_OneDnnOnly");
                         });
