// The geometry the recognition, age and gender libraries share: the similarity transform, the aligned chip,
// the upright frame of a turned face and the checks of a face box.
#include "ErrorDefs.h"
#include "recognition/FaceAlignment.h"
#include "landmarks/FaceRegion.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <vector>

using namespace quorvex::engine;

namespace {

cv::Point2d Apply(const cv::Matx23d &aT, cv::Point2d aP)
{
    return {aT(0, 0) * aP.x + aT(0, 1) * aP.y + aT(0, 2), aT(1, 0) * aP.x + aT(1, 1) * aP.y + aT(1, 2)};
}

// A picture whose every pixel says where it is: B = x, G = y, R = x + y (all modulo 256).
cv::Mat CoordinatePicture(int aWidth, int aHeight)
{
    cv::Mat lPicture(aHeight, aWidth, CV_8UC3);
    for (int y = 0; y < aHeight; ++y)
        for (int x = 0; x < aWidth; ++x)
            lPicture.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y), static_cast<uchar>(x + y));
    return lPicture;
}

}  // namespace

TEST(SimilarityTransform, RecoversATurnScaleAndShiftExactly)
{
    const double lAngle = 0.5, lScale = 1.7;
    const cv::Matx23d lTruth(lScale * std::cos(lAngle), -lScale * std::sin(lAngle), 12.5, lScale * std::sin(lAngle),
                             lScale * std::cos(lAngle), -3.25);
    const std::vector<cv::Point2d> lFrom = {{0, 0}, {10, 2}, {3, 17}, {-4, 6}, {8, -9}};
    std::vector<cv::Point2d> lTo;
    for (const cv::Point2d &lP : lFrom)
        lTo.push_back(Apply(lTruth, lP));
    const cv::Matx23d lFound = SimilarityTransform(lFrom, lTo);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(lFound(r, c), lTruth(r, c), 1e-9) << r << "," << c;
}

TEST(SimilarityTransform, NeverMirrorsAndRejectsDegeneratePoints)
{
    // A mirrored point set: the best similarity cannot flip it, so its determinant stays positive.
    const std::vector<cv::Point2d> lFrom = {{0, 0}, {10, 0}, {0, 5}};
    const std::vector<cv::Point2d> lTo = {{0, 0}, {-10, 0}, {0, 5}};
    const cv::Matx23d lT = SimilarityTransform(lFrom, lTo);
    EXPECT_GE(lT(0, 0) * lT(1, 1) - lT(0, 1) * lT(1, 0), 0);
    const std::vector<cv::Point2d> lSame = {{3, 3}, {3, 3}};
    EXPECT_THROW(SimilarityTransform(lSame, lSame), std::invalid_argument);
    EXPECT_THROW(SimilarityTransform(lFrom, lSame), std::invalid_argument);
}

TEST(ChipTransform, PutsAFaceOnTheTemplateWhateverItsPose)
{
    // Landmarks laid out on a 200 px face, then turned by 40° and moved: the chip transform must undo both,
    // so the two faces' points land on the same chip positions.
    Landmarks68 lFace;
    for (size_t i = 0; i < 68; ++i)
        lFace.points[i] = {100 + 60 * std::cos(0.37 * static_cast<double>(i)),
                           120 + 80 * std::sin(0.23 * static_cast<double>(i))};
    const double lA = 40 * CV_PI / 180;
    const cv::Matx23d lPose(2 * std::cos(lA), -2 * std::sin(lA), 300, 2 * std::sin(lA), 2 * std::cos(lA), 50);
    Landmarks68 lTurned;
    for (size_t i = 0; i < 68; ++i)
        lTurned.points[i] = Apply(lPose, lFace.points[i]);
    for (const ChipTemplate lTemplate : {ChipTemplate::Dlib68, ChipTemplate::Dlib5}) {
        const ChipSpec lSpec{150, 0.25, lTemplate};
        const cv::Matx23d lPlain = ChipTransform(lFace, lSpec), lFromTurned = ChipTransform(lTurned, lSpec);
        for (size_t i = 0; i < 68; ++i) {
            const cv::Point2d lP = Apply(lPlain, lFace.points[i]), lQ = Apply(lFromTurned, lTurned.points[i]);
            EXPECT_NEAR(lP.x, lQ.x, 1e-6);
            EXPECT_NEAR(lP.y, lQ.y, 1e-6);
        }
    }
}

