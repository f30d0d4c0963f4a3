// The still-picture search with stand-in networks that find white squares: the tiles of a large picture
// where nothing else is found go through the reporting detector only where the cheap detector sees a face;
// a weak find of a turned view is kept where the orientation check confirms it.
#include "detect/FaceSearch.h"
#include "detect/OrientationCheck.h"
#include "face_detection.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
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

// Whether the square aBox of aInput has its dark bar (the stand-in face's "hair") along its top edge.
bool BarOnTop(const cv::Mat &aInput, const cv::Rect &aBox)
{
    const cv::Rect lTop(aBox.x + aBox.width / 3, aBox.y + aBox.height / 10, aBox.width / 3, aBox.height / 10);
    return cv::mean(aInput(lTop & cv::Rect({}, aInput.size())))[0] < 100;
}

// A stand-in that finds white squares with a dark bar inside along one edge, the bar being the face's top: it
// scores an upright one 0.95 where it spans a fifth to a third of its input (the network's comfortable range)
// and 0.6 elsewhere, and one turned any other way 0.1. It reports the finds scoring at least aMinScore.
std::vector<Detection> MarkedSquares(const cv::Mat &aInput, double aMinScore)
{
    std::vector<Detection> lFound;
    const int lSide = std::max(aInput.cols, aInput.rows);
    for (Detection lFace : WhiteSquares(aInput, lSide, 8)) {
        const cv::Rect lBox(cv::Point(static_cast<int>(lFace.left), static_cast<int>(lFace.top)),
                            cv::Point(static_cast<int>(lFace.right), static_cast<int>(lFace.bottom)));
        const bool lComfortable = 5 * lBox.width >= lSide && 3 * lBox.width <= lSide;
        lFace.score = !BarOnTop(aInput, lBox) ? 0.1 : lComfortable ? 0.95 : 0.6;
        if (lFace.score >= aMinScore)
            lFound.push_back(lFace);
    }
    return lFound;
}

// A stand-in for the landmark network's fit (UprightMisfit): a view whose largest white square has its bar on
// top fits an upright face well (0.05), any other view with a square poorly (0.5), a view without one not at all.
double MarkedShape(const cv::Mat &aInput)
{
    const std::vector<Detection> lSquares = WhiteSquares(aInput, std::max(aInput.cols, aInput.rows), 8);
    const auto lLargest =
        std::max_element(lSquares.begin(), lSquares.end(), [](const Detection &aA, const Detection &aB) {
            return aA.right - aA.left < aB.right - aB.left;
        });
    if (lLargest == lSquares.end())
        return 1;
    const cv::Rect lBox(cv::Point(static_cast<int>(lLargest->left), static_cast<int>(lLargest->top)),
                        cv::Point(static_cast<int>(lLargest->right), static_cast<int>(lLargest->bottom)));
    return BarOnTop(aInput, lBox) ? 0.05 : 0.5;
}

// A stand-in detector that finds every white square, scoring one with its bar on top aOnTop and any other aElse,
// and reports those scoring at least its second argument.
ScoredDetector ScoredByBar(double aOnTop, double aElse)
{
    return [aOnTop, aElse](const cv::Mat &aInput, double aMinScore) {
        std::vector<Detection> lFound;
        for (Detection lFace : WhiteSquares(aInput, std::max(aInput.cols, aInput.rows), 8)) {
            const cv::Rect lBox(cv::Point(static_cast<int>(lFace.left), static_cast<int>(lFace.top)),
                                cv::Point(static_cast<int>(lFace.right), static_cast<int>(lFace.bottom)));
            lFace.score = BarOnTop(aInput, lBox) ? aOnTop : aElse;
            if (lFace.score >= aMinScore)
                lFound.push_back(lFace);
        }
        return lFound;
    };
}

// Stand-ins for the landmark network's mirror test (MirrorGap): one that reads the bar as the real network
// reads a face (a view whose largest white square has its bar on top agrees with its mirror image, 0.01; any
// other view with a square parts, 0.2; a view without one, 1), and one that says nothing (the same gap in every
// view), which leaves the orientation to the detectors and the fit.
double MarkedMirror(const cv::Mat &aInput)
{
    const double lFit = MarkedShape(aInput);
    return lFit == 1 ? 1 : lFit < 0.1 ? 0.01 : 0.2;
}

