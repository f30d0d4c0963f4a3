// What the detection and tracking libraries find on a demo picture: counts and order, MaxFace and Scale,
// the picture turned by 90/180/270 degrees (boxes mapped back, orientation codes), a face that fills its
// picture, and the tracker's steady boxes over successive frames.
#include "face_detection.h"
#include "face_tracking.h"
#include "support/PictureFile.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using quorvex::engine::testing::OffscreenOf;

namespace {

constexpr int32_t kBlockSize = 8 << 20;

struct Face {
    IMG_RECT rect;
    int32_t orient;
};

double Iou(const IMG_RECT &a, const IMG_RECT &b)
{
    const double lW = std::max(0, std::min(a.right, b.right) - std::max(a.left, b.left));
    const double lH = std::max(0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    const double lInter = lW * lH;
    return lInter /
           (double(a.right - a.left) * (a.bottom - a.top) + double(b.right - b.left) * (b.bottom - b.top) - lInter);
}

// sample1.jpg at half size (960 × 640): its three faces, quicker to prepare than the full picture.
const cv::Mat &DemoPicture()
{
    static const cv::Mat sPicture = [] {
        cv::Mat lFull = quorvex::engine::testing::ReadPicture(quorvex::engine::testing::DemoPicture(1)), lHalf;
        if (!lFull.empty())
            cv::resize(lFull, lHalf, cv::Size(lFull.cols / 2, lFull.rows / 2), 0, 0, cv::INTER_AREA);
        return lHalf;
    }();
    return sPicture;
}

class Detector {
public:
    Detector(int32_t aPriority, int32_t aScale = 16, int32_t aMaxFace = 10) : FBlock(static_cast<size_t>(kBlockSize))
    {
        EXPECT_EQ(FaceDet_InitialFaceEngine(FBlock.data(), kBlockSize, &FHandle, aPriority, aScale, aMaxFace),
                  MERR_NONE);
    }
    ~Detector() { FaceDet_UninitialFaceEngine(FHandle); }

    std::vector<Face> Detect(const cv::Mat &aPicture)
    {
        IMG_OFFSCREEN lImage = OffscreenOf(aPicture);
        LPFaceDet_FACERES lRes = nullptr;
        std::vector<Face> lFaces;
        EXPECT_EQ(FaceDet_StillImageFaceDetection(FHandle, &lImage, &lRes), MERR_NONE);
        for (int i = 0; lRes && i < lRes->nFace; ++i)
            lFaces.push_back({lRes->rcFace[i], lRes->lfaceOrient[i]});
        return lFaces;
    }

private:
    std::vector<unsigned char> FBlock;
    MHandle FHandle = nullptr;
};

// A rectangle of the turned aWidth × aHeight picture in the coordinates of the picture before the turn.
IMG_RECT Unturn(const IMG_RECT &aRect, cv::RotateFlags aTurn, int aWidth, int aHeight)
{
    switch (aTurn) {
    case cv::ROTATE_90_CLOCKWISE: return {aRect.top, aWidth - aRect.right, aRect.bottom, aWidth - aRect.left};
    case cv::ROTATE_180:
        return {aWidth - aRect.right, aHeight - aRect.bottom, aWidth - aRect.left, aHeight - aRect.top};
    default: return {aHeight - aRect.bottom, aRect.left, aHeight - aRect.top, aRect.right};
    }
}

}  // namespace

TEST(FaceDetection, DemoPictureGivesItsThreeFacesUprightAndMaxFaceKeepsTheBest)
{
    ASSERT_FALSE(DemoPicture().empty());
    Detector lAll(FaceDet_OPF_0_ONLY);
    const auto lFaces = lAll.Detect(DemoPicture());
    ASSERT_EQ(lFaces.size(), 3u);
    for (const Face &lFace : lFaces) {
        EXPECT_EQ(lFace.orient, FACE_ORIENT_0);
        EXPECT_GE(lFace.rect.left, 0);
        EXPECT_LE(lFace.rect.right, DemoPicture().cols);
        EXPECT_GT(lFace.rect.right - lFace.rect.left, 40);
        EXPECT_GT(lFace.rect.bottom - lFace.rect.top, 40);
    }
    Detector lTwo(FaceDet_OPF_0_ONLY, 16, 2);
    const auto lBest = lTwo.Detect(DemoPicture());
    ASSERT_EQ(lBest.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(std::make_tuple(lBest[i].rect.left, lBest[i].rect.top),
                  std::make_tuple(lFaces[i].rect.left, lFaces[i].rect.top));
}

TEST(FaceDetection, ScaleSetsTheSmallestFaceReported)
{
    // The faces are 60-130 px in a 960 px picture: scale 4 (240 px) drops them all, scale 16 (60 px) keeps them.
    EXPECT_TRUE(Detector(FaceDet_OPF_0_ONLY, 4).Detect(DemoPicture()).empty());
    EXPECT_EQ(Detector(FaceDet_OPF_0_ONLY, 16).Detect(DemoPicture()).size(), 3u);
}

TEST(FaceDetection, TurnedPictureGivesTheSameFacesMappedBack)
{
    const auto lUpright = Detector(FaceDet_OPF_0_ONLY).Detect(DemoPicture());
    ASSERT_EQ(lUpright.size(), 3u);
    struct Case {
        cv::RotateFlags turn;
        int32_t orient;    // the code of a face in the turned picture
        int32_t priority;  // the matching "only" priority
    } const lCases[] = {
        {cv::ROTATE_90_CLOCKWISE, FACE_ORIENT_270, FaceDet_OPF_270_ONLY},
        {cv::ROTATE_180, FACE_ORIENT_180, FaceDet_OPF_180_ONLY},
        {cv::ROTATE_90_COUNTERCLOCKWISE, FACE_ORIENT_90, FaceDet_OPF_90_ONLY},
    };
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(lCase.orient);
        cv::Mat lTurned;
        cv::rotate(DemoPicture(), lTurned, lCase.turn);
        const auto lFaces = Detector(lCase.priority).Detect(lTurned);
        ASSERT_EQ(lFaces.size(), lUpright.size());
        for (const Face &lFace : lFaces) {
            EXPECT_EQ(lFace.orient, lCase.orient);
            // Back in the upright picture, each box lands on one of the upright faces.
            const IMG_RECT lBack = Unturn(lFace.rect, lCase.turn, lTurned.cols, lTurned.rows);
            double lBestIou = 0;
            for (const Face &lRef : lUpright)
                lBestIou = std::max(lBestIou, Iou(lBack, lRef.rect));
            EXPECT_GT(lBestIou, 0.7);
        }
    }
}

TEST(FaceDetection, AllOrientationsFindsATurnedPictureOnceAndUprightFirst)
{
    cv::Mat lTurned;
    cv::rotate(DemoPicture(), lTurned, cv::ROTATE_90_COUNTERCLOCKWISE);
    const auto lTurnedFaces = Detector(FaceDet_OPF_0_HIGHER_EXT).Detect(lTurned);
    ASSERT_EQ(lTurnedFaces.size(), 3u);  // each face once, whatever the passes that saw it
    for (const Face &lFace : lTurnedFaces)
        EXPECT_EQ(lFace.orient, FACE_ORIENT_90);
    const auto lUprightFaces = Detector(FaceDet_OPF_0_HIGHER_EXT).Detect(DemoPicture());
    ASSERT_EQ(lUprightFaces.size(), 3u);
    for (const Face &lFace : lUprightFaces)
        EXPECT_EQ(lFace.orient, FACE_ORIENT_0);
}

TEST(FaceDetection, FaceThatFillsThePictureIsFound)
{
    const auto lFaces = Detector(FaceDet_OPF_0_ONLY).Detect(DemoPicture());
    ASSERT_FALSE(lFaces.empty());
    // A tight 150 × 150 crop of the best face, as the verification pictures are.
    const IMG_RECT &lR = lFaces.front().rect;
    const cv::Rect lBox(lR.left, lR.top, lR.right - lR.left, lR.bottom - lR.top);
    cv::Mat lCrop;
    cv::resize(DemoPicture()(lBox & cv::Rect(0, 0, DemoPicture().cols, DemoPicture().rows)), lCrop, cv::Size(150, 150),
               0, 0, cv::INTER_AREA);
    const auto lFound = Detector(FaceDet_OPF_0_ONLY).Detect(lCrop);
    ASSERT_EQ(lFound.size(), 1u);
    EXPECT_GT(Iou(lFound.front().rect, {0, 0, 150, 150}), 0.5);
}

namespace {

// A crop of a demo picture: aRegion of sample aNumber, resized to aSide × aSide.
cv::Mat DemoCrop(int aNumber, const cv::Rect &aRegion, int aSide)
{
    const cv::Mat lFull = quorvex::engine::testing::ReadPicture(quorvex::engine::testing::DemoPicture(aNumber));
    cv::Mat lCrop;
    if (!lFull.empty())
        cv::resize(lFull(aRegion), lCrop, cv::Size(aSide, aSide), 0, 0, cv::INTER_AREA);
    return lCrop;
}

// The upright face of sample5.jpg that an SSD pass over the whole picture scores higher upside down: its
// face fills about two thirds of this 240 × 240 crop.
const cv::Mat &Portrait()
{
    static const cv::Mat sCrop = DemoCrop(5, cv::Rect(536, 431, 300, 300), 240);
    return sCrop;
}

bool Contains(const IMG_RECT &aRect, cv::Point aPoint)
{
    return aRect.left <= aPoint.x && aPoint.x < aRect.right && aRect.top <= aPoint.y && aPoint.y < aRect.bottom;
}

}  // namespace

TEST(FaceDetection, UprightFaceInALargeGreyCanvasStaysUpright)
{
    ASSERT_FALSE(Portrait().empty());
    // At 120 px the face's box is about 105 px, just above the smallest that scale 16 allows in 1600 px (100),
    // and the SSD's pass over the whole canvas scores it under its threshold: the tiles find it.
    for (const int lSide : {240, 120}) {
        SCOPED_TRACE(lSide);
        cv::Mat lCanvas(1200, 1600, CV_8UC3, cv::Scalar::all(128)), lPortrait;
        cv::resize(Portrait(), lPortrait, cv::Size(lSide, lSide), 0, 0, cv::INTER_AREA);
        lPortrait.copyTo(lCanvas(cv::Rect(800 - lSide / 2, 600 - lSide / 2, lSide, lSide)));
        const auto lFaces = Detector(FaceDet_OPF_0_HIGHER_EXT).Detect(lCanvas);
        ASSERT_EQ(lFaces.size(), 1u);
        EXPECT_EQ(lFaces[0].orient, FACE_ORIENT_0);
        EXPECT_TRUE(Contains(lFaces[0].rect, {800, 600}));
    }
}

TEST(FaceDetection, TurnedPortraitGetsTheCodeThatTurnsItBack)
{
    ASSERT_FALSE(Portrait().empty());
    struct Case {
        cv::RotateFlags turn;
        int32_t orient;
    } const lCases[] = {{cv::ROTATE_180, FACE_ORIENT_180},
                        {cv::ROTATE_90_CLOCKWISE, FACE_ORIENT_270},
                        {cv::ROTATE_90_COUNTERCLOCKWISE, FACE_ORIENT_90}};
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(lCase.orient);
        cv::Mat lTurned;
        cv::rotate(Portrait(), lTurned, lCase.turn);
        const auto lFaces = Detector(FaceDet_OPF_0_HIGHER_EXT).Detect(lTurned);
        ASSERT_EQ(lFaces.size(), 1u);
        EXPECT_EQ(lFaces[0].orient, lCase.orient);
        EXPECT_TRUE(Contains(lFaces[0].rect, {120, 120}));
    }
    const auto lUpright = Detector(FaceDet_OPF_0_HIGHER_EXT).Detect(Portrait());
    ASSERT_EQ(lUpright.size(), 1u);
    EXPECT_EQ(lUpright[0].orient, FACE_ORIENT_0);
}

