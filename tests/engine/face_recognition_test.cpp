// The recognition library behind face_recognition.h: the feature record, the score, and extraction and
// matching on a demo picture (faces boxed by hand from the reference's detections, so that these tests do
// not depend on the detection library).
#include "recognition/FaceDescriptor.h"
#include "recognition/FaceFeature.h"
#include "recognition/FaceMatching.h"
#include "face_recognition.h"
#include "model_folder.h"
#include "support/PictureFile.h"
#include "runtime/ModelFolder.h"

#include <opencv2/imgproc.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

using namespace quorvex::engine;

namespace {

// A fixed, repeatable descriptor with values of both signs between -0.1 and 0.1. Since the values
// vary along the array, a record that shifted or swapped them would not compare equal.
Descriptor SampleDescriptor()
{
    Descriptor lD;
    for (size_t i = 0; i < kDescriptorLength; ++i)
        lD[i] = std::sin(static_cast<float>(i)) * 0.1f;
    return lD;
}

// Packs a descriptor into a record. The vector is sized first because a span of fixed extent
// requires exactly kFeatureBytes bytes behind its pointer.
std::vector<uint8_t> FeatureOf(const Descriptor &aD)
{
    std::vector<uint8_t> lBytes(kFeatureBytes);
    WriteFeature(aD, std::span<uint8_t, kFeatureBytes>(lBytes.data(), kFeatureBytes));
    return lBytes;
}

// The three faces of sample1.jpg (1920 × 1280).
const IMG_RECT kSample1Faces[] = {{414, 355, 592, 594}, {838, 421, 1025, 648}, {1476, 200, 1679, 440}};

// One engine over its own block, and sample1.jpg.
class RecognitionFixture : public ::testing::Test {
protected:
    // 1,048,576 bytes, far more than the 520 of one feature record. Extract also uses it as the
    // end of the range in which a feature may lie.
    static constexpr int32_t kBlock = 1 << 20;

    // If an assertion fails here, GoogleTest skips the test body but still runs TearDown, which
    // then reports the failed release as well.
    void SetUp() override
    {
        ASSERT_EQ(FaceRec_InitialEngine(FBlock.data(), kBlock, &FEngine), MERR_NONE);
        ASSERT_NE(FEngine, nullptr);
    }
    // Expects a clean release, so a test must not release FEngine itself. Tests that need to start
    // or release an engine of their own use a separate block and handle.
    void TearDown() override { EXPECT_EQ(FaceRec_UninitialEngine(FEngine), MERR_NONE); }

    // Read on first use and then shared by the tests of this process. Anything that needs a
    // changed picture has to write to another Mat, as the resized and turned pictures below do.
    static const cv::Mat &Sample1()
    {
        static const cv::Mat sPicture = quorvex::engine::testing::ReadPicture(quorvex::engine::testing::DemoPicture(1));
        return sPicture;
    }

    // Extracts and copies out a feature; empty on failure (the code is in FLastCode).
    std::vector<uint8_t> Extract(const cv::Mat &aPicture, IMG_RECT aBox, int32_t aOrient = FACE_ORIENT_0)
    {
        // The descriptor refers to aPicture, which therefore has to stay alive until the
        // extraction call returns.
        IMG_OFFSCREEN lImage = quorvex::engine::testing::OffscreenOf(aPicture);
        FaceRec_FACEINPUT lInput{aBox, aOrient};
        FaceRec_FACEMODEL lModel{};
        FLastCode = FaceRec_ExtractFRFeature(FEngine, &lImage, &lInput, &lModel);
        if (FLastCode != MERR_NONE)
            return {};
        // Checks both ends of the record, not just its start: pointer plus size may equal the end
        // of the block but not pass it.
        const auto *lBlock = FBlock.data();
        EXPECT_TRUE(lModel.pbFeature >= lBlock && lModel.pbFeature + lModel.lFeatureSize <= lBlock + kBlock)
            << "feature outside the block";
        // The two pointers select the vector's range constructor, which copies the bytes. Features
        // from several extractions can then be kept side by side, whatever later happens in the
        // block.
        return {lModel.pbFeature, lModel.pbFeature + lModel.lFeatureSize};
    }

