// The double's own contract, which every wrapper test relies on.
#include "VendorDouble.h"

#include <gtest/gtest.h>

namespace vd = vendor_double;
using vd::Fn;

namespace {

// Resets on both sides of each test: before, so that nothing left by other code in the process
// leaks in, and after, so that scripts and defaults do not outlive the test.
class VendorDoubleTest : public ::testing::Test {
protected:
    void SetUp() override { vd::Reset(); }
    void TearDown() override { vd::Reset(); }
};

// Handles come from one counter shared by all engines, so the detection and age handles must
// differ even though the functions do.
TEST_F(VendorDoubleTest, InitWritesDistinctHandlesOnSuccessAndLeavesHandleOnFailure)
{
    MHandle lFirst = nullptr;
    MHandle lSecond = nullptr;
    uint8_t lBlock[16];
    EXPECT_EQ(FaceDet_InitialFaceEngine(lBlock, 16, &lFirst, 5, 16, 10), MERR_NONE);
    EXPECT_EQ(AgeEst_InitAgeEngine(nullptr, 0, &lSecond), MERR_NONE);
    EXPECT_NE(lFirst, nullptr);
    EXPECT_NE(lSecond, nullptr);
    EXPECT_NE(lFirst, lSecond);

    vd::Script(Fn::FaceRec_InitialEngine, {.code = MERR_NO_MEMORY});
    // A recognisable non-null value shows that a failing call leaves the variable alone; starting
    // from null could not tell that from a call that writes null.
    MHandle lUntouched = reinterpret_cast<MHandle>(0x42);
    EXPECT_EQ(FaceRec_InitialEngine(lBlock, 8, &lUntouched), MERR_NO_MEMORY);
    EXPECT_EQ(lUntouched, reinterpret_cast<MHandle>(0x42));

    const auto &lCalls = vd::Calls();
    // The failing third call is logged too. The size is asserted first because the lines below
    // index into the log.
    ASSERT_EQ(lCalls.size(), 3u);
    EXPECT_EQ(lCalls[0].name, "FaceDet_InitialFaceEngine");
    EXPECT_EQ(lCalls[0].block, lBlock);
    EXPECT_EQ(lCalls[0].blockSize, 16);
    EXPECT_EQ(lCalls[0].orientPriority, 5);
    EXPECT_EQ(lCalls[0].scale, 16);
    EXPECT_EQ(lCalls[0].maxFaces, 10);
    EXPECT_EQ(lCalls[0].writtenHandle, lFirst);
    EXPECT_EQ(lCalls[2].writtenHandle, nullptr);
}

// Two scripted answers come out in the order they were added, then the default answers twice,
// which shows that it is not used up.
TEST_F(VendorDoubleTest, ScriptedResponsesComeFirstThenTheDefault)
{
    // Set before the scripts on purpose: the queue takes precedence whatever the order of set-up.
    vd::SetDefault(Fn::FaceDet_UninitialFaceEngine, {.code = MERR_BAD_STATE});
    vd::Script(Fn::FaceDet_UninitialFaceEngine, {.code = MERR_NONE});
    vd::Script(Fn::FaceDet_UninitialFaceEngine, {.code = MERR_INVALID_PARAM});
    EXPECT_EQ(FaceDet_UninitialFaceEngine(nullptr), MERR_NONE);
    EXPECT_EQ(FaceDet_UninitialFaceEngine(nullptr), MERR_INVALID_PARAM);
    EXPECT_EQ(FaceDet_UninitialFaceEngine(nullptr), MERR_BAD_STATE);
    EXPECT_EQ(FaceDet_UninitialFaceEngine(nullptr), MERR_BAD_STATE);
}

TEST_F(VendorDoubleTest, DetectionHandsOutFacesAndLogsTheImage)
{
    // Two rows of two 3-byte pixels with a pitch of 8: six pixel bytes, then two of padding. The
    // last two bytes of the array are the second row's padding.
    uint8_t lPixels[2 * 8] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12};
    IMG_OFFSCREEN lImage{IMG_PAF_RGB24_B8G8R8, 2, 2, {lPixels, nullptr, nullptr, nullptr}, {8, 0, 0, 0}};
    // One orientation for two faces, so the second has to be filled in with FACE_ORIENT_0.
    vd::Script(Fn::FaceDet_StillImageFaceDetection,
               {.faces = {{1, 2, 3, 4}, {5, 6, 7, 8}}, .orients = {FACE_ORIENT_90}});
    LPFaceDet_FACERES lResult = nullptr;
    const MHandle lEngine = reinterpret_cast<MHandle>(0x99);
    ASSERT_EQ(FaceDet_StillImageFaceDetection(lEngine, &lImage, &lResult), MERR_NONE);
    ASSERT_NE(lResult, nullptr);
    ASSERT_EQ(lResult->nFace, 2);
    EXPECT_EQ(lResult->rcFace[1].right, 7);
    EXPECT_EQ(lResult->lfaceOrient[0], FACE_ORIENT_90);
    EXPECT_EQ(lResult->lfaceOrient[1], FACE_ORIENT_0);

