/*
 * Holds a picture in memory as a QImage, together with the pixel format it will be saved in, and
 * moves it to and from BMP data. Loading and saving by file go through a MemoryStream and the
 * stream methods, which leave the BMP format itself to bmp::Decode and bmp::Encode. A QImage
 * without pixels has no dimensions, so FEmptySize keeps the width and height while FImage is null.
 * Methods that replace the image must therefore update both.
 */
#include "Bitmap.h"

#include "BmpCodec.h"
#include "MemoryStream.h"
#include "PictureLimits.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Picks between the two layouts used for pixels, four bytes with alpha or three without, so that
// an alpha channel survives conversion.
QImage::Format StorageFormat(const QImage &aImage)
{
    return aImage.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB888;
}

}  // namespace

Bitmap::Bitmap() : FImage(), FFormat(PixelFormat::Bit24) {}

int Bitmap::Width() const
{
    return FImage.isNull() ? FEmptySize.width() : FImage.width();
}
int Bitmap::Height() const
{
    return FImage.isNull() ? FEmptySize.height() : FImage.height();
}
bool Bitmap::Empty() const
{
    return Width() <= 0 || Height() <= 0;
}

PixelFormat Bitmap::GetPixelFormat() const
{
    return FFormat;
}

// Pixels are always kept as 24-bit colour (or 32 with alpha); the format only decides how the bitmap is saved.
// Anything but 32 bits drops an alpha channel, as saving as 24-bit data would.
void Bitmap::SetPixelFormat(PixelFormat aFormat)
{
    // Asking for Bit32 leaves the pixels alone: it changes the format used for saving but adds no
    // alpha channel.
    if (aFormat != PixelFormat::Bit32 && FImage.hasAlphaChannel())
        FImage = FImage.convertToFormat(QImage::Format_RGB888);
    FFormat = aFormat;
}

// Keeps the overlapping top-left part; new area is white, as a fresh canvas is.
void Bitmap::SetSize(int aWidth, int aHeight)
{
    if (aWidth < 0 || aHeight < 0)
        throw BitmapError("bitmap size " + std::to_string(aWidth) + " x " + std::to_string(aHeight) + " is negative");
    // Checked before any allocation, so an oversized request fails with the bitmap unchanged.
    if (!quorvex::platform::FitsPictureLimit(static_cast<uint64_t>(aWidth), static_cast<uint64_t>(aHeight)))
        throw BitmapError("bitmap size: " + quorvex::platform::PictureLimitMessage(static_cast<uint64_t>(aWidth),
                                                                                   static_cast<uint64_t>(aHeight)));
    if (aWidth == Width() && aHeight == Height())
        return;
    // QImage cannot represent 0 x 5, so the size is remembered separately and Height() still
    // answers 5.
    if (aWidth == 0 || aHeight == 0) {
        FImage = QImage();
        FEmptySize = QSize(aWidth, aHeight);
        return;
    }
    // Both images must share one pixel layout, since the rows below are copied as raw bytes.
    const QImage lOld = FImage.isNull() ? FImage : FImage.convertToFormat(StorageFormat(FImage));
    QImage lNext(aWidth, aHeight, lOld.isNull() ? QImage::Format_RGB888 : lOld.format());
    if (lNext.isNull())
        throw BitmapError("not enough memory for a bitmap of " + std::to_string(aWidth) + " x " +
                          std::to_string(aHeight) + " pixels");
    lNext.fill(Qt::white);
    // A null lOld has height 0, so nothing is copied and the new bitmap stays white.
    const int lRows = std::min(aHeight, lOld.height());
    const size_t lBytes = static_cast<size_t>(std::min(aWidth, lOld.width())) * static_cast<size_t>(lNext.depth() / 8);
    // Copied row by row because QImage pads its scan lines, and the padded length differs between
    // widths.
    for (int y = 0; y < lRows; ++y)
        std::memcpy(lNext.scanLine(y), lOld.constScanLine(y), lBytes);
    FImage = std::move(lNext);
    FEmptySize = QSize(0, 0);
}

void Bitmap::LoadFromFile(const std::string &aPath)
{
    MemoryStream lStream;
    try {
        lStream.LoadFromFile(aPath);
    } catch (const std::runtime_error &lError) {
        throw BitmapError(lError.what());
    }
    // Decoding errors get the path put in front, as the stream method does not know it; errors
    // from reading the file keep their text.
    try {
        LoadFromStream(lStream);
    } catch (const BitmapError &lError) {
        throw BitmapError(aPath + ": " + lError.what());
    }
}

// On failure the bitmap is left as it was.
void Bitmap::LoadFromStream(MemoryStream &aStream)
{
    const int64_t lStart = aStream.Position();
    // Decoding starts at the stream's current position, not its beginning. No member is touched
    // until it has returned, so an exception changes neither the bitmap nor the position.
    bmp::Decoded lDecoded = bmp::Decode(aStream.Memory() + lStart, static_cast<size_t>(aStream.Size() - lStart));
    FImage = std::move(lDecoded.image);
    FEmptySize = FImage.isNull() ? lDecoded.size : QSize(0, 0);
    FFormat = lDecoded.format;
    // Moves past just the bytes the bitmap took, so data stored behind it can be read next.
    aStream.SetPosition(lStart + static_cast<int64_t>(lDecoded.consumed));
}

void Bitmap::SaveToStream(MemoryStream &aStream) const
{
    // The size is passed separately because a null FImage cannot supply it. Any format but Bit32
    // is written as 24 bits.
    bmp::Encode(FImage, QSize(Width(), Height()), FFormat == PixelFormat::Bit32 ? 32 : 24, aStream);
}

void Bitmap::SaveToFile(const std::string &aPath) const
{
    MemoryStream lStream;
    SaveToStream(lStream);
    lStream.SaveToFile(aPath);
}

void Bitmap::Assign(const Bitmap &aSource)
{
    if (&aSource == this)
        return;
    FImage = aSource.FImage;  // shares the pixels until either side writes to them
    FFormat = aSource.FFormat;
    FEmptySize = aSource.FEmptySize;
}

void Bitmap::SetImage(const QImage &aImage)
{
    FImage = aImage.isNull() ? QImage() : aImage.convertToFormat(StorageFormat(aImage));
    FEmptySize = QSize(0, 0);
    // The save format follows the converted image, replacing an earlier SetPixelFormat choice; a
    // null image gives Bit24.
    FFormat = FImage.hasAlphaChannel() ? PixelFormat::Bit32 : PixelFormat::Bit24;
}

}  // namespace platform