double SilentMirror(const cv::Mat &)
{
    return 0.2;
}

// The networks of an orientation check that tries the mirror test aMirror: a reporting detector that sees
// nothing, cheap detectors that score a square with its bar on top aOnTop and any other aElse, and a landmark
// fit that says nothing (0.5 in every view).
SearchNets MirrorCheckNets(double aOnTop, double aElse, ShapeJudge aMirror)
{
    return {
        [](const cv::Mat &) { return std::vector<Detection>(); },
        512,
        ScoredByBar(aOnTop, aElse),
        ScoredByBar(aOnTop, aElse),
        [](const cv::Mat &) { return 0.5; },
        std::move(aMirror),
    };
}

// A 250 × 250 picture with a 110-px white square in the middle, its dark bar (the face's top) along the edge
// that aOrient names: the top for FACE_ORIENT_0, the left for FACE_ORIENT_90 (upright once turned clockwise),
// and so on; no bar for 0.
cv::Mat MarkedPicture(int32_t aOrient)
{
    cv::Mat lPicture(250, 250, CV_8UC3, cv::Scalar::all(128));
    const cv::Rect lFace(70, 70, 110, 110);
    lPicture(lFace).setTo(cv::Scalar::all(255));
    const cv::Rect lAcross(lFace.x + 37, 0, 37, 11), lAlong(0, lFace.y + 37, 11, 37);
    switch (aOrient) {
    case FACE_ORIENT_0: lPicture(lAcross + cv::Point(0, lFace.y + 11)).setTo(cv::Scalar::all(0)); break;
    case FACE_ORIENT_180: lPicture(lAcross + cv::Point(0, lFace.br().y - 22)).setTo(cv::Scalar::all(0)); break;
    case FACE_ORIENT_90: lPicture(lAlong + cv::Point(lFace.x + 11, 0)).setTo(cv::Scalar::all(0)); break;
    case FACE_ORIENT_270: lPicture(lAlong + cv::Point(lFace.br().x - 22, 0)).setTo(cv::Scalar::all(0)); break;
    default: break;
    }
    return lPicture;
}

// A 120 × 120 picture filled by a 100-px white square (kSidewaysFace) whose bar, the face's top, points left:
// upright once turned clockwise.
const cv::Rect kSidewaysFace(10, 10, 100, 100);

cv::Mat SidewaysFacePicture()
{
    cv::Mat lPicture(120, 120, CV_8UC3, cv::Scalar::all(128));
    lPicture(kSidewaysFace).setTo(cv::Scalar::all(255));
    lPicture(cv::Rect(kSidewaysFace.x + 10, kSidewaysFace.y + 33, 10, 33)).setTo(cv::Scalar::all(0));
    return lPicture;
}

}  // namespace

// Detectors that score a face alike in every orientation leave its orientation to the landmark network's fit:
// the face takes the orientation whose view fits an upright face clearly best, and keeps the one it was found
// in (upright) where no view does.
TEST(FaceSearch, TheLandmarkFitSettlesAnOrientationTheDetectorsLeaveOpen)
{
    const auto lBlind = [](const cv::Mat &aInput, double) { return WhiteSquares(aInput, 320, 8); };
    const SearchNets lNets{
        [](const cv::Mat &aInput) { return WhiteSquares(aInput, 512, 8); },
        512,
        lBlind,
        lBlind,
        MarkedShape,
        SilentMirror,
    };
    const int32_t lOrients[] = {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_180, FACE_ORIENT_270, 0};
    for (const int32_t lOrient : lOrients) {
        SCOPED_TRACE(lOrient);
        const std::vector<Detection> lFaces =
            SearchPicture(MarkedPicture(lOrient), OrientationsOf(FaceDet_OPF_0_HIGHER_EXT), MinFaceSide(250, 250, 16),
                          10, lNets, SearchRules());
        ASSERT_EQ(lFaces.size(), 1u);
        EXPECT_EQ(lFaces[0].orient, lOrient ? lOrient : FACE_ORIENT_0);
    }
}

