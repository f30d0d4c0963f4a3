// The combined pipeline: result, records, models, timing lines and library calls for each failure it knows.
#include "AnalysisFixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include "support/DemoPictures.h"
#include "support/TempPath.h"

namespace {

using namespace analysis_test;
using analysis_test::PrintTo;
namespace fs = std::filesystem;

constexpr Fn kDet = Fn::FaceDet_StillImageFaceDetection;
constexpr Fn kAgeFn = Fn::AgeEst_AgeEstimation_StaticImage;
constexpr Fn kGenderFn = Fn::GenderEst_GenderEstimation_StaticImage;
constexpr Fn kExtract = Fn::FaceRec_ExtractFRFeature;

// The features differ in length as well as in content, so a model paired with another face's size
// or bytes does not compare equal.
const std::vector<uint8_t> kFeature1 = {0x11, 0x12};
const std::vector<uint8_t> kFeature2 = {0x21, 0x22, 0x23};
const std::vector<uint8_t> kFeature3 = {0x31};

// Holds only what the estimators contribute; box and orientation are compared with kThreeFaces and
// kThreeOrients at the same index.
struct TExpected {
    int32_t Age;
    int32_t Gender;
};

// One row of the table that each PipelineTest runs. The combined pipeline asks each estimator once
// for all faces, so Ages and Genders are single responses, while Extractions holds one per call.
struct TPipelineCase {
    const char *Name;
    unsigned Engines;
    vd::Response Detection;
    vd::Response Ages;
    vd::Response Genders;
    // A raising extraction is tried again for the same face, so a Raise() takes up an entry of its
    // own: raise, 1, 2, 3 serves three faces with four calls.
    std::vector<vd::Response> Extractions;
    // A face without a feature, or a picture without faces, leaves this true. A failed detection,
    // a missing engine or a failing estimator makes it false, though the later stages still run
    // once faces were detected.
    bool Result;
    std::vector<TExpected> Records;            // one per face, in detection order
    // Shorter than Records when a face yields no feature, so model i need not belong to record i.
    std::vector<std::vector<uint8_t>> Models;  // in detection order
    // A stage whose estimator engine is missing writes no line, while one whose call fails does.
    // The feature line is written even without a recognition engine, then with 0 ms, provided
    // there are faces.
    std::vector<std::u16string> Lines;
    std::vector<Fn> Calls;
    // Needed to match Models with faces again: with {1}, the two models belong to faces 0 and 2.
    // Rows that leave it out mean that no detected face lacks a feature.
    std::vector<size_t> FacesWithoutFeature = {};  // positions in detection order
    // Looked at only by the AnalyseFaces test. It stays true when detection ran and found no face,
    // and is false when the engine is missing or its call failed.
    bool Detected = true;
};

const vd::Response kThree = Faces(kThreeFaces, kThreeOrients);
// Three values in one answer, in the order of the detected faces.
const vd::Response kAges = Values({31, 42, 53});
const vd::Response kGenders = Values({GENDER_FEMALE, GENDER_MALE, GENDER_FEMALE});
const std::vector<vd::Response> kThreeFeatures = {Feature(kFeature1), Feature(kFeature2), Feature(kFeature3)};
// Entry i joins value i of kAges and kGenders. Cases with a failing estimator write their own
// records, with age 0 or GENDER_UNKNOWN in place of the missing value.
const std::vector<TExpected> kEstimated = {{31, GENDER_FEMALE}, {42, GENDER_MALE}, {53, GENDER_FEMALE}};
const std::vector<std::vector<uint8_t>> kAllModels = {kFeature1, kFeature2, kFeature3};

// Ticks move 100 ms per library call: detection 100, each estimator 100, extraction 100 per call.
const TPipelineCase kCases[] = {
    {"AllStagesSucceed",
     kAllEngines,
     kThree,
     kAges,
     kGenders,
     kThreeFeatures,
     true,
     kEstimated,
     kAllModels,
     {Line(kLoad, 0), Line(kDetect, 100), Line(kAgeLine, 100), Line(kGenderLine, 100), Line(kFeatureLine, 300)},
     {kDet, kAgeFn, kGenderFn, kExtract, kExtract, kExtract}},
    {"NoDetectionEngine",
     kAllEngines & ~kDetection,
     kThree,
     kAges,
     kGenders,
     kThreeFeatures,
     false,
     {},
     {},
     {},
     {},
     {},
     false},
    {"DetectionFails",
     kAllEngines,
     Code(MERR_UNSUPPORTED_IMAGE),
     kAges,
     kGenders,
     kThreeFeatures,
     false,
     {},
     {},
     {Line(kLoad, 0), Line(kDetect, 100)},
     {kDet},
     {},
     false},
    {"NoFaceFound",
     kAllEngines,
     Faces({}),
     kAges,
     kGenders,
     kThreeFeatures,
     true,
     {},
     {},
     {Line(kLoad, 0), Line(kDetect, 100)},
     {kDet}},
    {"NoAgeEngine",
     kAllEngines & ~kAge,
     kThree,
     kAges,
     kGenders,
     kThreeFeatures,
     false,
     {{0, GENDER_FEMALE}, {0, GENDER_MALE}, {0, GENDER_FEMALE}},
     kAllModels,
     {Line(kLoad, 0), Line(kDetect, 100), Line(kGenderLine, 100), Line(kFeatureLine, 300)},
     {kDet, kGenderFn, kExtract, kExtract, kExtract}},
    {"AgeEstimatorFails",
     kAllEngines,
     kThree,
     Values({31, 42, 53}, MERR_NO_MEMORY),
     kGenders,
     kThreeFeatures,
     false,
     {{0, GENDER_FEMALE}, {0, GENDER_MALE}, {0, GENDER_FEMALE}},
     kAllModels,
     {Line(kLoad, 0), Line(kDetect, 100), Line(kAgeLine, 100), Line(kGenderLine, 100), Line(kFeatureLine, 300)},
     {kDet, kAgeFn, kGenderFn, kExtract, kExtract, kExtract}},
    {"NoGenderEngine",
     kAllEngines & ~kGender,
     kThree,
     kAges,
     kGenders,
     kThreeFeatures,
     false,
     {{31, GENDER_UNKNOWN}, {42, GENDER_UNKNOWN}, {53, GENDER_UNKNOWN}},
     kAllModels,
     {Line(kLoad, 0), Line(kDetect, 100), Line(kAgeLine, 100), Line(kFeatureLine, 300)},
     {kDet, kAgeFn, kExtract, kExtract, kExtract}},
    {"GenderEstimatorFails",
     kAllEngines,
     kThree,
     kAges,
     Values({1, 1, 1}, MERR_INVALID_PARAM),
     kThreeFeatures,
     false,
     {{31, GENDER_UNKNOWN}, {42, GENDER_UNKNOWN}, {53, GENDER_UNKNOWN}},
     kAllModels,
     {Line(kLoad, 0), Line(kDetect, 100), Line(kAgeLine, 100), Line(kGenderLine, 100), Line(kFeatureLine, 300)},
     {kDet, kAgeFn, kGenderFn, kExtract, kExtract, kExtract}},
    {"NoRecognitionEngine",
     kAllEngines & ~kRecognition,
     kThree,
     kAges,
     kGenders,
     kThreeFeatures,
     false,
     kEstimated,
     {},
     {Line(kLoad, 0), Line(kDetect, 100), Line(kAgeLine, 100), Line(kGenderLine, 100), Line(kFeatureLine, 0)},
     {kDet, kAgeFn, kGenderFn},
     {0, 1, 2}},
    {"SecondFaceYieldsNoFeature",
     kAllEngines,
     kThree,
     kAges,
     kGenders,
     {Feature(kFeature1), Code(MERR_FACE_TOO_SMALL), Feature(kFeature3)},
     true,
     kEstimated,
     {kFeature1, kFeature3},
     {Line(kLoad, 0), Line(kDetect, 100), Line(kAgeLine, 100), Line(kGenderLine, 100), Line(kFeatureLine, 300)},
     {kDet, kAgeFn, kGenderFn, kExtract, kExtract, kExtract},
     {1}},
    {"RetriedExtractionIsTimedWhole",
     kAllEngines,
     kThree,
     kAges,
     kGenders,
     {Raise(), Feature(kFeature1), Feature(kFeature2), Feature(kFeature3)},
     true,
     kEstimated,
     {kFeature1, kFeature2, kFeature3},
     {Line(kLoad, 0), Line(kDetect, 100), Line(kAgeLine, 100), Line(kGenderLine, 100), Line(kFeatureLine, 400)},
     {kDet, kAgeFn, kGenderFn, kExtract, kExtract, kExtract, kExtract}},
    {"OnlyDetectionEngine",
     kDetection,
     kThree,
     kAges,
     kGenders,
     kThreeFeatures,
     false,
     {{0, GENDER_UNKNOWN}, {0, GENDER_UNKNOWN}, {0, GENDER_UNKNOWN}},
     {},
     {Line(kLoad, 0), Line(kDetect, 100), Line(kFeatureLine, 0)},
     {kDet},
     {0, 1, 2}},
};

// Copies the model's bytes so that they can be compared by value. A null pointer or a size of zero
// or less gives an empty vector instead of an invalid range.
std::vector<uint8_t> Bytes(const FaceRec_FACEMODEL &AModel)
{
    if (AModel.pbFeature == nullptr || AModel.lFeatureSize <= 0) {
        return {};
    }
    // The braces select the iterator-range constructor, since pointers do not convert to uint8_t
    // elements.
    return {AModel.pbFeature, AModel.pbFeature + AModel.lFeatureSize};
}

class PipelineTest : public AnalysisTest, public ::testing::WithParamInterface<TPipelineCase> {
protected:
    // Starts the case's engines and queues its answers. Each test calls it once before the
    // analysis, as the answers are used up call by call.
    void Script()
    {
        const TPipelineCase &lCase = GetParam();
        StartEngines(lCase.Engines);
        vd::Script(kDet, lCase.Detection);
        vd::Script(kAgeFn, lCase.Ages);
        vd::Script(kGenderFn, lCase.Genders);
        ScriptAll(kExtract, lCase.Extractions);
    }

