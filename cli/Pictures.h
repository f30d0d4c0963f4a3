// Reading a picture file into a bitmap, by its content: JPEG, BMP, PNG, GIF, TIFF or WebP.
#pragma once

#include "Bitmap.h"
#include "FaceAnalyzer.h"
#include "PictureFile.h"

#include <string>

namespace quorvex::cli {

// A picture that cannot be read; the message names the file once and says what it is and why.
using PictureError = platform::PictureError;

// True for the names of pictures: .jpg, .jpeg, .bmp, .png, .gif, .tif, .tiff and .webp, in any letter case.
bool IsPictureName(const std::string &aPath);

// Reads the file by its content. Throws PictureError when it is missing, no picture, damaged, over the picture
// limit or empty.
void ReadPicture(const std::string &aPath, platform::Bitmap &aBitmap);

}  // namespace quorvex::cli