// A face the reporting detector never sees (as it misses some grey faces that fill the picture) and the cheap
// detector sees only weakly (0.35, under the score that gates further looks): the last look keeps it, in the
// orientation the landmark network's fit gives it, where that fit is clear; a square without a bar, which fits
// no orientation, is no face.
TEST(FaceSearch, TheLastLookKeepsACheapFindWhereTheLandmarkFitSettlesItsOrientation)
{
    const SearchNets lNets{
        [](const cv::Mat &) { return std::vector<Detection>(); },
        512,
        [](const cv::Mat &aInput, double aMinScore) {
            std::vector<Detection> lFound = WhiteSquares(aInput, 320, 8);
            for (Detection &lFace : lFound)
                lFace.score = 0.35;
            std::erase_if(lFound, [&](const Detection &aFace) { return aFace.score < aMinScore; });
            return lFound;
        },
        [](const cv::Mat &, double) { return std::vector<Detection>(); },
        MarkedShape,
        SilentMirror,
    };
    const int32_t lOrients[] = {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_180, 0};
    for (const int32_t lOrient : lOrients) {
        SCOPED_TRACE(lOrient);
        const std::vector<Detection> lFaces =
            SearchPicture(MarkedPicture(lOrient), OrientationsOf(FaceDet_OPF_0_HIGHER_EXT), MinFaceSide(250, 250, 16),
                          10, lNets, SearchRules());
        ASSERT_EQ(lFaces.size(), lOrient ? 1u : 0u);
        if (lOrient) {
            EXPECT_EQ(lFaces[0].orient, lOrient);
            EXPECT_NEAR(lFaces[0].left, 70, 4);
            EXPECT_NEAR(lFaces[0].bottom, 180, 4);
        }
    }
}

// A picture that is the face itself, which no detector boxes at any size (as some grey or blurred tight
// crops): the last look takes the whole picture as the face where the landmark network's fit settles its
// orientation and the cheap detector sees something there, however faintly (0.1, far under the scores that
// keep its finds). Without that faint find, or where the fit settles nothing (a white square without a bar),
// the picture has no face.
TEST(FaceSearch, TheLastLookTakesThePictureItselfWhereTheLandmarkFitAndAFaintFindAgree)
{
    struct Case {
        int32_t orient;  // the bar's, 0 for none
        bool faint;      // whether the cheap detector sees the square faintly in its upright view
        bool found;
    };
    const Case lCases[] = {{FACE_ORIENT_0, true, true},   {FACE_ORIENT_90, true, true},   {FACE_ORIENT_180, true, true},
                           {FACE_ORIENT_270, true, true}, {FACE_ORIENT_90, false, false}, {0, true, false}};
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(testing::Message() << lCase.orient << (lCase.faint ? " faint" : ""));
        const auto lFaint = [&](const cv::Mat &aInput, double aMinScore) {
            std::vector<Detection> lFound;
            for (Detection lFace : WhiteSquares(aInput, std::max(aInput.cols, aInput.rows), 8)) {
                const cv::Rect lBox(cv::Point(static_cast<int>(lFace.left), static_cast<int>(lFace.top)),
                                    cv::Point(static_cast<int>(lFace.right), static_cast<int>(lFace.bottom)));
                lFace.score = 0.1;
                if (lCase.faint && lFace.score >= aMinScore && (!lCase.orient || BarOnTop(aInput, lBox)))
                    lFound.push_back(lFace);
            }
            return lFound;
        };
        const SearchNets lNets{
            [](const cv::Mat &) { return std::vector<Detection>(); }, 512, lFaint, lFaint, MarkedShape, SilentMirror,
        };
        const cv::Mat lCrop = MarkedPicture(lCase.orient)(cv::Rect(70, 70, 110, 110)).clone();
        const std::vector<Detection> lFaces = SearchPicture(lCrop, OrientationsOf(FaceDet_OPF_0_HIGHER_EXT),
                                                            MinFaceSide(110, 110, 16), 10, lNets, SearchRules());
        ASSERT_EQ(lFaces.size(), lCase.found ? 1u : 0u);
        if (lCase.found) {
            EXPECT_EQ(lFaces[0].orient, lCase.orient);
            EXPECT_NEAR(lFaces[0].left, 0, 1);
            EXPECT_NEAR(lFaces[0].right, 110, 1);
        }
    }
}

