// The two detector networks against the reference's own outputs on lossless inputs (tests/engine/golden,
// see its README): raw network outputs at 1e-4 (logits relative to their size), final boxes at 1e-4 pixels.
#include "nets/SsdMobilenetV1.h"
#include "nets/TinyFaceDetector.h"
#include "runtime/Json.h"
#include "runtime/Weights.h"
#include "support/PictureFile.h"
#include "runtime/ModelFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace quorvex::engine;
namespace fs = std::filesystem;

namespace {

// The build passes this folder in as a macro. Pictures, raw outputs and expected boxes are all
// read from it.
const fs::path kGolden = QUORVEX_ENGINE_GOLDEN_DIR;
constexpr double kTolerance = 1e-4;

// Reads the whole file as raw floats in the machine's own byte order; leftover bytes that do not
// make a full float are dropped. A file that cannot be opened gives an empty vector, not an error,
// so callers must check the size before indexing.
std::vector<float> ReadFloats(const fs::path &aFile)
{
    std::ifstream lStream(aFile, std::ios::binary);
    std::vector<char> lBytes{std::istreambuf_iterator<char>(lStream), std::istreambuf_iterator<char>()};
    std::vector<float> lValues(lBytes.size() / sizeof(float));
    std::memcpy(lValues.data(), lBytes.data(), lValues.size() * sizeof(float));
    return lValues;
}

// The file is parsed once, on the first call, and the static keeps the returned reference valid
// for the tests that follow.
const JsonValue &GoldenDetections()
{
    static const JsonValue sJson = [] {
        std::ifstream lStream(kGolden / "detections.json");
        return ParseJson(std::string{std::istreambuf_iterator<char>(lStream), std::istreambuf_iterator<char>()});
    }();
    return sJson;
}

// Faces are compared index by index, so their order must match too. The count is asserted first
// because the loop indexes both lists, and a mismatch leaves this helper only, not the calling
// test. The reference stores a box as left, top, right, bottom.
void ExpectSameDetections(const std::vector<Detection> &aOurs, const JsonValue &aReference)
{
    const auto &lRef = aReference.AsArray("detections");
    ASSERT_EQ(aOurs.size(), lRef.size());
    for (size_t i = 0; i < lRef.size(); ++i) {
        const auto &lBox = lRef[i].At("box").AsArray("box");
        EXPECT_NEAR(aOurs[i].score, lRef[i].At("score").Number("score"), kTolerance) << "face " << i;
        EXPECT_NEAR(aOurs[i].left, lBox[0].Number("left"), kTolerance) << "face " << i;
        EXPECT_NEAR(aOurs[i].top, lBox[1].Number("top"), kTolerance) << "face " << i;
        EXPECT_NEAR(aOurs[i].right, lBox[2].Number("right"), kTolerance) << "face " << i;
        EXPECT_NEAR(aOurs[i].bottom, lBox[3].Number("bottom"), kTolerance) << "face " << i;
    }
}

// Each picture with our own kernels and with oneDNN's alone (what a CPU without AVX2 runs).
class DetectorGolden : public ::testing::TestWithParam<std::tuple<const char *, NetKernels>> {
protected:
    // A fatal failure here keeps the test body from running, so the detectors never get an empty
    // picture.
    void SetUp() override
    {
        FPicture = quorvex::engine::testing::ReadPicture(kGolden / (std::string(Name()) + ".bmp"));
        ASSERT_FALSE(FPicture.empty());
    }
    const char *Name() const { return std::get<0>(GetParam()); }
    NetKernels Kernels() const { return std::get<1>(GetParam()); }
    // The picture's name plus a suffix, such as sample1_384x256.ssd_boxes.f32. Both kernel choices
    // share one set of reference files.
    fs::path Golden(const std::string &aSuffix) const { return kGolden / (std::string(Name()) + aSuffix); }

    cv::Mat FPicture;
};

}  // namespace

