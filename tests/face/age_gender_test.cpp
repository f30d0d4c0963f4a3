// Age and gender of every face of a bitmap: which finder and estimators run, with which faces, and how the
// estimates are matched to the faces.
#include "AnalysisFixture.h"

#include <memory>

namespace {

using namespace analysis_test;
using analysis_test::PrintTo;

// Each extractor takes an array with its count and replaces whatever the vector held. The ages
// shrink six old entries to three and the genders grow one to two, so both directions of resizing
// are covered.
TEST(ExtractEstimates, CopiesExactlyTheReportedCount)
{
    int32_t lValues[4] = {31, 42, 53, 64};
    std::vector<int32_t> lAges = {9, 9, 9, 9, 9, 9};
    // The count is 3 although four values lie in the array: the 64 must not be copied, and none of
    // the old nines may survive behind the 53.
    TFaceAnalyzer::ExtractFaceAges({lValues, 3}, lAges);
    EXPECT_EQ(lAges, (std::vector<int32_t>{31, 42, 53}));

    std::vector<int32_t> lGenders = {9};
    // Starting at the third element with a count of 2 yields 53 and 64, the last two values of the
    // array.
    TFaceAnalyzer::ExtractFaceGenders({lValues + 2, 2}, lGenders);
    EXPECT_EQ(lGenders, (std::vector<int32_t>{53, 64}));
}

// The vectors start filled, so returning early on such a count is not enough: the old values must
// be cleared too. The -3 matters because a negative count converted to an unsigned size would
// become a huge length.
TEST(ExtractEstimates, CountOfZeroOrLessReadsNothing)
{
    for (const int32_t lCount : {0, -3}) {
        std::vector<int32_t> lAges = {1, 2};
        std::vector<int32_t> lGenders = {1, 2};
        TFaceAnalyzer::ExtractFaceAges({nullptr, lCount}, lAges);  // a null array must not be touched
        TFaceAnalyzer::ExtractFaceGenders({nullptr, lCount}, lGenders);
        EXPECT_TRUE(lAges.empty()) << lCount;
        EXPECT_TRUE(lGenders.empty()) << lCount;
    }
}

// Chooses the wrapper method under test and, with it, the library functions expected: Detect goes
// with the still-image finder and estimators, Track with the tracking finder and the preview
// estimators.
enum class TForm { Detect, Track };

struct TExpected {
    int32_t Age;
    int32_t Gender;
};

// One scripted run and its expected outcome. Result follows the finder alone: an estimator that is
// missing, fails or reports too few values leaves it true and shows only in the records, as age 0
// or GENDER_UNKNOWN.
struct TAgeGenderCase {
    const char *Name;
    TForm Form;
    unsigned Engines;
    // Both the scripted answer and the source of the expected boxes and orientations, which
    // FoundFaces reads back from it.
    vd::Response Finder;
    vd::Response Ages;
    vd::Response Genders;
    bool Result;
    // Whether a call is expected, not whether it succeeds: a failing estimator still counts as
    // called, while one without an engine, or without a face to work on, does not.
    bool AgeCalled;
    bool GenderCalled;
    std::vector<TExpected> Records;  // appended behind the earlier record, one per face found
};

// These constants are copied into kCases when it is initialised, so they have to stay defined
// above it.
const vd::Response kThree = Faces(kThreeFaces, kThreeOrients);
const vd::Response kAges = Values({31, 42, 53});
// The 7 is expected back unchanged in kAllEstimates: the wrapper hands on the reported gender
// value as it is.
const vd::Response kGenders = Values({GENDER_FEMALE, GENDER_MALE, 7});
const std::vector<TExpected> kAllEstimates = {{31, GENDER_FEMALE}, {42, GENDER_MALE}, {53, 7}};

// Failing estimators are scripted with values as well as an error code, which proves that the
// values are dropped: ages 31, 42, 53 with MERR_NO_MEMORY must give three records of age 0. With a
// single age for three faces, the first record gets 31 and the other two get 0.
const TAgeGenderCase kCases[] = {
    {"DetectAllEngines", TForm::Detect, kAllEngines, kThree, kAges, kGenders, true, true, true, kAllEstimates},
    {"TrackAllEngines", TForm::Track, kAllEngines, kThree, kAges, kGenders, true, true, true, kAllEstimates},
    {"DetectNoFaceCallsNoEstimator", TForm::Detect, kAllEngines, Faces({}), kAges, kGenders, true, false, false, {}},
    {"TrackNoFaceCallsNoEstimator", TForm::Track, kAllEngines, Faces({}), kAges, kGenders, true, false, false, {}},
    {"DetectFinderFails",
     TForm::Detect,
     kAllEngines,
     Code(MERR_UNSUPPORTED_IMAGE),
     kAges,
     kGenders,
     false,
     false,
     false,
     {}},
    {"TrackFinderFails", TForm::Track, kAllEngines, Code(MERR_BAD_STATE), kAges, kGenders, false, false, false, {}},
    {"DetectWithoutDetectionEngine",
     TForm::Detect,
     kAllEngines & ~kDetection,
     kThree,
     kAges,
     kGenders,
     false,
     false,
     false,
     {}},
    {"TrackWithOnlyDetectionEngine",
     TForm::Track,
     kDetection | kAge | kGender,
     kThree,
     kAges,
     kGenders,
     false,
     false,
     false,
     {}},
    // A face without a gender estimate is of unknown gender, not male.
    {"TrackWithOnlyTrackingEngine",
     TForm::Track,
     kTracking,
     kThree,
     kAges,
     kGenders,
     true,
     false,
     false,
     {{0, GENDER_UNKNOWN}, {0, GENDER_UNKNOWN}, {0, GENDER_UNKNOWN}}},
    {"AgeEngineMissing",
     TForm::Detect,
     kAllEngines & ~kAge,
     kThree,
     kAges,
     kGenders,
     true,
     false,
     true,
     {{0, GENDER_FEMALE}, {0, GENDER_MALE}, {0, 7}}},
    {"GenderEngineMissing",
     TForm::Track,
     kAllEngines & ~kGender,
     kThree,
     kAges,
     kGenders,
     true,
     true,
     false,
     {{31, GENDER_UNKNOWN}, {42, GENDER_UNKNOWN}, {53, GENDER_UNKNOWN}}},
    {"AgeEstimatorFails",
     TForm::Detect,
     kAllEngines,
     kThree,
     Values({31, 42, 53}, MERR_NO_MEMORY),
     kGenders,
     true,
     true,
     true,
     {{0, GENDER_FEMALE}, {0, GENDER_MALE}, {0, 7}}},
    {"GenderEstimatorFails",
     TForm::Track,
     kAllEngines,
     kThree,
     kAges,
     Values({1, 1, 1}, MERR_NO_MEMORY),
     true,
     true,
     true,
     {{31, GENDER_UNKNOWN}, {42, GENDER_UNKNOWN}, {53, GENDER_UNKNOWN}}},
    {"OneAgeForThreeFaces",
     TForm::Detect,
     kAllEngines,
     kThree,
     Values({31}),
     kGenders,
     true,
     true,
     true,
     {{31, GENDER_FEMALE}, {0, GENDER_MALE}, {0, 7}}},
    {"OneGenderForThreeFaces",
     TForm::Detect,
     kAllEngines,
     kThree,
     kAges,
     Values({GENDER_MALE}),
     true,
     true,
     true,
     {{31, GENDER_MALE}, {42, GENDER_UNKNOWN}, {53, GENDER_UNKNOWN}}},
    {"SurplusValuesAreIgnored",
     TForm::Detect,
     kAllEngines,
     Faces({kThreeFaces[0]}, {FACE_ORIENT_90}),
     Values({31, 42, 53}),
     Values({GENDER_FEMALE, GENDER_MALE}),
     true,
     true,
     true,
     {{31, GENDER_FEMALE}}},
};

class AgeGenderTest : public AnalysisTest, public ::testing::WithParamInterface<TAgeGenderCase> {
protected:
    bool IsTrack() const { return GetParam().Form == TForm::Track; }
    Fn FinderFn() const { return IsTrack() ? Fn::FaceTrk_FaceFeatureDetect : Fn::FaceDet_StillImageFaceDetection; }
    Fn AgeFn() const { return IsTrack() ? Fn::AgeEst_AgeEstimation_Preview : Fn::AgeEst_AgeEstimation_StaticImage; }
    Fn GenderFn() const
    {
        return IsTrack() ? Fn::GenderEst_GenderEstimation_Preview : Fn::GenderEst_GenderEstimation_StaticImage;
    }
    // The finder is expected to be called whenever its own engine runs, even if it then fails.
    // With Track and only kDetection among the finders this is false, so the detection engine must
    // not stand in for tracking.
    bool FinderEngineStarted() const { return (GetParam().Engines & (IsTrack() ? kTracking : kDetection)) != 0; }

