// Per-face analysis: each face alone through age, gender and feature; faces that miss a step are left out.
#include "AnalysisFixture.h"

#include <memory>

namespace {

using namespace analysis_test;
using analysis_test::PrintTo;

// The two estimators and the extraction are scripted and checked through these names. Engine
// handles are looked up by a different function, the one that starts the engine.
constexpr Fn kDet = Fn::FaceDet_StillImageFaceDetection;
constexpr Fn kAgeFn = Fn::AgeEst_AgeEstimation_StaticImage;
constexpr Fn kGenderFn = Fn::GenderEst_GenderEstimation_StaticImage;
constexpr Fn kExtract = Fn::FaceRec_ExtractFRFeature;

// Owns the objects the operation hands out (the list itself owns nothing).
struct TOwnedList {
    // Declaring the copy constructor below suppresses the implicit default constructor, so it is
    // asked for here.
    TOwnedList() = default;
    // A copy would hold the same raw pointers, and both destructors would release them.
    TOwnedList(const TOwnedList &) = delete;
    // Runs also when a failing ASSERT leaves the test early, so the faces handed out are released
    // on that path too.
    ~TOwnedList() { FreeUnknownFaceInfos(List); }
    TUnknownFaceInfoList List;
};

// One expected entry of the result list. Face is the position in the detection result, not in the
// list: when face 1 is dropped, list entries 0 and 1 have Face 0 and 2.
struct TKept {
    size_t Face;  // index of the detected face
    int32_t Age;
    int32_t Gender;
    std::string Feature;
};

// A library call made for one face.
struct TFaceCall {
    Fn Function;
    size_t Face;
};

// One row of the table: the engines started, the scripted library answers, and what the operation
// must return, append, log and call.
struct TPerFaceCase {
    const char *Name;
    unsigned Engines;
    vd::Response Detection;
    // A face dropped at one step makes no later call, so the lists of the later steps have no
    // entry for it. An entry too many would shift the answers of the faces behind it.
    std::vector<vd::Response> Ages;  // one per age call, in order; likewise below
    std::vector<vd::Response> Genders;
    std::vector<vd::Response> Extractions;
    // Dropped faces leave this true. It is false when detection fails or when the detection, age
    // or gender engine is not started.
    bool Result;
    std::vector<TKept> Kept;
    std::vector<std::u16string> Lines;
    std::vector<TFaceCall> Calls;  // after the detection call (when the engine is there)
};

// Differs from the good first feature only in the pointer flag, so the null pointer alone must be
// enough to drop the face.
vd::Response NullFeature()
{
    vd::Response lResponse = Feature({1, 2, 3});
    lResponse.nullFeaturePointer = true;
    return lResponse;
}

// Three faces whose features encode to "AQID", "/w==" and "ECA=".
const vd::Response kThree = Faces(kThreeFaces, kThreeOrients);
const std::vector<vd::Response> kAges = {Values({30}), Values({40}), Values({50})};
// The 7 must reach the result as it is: the operation drops a face for GENDER_UNKNOWN but
// otherwise passes the library's value on.
const std::vector<vd::Response> kGenders = {Values({GENDER_FEMALE}), Values({GENDER_MALE}), Values({7})};
// Lengths of 3, 1 and 2 bytes cover the three Base64 endings. For example 0xFF splits into 111111
// and 110000, that is 63 and 48, giving "/w" and two "=".
const std::vector<vd::Response> kFeatures = {Feature({1, 2, 3}), Feature({0xFF}), Feature({0x10, 0x20})};
const std::vector<TKept> kAllKept = {{0, 30, GENDER_FEMALE, "AQID"}, {1, 40, GENDER_MALE, "/w=="}, {2, 50, 7, "ECA="}};

// The clock moves 100 ms per library call, so loading takes 0 and each per-face step 100.
// Detection has no line of its own in this operation, even when it fails.
const std::u16string kLoad0 = Line(kLoad, 0);
const std::u16string kAge100 = Line(kAgeLine, 100);
const std::u16string kGender100 = Line(kGenderLine, 100);
const std::u16string kFeature100 = Line(kFeatureLine, 100);

// The calls of a face that passes every step.
std::vector<TFaceCall> AllSteps(size_t AFace)
{
    // This order is part of the expectation: age, gender and feature of one face come before the
    // first step of the next face.
    return {{kAgeFn, AFace}, {kGenderFn, AFace}, {kExtract, AFace}};
}

// Callers name T explicitly because it cannot be deduced from a nested braced list. An empty part
// adds nothing, which is how a face without log lines is written.
template <typename T> std::vector<T> Join(std::initializer_list<std::vector<T>> AParts)
{
    std::vector<T> lAll;
    for (const std::vector<T> &lPart : AParts) {
        lAll.insert(lAll.end(), lPart.begin(), lPart.end());
    }
    return lAll;
}

const std::vector<std::u16string> kFullFaceLines = {kAge100, kGender100, kFeature100};

// Face 1 fails at one step, faces 0 and 2 pass.
TPerFaceCase SecondFaceFails(const char *AName, std::vector<vd::Response> AAges, std::vector<vd::Response> AGenders,
                             std::vector<vd::Response> AExtractions, std::vector<std::u16string> ASecondLines,
                             std::vector<TFaceCall> ASecondCalls)
{
    // A step that gives no usable answer is still called but writes no line. For "GenderUnknown"
    // face 1 adds two calls and one line, so the case expects 1 + 3 + 1 + 3 = 8 lines and 3 + 2 +
    // 3 = 8 calls.
    return {AName,
            kAllEngines,
            kThree,
            std::move(AAges),
            std::move(AGenders),
            std::move(AExtractions),
            true,
            {kAllKept[0], kAllKept[2]},
            Join<std::u16string>({{kLoad0}, kFullFaceLines, ASecondLines, kFullFaceLines}),
            Join<TFaceCall>({AllSteps(0), ASecondCalls, AllSteps(2)})};
}

// Built from the constants above, which must stay defined before it, as objects in one source file
// are initialised in order of definition. A missing age or gender engine keeps the faces with a 0
// in that field and makes the result false; a missing recognition engine drops every face, as none
// gets a feature, yet the result stays true.
const TPerFaceCase kCases[] = {
    {"AllFacesPass", kAllEngines, kThree, kAges, kGenders, kFeatures, true, kAllKept,
     Join<std::u16string>({{kLoad0}, kFullFaceLines, kFullFaceLines, kFullFaceLines}),
     Join<TFaceCall>({AllSteps(0), AllSteps(1), AllSteps(2)})},
    {"NoDetectionEngine", kAllEngines & ~kDetection, kThree, kAges, kGenders, kFeatures, false, {}, {}, {}},
    {"DetectionFails", kAllEngines, Code(MERR_UNSUPPORTED_IMAGE), kAges, kGenders, kFeatures, false, {}, {kLoad0}, {}},
    {"DetectionRaises", kAllEngines, Raise(), kAges, kGenders, kFeatures, false, {}, {kLoad0}, {}},
    {"NoFaceFound", kAllEngines, Faces({}), kAges, kGenders, kFeatures, true, {}, {kLoad0}, {}},
    SecondFaceFails("AgeZero", {Values({30}), Values({0}), Values({50})}, {kGenders[0], kGenders[2]},
                    {kFeatures[0], kFeatures[2]}, {}, {{kAgeFn, 1}}),
    SecondFaceFails("AgeCallFails", {Values({30}), Values({40}, MERR_FACE_TOO_SMALL), Values({50})},
                    {kGenders[0], kGenders[2]}, {kFeatures[0], kFeatures[2]}, {}, {{kAgeFn, 1}}),
    SecondFaceFails("AgeCountBelowOne", {Values({30}), Values({}), Values({50})}, {kGenders[0], kGenders[2]},
                    {kFeatures[0], kFeatures[2]}, {}, {{kAgeFn, 1}}),
    SecondFaceFails("GenderUnknown", kAges, {Values({GENDER_FEMALE}), Values({GENDER_UNKNOWN}), Values({7})},
                    {kFeatures[0], kFeatures[2]}, {kAge100}, {{kAgeFn, 1}, {kGenderFn, 1}}),
    SecondFaceFails("GenderCallFails", kAges, {Values({GENDER_FEMALE}), Values({1}, MERR_NO_MEMORY), Values({7})},
                    {kFeatures[0], kFeatures[2]}, {kAge100}, {{kAgeFn, 1}, {kGenderFn, 1}}),
    SecondFaceFails("GenderCountBelowOne", kAges, {Values({GENDER_FEMALE}), Values({}), Values({7})},
                    {kFeatures[0], kFeatures[2]}, {kAge100}, {{kAgeFn, 1}, {kGenderFn, 1}}),
    SecondFaceFails("FeatureCallFails", kAges, kGenders, {kFeatures[0], Code(MERR_FACE_TOO_SMALL), kFeatures[2]},
                    {kAge100, kGender100}, {{kAgeFn, 1}, {kGenderFn, 1}, {kExtract, 1}}),
    SecondFaceFails("FeatureNullPointer", kAges, kGenders, {kFeatures[0], NullFeature(), kFeatures[2]},
                    {kAge100, kGender100}, {{kAgeFn, 1}, {kGenderFn, 1}, {kExtract, 1}}),
    SecondFaceFails("FeatureWithoutBytes", kAges, kGenders, {kFeatures[0], Feature({}), kFeatures[2]},
                    {kAge100, kGender100}, {{kAgeFn, 1}, {kGenderFn, 1}, {kExtract, 1}}),
    // No retry here: a raising extraction drops the face after one call.
    SecondFaceFails("FeatureRaises", kAges, kGenders, {kFeatures[0], Raise(), kFeatures[2]}, {kAge100, kGender100},
                    {{kAgeFn, 1}, {kGenderFn, 1}, {kExtract, 1}}),
    {"NoAgeEngine",
     kAllEngines & ~kAge,
     kThree,
     kAges,
     kGenders,
     kFeatures,
     false,
     {{0, 0, GENDER_FEMALE, "AQID"}, {1, 0, GENDER_MALE, "/w=="}, {2, 0, 7, "ECA="}},
     {kLoad0, kGender100, kFeature100, kGender100, kFeature100, kGender100, kFeature100},
     {{kGenderFn, 0}, {kExtract, 0}, {kGenderFn, 1}, {kExtract, 1}, {kGenderFn, 2}, {kExtract, 2}}},
    {"NoGenderEngine",
     kAllEngines & ~kGender,
     kThree,
     kAges,
     kGenders,
     kFeatures,
     false,
     {{0, 30, 0, "AQID"}, {1, 40, 0, "/w=="}, {2, 50, 0, "ECA="}},
     {kLoad0, kAge100, kFeature100, kAge100, kFeature100, kAge100, kFeature100},
     {{kAgeFn, 0}, {kExtract, 0}, {kAgeFn, 1}, {kExtract, 1}, {kAgeFn, 2}, {kExtract, 2}}},
    {"NoRecognitionEngine",
     kAllEngines & ~kRecognition,
     kThree,
     kAges,
     kGenders,
     kFeatures,
     true,
     {},
     {kLoad0, kAge100, kGender100, kAge100, kGender100, kAge100, kGender100},
     {{kAgeFn, 0}, {kGenderFn, 0}, {kAgeFn, 1}, {kGenderFn, 1}, {kAgeFn, 2}, {kGenderFn, 2}}},
    {"OnlyDetectionEngine", kDetection, kThree, kAges, kGenders, kFeatures, false, {}, {kLoad0}, {}},
};

class PerFaceTest : public AnalysisTest, public ::testing::WithParamInterface<TPerFaceCase> {
protected:
    // A face's estimator input held exactly that one face.
    static void ExpectOneFace(const vd::Call &ACall, size_t AFace)
    {
        // These ASSERTs leave only this helper, not the calling test; they keep the index 0 below
        // within the recorded lists.
        ASSERT_TRUE(ACall.faceListPresent);
        ASSERT_EQ(ACall.faceNumber, 1);
        EXPECT_TRUE(SameRect(ACall.rects[0], kThreeFaces[AFace]));
        EXPECT_EQ(ACall.orients[0], kThreeOrients[AFace]);
    }
};

TEST_P(PerFaceTest, DRAGfromBmpEx)
{
    const TPerFaceCase &lCase = GetParam();
    // Answers are scripted for engines that are not started as well; the call list checked below
    // shows that they stay unused.
    StartEngines(lCase.Engines);
    vd::Script(kDet, lCase.Detection);
    ScriptAll(kAgeFn, lCase.Ages);
    ScriptAll(kGenderFn, lCase.Genders);
    ScriptAll(kExtract, lCase.Extractions);

    TOwnedList lResult;
    EXPECT_EQ(FAnalyzer.DRAGfromBmpEx(Picture(), lResult.List), lCase.Result);

    // Stops here on a wrong length, since the loop indexes both lists together.
    ASSERT_EQ(lResult.List.size(), lCase.Kept.size());
    for (size_t i = 0; i < lCase.Kept.size(); ++i) {
        SCOPED_TRACE(i);
        const TUnknownFaceInfo &lInfo = *lResult.List[i];
        const TKept &lKept = lCase.Kept[i];
        // Compared through the detection index, so a kept face that carries its dropped
        // neighbour's box is noticed.
        EXPECT_TRUE(SameRect(lInfo.FaceRect, kThreeFaces[lKept.Face]));
        EXPECT_EQ(lInfo.FaceOrient, kThreeOrients[lKept.Face]);
        EXPECT_EQ(lInfo.Age, lKept.Age);
        EXPECT_EQ(lInfo.Gender, lKept.Gender);
        EXPECT_EQ(lInfo.Feature, lKept.Feature);
    }
    EXPECT_EQ(LogLines(), Utf8(lCase.Lines));

    // The detection call, then the listed per-face calls, each on the one picture and with its face alone.
    const std::vector<vd::Call> &lCalls = vd::Calls();
    // Offset of the first per-face call in the record. Without the detection engine it is 0 and
    // the case lists no calls, so the record must be empty.
    const size_t lFirst = (lCase.Engines & kDetection) ? 1 : 0;
    // The count leaves no room for engine start-ups, so the record has to begin with the analysis
    // itself.
    ASSERT_EQ(lCalls.size(), lFirst + lCase.Calls.size());
    if (lFirst == 1) {
        EXPECT_EQ(lCalls[0].fn, kDet);
        EXPECT_EQ(lCalls[0].handle, HandleOf(Fn::FaceDet_InitialFaceEngine));
    }
    for (size_t i = 0; i < lCase.Calls.size(); ++i) {
        SCOPED_TRACE(i);
        const vd::Call &lCall = lCalls[lFirst + i];
        const TFaceCall &lExpected = lCase.Calls[i];
        ASSERT_EQ(lCall.fn, lExpected.Function);
        ExpectPictureImage(lCall.image);
        EXPECT_FALSE(lCall.outputNull);
        // The extraction takes a single face input, while the estimators take a face list, here of
        // length one; hence the two ways of checking the box.
        if (lCall.fn == kExtract) {
            EXPECT_EQ(lCall.handle, HandleOf(Fn::FaceRec_InitialEngine));
            ASSERT_TRUE(lCall.faceInput.has_value());
            EXPECT_TRUE(SameRect(lCall.faceInput->rcFace, kThreeFaces[lExpected.Face]));
            EXPECT_EQ(lCall.faceInput->lOrient, kThreeOrients[lExpected.Face]);
        } else {
            EXPECT_EQ(lCall.handle,
                      HandleOf(lCall.fn == kAgeFn ? Fn::AgeEst_InitAgeEngine : Fn::GenderEst_InitGenderEngine));
            ExpectOneFace(lCall, lExpected.Face);
        }
        // A face's gender call gets the same one-face input as its age call.
        if (lCall.fn == kGenderFn && i > 0 && lCalls[lFirst + i - 1].fn == kAgeFn) {
            EXPECT_EQ(lCall.rectArray, lCalls[lFirst + i - 1].rectArray);
            EXPECT_EQ(lCall.orientArray, lCalls[lFirst + i - 1].orientArray);
        }
    }
}

// GoogleTest uses the name as a suffix of the test name, so the names must be unique and consist
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, PerFaceTest, ::testing::ValuesIn(kCases),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

class PerFaceListTest : public AnalysisTest {
protected:
    // Objects the caller put into the list before the call; the caller keeps owning them.
    std::vector<std::unique_ptr<TUnknownFaceInfo>> FEarlier;
    // Destroyed before FEarlier, being declared after it. An earlier object still in this list
    // would be released here and then again by its owner.
    TOwnedList FResult;

