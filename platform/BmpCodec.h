// Windows bitmap (BMP) file data <-> QImage: the reader and writer behind Bitmap.
#pragma once

#include "Bitmap.h"

#include <QColor>
#include <QImage>
#include <cstddef>
#include <cstdint>

namespace platform {

class MemoryStream;

namespace bmp {

struct Decoded {
    QImage image;        // Format_RGB888; null when a side is 0
    QSize size;          // as the header says
    PixelFormat format;  // what the file stored
    size_t consumed;     // bytes of the data that belong to the bitmap
};

// Decodes BMP file data; throws BitmapError naming the problem. Never reads outside [data, data + size).
// Everything is checked before the pixels are allocated: the size against the picture limit, plain rows against
// the data's length, and run-length data by a pass over all of it (cut short, damaged, or far too little for
// the size the header claims).
Decoded Decode(const uint8_t *aData, size_t aSize);

// Writes BMP file data (14-byte file header, 40-byte info header, bottom-up rows from offset 54) of 24 or 32
// bits per pixel at the stream's position. `size` is the picture's size; rows come from `image` when it is not
// null (it then has that size).
void Encode(const QImage &aImage, QSize aSize, int aBitCount, MemoryStream &aOut);

}  // namespace bmp
}  // namespace platform
