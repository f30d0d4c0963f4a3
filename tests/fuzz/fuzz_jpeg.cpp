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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    platform::MemoryStream stream;
    stream.Write(data, static_cast<int64_t>(size));
    stream.SetPosition(0);
    FuzzedJpeg jpeg;
    jpeg.LoadFromStream(stream);
    try {
        const platform::Bitmap &bitmap = jpeg.DecodedBitmap();
        Require(bitmap.Image().format() == QImage::Format_RGB888, "a decoded JPEG is 24-bit colour");
        Require(quorvex::platform::FitsDataSize(static_cast<uint64_t>(bitmap.Width()),
                                                static_cast<uint64_t>(bitmap.Height()), size),
                "a decoded JPEG is within the picture limits");
    } catch (const platform::JpegError &) {
    }
    return 0;
}
