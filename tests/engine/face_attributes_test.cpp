// The age and gender libraries behind age_estimation.h and gender_estimation.h, and the smoothing of their
// Preview forms. Faces are boxed by hand from the reference's detections on the demo pictures.
#include "attributes/FaceAttributes.h"
#include "age_estimation.h"
#include "gender_estimation.h"
#include "support/PictureFile.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace quorvex::engine;

namespace {

// Runs the age and gender engines on hand-boxed faces and checks their values, error codes and use
// of caller memory. The fixture gives each engine its own block, and its helpers pack the boxes
// and orientation codes into one call, store the code in FLastCode and copy the results out. The
// tests cover normal faces, unusable faces, malformed calls, turned pictures and the Preview form.
// Blocks too small for the work are tried without the fixture, and AttributeSmoother is driven
// directly with made-up estimates. Engines must be initialised before use and closed while their
// blocks still exist.
const cv::Mat &Sample1()
{
    static const cv::Mat sPicture = quorvex::engine::testing::ReadPicture(quorvex::engine::testing::DemoPicture(1));
    return sPicture;
}

// The three faces of sample1.jpg, young women by the reference's reading (ages 26, 27, 26).
const std::vector<IMG_RECT> kSample1Faces = {{414, 355, 592, 594}, {838, 421, 1025, 648}, {1476, 200, 1679, 440}};

class AttributeFixture : public ::testing::Test {
protected:
    // 64 << 10 is 65536 bytes, handed to each engine as its whole working memory.
    static constexpr int32_t kBlock = 64 << 10;

    void SetUp() override
    {
        // ASSERT rather than EXPECT: a fatal failure here keeps the test body from running on a
        // null handle.
        ASSERT_EQ(AgeEst_InitAgeEngine(FAgeBlock.data(), kBlock, &FAge), MERR_NONE);
        ASSERT_EQ(GenderEst_InitGenderEngine(FGenderBlock.data(), kBlock, &FGender), MERR_NONE);
    }
    // Both engines must still close normally here, so a test may not close them itself. This also
    // shows that the refused Uninit calls in MalformedCallsGetTheirCodes left FGender open.
    void TearDown() override
    {
        EXPECT_EQ(AgeEst_UninitAgeEngine(FAge), MERR_NONE);
        EXPECT_EQ(GenderEst_UninitGenderEngine(FGender), MERR_NONE);
    }

    // Ages of the faces (empty on failure; the code in FLastCode).
    std::vector<int32_t> Ages(const cv::Mat &aPicture, std::vector<IMG_RECT> aBoxes, std::vector<int32_t> aOrients,
                              bool aPreview = false)
    {
        IMG_OFFSCREEN lImage = quorvex::engine::testing::OffscreenOf(aPicture);
        // The input only points into the by-value parameters, which live until the function
        // returns.
        AgeEst_AGEFACEINPUT lInput{aBoxes.data(), aOrients.data(), static_cast<int32_t>(aBoxes.size())};
        AgeEst_AGERESULT lResult{};
        // Both forms share one signature, so a function pointer picks the one to call. The two run
        // on the same FAge handle.
        FLastCode = (aPreview ? AgeEst_AgeEstimation_Preview : AgeEst_AgeEstimation_StaticImage)(FAge, &lImage, &lInput,
                                                                                                 &lResult);
        if (FLastCode != MERR_NONE)
            return {};
        // EXPECT, because ASSERT cannot be used in a function that returns a value. The check also
        // runs for zero faces, so even then the result pointer must lie in the block.
        EXPECT_TRUE(InBlock(FAgeBlock, lResult.pAgeResultArray, lResult.lFaceNumber));
        // Two pointers in braces select the range constructor, so the values are copied and do not
        // depend on the block afterwards.
        return {lResult.pAgeResultArray, lResult.pAgeResultArray + lResult.lFaceNumber};
    }