    // The outputs hold AEarlier entries from before the call, then this call's records and models.
    void ExpectOutputs(const TFaceBaseInfoList &AFaceInfos, const TFaceModels &AFaceModels, size_t AEarlier)
    {
        const TPipelineCase &lCase = GetParam();
        ASSERT_EQ(AFaceInfos.size(), AEarlier + lCase.Records.size());
        for (size_t i = 0; i < lCase.Records.size(); ++i) {
            SCOPED_TRACE(i);
            const TFaceBaseInfo &lRecord = AFaceInfos[AEarlier + i];
            EXPECT_TRUE(SameRect(lRecord.FaceRect, kThreeFaces[i]));
            EXPECT_EQ(lRecord.FaceOrient, kThreeOrients[i]);
            EXPECT_EQ(lRecord.Age, lCase.Records[i].Age);
            EXPECT_EQ(lRecord.Gender, lCase.Records[i].Gender);
        }
        // Records and models are counted separately: "SecondFaceYieldsNoFeature" has three records
        // but two models.
        ASSERT_EQ(AFaceModels.GetCount(), static_cast<int32_t>(AEarlier + lCase.Models.size()));
        for (size_t i = 0; i < lCase.Models.size(); ++i) {
            EXPECT_EQ(Bytes(AFaceModels.GetFaceModel(static_cast<int32_t>(AEarlier + i)).Model), lCase.Models[i]) << i;
        }
    }