    // Passes each vector's own length as the record size, so a test presents a short record simply
    // by shortening the vector. aScore goes straight to the library, which lets callers preset it
    // and see whether a failed match wrote to it.
    MRESULT Match(std::vector<uint8_t> &aA, std::vector<uint8_t> &aB, float &aScore)
    {
        FaceRec_FACEMODEL lA{aA.data(), static_cast<int32_t>(aA.size())},
            lB{aB.data(), static_cast<int32_t>(aB.size())};
        return FaceRec_FacePairMatching(FEngine, &lA, &lB, &aScore);
    }

    // Outlives the engine: TearDown releases FEngine before the members are destroyed. It must not
    // be resized in a test, since the engine was started on its address.
    std::vector<uint8_t> FBlock = std::vector<uint8_t>(kBlock);
    MHandle FEngine = nullptr;
    // Set by each Extract call and not by Match, so it has to be read before the next extraction.
    MRESULT FLastCode = MERR_NONE;
};

}  // namespace

// Writes a record, reads it back, then damages copies of it one way at a time. The codes separate
// a record of another version from one that cannot be read as a feature at all.
TEST(FeatureRecord, RoundTripsAndRejectsEveryDamage)
{
    const Descriptor lD = SampleDescriptor();
    const std::vector<uint8_t> lGood = FeatureOf(lD);
    // 8 header bytes and 128 floats of 4 bytes: 8 + 512 = 520.
    ASSERT_EQ(lGood.size(), 520u);
    EXPECT_EQ(std::memcmp(lGood.data(), "QVFR\x02\x00\x80\x00", 8), 0)
        << "header: magic, version 2, 128 values, little-endian";
    Descriptor lBack{};
    ASSERT_EQ(ReadFeature(lGood.data(), static_cast<int64_t>(lGood.size()), lBack), MERR_NONE);
    // Compared exactly, without a tolerance, because storing a float and reading it back must not
    // change its value.
    EXPECT_EQ(lBack, lD);

    struct Damage {
        const char *what;
        size_t at;  // byte to overwrite (SIZE_MAX: none)
        uint8_t value;
        int64_t sizeChange;  // added to the size given
        int code;
    };
    // The version is a 16-bit little-endian number in bytes 4 and 5, so setting byte 5 to 1 makes
    // it 0x0102, and a reader that looked at byte 4 alone would still see 2. The size changes turn
    // 520 into 519, 521, 8, 5 and -480.
    const Damage lDamages[] = {
        {"magic", 0, 'X', 0, MERR_FEATURE_PARSE},
        {"version 1, before the mirrored view", 4, 1, 0, MERR_FEATURE_VERSION},
        {"version 256", 5, 1, 0, MERR_FEATURE_VERSION},
        {"value count 127", 6, 127, 0, MERR_FEATURE_PARSE},
        {"one byte short", SIZE_MAX, 0, -1, MERR_FEATURE_PARSE},
        {"one byte long", SIZE_MAX, 0, 1, MERR_FEATURE_PARSE},
        {"header only", SIZE_MAX, 0, -512, MERR_FEATURE_PARSE},
        {"shorter than a header", SIZE_MAX, 0, -515, MERR_FEATURE_PARSE},
        {"negative size", SIZE_MAX, 0, -1000, MERR_FEATURE_PARSE},
        {"a NaN value", 8 + 4 * 5 + 3, 0x7F, 0, MERR_FEATURE_PARSE},  // exponent all ones with a mantissa
    };
    for (const Damage &lDamage : lDamages) {
        std::vector<uint8_t> lBytes = lGood;
        // Gives the buffer 528 bytes, so the case that claims 521 still describes memory that
        // exists. The size passed below comes from kFeatureBytes and not from this vector.
        lBytes.resize(lBytes.size() + 8);
        if (lDamage.at != SIZE_MAX)
            lBytes[lDamage.at] = lDamage.value;
        // The NaN case needs two bytes. Value 5 occupies bytes 28 to 31, and 0x7F in byte 31 with
        // 0xC0 in byte 30 gives 0x7FC0 as its upper half: all exponent bits and the top mantissa
        // bit set. With byte 31 alone, the last exponent bit would depend on the old byte 30 and
        // the value could stay finite.
        if (lDamage.at == 8 + 4 * 5 + 3)
            lBytes[lDamage.at - 1] = 0xC0;
        EXPECT_EQ(ReadFeature(lBytes.data(), static_cast<int64_t>(kFeatureBytes) + lDamage.sizeChange, lBack),
                  lDamage.code)
            << lDamage.what;
    }
    EXPECT_EQ(ReadFeature(nullptr, static_cast<int64_t>(kFeatureBytes), lBack), MERR_FEATURE_PARSE);
}