    // The gender counterpart of Ages, for StaticImage only. It also returns an empty vector both
    // on failure and for no faces, so FLastCode tells the two apart.
    std::vector<int32_t> Genders(const cv::Mat &aPicture, std::vector<IMG_RECT> aBoxes, std::vector<int32_t> aOrients)
    {
        IMG_OFFSCREEN lImage = quorvex::engine::testing::OffscreenOf(aPicture);
        GenderEst_GENDERFACEINPUT lInput{aBoxes.data(), aOrients.data(), static_cast<int32_t>(aBoxes.size())};
        GenderEst_GENDERRESULT lResult{};
        FLastCode = GenderEst_GenderEstimation_StaticImage(FGender, &lImage, &lInput, &lResult);
        if (FLastCode != MERR_NONE)
            return {};
        EXPECT_TRUE(InBlock(FGenderBlock, lResult.pGenderResultArray, lResult.lFaceNumber));
        return {lResult.pGenderResultArray, lResult.pGenderResultArray + lResult.lFaceNumber};
    }

    // True when the whole array lies inside the block, at 4 bytes a value: three results must
    // start at least 12 bytes before its end. A null pointer fails even with a count of 0.
    static bool InBlock(const std::vector<uint8_t> &aBlock, const int32_t *aValues, int32_t aCount)
    {
        const auto *lAt = reinterpret_cast<const uint8_t *>(aValues);
        return lAt >= aBlock.data() && lAt + 4 * aCount <= aBlock.data() + aBlock.size();
    }

    // The engines keep working in this memory, so the vectors must not be resized or reassigned
    // between SetUp and TearDown. Parentheses give a size; braces would ask for a list of
    // elements.
    std::vector<uint8_t> FAgeBlock = std::vector<uint8_t>(kBlock), FGenderBlock = std::vector<uint8_t>(kBlock);
    MHandle FAge = nullptr, FGender = nullptr;
    MRESULT FLastCode = MERR_NONE;
};

}  // namespace

TEST_F(AttributeFixture, EstimatesEveryFaceOfAPictureInOneCall)
{
    const std::vector<int32_t> lOrients(3, FACE_ORIENT_0);
    const std::vector<int32_t> lAges = Ages(Sample1(), kSample1Faces, lOrients);
    ASSERT_EQ(FLastCode, MERR_NONE);
    ASSERT_EQ(lAges.size(), 3u);
    // A wide band around the reference's 26 and 27, so small differences in the estimate do not
    // fail the test.
    for (const int32_t lAge : lAges) {
        EXPECT_GE(lAge, 18);
        EXPECT_LE(lAge, 38);
    }
    EXPECT_EQ(Genders(Sample1(), kSample1Faces, lOrients), std::vector<int32_t>(3, GENDER_FEMALE));
    // Each face is estimated on its own: asked alone, the second face gets the same age.
    EXPECT_EQ(Ages(Sample1(), {kSample1Faces[1]}, {FACE_ORIENT_0}), std::vector<int32_t>{lAges[1]});
    EXPECT_EQ(Ages(Sample1(), {}, {}), std::vector<int32_t>{}) << "no face, no estimate";
    // Ages also returns an empty vector on failure, so only this code shows that a call without
    // faces succeeds.
    EXPECT_EQ(FLastCode, MERR_NONE);
}

TEST_F(AttributeFixture, AFaceThatCannotBeAnalysedGetsNoEstimateAndLeavesTheOthers)
{
    // One usable face, one box wholly to the right of the picture and one of only 10 × 10 pixels.
    // Results keep the order of the boxes, so the bad ones must leave gaps, not shift the others.
    const std::vector<IMG_RECT> lBoxes = {kSample1Faces[0], {5000, 10, 5200, 200}, {100, 100, 110, 110}};
    const std::vector<int32_t> lOrients(3, FACE_ORIENT_0);
    const std::vector<int32_t> lAges = Ages(Sample1(), lBoxes, lOrients);
    ASSERT_EQ(lAges.size(), 3u);
    // 0 means no estimate, so any real age is at least 1.
    EXPECT_GE(lAges[0], 1);
    EXPECT_EQ(lAges[1], 0);
    EXPECT_EQ(lAges[2], 0);
    const std::vector<int32_t> lGenders = Genders(Sample1(), lBoxes, lOrients);
    EXPECT_EQ(lGenders, (std::vector<int32_t>{GENDER_FEMALE, GENDER_UNKNOWN, GENDER_UNKNOWN}));
}

