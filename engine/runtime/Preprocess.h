// The input path every network shares: pad the picture to a square with zeros, then resize it with TF's
// bilinear rule (align_corners = false, half_pixel_centers = false, no anti-aliasing). Reproducing this
// exactly keeps our boxes on the reference's pixels.
#pragma once

#include <opencv2/core.hpp>

namespace quorvex::engine {

enum class SquarePad {
    BottomRight,  // all padding after the picture (the detectors)
    Centre        // round(d/2) after, the rest before (the face networks)
};

// Where the picture sits inside its padded square.
struct SquareGeometry {
    int side;     // max(width, height)
    int offsetX;  // padding columns before the picture
    int offsetY;  // padding rows before the picture
};
SquareGeometry SquareGeometryOf(int aWidth, int aHeight, SquarePad aPad);

// aImage: CV_8UC3 in B, G, R order (what the libraries take). Returns aSize × aSize CV_32FC3 in R, G, B order
// with values 0..255: the padded square, resized unless its side already equals aSize. aMirrored: of the
// picture's mirror image (left and right swapped), read in place instead of copied.
cv::Mat PadAndResize(const cv::Mat &aImage, int aSize, SquarePad aPad, bool aMirrored = false);

// Writes the NCHW blob [1, 3, H, W] of an R, G, B float picture: (value - aMean[c]) * aScale.
// aBlob is reused when it already has that shape and type (e.g. a view into an engine's working block).
void ToBlob(const cv::Mat &aRgb, const cv::Scalar &aMean, double aScale, cv::Mat &aBlob);

}  // namespace quorvex::engine
