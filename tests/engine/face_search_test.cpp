// The still-picture search's bounded cost, with stand-in networks that find white squares: the tiles of a
// large picture where nothing else is found go through the reporting detector only where the cheap detector
// sees a face.
#include "detect/FaceSearch.h"
#include "face_detection.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace quorvex::engine;

namespace {

// A stand-in network with a square input of aSide pixels: it finds the white squares of its input that come
// to at least aSmallest pixels there, boxed in the input's pixels.
std::vector<Detection> WhiteSquares(const cv::Mat &aInput, int aSide, double aSmallest)
{
    cv::Mat lMask, lLabels, lStats, lCentres;
    cv::inRange(aInput, cv::Scalar::all(200), cv::Scalar::all(255), lMask);
    const int lCount = cv::connectedComponentsWithStats(lMask, lLabels, lStats, lCentres);
    const double lScale = static_cast<double>(aSide) / std::max(aInput.cols, aInput.rows);
    std::vector<Detection> lFound;
    for (int i = 1; i < lCount; ++i) {
        const int lW = lStats.at<int>(i, cv::CC_STAT_WIDTH), lH = lStats.at<int>(i, cv::CC_STAT_HEIGHT);
        if (std::max(lW, lH) * lScale < aSmallest)
            continue;
        const double lX = lStats.at<int>(i, cv::CC_STAT_LEFT), lY = lStats.at<int>(i, cv::CC_STAT_TOP);
        lFound.push_back({lX, lY, lX + lW, lY + lH, 0.9, FACE_ORIENT_0});
    }
    return lFound;
}

}  // namespace

TEST(FaceSearch, TilesOfALargePictureCostAnSsdPassOnlyWhereTheCheapDetectorSeesAFace)
{
    // 4000 × 3000 at scale 16: faces from 250 px. A 260-px face comes to 33 px of the SSD's input over the
    // whole picture (the stand-in needs 40) and to 50 px in a tile of 2667 px; the cheap detector sees it
    // there at 31 px (it needs 24), and nowhere else.
    constexpr int kTile = 2667;
    for (const bool lWithFace : {true, false}) {
        SCOPED_TRACE(lWithFace);
        cv::Mat lPicture(3000, 4000, CV_8UC3, cv::Scalar::all(128));
        const cv::Rect lFace(100, 2700, 260, 260);
        if (lWithFace)
            lPicture(lFace).setTo(cv::Scalar::all(255));
        int lTilesLookedAt = 0;
        const SearchNets lNets{
            [&](const cv::Mat &aInput) {
                lTilesLookedAt += aInput.cols == kTile && aInput.rows == kTile;
                return WhiteSquares(aInput, 512, 40);
            },
            512,
            [](const cv::Mat &aInput, double) { return WhiteSquares(aInput, 320, 24); },
            320,
            [](const cv::Mat &aInput, double) { return WhiteSquares(aInput, kCheckSide, 1); },
        };
        const std::vector<Detection> lFaces =
            SearchPicture(lPicture, OrientationsOf(FaceDet_OPF_0_HIGHER_EXT), MinFaceSide(4000, 3000, 16), 10, lNets);
        EXPECT_EQ(lTilesLookedAt, lWithFace ? 1 : 0);
        ASSERT_EQ(lFaces.size(), lWithFace ? 1u : 0u);
        if (lWithFace) {
            EXPECT_NEAR(lFaces[0].left, lFace.x, 2);
            EXPECT_NEAR(lFaces[0].bottom, lFace.br().y, 2);
            EXPECT_EQ(lFaces[0].orient, FACE_ORIENT_0);
        }
    }
}
