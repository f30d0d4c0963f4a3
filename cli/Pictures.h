// Reading a picture file into a bitmap: JPEG and BMP as the window reads them, PNG through Qt's image reader.
#pragma once

#include "Bitmap.h"

#include <stdexcept>
#include <string>

namespace quorvex::cli {

// A picture that cannot be read; the message names the file and the reason.
class PictureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for the names the reader takes: .jpg, .jpeg, .bmp and .png, in any letter case.
bool IsPictureName(const std::string &path);

// Reads the file by its extension. Throws PictureError when the file is missing, of another type or damaged.
void ReadPicture(const std::string &path, platform::Bitmap &bitmap);

} // namespace quorvex::cli
