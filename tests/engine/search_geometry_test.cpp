// The geometry promises of the detection search: the tiles leave no face unseen, and a face seen in a turned,
// tiled or fitted view, alone or in a mosaic, is reported where it is in the picture.
#include "detect/SearchRules.h"
#include "detect/ViewGeometry.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace quorvex::engine;

namespace {

using Span = std::pair<double, double>;

// The distinct spans the tiles take along one axis (x when aAlongX).
std::vector<Span> SpansOf(const std::vector<cv::Rect> &aTiles, bool aAlongX)
{
    std::set<Span> lSpans;
    for (const cv::Rect &lTile : aTiles)
        lSpans.insert(aAlongX ? Span(lTile.x, lTile.br().x) : Span(lTile.y, lTile.br().y));
    return {lSpans.begin(), lSpans.end()};
}

// Whether every stretch of length aSide along [0, aLength] (at any real position) lies whole in one of
// aSpans: the positions each span can hold such a stretch at must cover [0, aLength - aSide] without a gap.
bool HoldEveryStretch(std::vector<Span> aSpans, double aLength, double aSide)
{
    std::sort(aSpans.begin(), aSpans.end());
    double lCovered = 0;  // the stretches starting before this are held
    for (const auto &[lStart, lEnd] : aSpans) {
        if (lEnd - lStart < aSide)
            continue;
        if (lStart > lCovered)
            return false;
        lCovered = std::max(lCovered, lEnd - aSide);
    }
    return lCovered >= aLength - aSide;
}

// The tiles of every picture form a grid (each column's span with each row's) and hold whole every face the
// pass over the whole picture does not bring to the size it finds reliably: a box of any shape whose longer
// side is under that size, anywhere in the picture (by a pixel: the tiles' edges are whole pixels, which
// narrows an overlap by up to one). Shapes tall, wide and square, at the scales of the interface's range and
// the two sizes the search asks tiles for.
TEST(SearchTiles, EveryFaceLiesWholeInATileOrIsFoundOnTheWholePicture)
{
    const TileRules lRules;
    const cv::Size lPictures[] = {{640, 480},  {1000, 1000}, {1920, 1080},  {1080, 1920}, {4000, 3000},
                                  {3000, 200}, {200, 3000},  {12000, 9000}, {333, 4999},  {517, 511}};
    const int lScales[] = {2, 16, 17, 24, 32, 40, 64};
    for (const cv::Size lSize : lPictures)
        for (const int lScale : lScales)
            for (const double lFaceAtInput : {lRules.smallestFaceAtInput, lRules.reliableFaceAtInput})
                for (const int lMaxPerAxis : {lRules.maxPerAxis, 3}) {
                    const double lLonger = std::max(lSize.width, lSize.height);
                    const double lMinSide = lLonger / lScale;
                    const double lWholeFinds = lLonger * lFaceAtInput / 512;
                    const std::vector<cv::Rect> lTiles = TilesFor(lSize, lMinSide, 512, lFaceAtInput, lMaxPerAxis);
                    SCOPED_TRACE(std::to_string(lSize.width) + "x" + std::to_string(lSize.height) + " scale " +
                                 std::to_string(lScale) + " at " + std::to_string(lFaceAtInput) + ", " +
                                 std::to_string(lTiles.size()) + " tiles");
                    if (lMinSide >= lWholeFinds) {
                        EXPECT_TRUE(lTiles.empty());
                        continue;
                    }
                    const std::vector<Span> lColumns = SpansOf(lTiles, true), lRows = SpansOf(lTiles, false);
                    EXPECT_EQ(lTiles.size(), lColumns.size() * lRows.size());
                    EXPECT_LE(lColumns.size(), static_cast<size_t>(lMaxPerAxis));
                    EXPECT_LE(lRows.size(), static_cast<size_t>(lMaxPerAxis));
                    // A face a pixel under the whole picture's reach, and the smallest one the scale allows.
                    for (const double lSide : {lWholeFinds - 1, lMinSide}) {
                        EXPECT_TRUE(HoldEveryStretch(lColumns, lSize.width, std::min<double>(lSide, lSize.width)))
                            << "face side " << lSide << " across";
                        EXPECT_TRUE(HoldEveryStretch(lRows, lSize.height, std::min<double>(lSide, lSize.height)))
                            << "face side " << lSide << " down";
                    }
                }
}

// A stand-in detector: the box around the bright pixels of its input, in the input's pixels.
std::vector<Detection> BrightBox(const cv::Mat &aInput)
{
    cv::Mat lGrey, lMask;
    cv::extractChannel(aInput, lGrey, 0);
    cv::threshold(lGrey, lMask, 192, 255, cv::THRESH_BINARY);
    const cv::Rect lBox = cv::boundingRect(lMask);
    if (lBox.empty())
        return {};
    return {{static_cast<double>(lBox.x), static_cast<double>(lBox.y), static_cast<double>(lBox.br().x),
             static_cast<double>(lBox.br().y), 0.9, FACE_ORIENT_0}};
}

// A grey picture with one white box.
cv::Mat PictureWith(cv::Size aSize, const cv::Rect &aFace)
{
    cv::Mat lPicture(aSize, CV_8UC3, cv::Scalar::all(128));
    lPicture(aFace).setTo(cv::Scalar::all(255));
    return lPicture;
}

void ExpectAt(const Detection &aFound, const cv::Rect &aFace, double aTolerance)
{
    EXPECT_NEAR(aFound.left, aFace.x, aTolerance);
    EXPECT_NEAR(aFound.top, aFace.y, aTolerance);
    EXPECT_NEAR(aFound.right, aFace.br().x, aTolerance);
    EXPECT_NEAR(aFound.bottom, aFace.br().y, aTolerance);
}

struct ViewCase {
    const char *name;
    cv::Size picture;
    cv::Rect region;
    int maxSide;
};

// Views at the network's size (the box comes back exactly), shrunk (within one pixel of the view), enlarged,
// reaching past the picture's edges, and a tile used as it is.
const ViewCase kViews[] = {
    {"whole picture at its size", {300, 200}, {0, 0, 300, 200}, 300},
    {"whole picture shrunk", {900, 600}, {0, 0, 900, 600}, 300},
    {"whole picture enlarged", {150, 100}, {0, 0, 150, 100}, 512},
    {"tall picture shrunk", {400, 1000}, {0, 0, 400, 1000}, 512},
    {"tile inside", {1200, 900}, {400, 300, 500, 500}, 500},
    {"tile at the edge, shrunk", {1200, 900}, {700, 400, 500, 500}, 250},
    {"surroundings past the corner", {400, 300}, {200, 150, 400, 400}, 400},
    {"canvas around the picture", {400, 300}, {-200, -250, 800, 800}, 400},
};

// One view pixel, in picture pixels.
double ViewPixel(const ViewCase &aCase)
{
    return static_cast<double>(std::max(aCase.region.width, aCase.region.height)) / aCase.maxSide;
}

TEST(SearchViews, AFaceSeenInATurnedOrTiledViewIsMappedBackWhereItIs)
{
    for (const ViewCase &lCase : kViews) {
        // The face in the region's lower left, off its centre, so that a wrong turn or flip moves it.
        const cv::Rect lInside = lCase.region & cv::Rect({}, lCase.picture);
        const cv::Rect lFace(lInside.x + lInside.width / 8, lInside.y + lInside.height / 2, lInside.width / 4,
                             lInside.height / 3);
        const cv::Mat lPicture = PictureWith(lCase.picture, lFace);
        const bool lAtItsSize = ViewPixel(lCase) == 1;
        for (const int32_t lOrient : kAllOrients) {
            SCOPED_TRACE(std::string(lCase.name) + ", orientation " + std::to_string(lOrient));
            const std::vector<Detection> lFound =
                DetectInView(lPicture, {lCase.region, lOrient}, lCase.maxSide, BrightBox);
            ASSERT_EQ(lFound.size(), 1u);
            ExpectAt(lFound[0], lFace, lAtItsSize ? 0 : ViewPixel(lCase));
            EXPECT_EQ(lFound[0].orient, lOrient);
        }
    }
}

// The orientation check and the canvas looks see one region four ways in one input: each quadrant's find is
// mapped back to the same place, marked with its view's orientation.
TEST(SearchViews, EachViewOfAMosaicMapsItsFaceBackWhereItIs)
{
    constexpr int kSide = 400;
    for (const ViewCase &lCase : kViews) {
        SCOPED_TRACE(lCase.name);
        const cv::Rect lInside = lCase.region & cv::Rect({}, lCase.picture);
        const cv::Rect lFace(lInside.x + lInside.width / 8, lInside.y + lInside.height / 2, lInside.width / 4,
                             lInside.height / 3);
        const cv::Mat lPicture = PictureWith(lCase.picture, lFace);
        // The stand-in sees each quadrant of the mosaic on its own, as a face detector does.
        const Detector lPerQuadrant = [](const cv::Mat &aMosaic) {
            std::vector<Detection> lFound;
            const int lQuarter = aMosaic.cols / 2;
            for (int i = 0; i < 4; ++i) {
                const cv::Rect lPart((i % 2) * lQuarter, (i / 2) * lQuarter, lQuarter, lQuarter);
                for (Detection lBox : BrightBox(aMosaic(lPart))) {
                    lBox.left += lPart.x, lBox.right += lPart.x, lBox.top += lPart.y, lBox.bottom += lPart.y;
                    lFound.push_back(lBox);
                }
            }
            return lFound;
        };
        const std::vector<MosaicFind> lFinds = DetectInMosaic(lPicture, AllTurns(lCase.region), kSide, lPerQuadrant);
        ASSERT_EQ(lFinds.size(), 4u);
        std::set<size_t> lViews;
        for (const MosaicFind &lFind : lFinds) {
            lViews.insert(lFind.view);
            EXPECT_EQ(lFind.face.orient, kAllOrients[lFind.view]);
            ExpectAt(lFind.face, lFace,
                     static_cast<double>(std::max(lCase.region.width, lCase.region.height)) / (kSide / 2));
        }
        EXPECT_EQ(lViews.size(), 4u);
    }
}

// Turning a box into the picture turned by an orientation and back by the opposite turn gives the box again;
// the two quarter turns are each other's opposite.
TEST(SearchViews, MappingToTheOriginalUndoesEachTurn)
{
    const Detection lBox{10, 20, 50, 35, 0.9, FACE_ORIENT_0};
    constexpr int kWidth = 300, kHeight = 200;
    const struct {
        int32_t orient, back;
        int width, height;  // of the picture turned by orient
    } lTurns[] = {{FACE_ORIENT_90, FACE_ORIENT_270, kHeight, kWidth},
                  {FACE_ORIENT_270, FACE_ORIENT_90, kHeight, kWidth},
                  {FACE_ORIENT_180, FACE_ORIENT_180, kWidth, kHeight}};
    for (const auto &lTurn : lTurns) {
        SCOPED_TRACE(lTurn.orient);
        // The original picture is the turned one turned back: mapping the box from it "to the original" of
        // that turn gives the box in the turned picture.
        const Detection lTurned = MapToOriginal(lBox, lTurn.back, lTurn.width, lTurn.height);
        const Detection lBack = MapToOriginal(lTurned, lTurn.orient, kWidth, kHeight);
        EXPECT_EQ(lBack.left, lBox.left);
        EXPECT_EQ(lBack.top, lBox.top);
        EXPECT_EQ(lBack.right, lBox.right);
        EXPECT_EQ(lBack.bottom, lBox.bottom);
        EXPECT_EQ(lBack.orient, lTurn.orient);
    }
}

}  // namespace
