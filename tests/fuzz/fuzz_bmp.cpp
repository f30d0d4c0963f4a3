// The bitmap reader: any bytes give a picture within the limits or a BitmapError. A picture it gives saves as BMP
// data that reads back to the same pixels.
#include "Bitmap.h"
#include "FuzzCheck.h"
#include "MemoryStream.h"
#include "PictureLimits.h"

#include <cstdint>

namespace {

platform::MemoryStream StreamOf(const uint8_t *data, size_t size)
{
    platform::MemoryStream stream;
    stream.Write(data, static_cast<int64_t>(size));
    stream.SetPosition(0);
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    platform::MemoryStream stream = StreamOf(data, size);
    platform::Bitmap bitmap;
    try {
        bitmap.LoadFromStream(stream);
    } catch (const platform::BitmapError &) {
        Require(stream.Position() == 0, "a refused bitmap leaves the stream where it was");
        return 0;
    }
    Require(stream.Position() <= stream.Size(), "the stream stays within the data");
    Require(quorvex::platform::FitsDataSize(static_cast<uint64_t>(bitmap.Width()),
                                            static_cast<uint64_t>(bitmap.Height()), size),
            "a loaded bitmap is within the picture limits");

    platform::MemoryStream saved;
    bitmap.SaveToStream(saved);
    saved.SetPosition(0);
    platform::Bitmap again;
    again.LoadFromStream(saved);
    Require(again.Image() == bitmap.Image(), "a saved bitmap reads back to the same pixels");
    return 0;
}