TEST(SimilarityScore, IsAPercentageFallingWithDistanceAndFiftyAtTheThreshold)
{
    // Ties the percentage to the decision distance. The matching test below relies on it when it
    // expects the same person above 50 and different people below.
    EXPECT_FLOAT_EQ(SimilarityScore(kSamePersonDistance), 50.0f);
    float lPrevious = SimilarityScore(0);
    EXPECT_LE(lPrevious, 100.0f);
    EXPECT_GT(lPrevious, 95.0f);
    // Compares each score with the one before it, so the curve may level off but never rise. After
    // the last step, near a distance of 2.5, the score must be under 1.
    for (double d = 0.05; d < 2.5; d += 0.05) {
        const float lScore = SimilarityScore(d);
        EXPECT_LE(lScore, lPrevious) << d;
        EXPECT_GE(lScore, 0.0f);
        lPrevious = lScore;
    }
    EXPECT_LT(lPrevious, 1.0f);
    const Descriptor lA = SampleDescriptor();
    Descriptor lB = lA;
    // Changes of 0.3 and -0.4 in two values give a Euclidean distance of sqrt(0.09 + 0.16) = 0.5.
    // The small tolerance below allows for float rounding.
    lB[7] += 0.3f;
    lB[9] -= 0.4f;
    EXPECT_NEAR(DescriptorDistance(lA, lB), 0.5, 1e-6);
}

TEST(RecognitionEngine, StartsOnlyWithABlockThatHoldsAFeature)
{
    // 528 bytes, just above the size of one record. The same block is refused when 16 or -5 is
    // given as its size and accepted at its full size.
    std::vector<uint8_t> lBlock(kFeatureBytes + 8);
    MHandle lEngine = nullptr;
    EXPECT_EQ(FaceRec_InitialEngine(lBlock.data(), 16, &lEngine), MERR_NO_MEMORY);
    EXPECT_EQ(FaceRec_InitialEngine(nullptr, 1 << 20, &lEngine), MERR_NO_MEMORY);
    EXPECT_EQ(FaceRec_InitialEngine(lBlock.data(), -5, &lEngine), MERR_NO_MEMORY);
    EXPECT_EQ(lEngine, nullptr) << "a failed initialisation leaves the handle alone";
    // The block is good here, so the null handle address is the only cause of the refusal.
    EXPECT_EQ(FaceRec_InitialEngine(lBlock.data(), static_cast<int32_t>(lBlock.size()), nullptr), MERR_INVALID_PARAM);
    ASSERT_EQ(FaceRec_InitialEngine(lBlock.data(), static_cast<int32_t>(lBlock.size()), &lEngine), MERR_NONE);
    EXPECT_EQ(FaceRec_UninitialEngine(lEngine), MERR_NONE);
    EXPECT_EQ(FaceRec_UninitialEngine(lEngine), MERR_BAD_STATE) << "released twice";
}