    void SetUp() override
    {
        AnalysisTest::SetUp();
        for (int i = 0; i < 2; ++i) {
            FEarlier.push_back(std::make_unique<TUnknownFaceInfo>());
            // Ages 60 and 61 tell these objects apart from each other and from analysed faces,
            // whose scripted age is 30.
            FEarlier.back()->Age = 60 + i;
            FResult.List.push_back(FEarlier.back().get());
        }
    }
    // Runs before the members are destroyed, so an earlier object left in the list is reported
    // before FResult would release it.
    void TearDown() override
    {
        // Released by their owner, not by the list: the list must not hold them any more.
        for (TUnknownFaceInfo *lInfo : FResult.List) {
            for (const auto &lEarlier : FEarlier) {
                ASSERT_NE(lInfo, lEarlier.get());
            }
        }
        AnalysisTest::TearDown();
    }
};

// The missing engine is noticed before the list is emptied, so a caller still finds its old
// entries after a false result.
TEST_F(PerFaceListTest, WithoutDetectionEngineTheListKeepsItsObjects)
{
    StartEngines(kAllEngines & ~kDetection);
    EXPECT_FALSE(FAnalyzer.DRAGfromBmpEx(Picture(), FResult.List));
    ASSERT_EQ(FResult.List.size(), 2u);
    EXPECT_EQ(FResult.List[1]->Age, 61);
    FResult.List.clear();  // they belong to FEarlier
}

TEST_F(PerFaceListTest, TheListIsEmptiedWithoutReleasingItsObjects)
{
    StartEngines(kAllEngines);
    vd::Script(kDet, Faces({kThreeFaces[0]}, {FACE_ORIENT_0}));
    vd::Script(kAgeFn, Values({30}));
    vd::Script(kGenderFn, Values({GENDER_MALE}));
    vd::Script(kExtract, Feature({1, 2, 3}));
    EXPECT_TRUE(FAnalyzer.DRAGfromBmpEx(Picture(), FResult.List));
    // One entry, not three: the new face replaces the earlier two instead of following them.
    ASSERT_EQ(FResult.List.size(), 1u);
    EXPECT_EQ(FResult.List[0]->Age, 30);
    EXPECT_EQ(FEarlier[0]->Age, 60);  // still alive: the sanitizer build would report a release
}

TEST_F(PerFaceListTest, EstimatorExceptionKeepsTheFacesAlreadyAppended)
{
    StartEngines(kAllEngines);
    vd::Script(kDet, Faces(kThreeFaces, kThreeOrients));
    // The second face's age call raises, so the later steps are scripted for the first face only.
    // Unlike a raising extraction, which just drops its face, an estimator's exception reaches the
    // caller.
    ScriptAll(kAgeFn, {Values({30}), Raise()});
    vd::Script(kGenderFn, Values({GENDER_MALE}));
    vd::Script(kExtract, Feature({1, 2, 3}));
    EXPECT_THROW(FAnalyzer.DRAGfromBmpEx(Picture(), FResult.List), vd::VendorFault);
    ASSERT_EQ(FResult.List.size(), 1u);
    EXPECT_EQ(FResult.List[0]->Feature, "AQID");
}

class PerFaceFeatureTextTest : public AnalysisTest {};

TEST_F(PerFaceFeatureTextTest, FeatureTextIsBrokenIntoLinesOf76)
{
    struct TTextCase {
        size_t Bytes;
        // Three bytes become four characters and each full 76 add two more. 56 bytes give 19
        // groups, 76 characters; 57 give 76 + 2 = 78; 58 give 80 + 2 = 82.
        size_t Length;
        bool PairAt76;
        std::string Ending;
    };
    // The first row shows that "=" counts towards the 76 characters without bringing a pair, the
    // second that a full line gets its pair even when nothing follows.
    const TTextCase lTexts[] = {
        {56, 76, false, "="},    // 75 characters of data and one "=", no pair
        {57, 78, true, "\r\n"},  // exactly 76 characters, then the pair
        {58, 82, true, "=="},    // 76, the pair, a final group with two "="
    };
    StartEngines(kAllEngines);
    for (const TTextCase &lText : lTexts) {
        SCOPED_TRACE(lText.Bytes);
        vd::Script(kDet, Faces({kThreeFaces[0]}, {FACE_ORIENT_0}));
        vd::Script(kAgeFn, Values({30}));
        vd::Script(kGenderFn, Values({GENDER_MALE}));
        // Three bytes 0xFB split into 62, 63, 47 and 59, which is "+/v7". That start contains both
        // non-alphanumeric characters of the standard alphabet.
        vd::Script(kExtract, Feature(std::vector<uint8_t>(lText.Bytes, 0xFB)));
        TOwnedList lResult;
        ASSERT_TRUE(FAnalyzer.DRAGfromBmpEx(Picture(), lResult.List));
        ASSERT_EQ(lResult.List.size(), 1u);
        const std::string &lFeature = lResult.List[0]->Feature;
        EXPECT_EQ(lFeature.size(), lText.Length);
        // For the 76-character text the position equals the length, where substr returns an empty
        // string rather than throwing, so the comparison is false as expected.
        EXPECT_EQ(lFeature.substr(76, 2) == "\r\n", lText.PairAt76);
        EXPECT_TRUE(lFeature.ends_with(lText.Ending));
        EXPECT_EQ(lFeature.substr(0, 4), "+/v7");
    }
}

// Age and Gender start at the 0 that the cases without an age or gender engine expect to find in
// their results.
TEST(UnknownFaceInfo, StartsEmpty)
{
    const TUnknownFaceInfo lInfo;
    EXPECT_FALSE(lInfo.FFromPayCaream);
    EXPECT_TRUE(lInfo.FcareamID.empty());
    EXPECT_TRUE(SameRect(lInfo.FaceRect, Rect(0, 0, 0, 0)));
    EXPECT_EQ(lInfo.FaceOrient, 0);
    EXPECT_EQ(lInfo.Age, 0);
    EXPECT_EQ(lInfo.Gender, 0);
    EXPECT_TRUE(lInfo.Feature.empty());
    EXPECT_TRUE(lInfo.bmp.Empty());
}

}  // namespace