// The cheap detector confidently wrong at the check (0.79 for every view but the face's own, 0.53 there), the
// reporting detector blind: the landmark network's clear fit in the found orientation outvotes it, so the face
// keeps that orientation (the cheap detector alone would beat it by the margin).
TEST(FaceSearch, TheLandmarkFitOutvotesACheapDetectorThatIsConfidentlyWrong)
{
    const ScoredDetector lWrong = ScoredByBar(0.53, 0.79);
    const SearchNets lNets{
        [](const cv::Mat &) { return std::vector<Detection>(); }, 512, lWrong, lWrong, MarkedShape, SilentMirror,
    };
    for (const int32_t lOrient : {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_180, FACE_ORIENT_270}) {
        SCOPED_TRACE(lOrient);
        const Detection lFound{70, 70, 180, 180, 0.9, lOrient};
        EXPECT_EQ(CheckOrientation(MarkedPicture(lOrient), lFound, lNets, SearchRules()).orient, lOrient);
    }
}

// The opposite case: both detectors prefer the found orientation (the cheap one 0.8 against 0.75, the reporting
// one 0.9 against nothing), the landmark fit is clear in a turn. The fit alone does not overrule them.
TEST(FaceSearch, TheLandmarkFitAloneDoesNotOverruleBothDetectors)
{
    const ScoredDetector lFull = ScoredByBar(0, 0.9);
    const SearchNets lNets{
        [&](const cv::Mat &aInput) { return lFull(aInput, 0.5); },
        512,
        ScoredByBar(0.75, 0.8),
        ScoredByBar(0.75, 0.8),
        MarkedShape,
        SilentMirror,
    };
    const Detection lFound{70, 70, 180, 180, 0.9, FACE_ORIENT_0};
    EXPECT_EQ(CheckOrientation(MarkedPicture(FACE_ORIENT_90), lFound, lNets, SearchRules()).orient, FACE_ORIENT_0);
}

// The mirror test comes first, and where it is clear it settles the orientation: with the cheap detector
// confidently wrong (as in the test above), the reporting detector blind and the fit silent, the face takes the
// orientation whose view agrees with its mirror image. A face found in its own orientation costs one mirror test,
// one found in another all four.
TEST(FaceSearch, TheMirrorTestSettlesTheOrientationBeforeTheDetectors)
{
    for (const int32_t lOrient : {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_180, FACE_ORIENT_270}) {
        const int32_t lFoundIns[] = {FACE_ORIENT_0, lOrient};
        for (const int32_t lFoundIn : lFoundIns) {
            SCOPED_TRACE(testing::Message() << lOrient << " found in " << lFoundIn);
            int lMirrorTests = 0;
            const SearchNets lNets = MirrorCheckNets(0.53, 0.79, [&](const cv::Mat &aInput) {
                ++lMirrorTests;
                return MarkedMirror(aInput);
            });
            const Detection lFound{70, 70, 180, 180, 0.9, lFoundIn};
            EXPECT_EQ(CheckOrientation(MarkedPicture(lOrient), lFound, lNets, SearchRules()).orient, lOrient);
            EXPECT_EQ(lMirrorTests, lFoundIn == lOrient ? 1 : 4);
        }
    }
}

// A mirror test that prefers the upside-down view clearly but loosely (0.2 against 0.5 in every other view, no
// agreement as close as an upright face's): it does not decide, and the detectors, sure of the found
// orientation, keep it.
TEST(FaceSearch, ALooseMirrorAgreementLeavesTheOrientationToTheDetectors)
{
    const SearchNets lNets = MirrorCheckNets(0.95, 0.1, [](const cv::Mat &aInput) {
        cv::Mat lUpsideDown;
        cv::flip(aInput, lUpsideDown, 0);
        return MarkedShape(lUpsideDown) < 0.1 ? 0.2 : 0.5;
    });
    for (const int32_t lOrient : {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_180, FACE_ORIENT_270}) {
        SCOPED_TRACE(lOrient);
        const Detection lFound{70, 70, 180, 180, 0.9, lOrient};
        EXPECT_EQ(CheckOrientation(MarkedPicture(lOrient), lFound, lNets, SearchRules()).orient, lOrient);
    }
}

