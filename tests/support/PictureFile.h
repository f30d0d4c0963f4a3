// Picture files for the engine's tests, benchmarks and evaluation commands (not linked into the product).
// Pictures are decoded by the platform's own readers, so that evaluation sees the pixels the product sees.
#pragma once

#include "ImageOffscreen.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>

namespace quorvex::engine::testing {

// Decodes a picture into a CV_8UC3 B, G, R picture, chosen by the file's first bytes: a JPEG through
// platform::JpegImage, a BMP through platform::Bitmap, any other format Qt reads (PNG, GIF, ...) through
// QImage; alpha is dropped, an EXIF orientation is not applied. Returns an empty Mat when the file cannot be
// read or decoded (a truncated JPEG included, as the product refuses it).
cv::Mat ReadPicture(const std::filesystem::path &aFile);
// The EXIF orientation tag (1..8) of a JPEG file; 1 when absent or unreadable.
int ExifOrientation(const std::filesystem::path &aFile);

// The descriptor the libraries take, over aBgr's pixels (borrowed).
IMG_OFFSCREEN OffscreenOf(const cv::Mat &aBgr);

// One of the demo pictures of the model package, 1-based (sample1.jpg … sample6.jpg).
std::filesystem::path DemoPicture(int aNumber);
// The shared data folder beside the repository (evaluation commands and CI-only checks only).
std::filesystem::path SharedDataDir();

}  // namespace quorvex::engine::testing
