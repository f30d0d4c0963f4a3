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

// The NCHW blob [1, 3, aSize, aSize] a network takes from aImage (CV_8UC3 in B, G, R order, what the libraries
// take): the padded square resized (unless its side already equals aSize), in R, G, B planes, each value
// (v - aMean[c]) * aScale with v in 0..255. Written in one pass, without an intermediate picture: the detectors'
// inputs are 3 MB. aBlob is reused when it already has that shape and type (e.g. a view into an engine's working
// block). aMirrored: of the picture's mirror image (left and right swapped), read in place instead of copied.
void InputBlob(const cv::Mat &aImage, int aSize, SquarePad aPad, const cv::Scalar &aMean, double aScale, cv::Mat &aBlob,
               bool aMirrored = false);

}  // namespace quorvex::engine
