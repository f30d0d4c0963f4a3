// Picture decoding by content (BMP, JPEG and what Qt reads): any bytes give a 24-bit picture within the limits
// or a PictureError, and a refusal leaves the bitmap as it was.
#include "Bitmap.h"
#include "FuzzCheck.h"
#include "PictureFile.h"
#include "PictureLimits.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    platform::Bitmap lBitmap;
    try {
        platform::DecodePicture(aData, aSize, lBitmap);
        // A BMP may have a side of 0: no pixels, the other side kept.
        Require(lBitmap.Empty() || lBitmap.Image().format() == QImage::Format_RGB888,
                "a decoded picture is 24-bit colour");
        Require(quorvex::platform::FitsPictureLimit(static_cast<uint64_t>(lBitmap.Width()),
                                                    static_cast<uint64_t>(lBitmap.Height())),
                "a decoded picture is within the picture limit");
    } catch (const platform::PictureError &) {
        Require(lBitmap.Width() == 0 && lBitmap.Height() == 0, "a refused picture leaves the bitmap empty");
    }
    return 0;
}
