#include "Bitmap.h"

#include "BmpCodec.h"
#include "MemoryStream.h"
#include "PictureLimits.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

QImage::Format StorageFormat(const QImage &image)
{
    return image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB888;
}

}  // namespace

Bitmap::Bitmap() : image_(), format_(PixelFormat::Bit24) {}

int Bitmap::Width() const
{
    return image_.isNull() ? emptySize_.width() : image_.width();
}
int Bitmap::Height() const
{
    return image_.isNull() ? emptySize_.height() : image_.height();
}
bool Bitmap::Empty() const
{
    return Width() <= 0 || Height() <= 0;
}

PixelFormat Bitmap::GetPixelFormat() const
{
    return format_;
}

// Pixels are always kept as 24-bit colour (or 32 with alpha); the format only decides how the bitmap is saved.
// Anything but 32 bits drops an alpha channel, as saving as 24-bit data would.
void Bitmap::SetPixelFormat(PixelFormat format)
{
    if (format != PixelFormat::Bit32 && image_.hasAlphaChannel())
        image_ = image_.convertToFormat(QImage::Format_RGB888);
    format_ = format;
}

// Keeps the overlapping top-left part; new area is white, as a fresh canvas is.
void Bitmap::SetSize(int width, int height)
{
    if (width < 0 || height < 0)
        throw BitmapError("bitmap size " + std::to_string(width) + " x " + std::to_string(height) + " is negative");
    if (!quorvex::platform::FitsPictureLimit(static_cast<uint64_t>(width), static_cast<uint64_t>(height)))
        throw BitmapError("bitmap size: " + quorvex::platform::PictureLimitMessage(static_cast<uint64_t>(width),
                                                                                   static_cast<uint64_t>(height)));
    if (width == Width() && height == Height())
        return;
    if (width == 0 || height == 0) {
        image_ = QImage();
        emptySize_ = QSize(width, height);
        return;
    }
    const QImage old = image_.isNull() ? image_ : image_.convertToFormat(StorageFormat(image_));
    QImage next(width, height, old.isNull() ? QImage::Format_RGB888 : old.format());
    if (next.isNull())
        throw BitmapError("not enough memory for a bitmap of " + std::to_string(width) + " x " +
                          std::to_string(height) + " pixels");
    next.fill(Qt::white);
    const int rows = std::min(height, old.height());
    const size_t bytes = static_cast<size_t>(std::min(width, old.width())) * static_cast<size_t>(next.depth() / 8);
    for (int y = 0; y < rows; ++y)
        std::memcpy(next.scanLine(y), old.constScanLine(y), bytes);
    image_ = std::move(next);
    emptySize_ = QSize(0, 0);
}

void Bitmap::LoadFromFile(const std::string &path)
{
    MemoryStream stream;
    try {
        stream.LoadFromFile(path);
    } catch (const std::runtime_error &error) {
        throw BitmapError(error.what());
    }
    try {
        LoadFromStream(stream);
    } catch (const BitmapError &error) {
        throw BitmapError(path + ": " + error.what());
    }
}

// On failure the bitmap is left as it was.
void Bitmap::LoadFromStream(MemoryStream &stream)
{
    const int64_t start = stream.Position();
    bmp::Decoded decoded = bmp::Decode(stream.Memory() + start, static_cast<size_t>(stream.Size() - start));
    image_ = std::move(decoded.image);
    emptySize_ = image_.isNull() ? decoded.size : QSize(0, 0);
    format_ = decoded.format;
    stream.SetPosition(start + static_cast<int64_t>(decoded.consumed));
}

void Bitmap::SaveToStream(MemoryStream &stream) const
{
    bmp::Encode(image_, QSize(Width(), Height()), format_ == PixelFormat::Bit32 ? 32 : 24, stream);
}

void Bitmap::SaveToFile(const std::string &path) const
{
    MemoryStream stream;
    SaveToStream(stream);
    stream.SaveToFile(path);
}

void Bitmap::Assign(const Bitmap &source)
{
    if (&source == this)
        return;
    image_ = source.image_;  // shares the pixels until either side writes to them
    format_ = source.format_;
    emptySize_ = source.emptySize_;
}

void Bitmap::SetImage(const QImage &image)
{
    image_ = image.isNull() ? QImage() : image.convertToFormat(StorageFormat(image));
    emptySize_ = QSize(0, 0);
    format_ = image_.hasAlphaChannel() ? PixelFormat::Bit32 : PixelFormat::Bit24;
}

}  // namespace platform
