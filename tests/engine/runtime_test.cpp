// The model runtime: weight manifests, the reference's preprocessing, the working-block arena and the
// network builder's layout conversions.
#include "runtime/Arena.h"
#include "runtime/LibrarySupport.h"
#include "runtime/ModelError.h"
#include "runtime/NetBuilder.h"
#include "runtime/Preprocess.h"
#include "runtime/Weights.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using namespace quorvex::engine;

namespace {

class ManifestFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("quorvex_manifest_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(FDir);
    }
    void TearDown() override { fs::remove_all(FDir); }

    fs::path Write(const std::string &aName, const std::string &aContent)
    {
        std::ofstream(FDir / aName, std::ios::binary) << aContent;
        return FDir / aName;
    }

    fs::path FDir;
};

std::string Bytes(std::initializer_list<unsigned char> aBytes)
{
    return std::string(aBytes.begin(), aBytes.end());
}

}  // namespace

TEST_F(ManifestFixture, DecodesQuantisedFloatAndIntTensors)
{
    // q = 0, 1, 255 with scale 0.1 and min -1, then float32 1.5 and int32 -7.
    std::string lBin = Bytes({0, 1, 255});
    const float lFloat = 1.5f;
    const int32_t lInt = -7;
    lBin.append(reinterpret_cast<const char *>(&lFloat), 4);
    lBin.append(reinterpret_cast<const char *>(&lInt), 4);
    Write("m.bin", lBin);
    const auto lManifest = Write("m-weights_manifest.json", R"([{"paths": ["m.bin"], "weights": [
        {"name": "q", "shape": [3], "dtype": "float32", "quantization": {"scale": 0.1, "min": -1, "dtype": "uint8"}},
        {"name": "f", "shape": [1, 1], "dtype": "float32"},
        {"name": "i", "shape": [], "dtype": "int32"}]}])");
    const WeightSet lSet = LoadWeights(lManifest);
    ASSERT_EQ(lSet.Size(), 3u);
    const Tensor &lQ = lSet.Get("q", {3});
    EXPECT_FLOAT_EQ(lQ.values[0], -1.0f);
    EXPECT_FLOAT_EQ(lQ.values[1], static_cast<float>(1 * 0.1 - 1));
    EXPECT_FLOAT_EQ(lQ.values[2], static_cast<float>(255 * 0.1 - 1));
    EXPECT_FLOAT_EQ(lSet.Get("f", {1, 1}).values[0], 1.5f);
    EXPECT_FLOAT_EQ(lSet.Get("i").values[0], -7.0f);
    EXPECT_THROW(lSet.Get("q", {1, 3}), ModelError);
    EXPECT_THROW(lSet.Get("absent"), ModelError);
}

TEST_F(ManifestFixture, DamagedFilesAreModelErrors)
{
    const std::string lWeights = R"("weights": [{"name": "w", "shape": [4], "dtype": "float32",
        "quantization": {"scale": 1, "min": 0, "dtype": "uint8"}}])";
    struct Case {
        const char *what;
        std::string manifest;
        std::string bin;
    };
    const Case lCases[] = {
        {"bin too short", R"([{"paths": ["x.bin"], )" + lWeights + "}]", Bytes({1, 2, 3})},
        {"bin too long", R"([{"paths": ["x.bin"], )" + lWeights + "}]", Bytes({1, 2, 3, 4, 5})},
        {"bin missing", R"([{"paths": ["absent.bin"], )" + lWeights + "}]", ""},
        {"truncated JSON", R"([{"paths": ["x.bin"], "weights": [{"name": "w", "sha)", Bytes({1, 2, 3, 4})},
        {"not JSON", "\x89PNG garbage", ""},
        {"wrong member type", R"([{"paths": "x.bin", )" + lWeights + "}]", Bytes({1, 2, 3, 4})},
        {"negative shape", R"([{"paths": ["x.bin"], "weights": [{"name": "w", "shape": [-4], "dtype": "float32"}]}])",
         ""},
        {"absurd shape",
         R"([{"paths": ["x.bin"], "weights": [{"name": "w", "shape": [100000, 100000], "dtype": "float32"}]}])", ""},
        {"unknown dtype", R"([{"paths": ["x.bin"], "weights": [{"name": "w", "shape": [1], "dtype": "complex64"}]}])",
         Bytes({0, 0, 0, 0})},
        {"deep nesting", std::string(5000, '['), ""},
    };
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(lCase.what);
        Write("x.bin", lCase.bin);
        const auto lManifest = Write("x-weights_manifest.json", lCase.manifest);
        EXPECT_THROW(LoadWeights(lManifest), ModelError);
    }
    EXPECT_THROW(LoadWeights(FDir / "nothing-weights_manifest.json"), ModelError);
}

