// A picture in memory: the stand-in for the platform's bitmap class, over a QImage.
//
// It reads every Windows bitmap variant that real files use and writes itself as plain BMP file data. Bad data
// never crashes and never reads out of bounds: it throws BitmapError with a message naming the problem, before
// any large allocation.
#pragma once

#include <QImage>
#include <stdexcept>
#include <string>

namespace platform {

class MemoryStream;

class BitmapError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bits per pixel of the picture as it was loaded or set. Pixels are kept as 24-bit colour whatever the format;
// the format says what the picture came from and how SaveToStream writes it.
enum class PixelFormat { Bit1, Bit4, Bit8, Bit15, Bit16, Bit24, Bit32 };

class Bitmap {
public:
    Bitmap();  // empty (0 x 0), 24 bits per pixel

    int Width() const;
    int Height() const;
    bool Empty() const;

    // 16-bit files report Bit15 for 5-5-5 pixels and Bit16 for any other bit fields.
    PixelFormat GetPixelFormat() const;
    // Changes how the bitmap is saved; the pixels stay. Any format but Bit32 drops an alpha channel.
    void SetPixelFormat(PixelFormat aFormat);
    // Keeps the overlapping top-left part and paints new area white. Throws BitmapError for a negative size or
    // one over the picture limit (PictureLimits.h).
    void SetSize(int aWidth, int aHeight);

    // Loads a Windows bitmap file / BMP file data from the stream's current position; the stream then stands
    // after the bitmap's data. Throws BitmapError (a file that cannot be read too) and leaves the bitmap as it was.
    void LoadFromFile(const std::string &aPath);
    void LoadFromStream(MemoryStream &aStream);

    // Appends BMP file data at the stream's position: a 14-byte file header, a 40-byte info header at offset 14
    // and, for 24 and 32 bits per pixel, rows from offset 54, bottom row first, each padded to 4 bytes.
    // Pictures of other formats are written as 24-bit data. The fourth byte of a 32-bit pixel is its alpha, or 0
    // for a picture without alpha.
    void SaveToStream(MemoryStream &aStream) const;
    void SaveToFile(const std::string &aPath) const;

    // Takes a copy of another bitmap, pixel format included: the two share the pixels until either changes them.
    void Assign(const Bitmap &aSource);

    // The pixels, for showing and drawing (Format_RGB888 unless set otherwise).
    const QImage &Image() const { return FImage; }
    QImage &Image() { return FImage; }
    // Replaces the picture; the pixel format becomes 24 bits (32 when the image has alpha).
    void SetImage(const QImage &aImage);

private:
    QImage FImage;
    PixelFormat FFormat = PixelFormat::Bit24;
    // A picture with a side of 0 holds no pixels (FImage is null) but keeps its other side, as the platform's
    // bitmap does: 5 x 0 stays 5 wide.
    QSize FEmptySize{0, 0};  // the size of a bitmap without pixels
};

}  // namespace platform
