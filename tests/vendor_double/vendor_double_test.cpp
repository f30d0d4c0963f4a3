// The double's own contract, which every wrapper test relies on.
#include "VendorDouble.h"

#include <gtest/gtest.h>

namespace vd = vendor_double;
using vd::Fn;

namespace {

class VendorDoubleTest : public ::testing::Test {
protected:
    void SetUp() override { vd::Reset(); }
    void TearDown() override { vd::Reset(); }
};

TEST_F(VendorDoubleTest, InitWritesDistinctHandlesOnSuccessAndLeavesHandleOnFailure)
{
    MHandle first = nullptr;
    MHandle second = nullptr;
    uint8_t block[16];
    EXPECT_EQ(FaceDet_InitialFaceEngine(block, 16, &first, 5, 16, 10), MERR_NONE);
    EXPECT_EQ(AgeEst_InitAgeEngine(nullptr, 0, &second), MERR_NONE);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(first, second);

    vd::Script(Fn::FaceRec_InitialEngine, {.code = MERR_NO_MEMORY});
    MHandle untouched = reinterpret_cast<MHandle>(0x42);
    EXPECT_EQ(FaceRec_InitialEngine(block, 8, &untouched), MERR_NO_MEMORY);
    EXPECT_EQ(untouched, reinterpret_cast<MHandle>(0x42));

    const auto &calls = vd::Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "FaceDet_InitialFaceEngine");
    EXPECT_EQ(calls[0].block, block);
    EXPECT_EQ(calls[0].blockSize, 16);
    EXPECT_EQ(calls[0].orientPriority, 5);
    EXPECT_EQ(calls[0].scale, 16);
    EXPECT_EQ(calls[0].maxFaces, 10);
    EXPECT_EQ(calls[0].writtenHandle, first);
    EXPECT_EQ(calls[2].writtenHandle, nullptr);
}

TEST_F(VendorDoubleTest, ScriptedResponsesComeFirstThenTheDefault)
{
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
    uint8_t pixels[2 * 8] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12};
    IMG_OFFSCREEN image{IMG_PAF_RGB24_B8G8R8, 2, 2, {pixels, nullptr, nullptr, nullptr}, {8, 0, 0, 0}};
    vd::Script(Fn::FaceDet_StillImageFaceDetection,
               {.faces = {{1, 2, 3, 4}, {5, 6, 7, 8}}, .orients = {FACE_ORIENT_90}});
    LPFaceDet_FACERES result = nullptr;
    const MHandle engine = reinterpret_cast<MHandle>(0x99);
    ASSERT_EQ(FaceDet_StillImageFaceDetection(engine, &image, &result), MERR_NONE);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->nFace, 2);
    EXPECT_EQ(result->rcFace[1].right, 7);
    EXPECT_EQ(result->lfaceOrient[0], FACE_ORIENT_90);
    EXPECT_EQ(result->lfaceOrient[1], FACE_ORIENT_0);

    const vd::Call &call = vd::Calls().at(0);
    EXPECT_EQ(call.handle, engine);
    EXPECT_TRUE(call.image.present);
    EXPECT_EQ(call.image.width, 2);
    EXPECT_EQ(call.image.pitches[0], 8);
    EXPECT_EQ(call.image.pixels.size(), 14u);  // one pitch plus one packed row
    EXPECT_EQ(call.image.pixels[13], 12);
}

TEST_F(VendorDoubleTest, FailureWritesNoOutputUnlessAsked)
{
    FaceRec_FACEMODEL model{nullptr, 0};
    vd::Script(Fn::FaceRec_ExtractFRFeature, {.code = MERR_FACE_TOO_SMALL, .feature = {1, 2}});
    vd::Script(Fn::FaceRec_ExtractFRFeature,
               {.code = MERR_FACE_TOO_SMALL, .feature = {3, 4, 5}, .writeOutputOnFailure = true});
    EXPECT_EQ(FaceRec_ExtractFRFeature(nullptr, nullptr, nullptr, &model), MERR_FACE_TOO_SMALL);
    EXPECT_EQ(model.pbFeature, nullptr);
    EXPECT_EQ(FaceRec_ExtractFRFeature(nullptr, nullptr, nullptr, &model), MERR_FACE_TOO_SMALL);
    ASSERT_EQ(model.lFeatureSize, 3);
    EXPECT_EQ(model.pbFeature[2], 5);
}