TEST(FaceDetection, BigFaceWithASmallFaceBesideGivesBothTheBigOneFirst)
{
    // sample5.jpg's face filling a 400 × 400 picture (too large for the SSD's upright pass), and a small face
    // from sample1.jpg at its edge.
    cv::Mat lPicture = DemoCrop(5, cv::Rect(596, 486, 180, 180), 400);
    const cv::Mat lSmall = DemoCrop(1, cv::Rect(372, 335, 260, 260), 90);
    ASSERT_FALSE(lPicture.empty());
    ASSERT_FALSE(lSmall.empty());
    lSmall.copyTo(lPicture(cv::Rect(0, 310, 90, 90)));
    for (const int32_t lMaxFace : {10, 1}) {
        SCOPED_TRACE(lMaxFace);
        const auto lFaces = Detector(FaceDet_OPF_0_HIGHER_EXT, 16, lMaxFace).Detect(lPicture);
        ASSERT_EQ(lFaces.size(), static_cast<size_t>(std::min(lMaxFace, 2)));
        EXPECT_TRUE(Contains(lFaces[0].rect, {200, 200}));
        EXPECT_EQ(lFaces[0].orient, FACE_ORIENT_0);
        if (lFaces.size() > 1) {
            EXPECT_TRUE(Contains(lFaces[1].rect, {45, 355}));
        }
    }
}

