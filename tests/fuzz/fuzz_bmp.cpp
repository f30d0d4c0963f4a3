// The bitmap reader: any bytes give a picture within the limits or a BitmapError. A picture it gives saves as BMP
// data that reads back to the same pixels.
#include "Bitmap.h"
#include "FuzzCheck.h"
#include "MemoryStream.h"
#include "PictureLimits.h"

#include <cstdint>

namespace {

platform::MemoryStream StreamOf(const uint8_t *aData, size_t aSize)
{
    platform::MemoryStream lStream;
    lStream.Write(aData, static_cast<int64_t>(aSize));
    lStream.SetPosition(0);
    return lStream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    platform::MemoryStream lStream = StreamOf(aData, aSize);
    platform::Bitmap lBitmap;
    try {
        lBitmap.LoadFromStream(lStream);
    } catch (const platform::BitmapError &) {
        Require(lStream.Position() == 0, "a refused bitmap leaves the stream where it was");
        return 0;
    }
    Require(lStream.Position() <= lStream.Size(), "the stream stays within the data");
    Require(quorvex::platform::FitsDataSize(static_cast<uint64_t>(lBitmap.Width()),
                                            static_cast<uint64_t>(lBitmap.Height()), aSize),
            "a loaded bitmap is within the picture limits");

    platform::MemoryStream lSaved;
    lBitmap.SaveToStream(lSaved);
    lSaved.SetPosition(0);
    platform::Bitmap lAgain;
    lAgain.LoadFromStream(lSaved);
    Require(lAgain.Image() == lBitmap.Image(), "a saved bitmap reads back to the same pixels");
    return 0;
}
