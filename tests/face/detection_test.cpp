// Face detection and tracking: which engine is asked, with what picture, and what reaches the caller's list.
#include "AnalysisFixture.h"

#include <filesystem>
#include "support/DemoPictures.h"
#include "support/TempPath.h"

namespace {

using namespace analysis_test;
using analysis_test::PrintTo;
namespace fs = std::filesystem;

// Put into lists before the call under test, to tell appending from overwriting: the entry must
// still stand at index 0 afterwards, with the new faces behind it.
const FaceRec_FACEINPUT kEarlierFace{Rect(7, 7, 9, 9), FACE_ORIENT_90};

TEST(ExtractFaceBoxs, DetectionFormCopiesEachBoxWithItsOwnCodeInOrder)
{
    // The result record only points into these two vectors, so they must stay alive until
    // ExtractFaceBoxs has returned.
    std::vector<IMG_RECT> lRects = kThreeFaces;
    std::vector<int32_t> lOrients = kThreeOrients;
    const FaceDet_FACERES lResult{lRects.data(), 3, lOrients.data()};
    TFaceRegionList lRegions{kEarlierFace};
    TFaceAnalyzer::ExtractFaceBoxs(lResult, lRegions);
    // One earlier entry plus three boxes makes 4. The check is fatal because the loop below reads
    // up to index 3.
    ASSERT_EQ(lRegions.size(), 4u);
    EXPECT_TRUE(SameRect(lRegions[0].rcFace, kEarlierFace.rcFace));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(SameRect(lRegions[i + 1].rcFace, kThreeFaces[i])) << i;
        EXPECT_EQ(lRegions[i + 1].lOrient, kThreeOrients[i]) << i;
    }
}

TEST(ExtractFaceBoxs, TrackingFormGivesEveryFaceTheFrameCode)
{
    std::vector<IMG_RECT> lRects = kThreeFaces;
    // A tracking record carries a single orientation value where the detection record has an
    // array, so that one value has to be repeated for each box.
    const FaceTrk_FACERES lResult{lRects.data(), 3, FACE_ORIENT_270};
    TFaceRegionList lRegions;
    TFaceAnalyzer::ExtractFaceBoxs(lResult, lRegions);
    ASSERT_EQ(lRegions.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(SameRect(lRegions[i].rcFace, kThreeFaces[i])) << i;
        EXPECT_EQ(lRegions[i].lOrient, FACE_ORIENT_270) << i;
    }
}

TEST(ExtractFaceBoxs, CountOfZeroOrLessAppendsNothing)
{
    for (const int32_t lCount : {0, -1, -100}) {
        // The arrays are null on purpose: with such a count they must not be read. A count of -1
        // would also become a huge number if it were turned into an unsigned loop bound.
        const FaceDet_FACERES lDetection{nullptr, lCount, nullptr};
        const FaceTrk_FACERES lTracking{nullptr, lCount, FACE_ORIENT_0};
        TFaceRegionList lRegions{kEarlierFace};
        TFaceAnalyzer::ExtractFaceBoxs(lDetection, lRegions);
        TFaceAnalyzer::ExtractFaceBoxs(lTracking, lRegions);
        // Both forms ran on the same list, so a size of 1 shows that neither of them appended.
        EXPECT_EQ(lRegions.size(), 1u) << lCount;
    }
}

enum class TForm { Detect, Track };

struct TFindCase {
    const char *Name;
    TForm Form;
    // A bit mask of the engines to start, handed to StartEngines.
    unsigned Engines;
    vd::Response Finder;
    bool Result;
    bool FinderCalled;
};

