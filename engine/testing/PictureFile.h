// Picture files for the engine's tests, benchmarks and evaluation commands (not linked into the product).
#pragma once

#include "ImageOffscreen.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>

namespace quorvex::engine::testing {

// Decodes a picture into a CV_8UC3 B, G, R picture, chosen by the file's first bytes: a JPEG (grey, RGB/YCbCr
// or CMYK) through libjpeg and a 24-bit BMP directly, any other format Qt reads (PNG, GIF, ...) through QImage;
// alpha is dropped. Returns an empty Mat when the file cannot be read or decoded.
cv::Mat readPicture(const std::filesystem::path &aFile);
// Writes a bottom-up 24-bit BMP. Returns false on failure.
bool writeBmp(const std::filesystem::path &aFile, const cv::Mat &aBgr);
// The EXIF orientation tag (1..8) of a JPEG file; 1 when absent or unreadable.
int exifOrientation(const std::filesystem::path &aFile);

// The descriptor the libraries take, over aBgr's pixels (borrowed).
IMG_OFFSCREEN offscreenOf(const cv::Mat &aBgr);

// One of the demo pictures of the model package, 1-based (sample1.jpg … sample6.jpg).
std::filesystem::path demoPicture(int aNumber);
// /work/shared/data (evaluation commands and CI-only checks only).
std::filesystem::path sharedDataDir();

}  // namespace quorvex::engine::testing