TEST(Preprocess, SquareGeometryFollowsTheReference)
{
    struct Case {
        int w, h;
        SquarePad pad;
        SquareGeometry expected;
    } const lCases[] = {
        {10, 10, SquarePad::Centre, {10, 0, 0}}, {10, 7, SquarePad::BottomRight, {10, 0, 0}},
        {10, 7, SquarePad::Centre, {10, 0, 1}},  // d = 3: round(1.5) = 2 after, 1 before
        {6, 10, SquarePad::Centre, {10, 2, 0}},  // d = 4: 2 after, 2 before
        {5, 10, SquarePad::Centre, {10, 2, 0}},  // d = 5: 3 after, 2 before
    };
    for (const Case &lCase : lCases) {
        const SquareGeometry lGeo = SquareGeometryOf(lCase.w, lCase.h, lCase.pad);
        EXPECT_EQ(lGeo.side, lCase.expected.side);
        EXPECT_EQ(lGeo.offsetX, lCase.expected.offsetX) << lCase.w << "x" << lCase.h;
        EXPECT_EQ(lGeo.offsetY, lCase.expected.offsetY) << lCase.w << "x" << lCase.h;
    }
}

namespace {

// The blob's value at plane c, row y, column x.
float BlobAt(const cv::Mat &aBlob, int c, int y, int x)
{
    return aBlob.ptr<float>()[(static_cast<size_t>(c) * aBlob.size[2] + static_cast<size_t>(y)) * aBlob.size[3] +
                              static_cast<size_t>(x)];
}

}  // namespace

TEST(Preprocess, ResizeSamplesWithoutHalfPixelCentres)
{
    // A 3-wide, 2-high picture padded at the bottom to 3×3 and resized to 2×2: source step 1.5.
    cv::Mat lImage(2, 3, CV_8UC3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            lImage.at<cv::Vec3b>(y, x) = cv::Vec3b(0, 0, static_cast<uchar>(10 * (y * 3 + x) + 10));  // red channel
    cv::Mat lBlob;
    InputBlob(lImage, 2, SquarePad::BottomRight, cv::Scalar::all(0), 1, lBlob);
    ASSERT_EQ(lBlob.dims, 4);
    ASSERT_EQ(lBlob.size[2], 2);
    ASSERT_EQ(lBlob.size[3], 2);
    // (0,0) samples (0,0). (0,1) samples x = 1.5: mix of 20 and 30. Row 1 samples y = 1.5: half row 1, half padding.
    EXPECT_FLOAT_EQ(BlobAt(lBlob, 0, 0, 0), 10.0f);
    EXPECT_FLOAT_EQ(BlobAt(lBlob, 0, 0, 1), 25.0f);
    EXPECT_FLOAT_EQ(BlobAt(lBlob, 0, 1, 0), 20.0f);  // (40 + 0) / 2
    EXPECT_FLOAT_EQ(BlobAt(lBlob, 0, 1, 1), 27.5f);  // (55 + 0) / 2
    EXPECT_FLOAT_EQ(BlobAt(lBlob, 1, 0, 0), 0.0f);   // B, G, R became R, G, B
}

// The mirror image read in place is the mirror image copied, bit for bit: shrunk and enlarged, wide and tall,
// with padding on either side, and a picture taken as a view into a larger one (rows with a stride).
TEST(Preprocess, AMirroredReadIsTheBlobOfTheFlippedPicture)
{
    struct Case {
        int w, h, size;
        SquarePad pad;
    };
    const Case lCases[] = {
        {37, 23, 16, SquarePad::BottomRight}, {37, 23, 16, SquarePad::Centre}, {23, 37, 50, SquarePad::Centre},
        {9, 9, 9, SquarePad::BottomRight},    {5, 2, 150, SquarePad::Centre},  {64, 48, 31, SquarePad::BottomRight},
    };
    cv::Mat lLarge(80, 80, CV_8UC3);
    cv::randu(lLarge, 0, 256);
    const cv::Scalar lMean(122.782, 117.001, 104.298);
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(std::to_string(lCase.w) + "x" + std::to_string(lCase.h) + " to " + std::to_string(lCase.size));
        const cv::Mat lPicture = lLarge(cv::Rect(3, 5, lCase.w, lCase.h));
        cv::Mat lFlipped, lRead, lCopied, lUnmirrored;
        cv::flip(lPicture, lFlipped, 1);
        InputBlob(lPicture, lCase.size, lCase.pad, lMean, 1.0 / 255, lRead, true);
        InputBlob(lFlipped, lCase.size, lCase.pad, lMean, 1.0 / 255, lCopied);
        InputBlob(lPicture, lCase.size, lCase.pad, lMean, 1.0 / 255, lUnmirrored);
        EXPECT_EQ(cv::norm(lRead, lCopied, cv::NORM_INF), 0.0);
        EXPECT_GT(cv::norm(lUnmirrored, lCopied, cv::NORM_INF), 0.0);
    }
}

