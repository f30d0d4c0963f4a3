// A JPEG picture: the stand-in for the platform's JPEG image class, decoding with libjpeg-turbo.
//
// Baseline, progressive and arithmetic-coded data of 8-bit precision; grey, YCbCr, CMYK and YCCK (inks taken
// as inverted when Adobe's APP14 marker is present) all become 24-bit colour. Pictures are shown as stored: an
// EXIF orientation is not applied. Data cut short is refused (libjpeg would pad it with grey), also when an end
// marker follows; damage that libjpeg recovers from inside the entropy data decodes, as in other viewers. 12-bit
// data, pictures over the picture limit or larger than their data can hold (PictureLimits.h) and any fatal
// libjpeg error throw JpegError, before the picture is allocated where the header alone tells.
#pragma once

#include "Bitmap.h"
#include "MemoryStream.h"
#include "PictureRows.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

class JpegError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JpegImage {
public:
    JpegImage();
    virtual ~JpegImage();

    // Keeps the JPEG data; decoding waits for the first use. LoadFromFile throws std::runtime_error when the
    // file cannot be read.
    void LoadFromFile(const std::string &aPath);
    void LoadFromStream(MemoryStream &aStream);

    int Width();  // decodes on first use
    int Height();

protected:
    // The decoded picture, 24 bits per pixel (grey and CMYK data are turned into colour). Decodes on first use;
    // corrupt or truncated data throws JpegError. Owned by this object.
    Bitmap &DecodedBitmap();

private:
    MemoryStream FData;
    std::unique_ptr<Bitmap> FBitmap;
};

// Decodes JPEG data into packed BGR rows reduced by aReduction (1, 2, 4 or 8) in the decoder, which costs a
// fraction of a whole decode; the data is checked and refused as JpegImage refuses it, the picture limit applying
// to the size the header states. Throws JpegError and leaves aRows as they were.
void DecodeJpegRows(const uint8_t *aData, size_t aSize, int aReduction, PictureRows &aRows);
// Decodes the pixels of aRegion, a region of the picture reduced by aReduction (1, 2, 4 or 8) in its reduced
// pixels, into rows of the whole reduced picture in a zeroed block, where the region lies; the decoder skips the
// rows above the region, crops the columns to its blocks around it and stops after its last row. Pixels
// outside the region may be written too (the decoder's blocks). Throws JpegError.
PictureRows DecodeJpegRegion(const uint8_t *aData, size_t aSize, const PixelRegion &aRegion, int aReduction);

}  // namespace platform