namespace {

// Where the edge of a picture cuts a face.
enum class Edge { Left, Right, Top, Bottom };

// A window 2.2 × 1.65 times the face's box width, placed so that aEdge cuts aCut of the box (the face in the
// left part of the window unless the right edge cuts it).
cv::Rect WindowCutting(const cv::Rect &aFace, Edge aEdge, double aCut)
{
    const int lW = static_cast<int>(2.2 * aFace.width), lH = static_cast<int>(1.65 * aFace.width);
    const int lCutX = static_cast<int>(aCut * aFace.width), lCutY = static_cast<int>(aCut * aFace.height);
    const int lMidY = aFace.y + aFace.height / 2 - lH / 2, lLeftX = aFace.x + aFace.width / 2 - lW * 3 / 10;
    switch (aEdge) {
    case Edge::Left: return {aFace.x + lCutX, lMidY, lW, lH};
    case Edge::Right: return {aFace.br().x - lCutX - lW, lMidY, lW, lH};
    case Edge::Top: return {lLeftX, aFace.y + lCutY, lW, lH};
    default: return {lLeftX, aFace.br().y - lCutY - lH, lW, lH};
    }
}

}  // namespace

TEST(FaceDetection, BigFaceCutByTheEdgeBesideASmallFaceIsFoundFirst)
{
    // A face of sample5.jpg reduced to a third, enlarged again to about half of a 640 × 480 picture's width (as
    // soft as a close photo from a phone) and cut by its top or bottom edge, its eyes, nose and mouth inside; a
    // small face of sample1.jpg in the other half. The whole picture's pass finds only the small face.
    const cv::Mat lFull = quorvex::engine::testing::ReadPicture(quorvex::engine::testing::DemoPicture(5));
    const cv::Mat lSmall = DemoCrop(1, cv::Rect(372, 335, 260, 260), 80);
    ASSERT_FALSE(lFull.empty());
    ASSERT_FALSE(lSmall.empty());
    cv::Mat lSource;
    cv::resize(lFull, lSource, cv::Size(lFull.cols / 3, lFull.rows / 3), 0, 0, cv::INTER_AREA);
    struct Case {
        cv::Rect face;  // the face's box in sample5.jpg reduced to a third
        Edge edge;
        double cut;
    } const lCases[] = {{{126, 287, 57, 99}, Edge::Top, 0.1},
                        {{469, 129, 55, 93}, Edge::Top, 0.2},
                        {{371, 66, 53, 79}, Edge::Top, 0.1},
                        {{371, 66, 53, 79}, Edge::Bottom, 0.2}};
    const cv::Rect lSmallAt(459, 200, 80, 80);
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(::testing::Message()
                     << lCase.face << " edge " << static_cast<int>(lCase.edge) << " cut " << lCase.cut);
        const cv::Rect lWindow = WindowCutting(lCase.face, lCase.edge, lCase.cut);
        cv::Mat lPicture;
        cv::resize(lSource(lWindow), lPicture, cv::Size(640, 480), 0, 0, cv::INTER_CUBIC);
        lSmall.copyTo(lPicture(lSmallAt));
        const double lScale = 640.0 / lWindow.width;
        const cv::Rect lBig = cv::Rect(cv::Point((lCase.face.tl() - lWindow.tl()) * lScale),
                                       cv::Point((lCase.face.br() - lWindow.tl()) * lScale)) &
                              cv::Rect(0, 0, 640, 480);
        const auto lFaces = Detector(FaceDet_OPF_0_HIGHER_EXT).Detect(lPicture);
        ASSERT_EQ(lFaces.size(), 2u);
        EXPECT_TRUE(Contains(lFaces[0].rect, (lBig.tl() + lBig.br()) / 2));
        EXPECT_EQ(lFaces[0].orient, FACE_ORIENT_0);
        EXPECT_TRUE(Contains(lFaces[1].rect, (lSmallAt.tl() + lSmallAt.br()) / 2));
    }
}