TEST(Preprocess, BlobIsPlanarAndNormalised)
{
    // Two pixels on a row: the square's second row is padding, (0 - mean) * scale.
    cv::Mat lImage(1, 2, CV_8UC3);
    lImage.at<cv::Vec3b>(0, 0) = {255, 0, 0};  // B, G, R
    lImage.at<cv::Vec3b>(0, 1) = {0, 255, 255};
    cv::Mat lBlob;
    InputBlob(lImage, 2, SquarePad::BottomRight, cv::Scalar(127.5, 127.5, 127.5), 1 / 127.5, lBlob);
    ASSERT_EQ(lBlob.dims, 4);
    const float *lData = lBlob.ptr<float>();
    const float lExpected[] = {-1, 1, -1, -1, -1, 1, -1, -1, 1, -1, -1, -1};  // R plane, G plane, B plane
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(lData[i], lExpected[i]) << i;
    // A blob of the right shape is written in place.
    const float *lBefore = lBlob.ptr<float>();
    InputBlob(lImage, 2, SquarePad::BottomRight, cv::Scalar::all(0), 1, lBlob);
    EXPECT_EQ(lBlob.ptr<float>(), lBefore);
}

TEST(Arena, AllocatesAlignedUntilFullAndReleasesToAMark)
{
    alignas(64) unsigned char lBlock[256];
    Arena lArena(lBlock + 1, 200);
    void *lA = lArena.Allocate(10, 16);
    ASSERT_NE(lA, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lA) % 16, 0u);
    const size_t lMark = lArena.Mark();
    EXPECT_NE(lArena.Allocate(100, 8), nullptr);
    EXPECT_EQ(lArena.Allocate(100, 8), nullptr);  // would run past the block
    lArena.Release(lMark);
    EXPECT_NE(lArena.Allocate(100, 8), nullptr);
    EXPECT_EQ(lArena.AllocateArray<double>(SIZE_MAX / 4), nullptr);  // size overflow
    EXPECT_EQ(Arena(nullptr, 100).Allocate(1), nullptr);
}

TEST(NetBuilder, SameStrideTwoConvPadsBottomRightLikeTf)
{
    // 1-channel 4×4 input of ones, 3×3 filter of ones, stride 2, SAME: TF pads one row/column at the
    // bottom/right only, so the outputs are 9, 6, 6, 4 (a symmetric pad would give 4, 6, 6, 9).
    Tensor lFilter{{3, 3, 1, 1}, std::vector<float>(9, 1.0f)};
    NetBuilder lB;
    Node lX = lB.Input(1, 4, 4);
    lX = lB.Conv("c", lX, ConvWeights::FromHWIO(lFilter), {.stride = 2, .pad = Pad::Same()});
    lB.MarkOutput(lX);
    Net lNet = lB.Finish();
    NetRun lRun(lNet, 1);
    const int lShape[] = {1, 1, 4, 4};
    std::vector<cv::Mat> lOutputs;
    lRun.Forward(cv::Mat(4, lShape, CV_32F, cv::Scalar(1)), lOutputs);
    const cv::Mat &lOut = lOutputs.front();
    ASSERT_EQ(lOut.total(), 4u);
    const float *lData = lOut.ptr<float>();
    EXPECT_FLOAT_EQ(lData[0], 9);
    EXPECT_FLOAT_EQ(lData[1], 6);
    EXPECT_FLOAT_EQ(lData[2], 6);
    EXPECT_FLOAT_EQ(lData[3], 4);
}