// A face filling much of a small picture turned on its side: the turned view's detectors both find it, but
// weakly (0.6, under the bar for turned finds), and so do the further looks; the orientation check, where the
// face comes to a quarter of its input, confirms that orientation, so the face is kept, turned. Upright, the
// same face is found upright.
TEST(FaceSearch, AWeakFindOfATurnedViewIsKeptWhereTheOrientationCheckConfirmsIt)
{
    const SearchNets lNets{
        [](const cv::Mat &aInput) { return MarkedSquares(aInput, 0.5); },
        512,
        [](const cv::Mat &aInput, double aMinScore) { return MarkedSquares(aInput, aMinScore); },
        [](const cv::Mat &aInput, double aMinScore) { return MarkedSquares(aInput, aMinScore); },
        MarkedShape,
        SilentMirror,
    };
    for (const bool lTurned : {false, true}) {
        SCOPED_TRACE(lTurned);
        cv::Mat lPicture(250, 250, CV_8UC3, cv::Scalar::all(128));
        const cv::Rect lFace(70, 70, 110, 110);
        lPicture(lFace).setTo(cv::Scalar::all(255));
        // The bar along the top edge, or along the left one: the face's top then points left, upright in the
        // picture turned clockwise.
        const cv::Rect lBar =
            lTurned ? cv::Rect(lFace.x + 11, lFace.y + 37, 11, 37) : cv::Rect(lFace.x + 37, lFace.y + 11, 37, 11);
        lPicture(lBar).setTo(cv::Scalar::all(0));
        const std::vector<Detection> lFaces = SearchPicture(lPicture, OrientationsOf(FaceDet_OPF_0_HIGHER_EXT),
                                                            MinFaceSide(250, 250, 16), 10, lNets, SearchRules());
        ASSERT_EQ(lFaces.size(), 1u);
        EXPECT_EQ(lFaces[0].orient, lTurned ? FACE_ORIENT_90 : FACE_ORIENT_0);
        EXPECT_NEAR(lFaces[0].left, lFace.x, 2);
        EXPECT_NEAR(lFaces[0].bottom, lFace.br().y, 2);
    }
}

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
            [](const cv::Mat &aInput, double) { return WhiteSquares(aInput, SearchRules().check.side, 1); },
            MarkedShape,
            SilentMirror,
        };
        const std::vector<Detection> lFaces = SearchPicture(lPicture, OrientationsOf(FaceDet_OPF_0_HIGHER_EXT),
                                                            MinFaceSide(4000, 3000, 16), 10, lNets, SearchRules());
        EXPECT_EQ(lTilesLookedAt, lWithFace ? 1 : 0);
        ASSERT_EQ(lFaces.size(), lWithFace ? 1u : 0u);
        if (lWithFace) {
            EXPECT_NEAR(lFaces[0].left, lFace.x, 2);
            EXPECT_NEAR(lFaces[0].bottom, lFace.br().y, 2);
            EXPECT_EQ(lFaces[0].orient, FACE_ORIENT_0);
        }
    }
}

// A face filling a small picture, turned on its side, that the cheap detector does not see anywhere (as it
// misses some grey faces): the reporting detector scores it only upright and where it comes to a fifth to a
// third of its input. The last look, ungated, shows the picture in every orientation at a third of the input,
// so the face is found there, turned; upright alone, or at half the input, it would not be.
TEST(FaceSearch, AFaceFillingATurnedPictureIsFoundByTheLastLookWhenTheCheapDetectorSeesNothing)
{
    const auto lComfortable = [](const cv::Mat &aInput) {
        std::vector<Detection> lFound = MarkedSquares(aInput, 0.5);
        std::erase_if(lFound, [](const Detection &aFace) { return aFace.score < 0.9; });
        return lFound;
    };
    const SearchNets lNets{
        lComfortable,
        512,
        [](const cv::Mat &, double) { return std::vector<Detection>(); },
        [](const cv::Mat &aInput, double aMinScore) { return MarkedSquares(aInput, aMinScore); },
        MarkedShape,
        SilentMirror,
    };
    const cv::Rect lFace = kSidewaysFace;
    const std::vector<Detection> lFaces = SearchPicture(SidewaysFacePicture(), OrientationsOf(FaceDet_OPF_0_HIGHER_EXT),
                                                        MinFaceSide(120, 120, 16), 10, lNets, SearchRules());
    ASSERT_EQ(lFaces.size(), 1u);
    EXPECT_EQ(lFaces[0].orient, FACE_ORIENT_90);
    EXPECT_NEAR(lFaces[0].left, lFace.x, 2);
    EXPECT_NEAR(lFaces[0].bottom, lFace.br().y, 2);
}

