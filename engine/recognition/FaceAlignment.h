// Face alignment for the recognition network: a similarity transform (turn, scale, shift; never a stretch or a
// mirror) that puts the 68 landmarks where dlib's face chips put them, and the 150 × 150 chip cut with it.
#pragma once

#include "landmarks/Landmarks.h"

#include <opencv2/core.hpp>

#include <span>

namespace quorvex::engine {

// The least-squares similarity transform taking the points aFrom onto aTo (same count, at least two distinct
// points): to ≈ s·R·from + t. Returned as the 2 × 3 matrix [s·R | t].
cv::Matx23d SimilarityTransform(std::span<const cv::Point2d> aFrom, std::span<const cv::Point2d> aTo);

// Which landmarks are matched to the canonical face and where they go.
enum class ChipTemplate {
    Dlib68,  // dlib's mean face (eyes, nose and upper lip: points 27-54 and 60-64)
    Dlib5    // dlib's five-point face: the four eye corners and the bottom of the nose
};

struct ChipSpec {
    int size = 150;         // side of the chip in pixels
    double padding = 0.25;  // border around the template, as a share of the template's side
    ChipTemplate points = ChipTemplate::Dlib68;
};

// The transform from picture pixels to chip pixels for a face with landmarks aMarks (picture pixels).
cv::Matx23d ChipTransform(const Landmarks68 &aMarks, const ChipSpec &aSpec);

// dlib's mean face shape on the unit square, for points 17-67 (the jaw has none).
cv::Point2d MeanFacePoint(int aMark);

// How badly points 17-67 fit the upright mean face moved and scaled (not turned): the share of their spread
// that the best such fit leaves unexplained, from 0 (the mean face itself) to 1 (no upright face at all). The
// landmark network finds some face in whatever it is shown; only where the face stands upright does that face
// come out close to the mean shape, so the misfit tells orientations apart.
double UprightMisfit(const Landmarks68 &aMarks);

// How far the points found on a view's mirror image (aFromMirror, in that image's pixels, aWidth wide), mirrored
// back and each renamed to its partner (a left eye corner to the right one), stray from the points found on the
// view itself (aMarks): the root mean square distance over points 17-67, a share of aSide. The network learnt
// upright faces and their mirror images alike, so on an upright face it finds the same points in both; shown a
// face on its side or head it guesses, and its two guesses part. The mirror's axis is the middle of the pixel
// centres (x to aWidth - 1 - x): so the network's points on upright faces agree best (on the first faces of
// the robustness set's pictures, median gap 0.013 of a 112-px view's side, against 0.018 mirrored about its
// edges' middle).
double MirrorGap(const Landmarks68 &aMarks, const Landmarks68 &aFromMirror, double aWidth, double aSide);

// Cuts the chip out of aImage (CV_8UC3) with the transform aPictureToChip, bilinearly; where the chip shrinks
// the picture by two or more, the region is first halved with a Gaussian pyramid so that the chip is
// smoothed rather than sampled. Pixels outside the picture are black.
cv::Mat ExtractChip(const cv::Mat &aImage, const cv::Matx23d &aPictureToChip, int aSize);

}  // namespace quorvex::engine