TEST_P(DetectorGolden, SsdMatchesTheReference)
{
    SsdMobilenetV1 lNet(ModelWeights(ModelFolder(), SsdMobilenetV1::kModelName), Kernels());
    cv::Mat lBlob;
    SsdMobilenetV1::MakeInput(FPicture, lBlob);
    SsdMobilenetV1::Output lOut;
    lNet.Forward(lBlob, lOut);
    const auto lBoxes = ReadFloats(Golden(".ssd_boxes.f32"));
    const auto lScores = ReadFloats(Golden(".ssd_scores.f32"));
    // The loop below takes its bounds from the reference files, so their sizes are settled first.
    // Boxes lie flat, four values to an anchor: value 1 of anchor 2 is at 2 * 4 + 1 = 9.
    ASSERT_EQ(lBoxes.size(), 4u * SsdMobilenetV1::kAnchors);
    ASSERT_EQ(lScores.size(), static_cast<size_t>(SsdMobilenetV1::kAnchors));
    double lWorstBox = 0, lWorstScore = 0;
    for (size_t i = 0; i < lScores.size(); ++i) {
        lWorstScore = std::max(lWorstScore, std::abs(static_cast<double>(lOut.scores[i]) - lScores[i]));
        for (int c = 0; c < 4; ++c)
            lWorstBox = std::max(
                lWorstBox, std::abs(static_cast<double>(lOut.boxes[i][c]) - lBoxes[i * 4 + static_cast<size_t>(c)]));
    }
    EXPECT_LE(lWorstBox, kTolerance);
    EXPECT_LE(lWorstScore, kTolerance);
    // Selection runs on our own raw output, not on the reference's, so this covers the whole way
    // from picture to final boxes.
    ExpectSameDetections(SsdMobilenetV1::Select(lOut, FPicture.cols, FPicture.rows, 0.5, 100),
                         GoldenDetections().At(Name()).At("ssd"));
}

TEST_P(DetectorGolden, TinyDetectorMatchesTheReference)
{
    // The input size is chosen at construction, and MakeInput is called on this net, unlike the
    // SSD's static one.
    TinyFaceDetector lNet(ModelWeights(ModelFolder(), TinyFaceDetector::kModelName),
                          TinyFaceDetector::kDefaultInputSize, Kernels());
    cv::Mat lBlob;
    lNet.MakeInput(FPicture, lBlob);
    const std::vector<float> lGrid = lNet.Forward(lBlob);
    const auto lReference = ReadFloats(Golden(".tiny_grid.f32"));
    ASSERT_EQ(lGrid.size(), lReference.size());
    // Raw logits reach magnitudes of 10 and more: compared relative to max(1, |value|).
    double lWorst = 0;
    // A reference logit of -20 may be off by 20 * 1e-4 = 0.002, while one of 0.5 is held to 1e-4,
    // since the divisor never drops below 1.
    for (size_t i = 0; i < lGrid.size(); ++i)
        lWorst = std::max(lWorst, std::abs(static_cast<double>(lGrid[i]) - lReference[i]) /
                                      std::max(1.0, std::abs(static_cast<double>(lReference[i]))));
    EXPECT_LE(lWorst, kTolerance);
    ExpectSameDetections(lNet.Select(lGrid, FPicture.cols, FPicture.rows, 0.5),
                         GoldenDetections().At(Name()).At("tiny"));
}

// Each case is named after its golden files.
INSTANTIATE_TEST_SUITE_P(Pictures, DetectorGolden,
                         ::testing::Combine(::testing::Values("sample1_384x256", "sample6_180x270"),
                                            ::testing::Values(NetKernels::Fastest, NetKernels::OneDnnOnly)),
                         [](const auto &aInfo) {
                             // The suffix keeps the two kernel runs of one picture apart, as gtest
                             // needs unique names made of letters, digits and underscores. Two
                             // pictures and two kernel choices give four runs of each test.
                             return std::string(std::get<0>(aInfo.param)) +
                                    (std::get<1>(aInfo.param) == NetKernels::Fastest ? "" : "_OneDnnOnly");
                         });
