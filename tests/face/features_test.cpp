// Feature extraction with its retries, the collection it fills, the reading variants, detection with recognition
// and matching.
#include "AnalysisFixture.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include "support/TempPath.h"

namespace {

using namespace analysis_test;
using analysis_test::PrintTo;
namespace fs = std::filesystem;

const FaceRec_FACEINPUT kRegion{Rect(10, 20, 30, 40), FACE_ORIENT_90};
// The two features differ in content and in length, 4 bytes against 3, so a mixed-up or cut-off
// copy is noticed.
const std::vector<uint8_t> kBytesA = {0xA1, 0xA2, 0xA3, 0xA4};
const std::vector<uint8_t> kBytesB = {0xB1, 0xB2, 0xB3};

// Copies a feature into a vector for comparison. A null pointer or a size of zero or less gives an
// empty vector, so no range is ever built from them.
std::vector<uint8_t> Bytes(const FaceRec_FACEMODEL &AModel)
{
    if (AModel.pbFeature == nullptr || AModel.lFeatureSize <= 0) {
        return {};
    }
    return {AModel.pbFeature, AModel.pbFeature + AModel.lFeatureSize};
}

// A feature handed out by the wrapper: the test owns it and frees it.
struct TOwnedModel : FaceRec_FACEMODEL {
    // Starts with a null pointer, which std::free accepts, so a model that was never filled can be
    // destroyed as well.
    TOwnedModel() : FaceRec_FACEMODEL{nullptr, 0} {}
    // A copy would hold the same pointer, and the block would then be freed twice.
    TOwnedModel(const TOwnedModel &) = delete;
    // The block must come from malloc or its relatives. For that reason tests that point a model
    // at a local array use the plain FaceRec_FACEMODEL instead.
    ~TOwnedModel() { std::free(pbFeature); }
};

// Scripts an attempt that fills the output record and raises only then, so the caller is left with
// a record that looks valid although the call failed.
vd::Response FilledThenRaise(std::vector<uint8_t> ABytes)
{
    vd::Response lResponse = Feature(std::move(ABytes));
    lResponse.writeOutputOnFailure = true;
    lResponse.raise = vd::Response::Fault();
    return lResponse;
}

// ---- ExtractFaceFeature: the retries ------------------------------------------------------------------------

struct TRetryCase {
    const char *Name;
    FaceRec_FACEINPUT Region;
    std::vector<vd::Response> Attempts;  // one response per library call, in order
    // When true, only the exception type is checked; Result and Feature of the row are then not
    // looked at.
    bool Throws;
    bool Result;
    std::vector<uint8_t> Feature;  // what the caller receives
};

// A return code, good or bad, ends the attempts; only a raise leads to another one, up to three. A
// third raise goes on to the caller. Since the third call gets no output record, its success gives
// true with an empty feature, as in TwoRaisesThenSuccessWithoutOutput.
const TRetryCase kRetryCases[] = {
    {"FirstCallSucceeds", kRegion, {Feature(kBytesA)}, false, true, kBytesA},
    {"CodeIsFinalWithoutRetry", kRegion, {Code(MERR_FACE_TOO_SMALL)}, false, false, {}},
    {"RaiseThenSuccessWithGrownBox", kRegion, {Raise(), Feature(kBytesB)}, false, true, kBytesB},
    {"RaiseThenCode", kRegion, {Raise(), Code(MERR_FACE_TOO_SMALL)}, false, false, {}},
    {"TwoRaisesThenSuccessWithoutOutput", kRegion, {Raise(), Raise(), Feature(kBytesA)}, false, true, {}},
    {"TwoRaisesThenCode", kRegion, {Raise(), Raise(), Code(MERR_INVALID_PARAM)}, false, false, {}},
    {"ThreeRaisesReachTheCaller", kRegion, {Raise(), Raise(), Raise()}, true, false, {}},
    // The bytes an attempt left behind before raising are stale once another call ran: never copied.
    {"StaleBytesOfARaisingAttemptAreNotCopied",
     kRegion,
     {FilledThenRaise(kBytesA), Raise(), Code(MERR_NONE)},
     false,
     true,
     {}},
    {"EmptyFeatureWithCodeZero", kRegion, {Feature({})}, false, true, {}},
    {"GrowingAtTheIntegerEndSaturates",
     {Rect(0, 0, INT_MAX, INT_MAX), FACE_ORIENT_0},
     {Raise(), Feature(kBytesA)},
     false,
     true,
     kBytesA},
};

class RetryTest : public AnalysisTest, public ::testing::WithParamInterface<TRetryCase> {};

TEST_P(RetryTest, ExtractFaceFeature)
{
    const TRetryCase &lCase = GetParam();
    StartEngines(kRecognition);
    // Queues the row's responses, so that attempt i of the extraction meets entry i.
    ScriptAll(Fn::FaceRec_ExtractFRFeature, lCase.Attempts);
    const platform::Bitmap lBitmap = Picture();
    TImgDataInfo lImgDataInfo;
    TImgDataGuard lGuard(lImgDataInfo);
    uint8_t *p = nullptr;
    // ReadBmp has to fill lImgDataInfo before the descriptor is built from it, and a failure here
    // must end the test.
    ASSERT_TRUE(TFaceAnalyzer::ReadBmp(lBitmap, lImgDataInfo, p));
    const IMG_OFFSCREEN lImage = TFaceAnalyzer::BuildOffscreenInput(lImgDataInfo);
    const FaceRec_FACEINPUT lRegion = lCase.Region;

    TOwnedModel lModel;
    lModel.lFeatureSize = 99;  // must be reset whatever happens
    if (lCase.Throws) {
        EXPECT_THROW(FAnalyzer.ExtractFaceFeature(lImage, lRegion, lModel), vd::VendorFault);
    } else {
        EXPECT_EQ(FAnalyzer.ExtractFaceFeature(lImage, lRegion, lModel), lCase.Result);
        EXPECT_EQ(Bytes(lModel), lCase.Feature);
    }
    // A row without bytes expects both fields cleared, so the 99 set above must have become 0 even
    // when the library returned an error code.
    if (!lCase.Throws && lCase.Feature.empty()) {
        EXPECT_EQ(lModel.pbFeature, nullptr);
        EXPECT_EQ(lModel.lFeatureSize, 0);
    }

    // One call per attempt; from the second on, the box is one pixel wider and taller (once, not twice); the
    // third has no output record.
    const std::vector<vd::Call> lCalls = vd::CallsOf(Fn::FaceRec_ExtractFRFeature);
    // The script length is the expected number of calls: CodeIsFinalWithoutRetry must stop after
    // one, TwoRaisesThenCode after three. The next check rules out calls to other library
    // functions.
    ASSERT_EQ(lCalls.size(), lCase.Attempts.size());
    ASSERT_EQ(vd::Calls().size(), lCalls.size());
    // Computes the expected edge: 30 becomes 31, but INT_MAX stays, because adding 1 to it would
    // overflow a signed integer, which is undefined.
    const auto lGrow = [](int32_t AValue) { return AValue == INT_MAX ? INT_MAX : AValue + 1; };
    for (size_t i = 0; i < lCalls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lCalls[i].handle, HandleOf(Fn::FaceRec_InitialEngine));
        ASSERT_TRUE(lCalls[i].faceInput.has_value());
        const IMG_RECT &lSeen = lCalls[i].faceInput->rcFace;
        const IMG_RECT &lGiven = lRegion.rcFace;
        EXPECT_EQ(lSeen.left, lGiven.left);
        EXPECT_EQ(lSeen.top, lGiven.top);
        EXPECT_EQ(lSeen.right, i == 0 ? lGiven.right : lGrow(lGiven.right));
        EXPECT_EQ(lSeen.bottom, i == 0 ? lGiven.bottom : lGrow(lGiven.bottom));
        EXPECT_EQ(lCalls[i].faceInput->lOrient, lRegion.lOrient);
        EXPECT_EQ(lCalls[i].outputNull, i == 2);
        ExpectPictureImage(lCalls[i].image);
    }
    // The growth for the retries must happen on a copy; the caller's box keeps its size.
    EXPECT_TRUE(SameRect(lRegion.rcFace, lCase.Region.rcFace));
    EXPECT_TRUE(FLog.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryTest, ::testing::ValuesIn(kRetryCases),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

class FeatureTest : public AnalysisTest {
protected:
    // A descriptor of Picture() whose buffer lives as long as the test.
    const IMG_OFFSCREEN &Image()
    {
        // The picture is read on the first use only and the descriptor is kept, so later calls in
        // the same test return the same one. The read is checked with EXPECT because a fatal
        // ASSERT cannot be used in a function that returns a value.
        if (!FImage) {
            uint8_t *p = nullptr;
            EXPECT_TRUE(TFaceAnalyzer::ReadBmp(Picture(), FImgDataInfo, p));
            FImage = TFaceAnalyzer::BuildOffscreenInput(FImgDataInfo);
        }
        return *FImage;
    }

private:
    // The order of these members matters. The guard is bound to FImgDataInfo, so it has to be
    // built after it, and being destroyed in reverse order it goes while that record still exists.
    TImgDataInfo FImgDataInfo;
    TImgDataGuard FGuard{FImgDataInfo};
    std::optional<IMG_OFFSCREEN> FImage;
};

TEST_F(FeatureTest, ExtractFaceFeatureCopiesTheBytesIntoAFreshBlock)
{
    StartEngines(kRecognition);
    vd::Script(Fn::FaceRec_ExtractFRFeature, Feature(kBytesA));
    TOwnedModel lModel;
    ASSERT_TRUE(FAnalyzer.ExtractFaceFeature(Image(), kRegion, lModel));
    // Another call reuses the library's memory; the caller's copy must not change with it.
    vd::Script(Fn::FaceRec_ExtractFRFeature, Feature({0, 0, 0, 0}));
    // A second model with four other bytes: if the first one still pointed into the library's
    // memory, its content would now read as zeros.
    TOwnedModel lOther;
    ASSERT_TRUE(FAnalyzer.ExtractFaceFeature(Image(), kRegion, lOther));
    EXPECT_EQ(Bytes(lModel), kBytesA);
    EXPECT_NE(lModel.pbFeature, lOther.pbFeature);
}

TEST_F(FeatureTest, WithoutRecognitionEngineTheOutputIsLeftAsItWas)
{
    // All the other engines run, which shows that none of them stands in for recognition.
    StartEngines(kAllEngines & ~kRecognition);
    uint8_t lPrevious[2] = {1, 2};
    // A plain record, since its bytes lie on the stack and must not be freed.
    FaceRec_FACEMODEL lModel{lPrevious, 2};
    EXPECT_FALSE(FAnalyzer.ExtractFaceFeature(Image(), kRegion, lModel));
    EXPECT_EQ(lModel.pbFeature, lPrevious);
    EXPECT_EQ(lModel.lFeatureSize, 2);

    std::unique_ptr<TFaceModels> lModels;
    // The collection is still null afterwards, so the engine is checked before the collection is
    // created.
    EXPECT_FALSE(FAnalyzer.ExtractFaceFeatures(Image(), {kRegion}, lModels));
    EXPECT_EQ(lModels, nullptr);
    // The 7 must survive: without an engine the score is not touched, while a failing library call
    // sets it to 0, as FailingCodeLeavesZero in kMatchCases expects.
    float lScore = 7.0f;
    EXPECT_FALSE(FAnalyzer.MatchFace(lModel, lModel, lScore));
    EXPECT_EQ(lScore, 7.0f);
    EXPECT_TRUE(vd::Calls().empty());
}

// ---- ExtractFaceFeatures ------------------------------------------------------------------------------------

TEST_F(FeatureTest, ExtractFaceFeaturesWithNoRegionCreatesAnEmptyCollection)
{
    StartEngines(kRecognition);
    std::unique_ptr<TFaceModels> lModels;
    // An empty region list counts as success: the null pointer is replaced by a collection without
    // entries, and the library is not called.
    EXPECT_TRUE(FAnalyzer.ExtractFaceFeatures(Image(), {}, lModels));
    ASSERT_NE(lModels, nullptr);
    EXPECT_EQ(lModels->GetCount(), 0);
    EXPECT_TRUE(vd::Calls().empty());
}

TEST_F(FeatureTest, ExtractFaceFeaturesSkipsAFailedRegionAndAppendsBehindEarlierEntries)
{
    StartEngines(kRecognition);
    auto lModels = std::make_unique<TFaceModels>();
    // Two entries whose single byte is their own index, 0 and 1, so that the checks below can see
    // both that they survived and that they kept their places.
    for (int i = 0; i < 2; ++i) {
        TFaceFullInfo lEarlier;
        lEarlier.Model = {static_cast<uint8_t *>(std::malloc(1)), 1};
        lEarlier.Model.pbFeature[0] = static_cast<uint8_t>(i);
        lModels->AddModel(lEarlier);
    }
    const TFaceRegionList lRegions = {
        {kThreeFaces[0], kThreeOrients[0]}, {kThreeFaces[1], kThreeOrients[1]}, {kThreeFaces[2], kThreeOrients[2]}};
    ScriptAll(Fn::FaceRec_ExtractFRFeature, {Feature(kBytesA), Code(MERR_FACE_TOO_SMALL), Feature(kBytesB)});

    // The second region fails with a code, yet the result is true. Two earlier entries plus the
    // two extracted features make 4, and the failed region leaves no gap between them.
    EXPECT_TRUE(FAnalyzer.ExtractFaceFeatures(Image(), lRegions, lModels));
    ASSERT_EQ(lModels->GetCount(), 4);
    EXPECT_EQ(Bytes(lModels->GetFaceModel(0).Model), std::vector<uint8_t>{0});
    EXPECT_EQ(Bytes(lModels->GetFaceModel(1).Model), std::vector<uint8_t>{1});
    EXPECT_EQ(Bytes(lModels->GetFaceModel(2).Model), kBytesA);
    EXPECT_EQ(Bytes(lModels->GetFaceModel(3).Model), kBytesB);

    const std::vector<vd::Call> lCalls = vd::CallsOf(Fn::FaceRec_ExtractFRFeature);
    // Three calls for three regions: the code of the second one is final and is not retried, and
    // the third region still gets its turn with its own box and orientation.
    ASSERT_EQ(lCalls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(SameRect(lCalls[i].faceInput->rcFace, lRegions[i].rcFace)) << i;
        EXPECT_EQ(lCalls[i].faceInput->lOrient, lRegions[i].lOrient) << i;
    }
}

TEST_F(FeatureTest, ExtractFaceFeaturesAddsNoEntryWithoutAFeature)
{
    StartEngines(kRecognition);
    // The second region's third attempt succeeds without an output record, so without bytes.
    ScriptAll(Fn::FaceRec_ExtractFRFeature, {Feature(kBytesA), Raise(), Raise(), Feature(kBytesB), Feature({})});
    std::unique_ptr<TFaceModels> lModels;
    // Region one takes one response, region two takes three and region three takes one, five calls
    // in total. Only the first yields bytes. The other two succeed without a feature and therefore
    // add no entry.
    EXPECT_TRUE(FAnalyzer.ExtractFaceFeatures(Image(), {kRegion, kRegion, kRegion}, lModels));
    ASSERT_EQ(lModels->GetCount(), 1);
    EXPECT_EQ(Bytes(lModels->GetFaceModel(0).Model), kBytesA);
    EXPECT_EQ(vd::Calls().size(), 5u);
}

TEST_F(FeatureTest, ExtractFaceFeaturesPassesTheThirdAttemptsExceptionOnAndKeepsWhatItAdded)
{
    StartEngines(kRecognition);
    ScriptAll(Fn::FaceRec_ExtractFRFeature, {Feature(kBytesA), Raise(), Raise(), Raise()});
    std::unique_ptr<TFaceModels> lModels;
    // The first region takes one call and the second three raising ones, which makes 4. The
    // exception then ends the loop, so the third region is never tried.
    EXPECT_THROW(FAnalyzer.ExtractFaceFeatures(Image(), {kRegion, kRegion, kRegion}, lModels), vd::VendorFault);
    // The collection was created inside the call and stays with the caller despite the exception,
    // together with the entry of the first region.
    ASSERT_NE(lModels, nullptr);
    ASSERT_EQ(lModels->GetCount(), 1);
    EXPECT_EQ(Bytes(lModels->GetFaceModel(0).Model), kBytesA);
    EXPECT_EQ(vd::Calls().size(), 4u);
}

// ---- Reading variants ---------------------------------------------------------------------------------------

enum class TVariant { OneFromBmp, ManyFromBmp, OneFromFile, ManyFromFile };

struct TVariantCase {
    const char *Name;
    TVariant Variant;
};

// The two file forms come last.
const TVariantCase kVariantCases[] = {
    {"ExtractFaceFeatureFromBmp", TVariant::OneFromBmp},
    {"ExtractFaceFeaturesFromBmp", TVariant::ManyFromBmp},
    {"ExtractFaceFeatureFromBmpFile", TVariant::OneFromFile},
    {"ExtractFaceFeaturesFromBmpFile", TVariant::ManyFromFile},
};

class VariantTest : public AnalysisTest, public ::testing::WithParamInterface<TVariantCase> {
protected:
    void SetUp() override
    {
        // The base class is set up before the file is written and torn down after it is removed,
        // so the two methods mirror each other.
        AnalysisTest::SetUp();
        FFile = test_support::UniqueTempPath("quorvex_features.bmp").string();
        Picture().SaveToFile(FFile);
    }
    void TearDown() override
    {
        fs::remove(FFile);
        AnalysisTest::TearDown();
    }

    // Runs the variant on Picture() (or on AFile for the file forms) and kRegion.
    bool Run(const std::string &AFile, TOwnedModel &AModel, std::unique_ptr<TFaceModels> &AModels)
    {
        // The forms for one face fill only AModel and the forms for many fill only AModels, so the
        // tests can tell them apart by whether AModels is still null.
        switch (GetParam().Variant) {
        case TVariant::OneFromBmp: return FAnalyzer.ExtractFaceFeatureFromBmp(Picture(), kRegion, AModel);
        case TVariant::ManyFromBmp: return FAnalyzer.ExtractFaceFeaturesFromBmp(Picture(), {kRegion}, AModels);
        case TVariant::OneFromFile: return FAnalyzer.ExtractFaceFeatureFromBmpFile(AFile, kRegion, AModel);
        case TVariant::ManyFromFile: return FAnalyzer.ExtractFaceFeaturesFromBmpFile(AFile, {kRegion}, AModels);
        }
        // Reached only if the variant matches none of the cases above; it gives the function a
        // value on that path too.
        return false;
    }
    std::string FFile;
};

TEST_P(VariantTest, ExtractsOnThePictureItRead)
{
    StartEngines(kRecognition);
    vd::Script(Fn::FaceRec_ExtractFRFeature, Feature(kBytesA));
    TOwnedModel lModel;
    std::unique_ptr<TFaceModels> lModels;
    EXPECT_TRUE(Run(FFile, lModel, lModels));
    // A collection means a form for many faces ran. Had such a form failed to create one, the
    // other branch would compare the empty lModel with the bytes and fail.
    if (lModels) {
        ASSERT_EQ(lModels->GetCount(), 1);
        EXPECT_EQ(Bytes(lModels->GetFaceModel(0).Model), kBytesA);
    } else {
        EXPECT_EQ(Bytes(lModel), kBytesA);
    }
    ASSERT_EQ(vd::Calls().size(), 1u);
    ExpectPictureImage(vd::Calls()[0].image);
    EXPECT_TRUE(SameRect(vd::Calls()[0].faceInput->rcFace, kRegion.rcFace));
}

TEST_P(VariantTest, WithoutRecognitionEngineNothingIsReadOrCreated)
{
    StartEngines(kDetection);
    TOwnedModel lModel;
    // An arbitrary size that must stay. With a recognition engine the model would be reset first,
    // so the 5 shows that the call left before that step.
    lModel.lFeatureSize = 5;
    std::unique_ptr<TFaceModels> lModels;
    EXPECT_FALSE(Run(FFile, lModel, lModels));
    EXPECT_EQ(lModel.lFeatureSize, 5);
    EXPECT_EQ(lModels, nullptr);
    EXPECT_TRUE(vd::Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, VariantTest, ::testing::ValuesIn(kVariantCases),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// A suite of its own, so that its test can be instantiated with the file forms alone. The tests of
// VariantTest are not repeated for it.
class FileVariantTest : public VariantTest {};

TEST_P(FileVariantTest, MissingFileGivesFalse)
{
    StartEngines(kRecognition);
    TOwnedModel lModel;
    lModel.lFeatureSize = 5;
    std::unique_ptr<TFaceModels> lModels;
    // The suffix names a file that SetUp did not write. The engine is running, so false comes from
    // the file, and neither the model nor the collection may have been touched by then.
    EXPECT_FALSE(Run(FFile + ".missing", lModel, lModels));
    EXPECT_EQ(lModel.lFeatureSize, 5);
    EXPECT_EQ(lModels, nullptr);
    EXPECT_TRUE(vd::Calls().empty());
}

// Takes the rows at index 2 and 3, the end being exclusive. These offsets must follow when rows
// are added to kVariantCases or moved.
INSTANTIATE_TEST_SUITE_P(Cases, FileVariantTest, ::testing::ValuesIn(kVariantCases + 2, kVariantCases + 4),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// ---- DetectAndRecognitionFacesFromBmp -----------------------------------------------------------------------

struct TDetectRecognizeCase {
    const char *Name;
    unsigned Engines;
    vd::Response Detection;
    bool EarlierRegion;  // the caller's list already holds a face of another picture
    bool Result;
    // Whether the call replaces a null list by a new one. It is false only when the detection
    // engine is missing.
    bool ListCreated;
    size_t Regions;  // in the list afterwards
    bool ModelsCreated;
    int32_t Models;  // in the collection afterwards
    // The expected log, one line per finished step with its duration.
    std::vector<std::u16string> Lines;
    std::vector<Fn> Calls;
};

constexpr Fn kDet = Fn::FaceDet_StillImageFaceDetection;
constexpr Fn kExtract = Fn::FaceRec_ExtractFRFeature;

// In the expected lines each library call accounts for 100, so two extractions read 200 and none
// reads 0. A failed detection ends the log before the feature line and creates no collection.
// Without a recognition engine the two found faces stay in the list, an empty collection is
// created and the feature line is still written, but the result is false.
const TDetectRecognizeCase kDetectRecognizeCases[] = {
    {"NoDetectionEngine", kRecognition, Faces(kThreeFaces), false, false, false, 0, false, 0, {}, {}},
    {"DetectionFails",
     kDetection | kRecognition,
     Code(MERR_UNSUPPORTED_IMAGE),
     false,
     false,
     true,
     0,
     false,
     0,
     {Line(kLoad, 0), Line(kDetect, 100)},
     {kDet}},
    {"NoFace",
     kDetection | kRecognition,
     Faces({}),
     false,
     true,
     true,
     0,
     true,
     0,
     {Line(kLoad, 0), Line(kDetect, 100), Line(kFeatureLine, 0)},
     {kDet}},
    {"TwoFaces",
     kDetection | kRecognition,
     Faces({kThreeFaces[0], kThreeFaces[1]}),
     false,
     true,
     true,
     2,
     true,
     2,
     {Line(kLoad, 0), Line(kDetect, 100), Line(kFeatureLine, 200)},
     {kDet, kExtract, kExtract}},
    {"OnlyThisPicturesFacesAreExtracted",
     kDetection | kRecognition,
     Faces({kThreeFaces[0]}),
     true,
     true,
     true,
     2,
     true,
     1,
     {Line(kLoad, 0), Line(kDetect, 100), Line(kFeatureLine, 100)},
     {kDet, kExtract}},
    {"NoRecognitionEngine",
     kDetection,
     Faces({kThreeFaces[0], kThreeFaces[1]}),
     false,
     false,
     true,
     2,
     true,
     0,
     {Line(kLoad, 0), Line(kDetect, 100), Line(kFeatureLine, 0)},
     {kDet}},
};

class DetectRecognizeTest : public AnalysisTest, public ::testing::WithParamInterface<TDetectRecognizeCase> {};

TEST_P(DetectRecognizeTest, DetectAndRecognitionFacesFromBmp)
{
    const TDetectRecognizeCase &lCase = GetParam();
    StartEngines(lCase.Engines);
    vd::Script(kDet, lCase.Detection);
    // A default and not a script, because the number of extractions depends on the row, from none
    // to two.
    vd::SetDefault(kExtract, Feature(kBytesA));
    std::unique_ptr<TFaceRegionList> lRegions;
    // In the other rows the pointer stays null and the call itself has to supply the list.
    if (lCase.EarlierRegion) {
        lRegions = std::make_unique<TFaceRegionList>(TFaceRegionList{kRegion});
    }
    std::unique_ptr<TFaceModels> lModels;

    EXPECT_EQ(FAnalyzer.DetectAndRecognitionFacesFromBmp(Picture(), lRegions, lModels), lCase.Result);
    EXPECT_EQ(lRegions != nullptr, lCase.ListCreated || lCase.EarlierRegion);
    if (lRegions) {
        EXPECT_EQ(lRegions->size(), lCase.Regions);
    }
    // Fatal on a mismatch, since the checks that follow assume that the collection is in the
    // expected state.
    ASSERT_EQ(lModels != nullptr, lCase.ModelsCreated);
    if (lModels) {
        EXPECT_EQ(lModels->GetCount(), lCase.Models);
    }
    EXPECT_EQ(LogLines(), Utf8(lCase.Lines));
    EXPECT_EQ(vd::CallSequence(), lCase.Calls);

    // Every extraction ran on this picture, one per face it found (behind the caller's earlier entry).
    const std::vector<vd::Call> lExtractions = vd::CallsOf(kExtract);
    // Extraction i belongs to the list entry behind the earlier ones. In
    // OnlyThisPicturesFacesAreExtracted the list ends with 2 entries, and the single extraction
    // must carry the box at index 1, not the caller's at 0.
    const size_t lFirstFound = lCase.EarlierRegion ? 1 : 0;
    for (size_t i = 0; i < lExtractions.size(); ++i) {
        ExpectPictureImage(lExtractions[i].image);
        EXPECT_TRUE(SameRect(lExtractions[i].faceInput->rcFace, (*lRegions)[lFirstFound + i].rcFace)) << i;
    }
    // The first call, if there is one, must be the detection with its own engine's handle.
    // NoDetectionEngine makes no call and skips this block.
    if (!vd::Calls().empty()) {
        EXPECT_EQ(vd::Calls()[0].handle, HandleOf(Fn::FaceDet_InitialFaceEngine));
        ExpectPictureImage(vd::Calls()[0].image);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectRecognizeTest, ::testing::ValuesIn(kDetectRecognizeCases),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// ---- MatchFace ----------------------------------------------------------------------------------------------

struct TMatchCase {
    const char *Name;
    vd::Response Matching;
    bool Result;
    float Score;
};

// Builds a matching response that writes its score whatever the code is.
vd::Response Score(float AScore, MRESULT ACode = MERR_NONE)
{
    vd::Response lResponse;
    lResponse.code = ACode;
    lResponse.score = AScore;
    lResponse.writeOutputOnFailure = true;  // a failing call's score must not reach the caller
    return lResponse;
}

// The score is passed on as it is, neither scaled nor limited to 1, so 73.25 stays 73.25. In the
// last row the library writes 0.9 along with an error code, and the caller must see 0.
const TMatchCase kMatchCases[] = {
    {"ScoreArrivesUnscaled", Score(0.5f), true, 0.5f},
    {"ScoreAboveOne", Score(73.25f), true, 73.25f},
    {"FailingCodeLeavesZero", Score(0.9f, MERR_FEATURE_VERSION), false, 0.0f},
};

class MatchTest : public AnalysisTest, public ::testing::WithParamInterface<TMatchCase> {};

TEST_P(MatchTest, MatchFace)
{
    StartEngines(kRecognition);
    vd::Script(Fn::FaceRec_FacePairMatching, GetParam().Matching);
    // Three bytes against two, at different addresses, so that swapped models would be noticed in
    // the checks of the call.
    uint8_t lBytes1[3] = {1, 2, 3};
    uint8_t lBytes2[2] = {4, 5};
    const FaceRec_FACEMODEL lModel1{lBytes1, 3};
    const FaceRec_FACEMODEL lModel2{lBytes2, 2};
    // Starts at a value that no row expects, so the 0 after a failing code must have been written
    // by MatchFace.
    float lScore = -1.0f;
    EXPECT_EQ(FAnalyzer.MatchFace(lModel1, lModel2, lScore), GetParam().Result);
    EXPECT_EQ(lScore, GetParam().Score);

    ASSERT_EQ(vd::Calls().size(), 1u);
    const vd::Call &lCall = vd::Calls()[0];
    EXPECT_EQ(lCall.handle, HandleOf(Fn::FaceRec_InitialEngine));
    EXPECT_EQ(lCall.model1.pbFeature, lBytes1);  // pointer and size copied, bytes shared
    EXPECT_EQ(lCall.model1.lFeatureSize, 3);
    EXPECT_EQ(lCall.model2.pbFeature, lBytes2);
    EXPECT_EQ(lCall.model2.lFeatureSize, 2);
    EXPECT_FALSE(lCall.outputNull);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchTest, ::testing::ValuesIn(kMatchCases),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