// The orientation check's judge: the mean face moved and scaled fits exactly; the same face turned a quarter or
// half way, or its points all in one place, fit poorly.
TEST(UprightMisfit, IsNilForTheMeanFaceAnywhereAndLargeForItTurned)
{
    const struct {
        const char *name;
        cv::Matx22d turn;
        double low, high;
    } kCases[] = {
        {"upright", {3, 0, 0, 3}, 0, 1e-9},
        {"a quarter turn", {0, -3, 3, 0}, 0.6, 1},
        {"upside down", {-3, 0, 0, -3}, 0.99, 1},
    };
    for (const auto &lCase : kCases) {
        SCOPED_TRACE(lCase.name);
        Landmarks68 lMarks;
        for (int i = 17; i < 68; ++i)
            lMarks.points[static_cast<size_t>(i)] = lCase.turn * MeanFacePoint(i) + cv::Point2d(40, 70);
        const double lMisfit = UprightMisfit(lMarks);
        EXPECT_GE(lMisfit, lCase.low);
        EXPECT_LE(lMisfit, lCase.high);
    }
    EXPECT_EQ(UprightMisfit(Landmarks68{}), 1);
}

// The orientation check's first judge. The mean face is symmetric, so a network that finds it centred in a view
// finds the same points in the view's mirror image: each point's mirror partner must be the right one (an eye's
// outer corner the other eye's outer corner) for the gap to vanish. Points found a few pixels apart, or a guess
// that does not mirror at all, part by what they differ.
TEST(MirrorGap, IsNilForTheSameFaceInTheMirrorAndGrowsAsTheGuessesPart)
{
    constexpr double kWidth = 112;
    // The nose's bridge lies on the mean face's axis.
    const cv::Point2d lAxis(MeanFacePoint(27).x, 0.5);
    Landmarks68 lFace;
    for (int i = 17; i < 68; ++i)
        lFace.points[static_cast<size_t>(i)] = 80 * (MeanFacePoint(i) - lAxis) + cv::Point2d((kWidth - 1) / 2, 60);
    EXPECT_LT(MirrorGap(lFace, lFace, kWidth, kWidth), 0.005);

    Landmarks68 lShifted = lFace;
    for (cv::Point2d &lPoint : lShifted.points)
        lPoint += cv::Point2d(0, 5.6);
    EXPECT_NEAR(MirrorGap(lFace, lShifted, kWidth, kWidth), 0.05, 0.005);

    Landmarks68 lUpsideDown = lFace;
    for (cv::Point2d &lPoint : lUpsideDown.points)
        lPoint.y = 120 - lPoint.y;
    EXPECT_GT(MirrorGap(lFace, lUpsideDown, kWidth, kWidth), 0.2);
}

TEST(ExtractChip, CopiesAtScaleOneAndLeavesOutsideBlack)
{
    const cv::Mat lPicture = CoordinatePicture(60, 40);
    // Shift by (-10, -5): chip pixel (x, y) shows picture pixel (x + 10, y + 5).
    const cv::Mat lChip = ExtractChip(lPicture, cv::Matx23d(1, 0, -10, 0, 1, -5), 50);
    EXPECT_EQ(lChip.at<cv::Vec3b>(0, 0), lPicture.at<cv::Vec3b>(5, 10));
    EXPECT_EQ(lChip.at<cv::Vec3b>(20, 30), lPicture.at<cv::Vec3b>(25, 40));
    // Picture column 60 and row 40 do not exist: chip column 50 - 1 = 49 -> picture x 59 exists, row 36 -> y 41 does not.
    EXPECT_EQ(lChip.at<cv::Vec3b>(36, 10), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(ExtractChip(lPicture, cv::Matx23d(1, 0, -1000, 0, 1, 0), 20).at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 0));
}

TEST(ExtractChip, SmoothsWhenItShrinksInsteadOfSampling)
{
    // One-pixel stripes shrunk eightfold: sampling would give pure black or white, smoothing mid-grey.
    cv::Mat lStripes(400, 400, CV_8UC3);
    for (int x = 0; x < lStripes.cols; ++x)
        lStripes.col(x).setTo(cv::Scalar::all(x % 2 ? 255 : 0));
    const cv::Mat lChip = ExtractChip(lStripes, cv::Matx23d(0.125, 0, 0, 0, 0.125, 0), 40);
    double lMin = 0, lMax = 0;
    cv::minMaxLoc(lChip(cv::Rect(5, 5, 30, 30)).reshape(1), &lMin, &lMax);
    EXPECT_GT(lMin, 100);
    EXPECT_LT(lMax, 155);
}

// The code, and the turn that lays an upright picture's content the way the code describes (-1: none).
class UprightFrameTest : public ::testing::TestWithParam<std::pair<int32_t, int>> {};