    // Every library call ran on this picture's one descriptor; estimators and extractions on this picture's faces.
    void ExpectCalls()
    {
        // Compares the whole sequence, so an additional, missing or reordered library call fails
        // the case.
        EXPECT_EQ(vd::CallSequence(), GetParam().Calls);
        for (const vd::Call &lCall : vd::Calls()) {
            ExpectPictureImage(lCall.image);
        }
        for (const Fn lEstimator : {kAgeFn, kGenderFn}) {
            for (const vd::Call &lCall : vd::CallsOf(lEstimator)) {
                // Three holds for each case that reaches an estimator: those calls come only after
                // kThree was detected. "NoFaceFound" makes none, so the loop body is skipped
                // there.
                ASSERT_EQ(lCall.faceNumber, 3);
                // The last box and the middle orientation are taken as samples that the arrays
                // were passed in detection order.
                EXPECT_TRUE(SameRect(lCall.rects[2], kThreeFaces[2]));
                EXPECT_EQ(lCall.orients[1], kThreeOrients[1]);
            }
        }
        const std::vector<vd::Call> lExtractions = vd::CallsOf(kExtract);
        // Only with exactly three calls does call i belong to face i. In the retry case the first
        // face takes two calls, which shifts the others.
        if (lExtractions.size() == 3) {
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_TRUE(SameRect(lExtractions[i].faceInput->rcFace, kThreeFaces[i])) << i;
            }
        }
    }
};

// Null pointers go in, and both outputs must exist afterwards in each case, even when the
// detection engine is missing and they stay empty.
TEST_P(PipelineTest, DRAGfromBmpCreatesMissingOutputs)
{
    Script();
    std::unique_ptr<TFaceBaseInfoList> lFaceInfos;
    std::unique_ptr<TFaceModels> lFaceModels;
    EXPECT_EQ(FAnalyzer.DRAGfromBmp(Picture(), lFaceInfos, lFaceModels), GetParam().Result);
    ASSERT_NE(lFaceInfos, nullptr);
    ASSERT_NE(lFaceModels, nullptr);
    ExpectOutputs(*lFaceInfos, *lFaceModels, 0);
    EXPECT_EQ(LogLines(), Utf8(GetParam().Lines));
    ExpectCalls();
}

// Outputs that already exist are kept and extended. The earlier record has no box from this
// picture, so passing it to the extraction would show up as a fourth call.
TEST_P(PipelineTest, DRAGfromBmpAppendsBehindEarlierEntries)
{
    Script();
    TFaceBaseInfo lEarlierInfo;
    lEarlierInfo.Init();
    auto lFaceInfos = std::make_unique<TFaceBaseInfoList>(TFaceBaseInfoList{lEarlierInfo});
    auto lFaceModels = std::make_unique<TFaceModels>();
    TFaceFullInfo lEarlierModel;
    lEarlierModel.Model = {static_cast<uint8_t *>(std::malloc(1)), 1};
    lFaceModels->AddModel(lEarlierModel);

    EXPECT_EQ(FAnalyzer.DRAGfromBmp(Picture(), lFaceInfos, lFaceModels), GetParam().Result);
    // One earlier entry, so this picture's first record and first model are both expected at index
    // 1.
    ExpectOutputs(*lFaceInfos, *lFaceModels, 1);
    // The feature stage covers this picture's faces only, not the earlier record.
    ExpectCalls();
}