// The fixture's engine has loaded the networks of the default folder; an engine started on another folder must
// not reuse them, and the live engine keeps its own.
TEST_F(RecognitionFixture, AnEngineReadsTheModelFolderItStartsOnAndKeepsIt)
{
    std::vector<uint8_t> lBlock(1 << 16);
    MHandle lEngine = nullptr;
    // Takes effect for engines started from now on. The fixture's engine was started in SetUp,
    // before this call.
    ASSERT_EQ(FaceEngine_SetModelFolder("/nonexistent-quorvex-models"), MERR_NONE);
    ::testing::internal::CaptureStderr();
    // EXPECT and not ASSERT, so that a failure does not leave the test early with stderr still
    // captured and the wrong folder still set for the tests that follow.
    EXPECT_EQ(FaceRec_InitialEngine(lBlock.data(), static_cast<int32_t>(lBlock.size()), &lEngine),
              MERR_MODEL_UNAVAILABLE);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::ContainsRegex(
                    "quorvex engine: model unavailable: .*nonexistent-quorvex-models.*face_landmark_68_model"));
    EXPECT_EQ(lEngine, nullptr);
    EXPECT_FALSE(Extract(Sample1(), kSample1Faces[0]).empty()) << "the live engine keeps its folder's networks";

    // Null brings back the default folder, as the successful start on the next line confirms.
    // Without this step, later engines in the same process would look in the folder that does not
    // exist.
    ASSERT_EQ(FaceEngine_SetModelFolder(nullptr), MERR_NONE);
    ASSERT_EQ(FaceRec_InitialEngine(lBlock.data(), static_cast<int32_t>(lBlock.size()), &lEngine), MERR_NONE);
    EXPECT_EQ(FaceRec_UninitialEngine(lEngine), MERR_NONE);
}

// Runs through the handle checks, the argument checks and the checks of the feature data. The
// preset outputs, a null feature pointer and a score of -1, must come through all these failures
// unchanged.
TEST_F(RecognitionFixture, UnknownHandlesAndBadArgumentsGetTheirCodes)
{
    IMG_OFFSCREEN lImage = quorvex::engine::testing::OffscreenOf(Sample1());
    FaceRec_FACEINPUT lInput{kSample1Faces[0], FACE_ORIENT_0};
    FaceRec_FACEMODEL lModel{};
    int lNotAnEngine = 0;
    float lScore = -1;
    EXPECT_EQ(FaceRec_ExtractFRFeature(nullptr, &lImage, &lInput, &lModel), MERR_BAD_STATE);
    EXPECT_EQ(FaceRec_ExtractFRFeature(&lNotAnEngine, &lImage, &lInput, &lModel), MERR_BAD_STATE);
    EXPECT_EQ(FaceRec_FacePairMatching(&lNotAnEngine, &lModel, &lModel, &lScore), MERR_BAD_STATE);
    EXPECT_EQ(FaceRec_UninitialEngine(&lNotAnEngine), MERR_BAD_STATE);
    EXPECT_EQ(FaceRec_ExtractFRFeature(FEngine, nullptr, &lInput, &lModel), MERR_INVALID_PARAM);
    EXPECT_EQ(FaceRec_ExtractFRFeature(FEngine, &lImage, nullptr, &lModel), MERR_INVALID_PARAM);
    IMG_OFFSCREEN lBad = lImage;
    lBad.u32PixelArrayFormat = 0x601;
    EXPECT_EQ(FaceRec_ExtractFRFeature(FEngine, &lBad, &lInput, &lModel), MERR_UNSUPPORTED_IMAGE);
    // Starts again from the good descriptor. Otherwise the unknown pixel format would remain and
    // the pitch case would be refused for the wrong reason.
    lBad = lImage;
    // A pitch counted in pixels instead of bytes: 1920, where a row of three-byte pixels needs
    // 5760.
    lBad.pi32Pitch[0] = lImage.i32Width;
    EXPECT_EQ(FaceRec_ExtractFRFeature(FEngine, &lBad, &lInput, &lModel), MERR_INVALID_PARAM);
    EXPECT_EQ(lModel.pbFeature, nullptr) << "no feature handed out on failure";
    EXPECT_EQ(FaceRec_FacePairMatching(FEngine, nullptr, &lModel, &lScore), MERR_INVALID_PARAM);
    EXPECT_EQ(FaceRec_FacePairMatching(FEngine, &lModel, &lModel, nullptr), MERR_INVALID_PARAM);
    // The record's address is valid but it holds a null pointer and size 0. That counts as
    // unreadable feature data, unlike the null record address above, which is an invalid argument.
    EXPECT_EQ(FaceRec_FacePairMatching(FEngine, &lModel, &lModel, &lScore), MERR_FEATURE_PARSE) << "an empty model";
    EXPECT_EQ(lScore, -1) << "no score on failure";
}