// The same face, but the reporting detector scores it only weakly even where it comes upright (0.6, under the
// bar for turned finds): the last look keeps that weak turned find where the mirror test confirms its
// orientation, and not where the mirror test says nothing.
TEST(FaceSearch, AWeakTurnedFindOfTheLastLookIsKeptWhereTheMirrorTestConfirmsIt)
{
    for (const bool lMirrorReads : {true, false}) {
        SCOPED_TRACE(lMirrorReads);
        const SearchNets lNets{
            [](const cv::Mat &aInput) {
                std::vector<Detection> lFound = MarkedSquares(aInput, 0.5);
                for (Detection &lFace : lFound)
                    lFace.score = 0.6;
                return lFound;
            },
            512,
            [](const cv::Mat &, double) { return std::vector<Detection>(); },
            [](const cv::Mat &, double) { return std::vector<Detection>(); },
            MarkedShape,
            lMirrorReads ? ShapeJudge(MarkedMirror) : ShapeJudge(SilentMirror),
        };
        const std::vector<Detection> lFaces =
            SearchPicture(SidewaysFacePicture(), OrientationsOf(FaceDet_OPF_0_HIGHER_EXT), MinFaceSide(120, 120, 16),
                          10, lNets, SearchRules());
        ASSERT_EQ(lFaces.size(), lMirrorReads ? 1u : 0u);
        if (lMirrorReads) {
            EXPECT_EQ(lFaces[0].orient, FACE_ORIENT_90);
            EXPECT_NEAR(lFaces[0].left, kSidewaysFace.x, 2);
        }
    }
}

// A turned group photo: the reporting detector sees the large sideways face upright as well (as the SSD does
// with large faces on their side), but not the small one. Once the check turns the large face, the whole
// picture in that orientation gives the small face too.
TEST(FaceSearch, AFaceTurnedByTheCheckBringsTheOtherFacesOfTheTurnedPicture)
{
    const SearchNets lNets{
        [](const cv::Mat &aInput) {
            std::vector<Detection> lFound;
            for (Detection lFace : WhiteSquares(aInput, 512, 8)) {
                const cv::Rect lBox(cv::Point(static_cast<int>(lFace.left), static_cast<int>(lFace.top)),
                                    cv::Point(static_cast<int>(lFace.right), static_cast<int>(lFace.bottom)));
                lFace.score = BarOnTop(aInput, lBox) ? 0.95 : lBox.width >= 100 ? 0.9 : 0.1;
                if (lFace.score >= 0.5)
                    lFound.push_back(lFace);
            }
            return lFound;
        },
        512,
        [](const cv::Mat &, double) { return std::vector<Detection>(); },
        [](const cv::Mat &, double) { return std::vector<Detection>(); },
        MarkedShape,
        MarkedMirror,
    };
    cv::Mat lPicture(250, 400, CV_8UC3, cv::Scalar::all(128));
    const cv::Rect lLarge(40, 70, 110, 110), lSmall(260, 90, 60, 60);
    for (const cv::Rect &lFace : {lLarge, lSmall}) {
        lPicture(lFace).setTo(cv::Scalar::all(255));
        lPicture(cv::Rect(lFace.x + lFace.width / 10, lFace.y + lFace.height / 3, lFace.width / 10, lFace.height / 3))
            .setTo(cv::Scalar::all(0));  // the top points left
    }
    const std::vector<Detection> lFaces = SearchPicture(lPicture, OrientationsOf(FaceDet_OPF_0_HIGHER_EXT),
                                                        MinFaceSide(400, 250, 16), 10, lNets, SearchRules());
    ASSERT_EQ(lFaces.size(), 2u);
    EXPECT_EQ(lFaces[0].orient, FACE_ORIENT_90);
    EXPECT_EQ(lFaces[1].orient, FACE_ORIENT_90);
    EXPECT_NEAR(lFaces[1].left, lSmall.x, 2);
}
