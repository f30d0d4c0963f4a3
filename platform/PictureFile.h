// Pictures read by their content, whatever their file name says: JPEG with libjpeg-turbo (JpegImage), BMP with
// our own reader (Bitmap), PNG, GIF, TIFF and WebP through Qt's image readers. The type is taken from the first
// bytes and the size from the header, and both are checked before the rest of the data is read.
#pragma once

#include "Bitmap.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

enum class PictureType { Unknown, Jpeg, Bmp, Png, Gif, Tiff, WebP };

// The type the first bytes announce (the first 12 bytes decide); Unknown for anything else.
PictureType SniffPictureType(const uint8_t *aData, size_t aSize);
// "JPEG", "BMP", "PNG", "GIF", "TIFF", "WebP"; "unknown".
const char *PictureTypeName(PictureType aType);

// A picture that cannot be read. The message says what the data is and why it was refused ("not a picture",
// "a WebP picture that could not be decoded: …", "a PNG picture of 70000 x 50000 pixels is larger than …").
class PictureError : public std::runtime_error {
public:
    explicit PictureError(const std::string &aReason) : std::runtime_error(aReason), FReason(aReason) {}
    // what(): "PATH: REASON".
    PictureError(const std::string &aPath, const std::string &aReason)
        : std::runtime_error(aPath + ": " + aReason), FReason(aReason)
    {
    }
    // Without the file name, for a report that names the file already.
    const std::string &Reason() const { return FReason; }

private:
    std::string FReason;
};

// Decodes picture data by its content into `bitmap` (24-bit colour; an alpha channel is dropped). Pictures over
// quorvex::platform::kMaxPicturePixels are refused before they are decoded. Throws PictureError and then leaves
// `bitmap` as it was.
void DecodePicture(const uint8_t *aData, size_t aSize, Bitmap &aBitmap);

// Reads the picture file at `path` by its content, as DecodePicture does. The message of a PictureError starts
// with the path, then says what the file is: "no such file", "is a folder", "not a regular file" (a FIFO or a
// device, never waited on), "permission denied", "not a picture", … The type and size are checked from the
// file's header before the rest of it is read.
void ReadPictureFile(const std::string &aPath, Bitmap &aBitmap);

}  // namespace platform