TEST_F(RecognitionFixture, FaceBoxesOutsideOrTooSmallAreRefused)
{
    struct Case {
        IMG_RECT box;
        int32_t orient;
        MRESULT code;
    };
    // In order: a box that starts at x = 2000, to the right of the 1920 px picture; a box only 10
    // px wide; a box whose right edge lies left of its left edge; and a good box with an unknown
    // orientation code.
    const Case lCases[] = {
        {{2000, 100, 2200, 300}, FACE_ORIENT_0, MERR_FACE_TOO_SMALL},
        {{500, 500, 510, 510}, FACE_ORIENT_0, MERR_FACE_TOO_SMALL},
        {{500, 500, 400, 600}, FACE_ORIENT_0, MERR_INVALID_PARAM},
        {{414, 355, 592, 594}, 7, MERR_INVALID_PARAM},
    };
    for (const Case &lCase : lCases) {
        EXPECT_TRUE(Extract(Sample1(), lCase.box, lCase.orient).empty());
        EXPECT_EQ(FLastCode, lCase.code) << lCase.box.left << "," << lCase.box.top;
    }
}

// Checks both sides of the 50 mark: one face at two sizes must score above it, and the three faces
// must score below it against each other.
TEST_F(RecognitionFixture, TellsTheSameFaceFromOthers)
{
    std::vector<std::vector<uint8_t>> lFeatures;
    for (const IMG_RECT &lBox : kSample1Faces) {
        lFeatures.push_back(Extract(Sample1(), lBox));
        ASSERT_EQ(FLastCode, MERR_NONE);
        ASSERT_EQ(lFeatures.back().size(), kFeatureBytes);
    }
    // The first face again, half the size and with a slightly different box: still the same person.
    cv::Mat lHalf;
    cv::resize(Sample1(), lHalf, {}, 0.5, 0.5, cv::INTER_AREA);
    // Exact halves of the first box would be 207, 177.5, 296 and 297. These edges are 2 to 3 px
    // off, so the test covers a shifted box as well as the smaller size.
    std::vector<uint8_t> lSmaller = Extract(lHalf, {210, 175, 298, 300});
    ASSERT_EQ(FLastCode, MERR_NONE);
    float lScore = 0;
    ASSERT_EQ(Match(lFeatures[0], lSmaller, lScore), MERR_NONE);
    EXPECT_GT(lScore, 50) << "the same face at half size";
    ASSERT_EQ(Match(lFeatures[0], lFeatures[0], lScore), MERR_NONE);
    EXPECT_GT(lScore, 90);
    // Starting j at i + 1 gives the pairs (0,1), (0,2) and (1,2), so no face is compared with
    // itself.
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = i + 1; j < 3; ++j) {
            ASSERT_EQ(Match(lFeatures[i], lFeatures[j], lScore), MERR_NONE);
            EXPECT_LT(lScore, 50) << "faces " << i << " and " << j << " are different people";
        }
}

TEST_F(RecognitionFixture, ATurnedPictureGivesTheSameFeatureWithItsOrientationCode)
{
    const std::vector<uint8_t> lUpright = Extract(Sample1(), kSample1Faces[2]);
    ASSERT_EQ(FLastCode, MERR_NONE);
    // The picture turned 90° counter-clockwise: the face lies on its side and needs a clockwise turn.
    cv::Mat lSideways;
    cv::rotate(Sample1(), lSideways, cv::ROTATE_90_COUNTERCLOCKWISE);
    const IMG_RECT &b = kSample1Faces[2];
    const int lW = Sample1().cols;
    // A counter-clockwise quarter turn takes (x, y) to (y, width - x), so the old right edge
    // becomes the new top. For the third face that is {200, 1920 - 1679, 440, 1920 - 1476} = {200,
    // 241, 440, 444}, with its 203 x 240 size now 240 x 203.
    const IMG_RECT lTurnedBox{b.top, lW - b.right, b.bottom, lW - b.left};
    std::vector<uint8_t> lTurned = Extract(lSideways, lTurnedBox, FACE_ORIENT_90);
    ASSERT_EQ(FLastCode, MERR_NONE);
    Descriptor lA{}, lB{};
    ASSERT_EQ(ReadFeature(lUpright.data(), static_cast<int64_t>(lUpright.size()), lA), MERR_NONE);
    ASSERT_EQ(ReadFeature(lTurned.data(), static_cast<int64_t>(lTurned.size()), lB), MERR_NONE);
    const double lRight = DescriptorDistance(lA, lB);
    EXPECT_LT(lRight, 0.05);
    // Read as upright, the same box is a sideways face: the landmark network misplaces the points and the
    // feature drifts far further.
    std::vector<uint8_t> lWrong = Extract(lSideways, lTurnedBox, FACE_ORIENT_0);
    ASSERT_EQ(FLastCode, MERR_NONE);
    ASSERT_EQ(ReadFeature(lWrong.data(), static_cast<int64_t>(lWrong.size()), lB), MERR_NONE);
    // The bound grows with the distance measured for the right code, and the added 0.05 keeps it
    // meaningful when that distance is close to zero. For example, 0.01 with the right code
    // requires more than 0.08 with the wrong one.
    EXPECT_GT(DescriptorDistance(lA, lB), 3 * lRight + 0.05);
}