TEST_F(AttributeFixture, MalformedCallsGetTheirCodes)
{
    IMG_OFFSCREEN lImage = quorvex::engine::testing::OffscreenOf(Sample1());
    IMG_RECT lBox = kSample1Faces[0];
    int32_t lOrient = FACE_ORIENT_0;
    AgeEst_AGERESULT lAgeRes{};
    GenderEst_GENDERRESULT lGenderRes{};
    struct Case {
        const char *what;
        AgeEst_AGEFACEINPUT input;
        MRESULT code;
    };
    int32_t lBadOrient = 9;
    // Left equals right, so the box is 200 high but has no width.
    IMG_RECT lEmptyBox{100, 100, 100, 300};
    const Case lCases[] = {
        {"negative count", {&lBox, &lOrient, -1}, MERR_INVALID_PARAM},
        {"null boxes", {nullptr, &lOrient, 1}, MERR_INVALID_PARAM},
        {"null orientations", {&lBox, nullptr, 1}, MERR_INVALID_PARAM},
        {"unknown orientation", {&lBox, &lBadOrient, 1}, MERR_INVALID_PARAM},
        {"box without area", {&lEmptyBox, &lOrient, 1}, MERR_INVALID_PARAM},
    };
    for (Case lCase : lCases)
        EXPECT_EQ(AgeEst_AgeEstimation_StaticImage(FAge, &lImage, &lCase.input, &lAgeRes), lCase.code) << lCase.what;
    AgeEst_AGEFACEINPUT lInput{&lBox, &lOrient, 1};
    GenderEst_GENDERFACEINPUT lGenderInput{&lBox, &lOrient, 1};
    // From here the input is valid and each call has one thing wrong, so the code can only come
    // from that.
    EXPECT_EQ(AgeEst_AgeEstimation_StaticImage(FAge, &lImage, nullptr, &lAgeRes), MERR_INVALID_PARAM);
    EXPECT_EQ(AgeEst_AgeEstimation_StaticImage(FAge, &lImage, &lInput, nullptr), MERR_INVALID_PARAM);
    EXPECT_EQ(AgeEst_AgeEstimation_Preview(FAge, nullptr, &lInput, &lAgeRes), MERR_INVALID_PARAM);
    IMG_OFFSCREEN lBad = lImage;
    lBad.i32Height = 0;
    EXPECT_EQ(GenderEst_GenderEstimation_StaticImage(FGender, &lBad, &lGenderInput, &lGenderRes), MERR_INVALID_PARAM);
    // Restored first, so that the zero height does not hide the effect of the unknown format.
    lBad = lImage;
    lBad.u32PixelArrayFormat = 0;
    EXPECT_EQ(GenderEst_GenderEstimation_Preview(FGender, &lBad, &lGenderInput, &lGenderRes), MERR_UNSUPPORTED_IMAGE);
    // Handles: each library knows only its own engines.
    EXPECT_EQ(AgeEst_AgeEstimation_StaticImage(FGender, &lImage, &lInput, &lAgeRes), MERR_BAD_STATE);
    EXPECT_EQ(GenderEst_GenderEstimation_StaticImage(FAge, &lImage, &lGenderInput, &lGenderRes), MERR_BAD_STATE);
    EXPECT_EQ(AgeEst_UninitAgeEngine(FGender), MERR_BAD_STATE);
    EXPECT_EQ(GenderEst_UninitGenderEngine(nullptr), MERR_BAD_STATE);
    // Every age call above shares lAgeRes and fails, so its pointer must still be the initial
    // null.
    EXPECT_EQ(lAgeRes.pAgeResultArray, nullptr) << "nothing handed out on failure";
}