TEST_P(PipelineTest, DRAGfromBmpFileRunsThePipelineOnTheFile)
{
    // A path of its own for each run keeps tests that run at the same time from writing to the
    // same file.
    const fs::path lFile = test_support::UniqueTempPath("quorvex_pipeline.bmp");
    Picture().SaveToFile(lFile.string());
    Script();
    std::unique_ptr<TFaceBaseInfoList> lFaceInfos;
    std::unique_ptr<TFaceModels> lFaceModels;
    EXPECT_EQ(FAnalyzer.DRAGfromBmpFile(lFile.string(), lFaceInfos, lFaceModels), GetParam().Result);
    ASSERT_NE(lFaceInfos, nullptr);
    ASSERT_NE(lFaceModels, nullptr);
    ExpectOutputs(*lFaceInfos, *lFaceModels, 0);
    // The same lines as for a picture in memory: reading the file adds no entry to the log.
    EXPECT_EQ(LogLines(), Utf8(GetParam().Lines));
    ExpectCalls();
    fs::remove(lFile);
}

// The one analysis the programs share: the same faces, lines and calls as DRAGfromBmp, each face with its own
// feature (or none) in detection order.
TEST_P(PipelineTest, AnalyseFacesGivesEveryFaceItsOwnFeature)
{
    Script();
    const TPipelineCase &lCase = GetParam();
    const TFaceAnalysis lAnalysis = FAnalyzer.AnalyseFaces(Picture());
    // Detected and Complete are separate answers: without the age engine the faces are there, so
    // Detected is true while Complete is false.
    EXPECT_EQ(lAnalysis.Detected, lCase.Detected);
    EXPECT_EQ(lAnalysis.Complete, lCase.Result);
    ASSERT_EQ(lAnalysis.Faces.size(), lCase.Records.size());
    // Moves on only for faces that have a feature. In "SecondFaceYieldsNoFeature" face 0 takes the
    // first model, face 1 is expected empty, and face 2 takes the second model.
    auto lModel = lCase.Models.begin();
    for (size_t i = 0; i < lAnalysis.Faces.size(); ++i) {
        SCOPED_TRACE(i);
        const TAnalysedFace &lFace = lAnalysis.Faces[i];
        EXPECT_TRUE(SameRect(lFace.Info.FaceRect, kThreeFaces[i]));
        EXPECT_EQ(lFace.Info.FaceOrient, kThreeOrients[i]);
        EXPECT_EQ(lFace.Info.Age, lCase.Records[i].Age);
        EXPECT_EQ(lFace.Info.Gender, lCase.Records[i].Gender);
        const bool lWithout = std::count(lCase.FacesWithoutFeature.begin(), lCase.FacesWithoutFeature.end(), i) > 0;
        EXPECT_EQ(lFace.Feature, lWithout ? std::vector<uint8_t>{} : *lModel++);
    }
    // A pointer to the first feature there is, or null when no face has one; it is compared while
    // lAnalysis is still alive.
    const std::vector<uint8_t> *lFirst = lAnalysis.FirstFeature();
    if (lCase.Models.empty()) {
        EXPECT_EQ(lFirst, nullptr);
    } else {
        ASSERT_NE(lFirst, nullptr);
        EXPECT_EQ(*lFirst, lCase.Models.front());
    }
    EXPECT_EQ(LogLines(), Utf8(lCase.Lines));
    ExpectCalls();
}

