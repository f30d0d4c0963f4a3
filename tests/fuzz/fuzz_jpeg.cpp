// The JPEG reader: any bytes give a 24-bit picture within the limits or a JpegError.
#include "FuzzCheck.h"
#include "JpegImage.h"
#include "PictureLimits.h"

#include <cstdint>

namespace {

class FuzzedJpeg : public platform::JpegImage {
public:
    using platform::JpegImage::DecodedBitmap;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    platform::MemoryStream lStream;
    lStream.Write(aData, static_cast<int64_t>(aSize));
    // Writing leaves the position at the end; without the rewind the reader would find no data.
    lStream.SetPosition(0);
    FuzzedJpeg lJpeg;
    // Loading stands outside the try block, so an exception here counts as a crash. A JpegError is
    // accepted from DecodedBitmap alone, whose result must pass both checks below.
    lJpeg.LoadFromStream(lStream);
    try {
        const platform::Bitmap &lBitmap = lJpeg.DecodedBitmap();
        Require(lBitmap.Image().format() == QImage::Format_RGB888, "a decoded JPEG is 24-bit colour");
        Require(quorvex::platform::FitsDataSize(static_cast<uint64_t>(lBitmap.Width()),
                                                static_cast<uint64_t>(lBitmap.Height()), aSize),
                "a decoded JPEG is within the picture limits");
    } catch (const platform::JpegError &) {
    }
    return 0;
}