    bool Run(std::unique_ptr<TFaceBaseInfoList> &AFaceInfos)
    {
        return IsTrack() ? FAnalyzer.TrackFacesAndAgeGenderFromBmp(Picture(), AFaceInfos)
                         : FAnalyzer.DetectFacesAndAgeGenderFromBitmap(Picture(), AFaceInfos);
    }

    // The face regions the finder reported, with the orientation codes the wrapper must take from it.
    std::vector<FaceRec_FACEINPUT> FoundFaces() const
    {
        std::vector<FaceRec_FACEINPUT> lFaces;
        const vd::Response &lFinder = GetParam().Finder;
        for (size_t i = 0; i < lFinder.faces.size(); ++i) {
            // Tracking reports one orientation for the whole picture, so each face gets the same
            // code, FACE_ORIENT_270 from Faces. Detection reports one per face, which requires a
            // scripted orients list at least as long as faces.
            lFaces.push_back({lFinder.faces[i], IsTrack() ? lFinder.trackOrient : lFinder.orients[i]});
        }
        return lFaces;
    }

    // An estimator call got every face at once, in order, through the same two arrays as its sibling.
    void ExpectEstimatorInput(const vd::Call &ACall, Fn AInit)
    {
        EXPECT_EQ(ACall.handle, HandleOf(AInit));
        ExpectPictureImage(ACall.image);
        EXPECT_FALSE(ACall.outputNull);
        const std::vector<FaceRec_FACEINPUT> lFaces = FoundFaces();
        // Stops here on a wrong count, before the loop indexes the recorded arrays by the expected
        // number of faces.
        ASSERT_EQ(ACall.faceNumber, static_cast<int32_t>(lFaces.size()));
        for (size_t i = 0; i < lFaces.size(); ++i) {
            EXPECT_TRUE(SameRect(ACall.rects[i], lFaces[i].rcFace)) << i;
            EXPECT_EQ(ACall.orients[i], lFaces[i].lOrient) << i;
        }
    }
};

// Runs a case against a list that already holds a record, then checks the results, the order of
// the library calls and what each call received.
TEST_P(AgeGenderTest, AppendsOneRecordPerFace)
{
    const TAgeGenderCase &lCase = GetParam();
    StartEngines(lCase.Engines);
    // All three functions are scripted even where no call is expected, so a stray call would get a
    // plausible answer and be caught by the call sequence.
    vd::Script(FinderFn(), lCase.Finder);
    vd::Script(AgeFn(), lCase.Ages);
    vd::Script(GenderFn(), lCase.Genders);
    TFaceBaseInfo lEarlier;
    lEarlier.Init();
    // An age that no script supplies, so the earlier record is recognisable if it is overwritten
    // or moved.
    lEarlier.Age = 77;
    auto lFaceInfos = std::make_unique<TFaceBaseInfoList>(TFaceBaseInfoList{lEarlier});

    EXPECT_EQ(Run(lFaceInfos), lCase.Result);

    ASSERT_EQ(lFaceInfos->size(), 1 + lCase.Records.size());
    EXPECT_EQ((*lFaceInfos)[0].Age, 77);
    const std::vector<FaceRec_FACEINPUT> lFaces = FoundFaces();
    // Bounded by the expected records, not the scripted faces: without a finder engine the script
    // still lists three faces, but no record may appear.
    for (size_t i = 0; i < lCase.Records.size(); ++i) {
        const TFaceBaseInfo &lRecord = (*lFaceInfos)[i + 1];
        SCOPED_TRACE(i);
        EXPECT_TRUE(SameRect(lRecord.FaceRect, lFaces[i].rcFace));
        EXPECT_EQ(lRecord.FaceOrient, lFaces[i].lOrient);
        EXPECT_EQ(lRecord.Age, lCase.Records[i].Age);
        EXPECT_EQ(lRecord.Gender, lCase.Records[i].Gender);
    }

    // The expected order is finder, age, gender, with the skipped steps left out: AgeEngineMissing
    // gives the finder followed directly by the gender estimator.
    std::vector<Fn> lExpectedCalls;
    if (FinderEngineStarted()) {
        lExpectedCalls.push_back(FinderFn());
    }
    if (lCase.AgeCalled) {
        lExpectedCalls.push_back(AgeFn());
    }
    if (lCase.GenderCalled) {
        lExpectedCalls.push_back(GenderFn());
    }
    // Must hold before Calls()[0] is read below, since it guarantees that the first call exists
    // and is the finder.
    ASSERT_EQ(vd::CallSequence(), lExpectedCalls);
    if (FinderEngineStarted()) {
        EXPECT_EQ(vd::Calls()[0].handle,
                  HandleOf(IsTrack() ? Fn::FaceTrk_InitialFaceEngine : Fn::FaceDet_InitialFaceEngine));
        ExpectPictureImage(vd::Calls()[0].image);
    }
    const std::vector<vd::Call> lAgeCalls = vd::CallsOf(AgeFn());
    const std::vector<vd::Call> lGenderCalls = vd::CallsOf(GenderFn());
    if (!lAgeCalls.empty()) {
        ExpectEstimatorInput(lAgeCalls[0], Fn::AgeEst_InitAgeEngine);
    }
    if (!lGenderCalls.empty()) {
        ExpectEstimatorInput(lGenderCalls[0], Fn::GenderEst_InitGenderEngine);
    }
    if (!lAgeCalls.empty() && !lGenderCalls.empty()) {
        // Equal addresses, not just equal contents: both estimators must be handed the same face
        // arrays.
        EXPECT_EQ(lAgeCalls[0].rectArray, lGenderCalls[0].rectArray);
        EXPECT_EQ(lAgeCalls[0].orientArray, lGenderCalls[0].orientArray);
    }
    // This operation writes no timing lines, whatever the outcome.
    EXPECT_TRUE(FLog.empty());
}

// Starts from a null list, which must exist afterwards even when the engine is missing or the
// finder fails. The estimators are left unscripted because the number of records depends on the
// finder alone.
TEST_P(AgeGenderTest, MissingListIsCreatedBeforeAnyCheck)
{
    StartEngines(GetParam().Engines);
    vd::Script(FinderFn(), GetParam().Finder);
    std::unique_ptr<TFaceBaseInfoList> lFaceInfos;
    EXPECT_EQ(Run(lFaceInfos), GetParam().Result);
    ASSERT_NE(lFaceInfos, nullptr);
    EXPECT_EQ(lFaceInfos->size(), GetParam().Records.size());
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, AgeGenderTest, ::testing::ValuesIn(kCases),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

class AgeGenderErrorTest : public AnalysisTest {};

// The gender estimator runs last, so the faces are already found when it raises. The list has been
// created by then but must stay empty, which means no record may be appended until both estimators
// have returned.
TEST_F(AgeGenderErrorTest, EstimatorExceptionPassesThroughAndAppendsNothing)
{
    StartEngines(kAllEngines);
    vd::Script(Fn::FaceDet_StillImageFaceDetection, Faces(kThreeFaces, kThreeOrients));
    vd::Script(Fn::GenderEst_GenderEstimation_StaticImage, Raise());
    std::unique_ptr<TFaceBaseInfoList> lFaceInfos;
    EXPECT_THROW(FAnalyzer.DetectFacesAndAgeGenderFromBitmap(Picture(), lFaceInfos), vd::VendorFault);
    ASSERT_NE(lFaceInfos, nullptr);
    EXPECT_TRUE(lFaceInfos->empty());
}

}  // namespace