// The row's name becomes the suffix of each test's name, so a failure shows its case; GoogleTest
// requires these names to be unique.
INSTANTIATE_TEST_SUITE_P(Cases, PipelineTest, ::testing::ValuesIn(kCases),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// ---- Rows decoded for the analysis -------------------------------------------------------------------------------

// A region the decoder was asked for, and at which reduction.
struct DecodedRegion {
    // In pixels of the full picture, whatever the reduction: the decoder below divides its edges
    // to find the rows to fill.
    platform::PixelRegion region;
    int reduction = 0;
};

// Rows of AWidth x AHeight pixels of a bytes pattern of their own, standing for a picture AScale times larger
// (a JPEG reduction: the picture's sides need not be multiples of it) whose pixels at any reduction are
// Picture()'s pattern: the region decoder writes them into the region of the reduced picture's block and notes
// each region it is asked for.
platform::PictureRows ReducedRows(int AWidth, int AHeight, int APictureWidth, int APictureHeight, int AScale,
                                  std::vector<DecodedRegion> &ADecoded)
{
    platform::PictureRows lRows;
    const size_t lBytes = platform::PaddedRowBytes(AWidth) * static_cast<size_t>(AHeight);
    lRows.pixels.reset(static_cast<uint8_t *>(std::malloc(lBytes)));
    // One constant value throughout, so these rows do not pass for the patterned pixels that the
    // region decoder writes.
    std::fill_n(lRows.pixels.get(), lBytes, uint8_t{0xA5});
    lRows.width = AWidth;
    lRows.height = AHeight;
    lRows.pictureWidth = APictureWidth;
    lRows.pictureHeight = APictureHeight;
    lRows.scaleX = AScale;
    lRows.scaleY = AScale;
    lRows.reduction = AScale;
    // ADecoded is held by reference and must outlive the rows. The picture's sides are copied,
    // because the function is called after ReducedRows has returned.
    lRows.decodeRegion = [&ADecoded, APictureWidth, APictureHeight](const platform::PixelRegion &ARegion,
                                                                    int AReduction) {
        ADecoded.push_back({ARegion, AReduction});
        platform::PictureRows lDecoded;
        // The block has the size of the whole reduced picture, not of the region, so face boxes
        // keep their coordinates and need no shift.
        lDecoded.width = platform::ReducedSide(APictureWidth, AReduction);
        lDecoded.height = platform::ReducedSide(APictureHeight, AReduction);
        lDecoded.pictureWidth = APictureWidth;
        lDecoded.pictureHeight = APictureHeight;
        lDecoded.scaleX = lDecoded.scaleY = AReduction;
        lDecoded.reduction = AReduction;
        // Zeroed, so only the requested region carries the pattern; a check that strays outside it
        // meets zeros.
        lDecoded.pixels.reset(static_cast<uint8_t *>(
            std::calloc(platform::PaddedRowBytes(lDecoded.width) * static_cast<size_t>(lDecoded.height), 1)));
        // The start is rounded down by the division and the end comes from ReducedSide. At
        // reduction 2 a top edge of 200 starts at row 100.
        for (int y = ARegion.top / AReduction; y < platform::ReducedSide(ARegion.bottom, AReduction); ++y) {
            for (int x = ARegion.left / AReduction; x < platform::ReducedSide(ARegion.right, AReduction); ++x) {
                for (int c = 0; c < 3; ++c) {
                    // Rows follow each other without a gap, width * 3 bytes apart, which is the
                    // pitch ExpectPicturePixelsIn asserts. With a width of 41, row 1 starts at
                    // byte 123.
                    lDecoded.pixels.get()[(static_cast<size_t>(y) * lDecoded.width + x) * 3 + c] = Channel(y, x, c);
                }
            }
        }
        return lDecoded;
    };
    return lRows;
}

// Scripts the analysis of one or two faces: the detection finds AFaces in AOrients, then the first face is 30,
// male, of kFeature1, the second 40, female, of kFeature2.
void ScriptTwoFaces(const std::vector<IMG_RECT> &AFaces, const std::vector<int32_t> &AOrients)
{
    const std::vector<int32_t> lAges = {30, 40};
    const std::vector<int32_t> lGenders = {GENDER_MALE, GENDER_FEMALE};
    const auto lCount = static_cast<std::ptrdiff_t>(AFaces.size());
    vd::Script(kDet, Faces(AFaces, AOrients));
    vd::Script(kAgeFn, Values({lAges.begin(), lAges.begin() + lCount}));
    vd::Script(kGenderFn, Values({lGenders.begin(), lGenders.begin() + lCount}));
    // One answer per face here, unlike the estimators, which get a single answer with a value for
    // each face.
    for (std::ptrdiff_t i = 0; i < lCount; ++i) {
        vd::Script(kExtract, Feature(i == 0 ? kFeature1 : kFeature2));
    }
}

// Whether the call saw an AWidth x AHeight picture whose pixels in ARegion are Picture()'s.
void ExpectPicturePixelsIn(const vd::ImageArgs &AImage, int AWidth, int AHeight, const platform::PixelRegion &ARegion)
{
    ASSERT_TRUE(AImage.present);
    ASSERT_EQ(AImage.width, AWidth);
    ASSERT_EQ(AImage.height, AHeight);
    ASSERT_EQ(AImage.pitches[0], AWidth * 3);
    for (int y = ARegion.top; y < ARegion.bottom; ++y) {
        for (int x = ARegion.left; x < ARegion.right; ++x) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(AImage.pixels[(y * AWidth + x) * 3 + c], Channel(y, x, c)) << x << "," << y << "," << c;
            }
        }
    }
}