TEST(AttributeEngines, NeedABlockForTheResultsOfEveryFace)
{
    // Exactly the minimum size: one byte less is refused below, and the full size is enough for
    // the gender engine.
    std::vector<uint8_t> lBlock(MinimumAttributeBlock());
    MHandle lEngine = nullptr;
    EXPECT_EQ(AgeEst_InitAgeEngine(lBlock.data(), static_cast<int32_t>(lBlock.size()) - 1, &lEngine), MERR_NO_MEMORY);
    EXPECT_EQ(GenderEst_InitGenderEngine(nullptr, 1 << 20, &lEngine), MERR_NO_MEMORY);
    EXPECT_EQ(AgeEst_InitAgeEngine(lBlock.data(), static_cast<int32_t>(lBlock.size()), nullptr), MERR_INVALID_PARAM);
    EXPECT_EQ(lEngine, nullptr);
    ASSERT_EQ(GenderEst_InitGenderEngine(lBlock.data(), static_cast<int32_t>(lBlock.size()), &lEngine), MERR_NONE);
    // More faces than the block holds: refused, not written past the block.
    std::vector<IMG_RECT> lBoxes(1000, kSample1Faces[0]);
    std::vector<int32_t> lOrients(1000, FACE_ORIENT_0);
    cv::Mat lPicture(64, 64, CV_8UC3, cv::Scalar::all(90));
    IMG_OFFSCREEN lImage = quorvex::engine::testing::OffscreenOf(lPicture);
    GenderEst_GENDERFACEINPUT lInput{lBoxes.data(), lOrients.data(), 1000};
    GenderEst_GENDERRESULT lResult{};
    EXPECT_EQ(GenderEst_GenderEstimation_StaticImage(lEngine, &lImage, &lInput, &lResult), MERR_NO_MEMORY);
    // No fixture closes this engine, so it is closed here, before lBlock is destroyed.
    EXPECT_EQ(GenderEst_UninitGenderEngine(lEngine), MERR_NONE);
}

TEST_F(AttributeFixture, ATurnedFaceIsEstimatedUpright)
{
    const IMG_RECT &b = kSample1Faces[0];
    const std::vector<int32_t> lUpright = Ages(Sample1(), {b}, {FACE_ORIENT_0});
    ASSERT_EQ(lUpright.size(), 1u);
    // Turned 90° clockwise, the face needs a 270° clockwise turn; upside down, a 180° one.
    cv::Mat lTurned;
    cv::rotate(Sample1(), lTurned, cv::ROTATE_90_CLOCKWISE);
    const int lH = Sample1().rows, lW = Sample1().cols;
    // A clockwise quarter turn sends (x, y) to (H - y, x), so bottom and top become left and
    // right. With H = 1280, {414, 355, 592, 594} becomes {686, 414, 925, 592}.
    EXPECT_EQ(Ages(lTurned, {{lH - b.bottom, b.left, lH - b.top, b.right}}, {FACE_ORIENT_270}), lUpright);
    cv::rotate(Sample1(), lTurned, cv::ROTATE_180);
    EXPECT_EQ(Ages(lTurned, {{lW - b.right, lH - b.bottom, lW - b.left, lH - b.top}}, {FACE_ORIENT_180}), lUpright);
}