// Finding no face is a success that adds nothing, while an error code gives false. The two rows
// with only the other engine still script three faces, so a call made by mistake would show up in
// the list as well as in the call log.
const TFindCase kFindCases[] = {
    {"DetectThreeFaces", TForm::Detect, kDetection, Faces(kThreeFaces, kThreeOrients), true, true},
    {"DetectNoFace", TForm::Detect, kDetection, Faces({}), true, true},
    {"DetectVendorError", TForm::Detect, kDetection, Code(MERR_UNSUPPORTED_IMAGE), false, true},
    {"DetectWithOnlyTracking", TForm::Detect, kTracking, Faces(kThreeFaces), false, false},
    {"TrackThreeFaces", TForm::Track, kTracking, Faces(kThreeFaces), true, true},
    {"TrackNoFace", TForm::Track, kTracking, Faces({}), true, true},
    {"TrackVendorError", TForm::Track, kTracking, Code(MERR_BAD_STATE), false, true},
    {"TrackWithOnlyDetection", TForm::Track, kDetection, Faces(kThreeFaces), false, false},
};

// Runs one row through the bitmap or the file call. The helpers choose function, engine and method
// by Form, so one test body serves detection and tracking.
class FindFacesTest : public AnalysisTest, public ::testing::WithParamInterface<TFindCase> {
protected:
    Fn FinderFn() const
    {
        return GetParam().Form == TForm::Detect ? Fn::FaceDet_StillImageFaceDetection : Fn::FaceTrk_FaceFeatureDetect;
    }
    Fn FinderInit() const
    {
        return GetParam().Form == TForm::Detect ? Fn::FaceDet_InitialFaceEngine : Fn::FaceTrk_InitialFaceEngine;
    }
    bool Find(const platform::Bitmap &ABitmap, TFaceRegionList &ARegions)
    {
        return GetParam().Form == TForm::Detect ? FAnalyzer.DetectFacesFromBmp(ABitmap, ARegions)
                                                : FAnalyzer.TrackFacesFromBmp(ABitmap, ARegions);
    }
    bool FindInFile(const std::string &AFile, TFaceRegionList &ARegions)
    {
        return GetParam().Form == TForm::Detect ? FAnalyzer.DetectFacesFromBmpFile(AFile, ARegions)
                                                : FAnalyzer.TrackFacesFromBmpFile(AFile, ARegions);
    }

    // The list after a call that found the case's faces behind the earlier one.
    void ExpectFoundFaces(const TFaceRegionList &ARegions)
    {
        const TFindCase &lCase = GetParam();
        // The faces in the script count only when the call succeeds. DetectWithOnlyTracking
        // scripts three but expects 1 + 0 entries; DetectThreeFaces expects 1 + 3.
        const size_t lFound = lCase.Result ? lCase.Finder.faces.size() : 0;
        ASSERT_EQ(ARegions.size(), 1 + lFound);
        EXPECT_TRUE(SameRect(ARegions[0].rcFace, kEarlierFace.rcFace));
        for (size_t i = 0; i < lFound; ++i) {
            EXPECT_TRUE(SameRect(ARegions[i + 1].rcFace, lCase.Finder.faces[i])) << i;
            // Tracking expects the one frame code on every face, detection the code at the face's
            // own index.
            const int32_t lOrient = lCase.Form == TForm::Track ? FACE_ORIENT_270 : kThreeOrients[i];
            EXPECT_EQ(ARegions[i + 1].lOrient, lOrient) << i;
        }
    }

    void ExpectFinderCall()
    {
        // Without the matching engine the library must not be reached at all. The early return
        // also keeps the code below from reading the first entry of an empty call log.
        if (!GetParam().FinderCalled) {
            EXPECT_TRUE(vd::Calls().empty());
            return;
        }
        ASSERT_EQ(vd::CallSequence(), std::vector<Fn>{FinderFn()});
        const vd::Call &lCall = vd::Calls()[0];
        // The handle must be the one that belongs to this form's own engine, not that of another
        // engine.
        EXPECT_EQ(lCall.handle, HandleOf(FinderInit()));
        EXPECT_FALSE(lCall.outputNull);
        ExpectPictureImage(lCall.image);
    }
};