// Detection looks at the reduced rows as decoded, in place; the per-face steps get the picture's own pixels
// of the faces and their surroundings (each face's longer side around it, within the picture: the reduced
// rows would give their networks less detail), with the boxes in the picture's pixels, as reported.
TEST_F(AnalysisTest, AnalyseFacesOnReducedRowsRunsThePerFaceStepsOnThePicturesOwnPixels)
{
    StartEngines(kAllEngines);
    // Boxes in pixels of the 10 x 8 rows. With a reduction of 4 they are reported four times as
    // large: (1, 1, 3, 3) becomes (4, 4, 12, 12).
    ScriptTwoFaces({Rect(1, 1, 3, 3), Rect(5, 4, 7, 6)}, {FACE_ORIENT_0, FACE_ORIENT_90});
    std::vector<DecodedRegion> lDecoded;
    platform::PictureRows lRows = ReducedRows(10, 8, 41, 32, 4, lDecoded);
    // Taken before the rows are moved away, and later only compared as an address, not read.
    const uint8_t *lReduced = lRows.pixels.get();

    const TFaceAnalysis lAnalysis = FAnalyzer.AnalyseFaces(std::move(lRows));

    ASSERT_EQ(lAnalysis.Faces.size(), 2u);
    EXPECT_TRUE(SameRect(lAnalysis.Faces[0].Info.FaceRect, Rect(4, 4, 12, 12)));
    EXPECT_TRUE(SameRect(lAnalysis.Faces[1].Info.FaceRect, Rect(20, 16, 28, 24)));
    EXPECT_EQ(lAnalysis.Faces[1].Info.Age, 40);
    EXPECT_EQ(lAnalysis.Faces[1].Feature, kFeature2);
    // One decode serves both faces, not one each.
    ASSERT_EQ(lDecoded.size(), 1u);
    // Both faces have sides of 8. The first reaches from 4 - 8, cut to 0, up to 12 + 8 = 20; the
    // second from 20 - 8 = 12 to 28 + 8 = 36 across, and down to 24 + 8 = 32, the picture's
    // height. Together that is 0 to 36 by 0 to 32.
    const platform::PixelRegion lExpected{0, 0, 36, 32};
    const platform::PixelRegion &lRegion = lDecoded[0].region;
    EXPECT_TRUE(lRegion.left == lExpected.left && lRegion.top == lExpected.top && lRegion.right == lExpected.right &&
                lRegion.bottom == lExpected.bottom)
        << lRegion.left << "," << lRegion.top << "," << lRegion.right << "," << lRegion.bottom;
    EXPECT_EQ(lDecoded[0].reduction, 1);
    // Detection, age, gender and two extractions. The fixed order lets the checks below use 0 for
    // the detection and 4 for the second face's extraction.
    ASSERT_EQ(vd::Calls().size(), 5u);
    // The same address as the rows handed in, so detection ran on them without a copy.
    EXPECT_EQ(vd::Calls()[0].image.planes[0], lReduced);
    EXPECT_EQ(vd::Calls()[0].image.width, 10);
    for (size_t i = 1; i < vd::Calls().size(); ++i) {
        SCOPED_TRACE(vd::Calls()[i].name);
        ExpectPicturePixelsIn(vd::Calls()[i].image, 41, 32, lExpected);
    }
    ASSERT_TRUE(vd::Calls()[4].faceInput.has_value());
    EXPECT_TRUE(SameRect(vd::Calls()[4].faceInput->rcFace, Rect(20, 16, 28, 24)));
    // Load, detection, age, gender and feature: decoding the region again adds no line.
    EXPECT_EQ(LogLines().size(), 5u);
}

// Without a face, nothing of the picture is decoded again.
TEST_F(AnalysisTest, AnalyseFacesOnReducedRowsWithoutFacesDecodesNoRegion)
{
    StartEngines(kAllEngines);
    vd::Script(kDet, Faces({}, {}));
    std::vector<DecodedRegion> lDecoded;
    const TFaceAnalysis lAnalysis = FAnalyzer.AnalyseFaces(ReducedRows(10, 8, 41, 32, 4, lDecoded));
    // An empty result still counts as a detection that ran.
    EXPECT_TRUE(lAnalysis.Detected);
    EXPECT_TRUE(lAnalysis.Faces.empty());
    EXPECT_TRUE(lDecoded.empty());
}