TEST_F(RecognitionFixture, ANullOutputRecordStillExtractsAndMatchingChecksEachFeature)
{
    IMG_OFFSCREEN lImage = quorvex::engine::testing::OffscreenOf(Sample1());
    FaceRec_FACEINPUT lInput{kSample1Faces[1], FACE_ORIENT_0};
    // The output record is optional: a null one still gives MERR_NONE, unlike a null picture or
    // face input.
    EXPECT_EQ(FaceRec_ExtractFRFeature(FEngine, &lImage, &lInput, nullptr), MERR_NONE);
    std::vector<uint8_t> lGood = Extract(Sample1(), kSample1Faces[1]);
    ASSERT_EQ(FLastCode, MERR_NONE);
    float lScore = -1;
    std::vector<uint8_t> lVersion = lGood;
    lVersion[4] = 9;
    // The damaged record is tried in second and then in first place, which shows that both
    // arguments are checked.
    EXPECT_EQ(Match(lGood, lVersion, lScore), MERR_FEATURE_VERSION);
    EXPECT_EQ(Match(lVersion, lGood, lScore), MERR_FEATURE_VERSION);
    std::vector<uint8_t> lShort(lGood.begin(), lGood.end() - 4);
    EXPECT_EQ(Match(lGood, lShort, lScore), MERR_FEATURE_PARSE);
    // Has the full length of 520 bytes but neither the right magic nor the right version. The
    // expected parse code means that a wrong magic decides before the version is considered.
    std::vector<uint8_t> lText(lGood.size(), 'A');
    EXPECT_EQ(Match(lText, lGood, lScore), MERR_FEATURE_PARSE);
    EXPECT_EQ(lScore, -1);
}

TEST(FaceLandmarks, ASecondPassMakesThemLessDependentOnTheBox)
{
    // The same face boxed tightly and boxed loosely (as a search on a shrunk picture may box it).
    const cv::Mat lPicture = quorvex::engine::testing::ReadPicture(quorvex::engine::testing::DemoPicture(1));
    // The loose box surrounds the tight one on all sides: x runs from 370 to 640 against 414 to
    // 592, and y from 300 to 630 against 355 to 594.
    const cv::Rect lTight(414, 355, 178, 239), lLoose(370, 300, 270, 330);
    // Finds the landmarks once from each box with the given number of passes and returns the mean
    // distance between matching points. A smaller result means that the box had less influence on
    // where the points landed.
    const auto lSpread = [&](int aPasses) {
        const Landmarks68 lA = FaceLandmarks(*SharedFaceNet(FaceNetKind::Landmarks, ModelFolder()), lPicture, lTight,
                                             FACE_ORIENT_0, aPasses);
        const Landmarks68 lB = FaceLandmarks(*SharedFaceNet(FaceNetKind::Landmarks, ModelFolder()), lPicture, lLoose,
                                             FACE_ORIENT_0, aPasses);
        double lSum = 0;
        for (size_t i = 0; i < 68; ++i)
            lSum += cv::norm(lA.points[i] - lB.points[i]);
        return lSum / 68;
    };
    const double lOnePass = lSpread(1), lTwoPasses = lSpread(2);
    // The second pass must more than halve the spread: if one pass leaves the points 4 px apart on
    // average, two passes must bring them under 2 px.
    EXPECT_LT(lTwoPasses, lOnePass / 2) << "mean point distance between the two boxes' landmarks, px";
}