namespace {

class Tracker {
public:
    explicit Tracker(int32_t aPriority) : FBlock(static_cast<size_t>(kBlockSize))
    {
        EXPECT_EQ(FaceTrk_InitialFaceEngine(FBlock.data(), kBlockSize, &FHandle, aPriority, 16, 10), MERR_NONE);
    }
    ~Tracker() { FaceTrk_UninitialFaceEngine(FHandle); }

    std::vector<IMG_RECT> Track(const cv::Mat &aFrame, int32_t *aOrient = nullptr)
    {
        IMG_OFFSCREEN lImage = OffscreenOf(aFrame);
        LPFaceTrk_FACERES lRes = nullptr;
        EXPECT_EQ(FaceTrk_FaceFeatureDetect(FHandle, &lImage, &lRes), MERR_NONE);
        if (!lRes)
            return {};
        if (aOrient)
            *aOrient = lRes->lfaceOrient;
        return {lRes->rcFace, lRes->rcFace + lRes->nFace};
    }

private:
    std::vector<unsigned char> FBlock;
    MHandle FHandle = nullptr;
};

// The demo picture moved right by aShift pixels (the uncovered strip is black), as a panning camera.
cv::Mat Shifted(int aShift)
{
    cv::Mat lFrame(DemoPicture().size(), CV_8UC3, cv::Scalar::all(0));
    DemoPicture()(cv::Rect(0, 0, DemoPicture().cols - aShift, DemoPicture().rows))
        .copyTo(lFrame(cv::Rect(aShift, 0, DemoPicture().cols - aShift, DemoPicture().rows)));
    return lFrame;
}

}  // namespace