// The per-face steps read the faces at the largest reduction that leaves the smallest of them
// kFaceDetailDecoded pixels: on the detection's rows themselves where those are reduced no more than that
// (nothing decoded again), else on the picture decoded again at that reduction. Boxes are reported in the
// picture's pixels either way.
TEST_F(AnalysisTest, AnalyseFacesOnReducedRowsReadsTheFacesInDetailEnough)
{
    constexpr int32_t kDetail = TFaceAnalyzer::kFaceDetailDecoded;
    struct Case {
        const char *name;
        IMG_RECT inRows;       // the face the detection finds in rows of 1000 x 750 (a 4000 x 3000 picture)
        int decodedAt;         // the reduction of the decode again; 0: none, the rows are read
        IMG_RECT forPerFace;   // the box the per-face steps get
        int32_t perFaceWidth;  // of the pixels they read
    };
    // Sides in rows pixels, 4 times as many in the picture's.
    const int32_t lAtRows = kDetail + 10;
    // Too small in the rows, but twice as large at half size: 2 * (kDetail / 2 + 10) is about
    // kDetail + 20, which is enough, so the full size is not needed.
    const int32_t lAtHalf = kDetail / 2 + 10;
    // Hides the table of the same name above. The boxes follow from the reduction: a left edge of
    // 100 in the rows is 400 in the picture, thus 200 at half size and 400 at full size.
    const Case kCases[] = {
        {"big_face_on_the_rows", Rect(100, 100, 100 + lAtRows, 100 + lAtRows), 0,
         Rect(100, 100, 100 + lAtRows, 100 + lAtRows), 1000},
        {"middling_face_at_half_size", Rect(100, 100, 100 + lAtHalf, 100 + lAtHalf), 2,
         Rect(200, 200, 200 + 2 * lAtHalf, 200 + 2 * lAtHalf), 2000},
        {"small_face_at_full_size", Rect(100, 100, 120, 120), 1, Rect(400, 400, 480, 480), 4000},
    };
    // The engines are started once for all three cases; calls and answers are renewed in each
    // pass.
    StartEngines(kAllEngines);
    for (const Case &lCase : kCases) {
        SCOPED_TRACE(lCase.name);
        vd::ClearCalls();
        ScriptTwoFaces({lCase.inRows}, {FACE_ORIENT_0});
        std::vector<DecodedRegion> lDecoded;
        platform::PictureRows lRows = ReducedRows(1000, 750, 4000, 3000, 4, lDecoded);
        const uint8_t *lReduced = lRows.pixels.get();

        const TFaceAnalysis lAnalysis = FAnalyzer.AnalyseFaces(std::move(lRows));

        ASSERT_EQ(lAnalysis.Faces.size(), 1u);
        const IMG_RECT &lIn = lCase.inRows;
        // Reported in the picture's pixels, four times those of the rows, regardless of the size
        // the per-face steps worked on.
        EXPECT_TRUE(
            SameRect(lAnalysis.Faces[0].Info.FaceRect, Rect(4 * lIn.left, 4 * lIn.top, 4 * lIn.right, 4 * lIn.bottom)));
        EXPECT_EQ(lAnalysis.Faces[0].Feature, kFeature1);
        ASSERT_EQ(lDecoded.size(), lCase.decodedAt == 0 ? 0u : 1u);
        if (lCase.decodedAt != 0) {
            EXPECT_EQ(lDecoded[0].reduction, lCase.decodedAt);
        }
        // With one face the extraction is the last call, so it shows which pixels and which box
        // the per-face steps were given.
        const vd::Call &lExtraction = vd::Calls().back();
        ASSERT_TRUE(lExtraction.faceInput.has_value());
        EXPECT_TRUE(SameRect(lExtraction.faceInput->rcFace, lCase.forPerFace));
        EXPECT_EQ(lExtraction.image.width, lCase.perFaceWidth);
        // Holds both ways: the detection's block must be used when nothing is decoded again, and a
        // different one otherwise.
        EXPECT_EQ(lExtraction.image.planes[0] == lReduced, lCase.decodedAt == 0);
    }
}

// ---- File forms -----------------------------------------------------------------------------------------------

class PipelineFileTest : public AnalysisTest {
protected:
    std::string DemoPicture() const { return test_support::DemoPicture(1); }
};

// A missing file gives false before outputs are created, a load line is written or the library is
// called. A missing engine differs: there DRAGfromBmp does create the outputs.
TEST_F(PipelineFileTest, MissingFileCreatesNothing)
{
    StartEngines(kAllEngines);
    const std::string lMissing = test_support::UniqueTempPath("quorvex_no_such_picture").string();
    std::unique_ptr<TFaceBaseInfoList> lFaceInfos;
    std::unique_ptr<TFaceModels> lFaceModels;
    EXPECT_FALSE(FAnalyzer.DRAGfromBmpFile(lMissing + ".bmp", lFaceInfos, lFaceModels));
    EXPECT_FALSE(FAnalyzer.DRAGfromJPGFile(lMissing + ".jpg", lFaceInfos, lFaceModels));
    EXPECT_EQ(lFaceInfos, nullptr);
    EXPECT_EQ(lFaceModels, nullptr);
    EXPECT_TRUE(FLog.empty());
    EXPECT_TRUE(vd::Calls().empty());
}