TEST_F(AttributeFixture, PreviewKeepsATrackedFacesAgeSteady)
{
    // The same face in frames that differ by a shrink and a small move: StaticImage follows each frame,
    // Preview moves only part of the way from the first frame's estimate.
    std::vector<cv::Mat> lFrames;
    std::vector<IMG_RECT> lBoxes;
    for (const double lScale : {1.0, 0.8, 0.6, 0.9}) {
        cv::Mat lFrame;
        // The crop starts at (300, 200), which is why the boxes below subtract that before
        // scaling. At 0.8 the box becomes {91, 124, 233, 315}, fractions cut off.
        cv::resize(Sample1()(cv::Rect(300, 200, 500, 500)), lFrame, {}, lScale, lScale, cv::INTER_AREA);
        lFrames.push_back(lFrame);
        const IMG_RECT &b = kSample1Faces[0];
        lBoxes.push_back({static_cast<int32_t>((b.left - 300) * lScale), static_cast<int32_t>((b.top - 200) * lScale),
                          static_cast<int32_t>((b.right - 300) * lScale),
                          static_cast<int32_t>((b.bottom - 200) * lScale)});
    }
    std::vector<int32_t> lStatic, lPreview;
    for (size_t i = 0; i < lFrames.size(); ++i) {
        // at(0) throws if the call failed and returned nothing, instead of reading past the end.
        lStatic.push_back(Ages(lFrames[i], {lBoxes[i]}, {FACE_ORIENT_0}).at(0));
        lPreview.push_back(Ages(lFrames[i], {lBoxes[i]}, {FACE_ORIENT_0}, true).at(0));
    }
    EXPECT_EQ(lPreview[0], lStatic[0]) << "a new face starts from its own estimate";
    const auto lSpread = [](const std::vector<int32_t> &aV) {
        return *std::max_element(aV.begin(), aV.end()) - *std::min_element(aV.begin(), aV.end());
    };
    // Not strictly less, since the spreads are equal when the static ages do not vary.
    EXPECT_LE(lSpread(lPreview), lSpread(lStatic));
}

// The calls build on one another: each expected value depends on the history left by the earlier
// ones, so their order matters.
TEST(AttributeSmoother, AveragesATrackedFaceAndForgetsFacesThatLeft)
{
    AttributeSmoother lSmoother;
    // The boxes are 300 px apart and never overlap, while the moves below leave each overlapping
    // its old place by about 0.78 or more (intersection over union).
    const cv::Rect lA(100, 100, 80, 80), lB(400, 100, 80, 80);
    const auto lEst = [](double aAge, double aFemale) { return AttributeEstimate{true, aAge, aFemale}; };
    auto lOut = lSmoother.Smooth({lA, lB}, {lEst(20, 0.9), lEst(60, 0.1)});
    EXPECT_DOUBLE_EQ(lOut[0].age, 20);
    EXPECT_DOUBLE_EQ(lOut[1].age, 60);
    // The faces swap order and move a little: each keeps its own history (running mean over two frames).
    lOut = lSmoother.Smooth({lB + cv::Point(6, 4), lA + cv::Point(-5, 3)}, {lEst(64, 0.3), lEst(30, 0.7)});
    // (60 + 64) / 2 = 62 and (0.1 + 0.3) / 2 = 0.2 for B; (20 + 30) / 2 = 25 for A.
    EXPECT_DOUBLE_EQ(lOut[0].age, 62);
    EXPECT_DOUBLE_EQ(lOut[0].female, 0.2);
    EXPECT_DOUBLE_EQ(lOut[1].age, 25);
    // A face that could not be analysed keeps its track's estimate; an unknown one gets none.
    lOut = lSmoother.Smooth({lA, cv::Rect(800, 500, 50, 50)}, {AttributeEstimate{}, AttributeEstimate{}});
    EXPECT_DOUBLE_EQ(lOut[0].age, 25);
    EXPECT_TRUE(lOut[0].valid);
    EXPECT_FALSE(lOut[1].valid);
    // After the window, new estimates weigh 1 / kWindow.
    for (int i = 0; i < AttributeSmoother::kWindow; ++i)
        lOut = lSmoother.Smooth({lA}, {lEst(40, 0.5)});
    const double lSettled = lOut[0].age;
    // An estimate kWindow years above the mean, weighted 1 / kWindow, raises it by exactly one
    // year whatever the window's length.
    lOut = lSmoother.Smooth({lA}, {lEst(lSettled + AttributeSmoother::kWindow, 0.5)});
    EXPECT_NEAR(lOut[0].age, lSettled + 1, 1e-9);
    // B has been gone for more than kMaxMissed calls: back again, it starts afresh.
    lOut = lSmoother.Smooth({lB}, {lEst(10, 0.5)});
    EXPECT_DOUBLE_EQ(lOut[0].age, 10);
}