TEST_F(VendorDoubleTest, ThrowsAfterLoggingTheCall)
{
    vd::Script(Fn::FaceRec_ExtractFRFeature, {.raise = vd::Response::Fault()});
    FaceRec_FACEINPUT face{{10, 20, 30, 40}, FACE_ORIENT_180};
    EXPECT_THROW(FaceRec_ExtractFRFeature(nullptr, nullptr, &face, nullptr), vd::VendorFault);
    ASSERT_EQ(vd::Calls().size(), 1u);
    const vd::Call &call = vd::Calls()[0];
    EXPECT_TRUE(call.outputNull);
    ASSERT_TRUE(call.faceInput.has_value());
    EXPECT_EQ(call.faceInput->rcFace.bottom, 40);
    EXPECT_EQ(call.faceInput->lOrient, FACE_ORIENT_180);
}

TEST_F(VendorDoubleTest, EstimationCopiesItsInputsAndHandsOutValues)
{
    IMG_RECT rects[2] = {{1, 1, 5, 5}, {6, 6, 9, 9}};
    int32_t orients[2] = {FACE_ORIENT_0, FACE_ORIENT_270};
    GenderEst_GENDERFACEINPUT input{rects, orients, 2};
    GenderEst_GENDERRESULT result{nullptr, 0};
    vd::Script(Fn::GenderEst_GenderEstimation_Preview, {.values = {GENDER_FEMALE, GENDER_MALE, GENDER_UNKNOWN}});
    ASSERT_EQ(GenderEst_GenderEstimation_Preview(nullptr, nullptr, &input, &result), MERR_NONE);
    ASSERT_EQ(result.lFaceNumber, 3);
    EXPECT_EQ(result.pGenderResultArray[2], GENDER_UNKNOWN);

    const vd::Call &call = vd::Calls().at(0);
    EXPECT_EQ(call.faceNumber, 2);
    EXPECT_EQ(call.rectArray, rects);
    EXPECT_EQ(call.orientArray, orients);
    ASSERT_EQ(call.rects.size(), 2u);
    EXPECT_EQ(call.rects[1].left, 6);
    EXPECT_EQ(call.orients[1], FACE_ORIENT_270);
}

TEST_F(VendorDoubleTest, MatchingCopiesBothModelsAndWritesTheScore)
{
    uint8_t a[3] = {1, 2, 3};
    uint8_t b[2] = {9, 8};
    FaceRec_FACEMODEL m1{a, 3};
    FaceRec_FACEMODEL m2{b, 2};
    float score = -1.0f;
    vd::Script(Fn::FaceRec_FacePairMatching, {.score = 0.75f});
    ASSERT_EQ(FaceRec_FacePairMatching(nullptr, &m1, &m2, &score), MERR_NONE);
    EXPECT_EQ(score, 0.75f);
    const vd::Call &call = vd::Calls().at(0);
    EXPECT_EQ(call.model1.pbFeature, a);
    EXPECT_EQ(call.model1Bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(call.model2Bytes, (std::vector<uint8_t>{9, 8}));
}

TEST_F(VendorDoubleTest, ResetForgetsScriptsDefaultsAndLog)
{
    vd::SetDefault(Fn::AgeEst_UninitAgeEngine, {.code = MERR_BAD_STATE});
    vd::Script(Fn::GenderEst_UninitGenderEngine, {.code = MERR_BAD_STATE});
    EXPECT_EQ(AgeEst_UninitAgeEngine(nullptr), MERR_BAD_STATE);
    vd::Reset();
    EXPECT_TRUE(vd::Calls().empty());
    EXPECT_EQ(AgeEst_UninitAgeEngine(nullptr), MERR_NONE);
    EXPECT_EQ(GenderEst_UninitGenderEngine(nullptr), MERR_NONE);
    EXPECT_EQ(vd::CallSequence(), (std::vector<Fn>{Fn::AgeEst_UninitAgeEngine, Fn::GenderEst_UninitGenderEngine}));
}

}  // namespace