    // A reference into the log holds here because no further library call is made in this test.
    const vd::Call &lCall = vd::Calls().at(0);
    EXPECT_EQ(lCall.handle, lEngine);
    EXPECT_TRUE(lCall.image.present);
    EXPECT_EQ(lCall.image.width, 2);
    EXPECT_EQ(lCall.image.pitches[0], 8);
    EXPECT_EQ(lCall.image.pixels.size(), 14u);  // one pitch plus one packed row
    // The second row starts at 8 and its last byte is at 8 + 5 = 13, so this proves that the copy
    // reaches the final pixel.
    EXPECT_EQ(lCall.image.pixels[13], 12);
}

// Both responses fail with the same code and differ in `writeOutputOnFailure`, so that flag alone
// explains why the second call fills the model.
TEST_F(VendorDoubleTest, FailureWritesNoOutputUnlessAsked)
{
    FaceRec_FACEMODEL lModel{nullptr, 0};
    vd::Script(Fn::FaceRec_ExtractFRFeature, {.code = MERR_FACE_TOO_SMALL, .feature = {1, 2}});
    vd::Script(Fn::FaceRec_ExtractFRFeature,
               {.code = MERR_FACE_TOO_SMALL, .feature = {3, 4, 5}, .writeOutputOnFailure = true});
    EXPECT_EQ(FaceRec_ExtractFRFeature(nullptr, nullptr, nullptr, &lModel), MERR_FACE_TOO_SMALL);
    EXPECT_EQ(lModel.pbFeature, nullptr);
    EXPECT_EQ(FaceRec_ExtractFRFeature(nullptr, nullptr, nullptr, &lModel), MERR_FACE_TOO_SMALL);
    // Asserted before the element access below, which needs at least three bytes.
    ASSERT_EQ(lModel.lFeatureSize, 3);
    EXPECT_EQ(lModel.pbFeature[2], 5);
}

TEST_F(VendorDoubleTest, ThrowsAfterLoggingTheCall)
{
    // The code stays at MERR_NONE, so the exception alone makes this call fail.
    vd::Script(Fn::FaceRec_ExtractFRFeature, {.raise = vd::Response::Fault()});
    FaceRec_FACEINPUT lFace{{10, 20, 30, 40}, FACE_ORIENT_180};
    EXPECT_THROW(FaceRec_ExtractFRFeature(nullptr, nullptr, &lFace, nullptr), vd::VendorFault);
    ASSERT_EQ(vd::Calls().size(), 1u);
    const vd::Call &lCall = vd::Calls()[0];
    EXPECT_TRUE(lCall.outputNull);
    ASSERT_TRUE(lCall.faceInput.has_value());
    EXPECT_EQ(lCall.faceInput->rcFace.bottom, 40);
    EXPECT_EQ(lCall.faceInput->lOrient, FACE_ORIENT_180);
}