TEST(FaceTracking, FacesKeepTheirPlaceAndFollowTheMotion)
{
    Tracker lTracker(FaceDet_OPF_0_ONLY);
    const std::vector<IMG_RECT> lFirst = lTracker.Track(Shifted(0));
    ASSERT_GE(lFirst.size(), 2u);
    std::vector<IMG_RECT> lPrevious = lFirst;
    for (int lShift = 6; lShift <= 30; lShift += 6) {
        const auto lFaces = lTracker.Track(Shifted(lShift));
        ASSERT_EQ(lFaces.size(), lPrevious.size()) << "shift " << lShift;
        for (size_t i = 0; i < lFaces.size(); ++i)
            EXPECT_GT(Iou(lFaces[i], lPrevious[i]), 0.6) << "face " << i << " changed place at shift " << lShift;
        lPrevious = lFaces;
    }
    // After 30 px of panning each box has followed (smoothing lags a little behind).
    for (size_t i = 0; i < lFirst.size(); ++i) {
        const int lMoved = (lPrevious[i].left + lPrevious[i].right - lFirst[i].left - lFirst[i].right) / 2;
        EXPECT_GT(lMoved, 15) << "face " << i;
        EXPECT_LT(lMoved, 40) << "face " << i;
    }
}

TEST(FaceTracking, BoxesShakeLessThanTheDetectorsOwn)
{
    // A shaking camera: the picture jumps 4 px back and forth. Compare the frame-to-frame box movement of one
    // tracker with that of fresh trackers, which report the detector's raw boxes.
    auto lMovement = [](const std::vector<std::vector<IMG_RECT>> &aFrames) {
        long lSum = 0;
        for (size_t f = 1; f < aFrames.size(); ++f)
            for (const IMG_RECT &lBox : aFrames[f]) {  // against the same face (best overlap) of the frame before
                const auto lBefore =
                    std::max_element(aFrames[f - 1].begin(), aFrames[f - 1].end(),
                                     [&](const IMG_RECT &a, const IMG_RECT &b) { return Iou(lBox, a) < Iou(lBox, b); });
                lSum += std::abs(lBox.left - lBefore->left) + std::abs(lBox.right - lBefore->right);
            }
        return lSum;
    };
    Tracker lTracker(FaceDet_OPF_0_ONLY);
    std::vector<std::vector<IMG_RECT>> lTracked, lRaw;
    for (int f = 0; f < 6; ++f) {
        const cv::Mat lFrame = Shifted(f % 2 ? 4 : 0);
        lTracked.push_back(lTracker.Track(lFrame));
        lRaw.push_back(Tracker(FaceDet_OPF_0_ONLY).Track(lFrame));
        ASSERT_EQ(lTracked.back().size(), lRaw.back().size());
    }
    EXPECT_LT(lMovement(lTracked), lMovement(lRaw));
}

TEST(FaceTracking, FacesThatLeftAreForgottenAndOneOrientationServesTheFrame)
{
    Tracker lTracker(FaceDet_OPF_0_HIGHER_EXT);
    int32_t lOrient = 0;
    ASSERT_FALSE(lTracker.Track(DemoPicture(), &lOrient).empty());
    EXPECT_EQ(lOrient, FACE_ORIENT_0);
    const cv::Mat lEmpty(DemoPicture().size(), CV_8UC3, cv::Scalar::all(70));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(lTracker.Track(lEmpty).empty());
    cv::Mat lTurned;
    cv::rotate(DemoPicture(), lTurned, cv::ROTATE_90_COUNTERCLOCKWISE);
    EXPECT_FALSE(lTracker.Track(lTurned, &lOrient).empty());
    EXPECT_EQ(lOrient, FACE_ORIENT_90);
}