TEST(NetBuilder, HwioFiltersBecomeOihwAndNarrowShortcutsAddAsZeros)
{
    // 1×1 conv, 2 inputs → 3 outputs with weight[i][o] = 10 i + o; input channels (1, 2); then add the input
    // itself (2 channels) as a shortcut: channel 2 has no shortcut partner.
    Tensor lFilter{{1, 1, 2, 3}, {0, 1, 2, 10, 11, 12}};
    NetBuilder lB;
    const Node lIn = lB.Input(2, 1, 1);
    const Node lConv = lB.Conv("c", lIn, ConvWeights::FromHWIO(lFilter), {.stride = 1, .pad = Pad::Valid()});
    lB.MarkOutput(lB.Add("sum", lConv, lIn));
    Net lNet = lB.Finish();
    NetRun lRun(lNet, 1);
    const int lShape[] = {1, 2, 1, 1};
    cv::Mat lInput(4, lShape, CV_32F);
    lInput.ptr<float>()[0] = 1;
    lInput.ptr<float>()[1] = 2;
    std::vector<cv::Mat> lOutputs;
    lRun.Forward(lInput, lOutputs);
    const cv::Mat &lOut = lOutputs.front();
    ASSERT_EQ(lOut.total(), 3u);
    EXPECT_FLOAT_EQ(lOut.ptr<float>()[0], 0 * 1 + 10 * 2 + 1);
    EXPECT_FLOAT_EQ(lOut.ptr<float>()[1], 1 * 1 + 11 * 2 + 2);
    EXPECT_FLOAT_EQ(lOut.ptr<float>()[2], 2 * 1 + 12 * 2);
}

// Sums run in place: a conv accumulates into its shortcut's buffer when nothing reads that buffer later. A
// shortcut still read afterwards keeps its value, and a second pass gives the same results (no leftover sum).
TEST(NetBuilder, SumsInPlaceOnlyWhereTheShortcutIsNotReadAgain)
{
    const auto lScale = [](float aWeight, float aBias) {
        return ConvWeights{cv::Mat(std::vector<int>{1, 1, 1, 1}, CV_32F, cv::Scalar(aWeight)), {aBias}, 1, {}, {}};
    };
    const ConvOptions lValid{.stride = 1, .pad = Pad::Valid()};
    NetBuilder lB;
    const Node lIn = lB.Input(1, 2, 2);
    const Node lA = lB.Conv("a", lIn, lScale(1, -2.5f), lValid);                                  // x - 2.5
    const Node lS = lB.Relu("s/relu", lB.Add("s", lB.Conv("b", lA, lScale(-2, 0), lValid), lA));  // relu(2.5 - x)
    const Node lT = lB.Add("t", lB.Conv("c", lIn, lScale(3, 0), lValid), lS);                     // 3x + s
    lB.MarkOutput(lT);
    lB.MarkOutput(lB.Conv("d", lS, lScale(10, 0), lValid));  // reads s after t
    Net lNet = lB.Finish();
    NetRun lRun(lNet, 1);
    const int lShape[] = {1, 1, 2, 2};
    cv::Mat lInput(4, lShape, CV_32F);
    for (int i = 0; i < 4; ++i)
        lInput.ptr<float>()[i] = static_cast<float>(i + 1);
    for (int lPass = 0; lPass < 2; ++lPass) {
        SCOPED_TRACE(lPass);
        std::vector<cv::Mat> lOutputs;
        lRun.Forward(lInput, lOutputs);
        ASSERT_EQ(lOutputs.size(), 2u);
        const float lExpectedT[] = {4.5f, 6.5f, 9, 12}, lExpectedD[] = {15, 5, 0, 0};
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(lOutputs[0].ptr<float>()[i], lExpectedT[i]) << i;
            EXPECT_FLOAT_EQ(lOutputs[1].ptr<float>()[i], lExpectedD[i]) << i;
        }
    }
}