// Two faces go in and three values are scripted: the result must report 3 while the log keeps the
// 2 of the input.
TEST_F(VendorDoubleTest, EstimationCopiesItsInputsAndHandsOutValues)
{
    IMG_RECT lRects[2] = {{1, 1, 5, 5}, {6, 6, 9, 9}};
    int32_t lOrients[2] = {FACE_ORIENT_0, FACE_ORIENT_270};
    GenderEst_GENDERFACEINPUT lInput{lRects, lOrients, 2};
    GenderEst_GENDERRESULT lResult{nullptr, 0};
    vd::Script(Fn::GenderEst_GenderEstimation_Preview, {.values = {GENDER_FEMALE, GENDER_MALE, GENDER_UNKNOWN}});
    ASSERT_EQ(GenderEst_GenderEstimation_Preview(nullptr, nullptr, &lInput, &lResult), MERR_NONE);
    ASSERT_EQ(lResult.lFaceNumber, 3);
    EXPECT_EQ(lResult.pGenderResultArray[2], GENDER_UNKNOWN);

    const vd::Call &lCall = vd::Calls().at(0);
    EXPECT_EQ(lCall.faceNumber, 2);
    // Addresses show that the caller's own arrays were passed; the checks on `rects` and `orients`
    // below cover the copied contents.
    EXPECT_EQ(lCall.rectArray, lRects);
    EXPECT_EQ(lCall.orientArray, lOrients);
    ASSERT_EQ(lCall.rects.size(), 2u);
    EXPECT_EQ(lCall.rects[1].left, 6);
    EXPECT_EQ(lCall.orients[1], FACE_ORIENT_270);
}

TEST_F(VendorDoubleTest, MatchingCopiesBothModelsAndWritesTheScore)
{
    uint8_t a[3] = {1, 2, 3};
    uint8_t b[2] = {9, 8};
    FaceRec_FACEMODEL lM1{a, 3};
    FaceRec_FACEMODEL lM2{b, 2};
    // Lies apart from the scripted 0.75 and from the default score of 0, so a call that wrote
    // nothing would show.
    float lScore = -1.0f;
    vd::Script(Fn::FaceRec_FacePairMatching, {.score = 0.75f});
    ASSERT_EQ(FaceRec_FacePairMatching(nullptr, &lM1, &lM2, &lScore), MERR_NONE);
    EXPECT_EQ(lScore, 0.75f);
    const vd::Call &lCall = vd::Calls().at(0);
    EXPECT_EQ(lCall.model1.pbFeature, a);
    EXPECT_EQ(lCall.model1Bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(lCall.model2Bytes, (std::vector<uint8_t>{9, 8}));
}

// The age function covers the default and the gender function a script still waiting in its queue;
// after the reset both must answer MERR_NONE.
TEST_F(VendorDoubleTest, ResetForgetsScriptsDefaultsAndLog)
{
    vd::SetDefault(Fn::AgeEst_UninitAgeEngine, {.code = MERR_BAD_STATE});
    vd::Script(Fn::GenderEst_UninitGenderEngine, {.code = MERR_BAD_STATE});
    EXPECT_EQ(AgeEst_UninitAgeEngine(nullptr), MERR_BAD_STATE);
    vd::Reset();
    EXPECT_TRUE(vd::Calls().empty());
    EXPECT_EQ(AgeEst_UninitAgeEngine(nullptr), MERR_NONE);
    EXPECT_EQ(GenderEst_UninitGenderEngine(nullptr), MERR_NONE);
    // Only the two calls made after the reset appear; the earlier AgeEst_UninitAgeEngine call is
    // gone.
    EXPECT_EQ(vd::CallSequence(), (std::vector<Fn>{Fn::AgeEst_UninitAgeEngine, Fn::GenderEst_UninitGenderEngine}));
}

}  // namespace