TEST_F(PipelineFileTest, JpegFileIsDecodedAndAnalysed)
{
    // The picture is a file outside the test, so its absence skips the test instead of failing it.
    if (!fs::exists(DemoPicture())) {
        GTEST_SKIP() << "demo picture missing: " << DemoPicture();
    }
    StartEngines(kAllEngines);
    // The scripted answers do not depend on the picture's content, so this test covers decoding
    // and hand-over, not recognition.
    vd::Script(kDet, Faces({kThreeFaces[0]}, {FACE_ORIENT_0}));
    vd::Script(kAgeFn, Values({30}));
    vd::Script(kGenderFn, Values({GENDER_MALE}));
    vd::Script(kExtract, Feature(kFeature1));
    std::unique_ptr<TFaceBaseInfoList> lFaceInfos;
    std::unique_ptr<TFaceModels> lFaceModels;
    EXPECT_TRUE(FAnalyzer.DRAGfromJPGFile(DemoPicture(), lFaceInfos, lFaceModels));
    ASSERT_EQ(lFaceInfos->size(), 1u);
    EXPECT_EQ((*lFaceInfos)[0].Age, 30);
    EXPECT_EQ(lFaceModels->GetCount(), 1);
    EXPECT_EQ(FLog.size(), 5u);

    platform::Bitmap lExpected;
    // Decodes the same file separately to learn the size that the detection must have been given.
    ASSERT_TRUE(TFaceAnalyzer::ReadJpegFile(DemoPicture(), lExpected));
    const vd::Call &lDetection = vd::Calls().at(0);
    EXPECT_EQ(lDetection.image.width, lExpected.Width());
    EXPECT_EQ(lDetection.image.height, lExpected.Height());
}

// A file that exists but cannot be read as a bitmap throws, whereas a missing file only returns
// false. Outputs, log and library stay untouched in both cases.
TEST_F(PipelineFileTest, BitmapReaderRejectingAJpegThrowsAndCreatesNothing)
{
    if (!fs::exists(DemoPicture())) {
        GTEST_SKIP() << "demo picture missing: " << DemoPicture();
    }
    StartEngines(kAllEngines);
    std::unique_ptr<TFaceBaseInfoList> lFaceInfos;
    std::unique_ptr<TFaceModels> lFaceModels;
    EXPECT_ANY_THROW(FAnalyzer.DRAGfromBmpFile(DemoPicture(), lFaceInfos, lFaceModels));
    EXPECT_EQ(lFaceInfos, nullptr);
    EXPECT_EQ(lFaceModels, nullptr);
    EXPECT_TRUE(FLog.empty());
    EXPECT_TRUE(vd::Calls().empty());
}

TEST_F(PipelineFileTest, LibraryExceptionLeavesWhatWasAppended)
{
    StartEngines(kAllEngines);
    vd::Script(kDet, Faces(kThreeFaces, kThreeOrients));
    vd::Script(kAgeFn, kAges);
    vd::Script(kGenderFn, kGenders);
    // The first face succeeds, then the second raises repeatedly. A single raise would be absorbed
    // by the retry, so more are queued for the exception to get out.
    ScriptAll(kExtract, {Feature(kFeature1), Raise(), Raise(), Raise()});
    std::unique_ptr<TFaceBaseInfoList> lFaceInfos;
    std::unique_ptr<TFaceModels> lFaceModels;
    EXPECT_THROW(FAnalyzer.DRAGfromBmp(Picture(), lFaceInfos, lFaceModels), vd::VendorFault);
    // Records are appended for all three faces before the feature stage, models one by one during
    // it. The exception therefore leaves three records and one model.
    EXPECT_EQ(lFaceInfos->size(), 3u);
    EXPECT_EQ(lFaceModels->GetCount(), 1);
    // The feature line is not written when the stage does not end.
    EXPECT_EQ(FLog.size(), 4u);
}

// The analyzer's thread setting is in force on the calling thread during each of its library calls, start-ups
// included, and the thread's own setting is back after each operation.
TEST_F(AnalysisTest, ThreadsSettingIsInForceDuringItsCallsOnly)
{
    EXPECT_EQ(FAnalyzer.GetThreads(), 0);
    // Three for the analyzer and five for the calling thread: different values show which of the
    // two was in force during a call.
    FAnalyzer.SetThreads(3);
    ASSERT_EQ(FaceEngine_SetThreads(5), MERR_NONE);
    // Started one by one after SetThreads, so that the start-up calls are recorded and checked for
    // the setting as well.
    ASSERT_EQ(FAnalyzer.InitialFaceDetectionEngine(false), 0);
    ASSERT_EQ(FAnalyzer.InitialFaceAgeEngine(false), 0);
    ASSERT_EQ(FAnalyzer.InitialFaceGenderEngine(false), 0);
    ASSERT_EQ(FAnalyzer.InitialFaceRecognitionEngine(false), 0);
    // Only the detection needs a script, to supply faces; the later stages run on the library's
    // unscripted answers.
    vd::Script(kDet, kThree);
    std::unique_ptr<TFaceBaseInfoList> lInfos;
    std::unique_ptr<TFaceModels> lModels;
    EXPECT_TRUE(FAnalyzer.DRAGfromBmp(Picture(), lInfos, lModels));
    EXPECT_EQ(FaceEngine_GetThreads(), 5);
    // More than the four start-ups, so the loop below covers calls of the analysis too.
    ASSERT_GT(vd::Calls().size(), 4u);
    for (const vd::Call &lCall : vd::Calls())
        EXPECT_EQ(lCall.threads, 3) << lCall.name;
    // The setting belongs to the thread, which later tests may share, so it is put back to 0.
    ASSERT_EQ(FaceEngine_SetThreads(0), MERR_NONE);
}

}  // namespace