// Layer results share memory where their lives do not overlap; an output computed early (a dense layer's, held
// in its own plain buffer) keeps its value while the later layers run, and across passes.
TEST(NetBuilder, AnEarlyOutputSurvivesTheLayersAfterIt)
{
    constexpr int kChannels = 8, kSide = 4, kPicked = 16;  // a whole 8-channel block: no padded channels
    // A 1×1 conv from aIn to aOut channels: aWeight times input channel o % aIn into output channel o.
    const auto lScale = [](float aWeight, int aIn, int aOut) {
        cv::Mat lFilter(std::vector<int>{1, 1, aIn, aOut}, CV_32F, cv::Scalar(0));
        for (int o = 0; o < aOut; ++o)
            lFilter.ptr<float>()[(o % aIn) * aOut + o] = aWeight;  // HWIO: [0][0][o % aIn][o]
        return ConvWeights{lFilter, std::vector<float>(static_cast<size_t>(aOut), 0.0f), 1, {}, {}};
    };
    // The dense layer picks the first kPicked values of its input flattened as (h, w, c).
    std::vector<float> lPick(kSide * kSide * kChannels * kPicked, 0.0f);
    for (int o = 0; o < kPicked; ++o)
        lPick[static_cast<size_t>(o * kPicked + o)] = 1;
    const Tensor lPickWeights{{kSide * kSide * kChannels, kPicked}, lPick};
    const ConvOptions lValid{.stride = 1, .pad = Pad::Valid()};
    NetBuilder lB;
    const Node lA = lB.Conv("a", lB.Input(kChannels, kSide, kSide), lScale(2, kChannels, kChannels), lValid);
    lB.MarkOutput(lB.Dense("e", lA, lPickWeights));
    // The layers after it are wider, so that their memory spans any place the early output could take.
    const Node lWide = lB.Conv("b", lA, lScale(3, kChannels, 4 * kChannels), lValid);
    const Node lC = lB.Conv("c", lWide, lScale(5, 4 * kChannels, 4 * kChannels), lValid);
    lB.MarkOutput(lB.Conv("d", lC, lScale(7, 4 * kChannels, kChannels), lValid));
    Net lNet = lB.Finish();
    NetRun lRun(lNet, 1);
    const int lShape[] = {1, kChannels, kSide, kSide};
    cv::Mat lInput(4, lShape, CV_32F);
    for (size_t i = 0; i < lInput.total(); ++i)
        lInput.ptr<float>()[i] = static_cast<float>(i % 7 + 1);
    for (int lPass = 0; lPass < 2; ++lPass) {
        SCOPED_TRACE(lPass);
        std::vector<cv::Mat> lOutputs;
        lRun.Forward(lInput, lOutputs);
        ASSERT_EQ(lOutputs.size(), 2u);
        for (int o = 0; o < kPicked; ++o) {  // row 0, column o / 8, channel o % 8 of 2x
            const float lX = lInput.ptr<float>()[(o % kChannels) * kSide * kSide + o / kChannels];
            EXPECT_FLOAT_EQ(lOutputs[0].ptr<float>()[o], 2 * lX) << o;
        }
        for (size_t i = 0; i < lInput.total(); ++i)
            EXPECT_FLOAT_EQ(lOutputs[1].ptr<float>()[i], 210 * lInput.ptr<float>()[i]) << i;
    }
}

// What the C entry points make of a failure: a code for what every library reports, the model's text on stderr
// once, and only recognition's extraction (MappedCall) lets the rest through.
TEST(LibraryBoundary, FailuresBecomeCodesAndAModelErrorIsDescribed)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GuardedCall(MERR_INVALID_PARAM, []() -> MRESULT { throw ModelError("x.json: truncated shard"); }),
              MERR_MODEL_UNAVAILABLE);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quorvex engine: model unavailable: x.json: truncated shard\n");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GuardedCall(MERR_INVALID_PARAM, []() -> MRESULT { throw std::bad_alloc(); }), MERR_NO_MEMORY);
    EXPECT_EQ(GuardedCall(MERR_BAD_STATE, []() -> MRESULT { throw std::runtime_error("net"); }), MERR_BAD_STATE);
    EXPECT_EQ(GuardedCall(MERR_BAD_STATE, []() -> MRESULT { return MERR_FACE_TOO_SMALL; }), MERR_FACE_TOO_SMALL);
    EXPECT_EQ(MappedCall([]() -> MRESULT { throw std::bad_alloc(); }), MERR_NO_MEMORY);
    EXPECT_THROW(MappedCall([]() -> MRESULT { throw std::runtime_error("net"); }), std::runtime_error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