TEST_P(FindFacesTest, BitmapForm)
{
    StartEngines(GetParam().Engines);
    vd::Script(FinderFn(), GetParam().Finder);
    TFaceRegionList lRegions{kEarlierFace};
    EXPECT_EQ(Find(Picture(), lRegions), GetParam().Result);
    ExpectFoundFaces(lRegions);
    ExpectFinderCall();
    EXPECT_TRUE(FLog.empty());
}

TEST_P(FindFacesTest, FileFormReadsTheFileIntoTheBitmapForm)
{
    const fs::path lFile = test_support::UniqueTempPath("quorvex_find_faces.bmp");
    // The picture goes to disk and back, so ExpectFinderCall can demand the same image as in the
    // bitmap form.
    Picture().SaveToFile(lFile.string());
    StartEngines(GetParam().Engines);
    vd::Script(FinderFn(), GetParam().Finder);
    TFaceRegionList lRegions{kEarlierFace};
    EXPECT_EQ(FindInFile(lFile.string(), lRegions), GetParam().Result);
    ExpectFoundFaces(lRegions);
    ExpectFinderCall();
    // A fatal check inside the helpers leaves only the helper, so the temporary file is still
    // removed when one of them fails.
    fs::remove(lFile);
}

TEST_P(FindFacesTest, MissingFileGivesFalseWithoutAnyCall)
{
    // The row's engines run here too, so in the rows with the right engine the false result comes
    // from the file alone.
    StartEngines(GetParam().Engines);
    TFaceRegionList lRegions{kEarlierFace};
    EXPECT_FALSE(FindInFile(test_support::UniqueTempPath("quorvex_no_such_file.bmp").string(), lRegions));
    EXPECT_EQ(lRegions.size(), 1u);
    EXPECT_TRUE(vd::Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FindFacesTest, ::testing::ValuesIn(kFindCases),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

class FindFacesFileTest : public AnalysisTest {};

TEST_F(FindFacesFileTest, FileThatIsNoBitmapThrowsBeforeAnyCall)
{
    // Both engines run, so neither call can stop early for want of its engine.
    StartEngines(kDetection | kTracking);
    const std::string lJpeg = test_support::DemoPicture(1);
    if (!fs::exists(lJpeg)) {
        GTEST_SKIP() << "demo picture missing: " << lJpeg;
    }
    TFaceRegionList lRegions;
    // A file that exists but cannot be read as a bitmap throws, whereas a missing file gives
    // false.
    EXPECT_ANY_THROW(FAnalyzer.DetectFacesFromBmpFile(lJpeg, lRegions));
    EXPECT_ANY_THROW(FAnalyzer.TrackFacesFromBmpFile(lJpeg, lRegions));
    EXPECT_TRUE(lRegions.empty());
    EXPECT_TRUE(vd::Calls().empty());
}

TEST_F(FindFacesFileTest, SecondCallAppendsBehindTheFirst)
{
    StartEngines(kDetection);
    // Responses scripted for the same function are used up in order: the first picture gets face
    // 0, the second gets face 2.
    vd::Script(Fn::FaceDet_StillImageFaceDetection, Faces({kThreeFaces[0]}, {FACE_ORIENT_0}));
    vd::Script(Fn::FaceDet_StillImageFaceDetection, Faces({kThreeFaces[2]}, {FACE_ORIENT_180}));
    TFaceRegionList lRegions;
    ASSERT_TRUE(FAnalyzer.DetectFacesFromBmp(Picture(), lRegions));
    ASSERT_TRUE(FAnalyzer.DetectFacesFromBmp(Picture(2, 2), lRegions));
    ASSERT_EQ(lRegions.size(), 2u);
    EXPECT_TRUE(SameRect(lRegions[0].rcFace, kThreeFaces[0]));
    EXPECT_TRUE(SameRect(lRegions[1].rcFace, kThreeFaces[2]));
    EXPECT_EQ(lRegions[1].lOrient, FACE_ORIENT_180);
}

}  // namespace