// A picture turned so that its content lies sideways: the frame of the matching code must give back the
// original's pixels and coordinates. FACE_ORIENT_90 needs a 90° clockwise turn, so the content was turned
// 90° counter-clockwise.
TEST_P(UprightFrameTest, UndoesTheTurnItsCodeNames)
{
    const auto [lOrient, lContentTurn] = GetParam();
    const cv::Mat lOriginal = CoordinatePicture(64, 48);
    cv::Mat lSideways = lOriginal.clone();
    if (lContentTurn >= 0)
        cv::rotate(lOriginal, lSideways, lContentTurn);
    const UprightFrame lFrame(lSideways.size(), lOrient);
    ASSERT_EQ(lFrame.Size(), lOriginal.size());
    const cv::Rect lBox(10, 7, 23, 31);
    const cv::Mat lCrop = lFrame.Crop(lSideways, lBox);
    ASSERT_EQ(lCrop.size(), lBox.size());
    EXPECT_EQ(cv::norm(lCrop, lOriginal(lBox), cv::NORM_INF), 0);
    for (const cv::Point2d lP : {cv::Point2d(0, 0), cv::Point2d(12.25, 30.5), cv::Point2d(64, 48)}) {
        const cv::Point2d lBack = lFrame.ToUpright(lFrame.ToPicture(lP));
        EXPECT_NEAR(lBack.x, lP.x, 1e-12);
        EXPECT_NEAR(lBack.y, lP.y, 1e-12);
    }
    // A box of the turned picture maps onto the same pixels in the upright frame.
    const cv::Rect lPictureBox(4, 9, 20, 11);
    const cv::Rect lUprightBox = lFrame.ToUpright(lPictureBox);
    EXPECT_EQ(lUprightBox.area(), lPictureBox.area());
    EXPECT_EQ(cv::norm(lFrame.Crop(lSideways, lUprightBox), lOriginal(lUprightBox), cv::NORM_INF), 0);
}

INSTANTIATE_TEST_SUITE_P(Orientations, UprightFrameTest,
                         ::testing::Values(std::make_pair(FACE_ORIENT_0, -1),
                                           std::make_pair(FACE_ORIENT_90, int{cv::ROTATE_90_COUNTERCLOCKWISE}),
                                           std::make_pair(FACE_ORIENT_180, int{cv::ROTATE_180}),
                                           std::make_pair(FACE_ORIENT_270, int{cv::ROTATE_90_CLOCKWISE})),
                         [](const auto &aInfo) { return "Code" + std::to_string(aInfo.param.first); });

TEST(CheckFaceRegion, SortsBoxesIntoUsableMalformedAndTooSmall)
{
    struct Case {
        IMG_RECT box;
        int32_t orient;
        int code;
        cv::Rect clipped;
    };
    const cv::Size lPicture(200, 100);
    const Case lCases[] = {
        {{10, 10, 90, 90}, FACE_ORIENT_0, MERR_NONE, {10, 10, 80, 80}},
        {{-30, -20, 50, 60}, FACE_ORIENT_90, MERR_NONE, {0, 0, 50, 60}},  // partly outside: clipped
        {{150, 50, 260, 170}, FACE_ORIENT_270, MERR_NONE, {150, 50, 50, 50}},
        {{10, 10, 90, 90}, 0, MERR_INVALID_PARAM, {}},  // unknown orientation code
        {{10, 10, 90, 90}, 5, MERR_INVALID_PARAM, {}},
        {{90, 10, 10, 90}, FACE_ORIENT_0, MERR_INVALID_PARAM, {}},  // no area
        {{10, 90, 90, 90}, FACE_ORIENT_0, MERR_INVALID_PARAM, {}},
        {{300, 10, 400, 90}, FACE_ORIENT_0, MERR_FACE_TOO_SMALL, {}},  // outside
        {{-100, -100, -10, -10}, FACE_ORIENT_0, MERR_FACE_TOO_SMALL, {}},
        {{190, 10, 260, 90}, FACE_ORIENT_0, MERR_FACE_TOO_SMALL, {}},  // 10 px inside
        {{10, 10, 10 + kMinFaceSide - 1, 60}, FACE_ORIENT_0, MERR_FACE_TOO_SMALL, {}},
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, FACE_ORIENT_0, MERR_NONE, {0, 0, 200, 100}},  // no overflow
    };
    for (const Case &lCase : lCases) {
        cv::Rect lClipped;
        const IMG_RECT &b = lCase.box;
        EXPECT_EQ(CheckFaceRegion(b, lCase.orient, lPicture, lClipped), lCase.code)
            << b.left << "," << b.top << "," << b.right << "," << b.bottom;
        if (lCase.code == MERR_NONE) {
            EXPECT_EQ(lClipped, lCase.clipped);
        }
    }
}
