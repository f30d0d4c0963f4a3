#include "BmpCodec.h"

#include "MemoryStream.h"
#include "PictureLimits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace platform::bmp {

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;  // OS/2 1.x BITMAPCOREHEADER
constexpr uint32_t kInfoHeaderSize = 40;  // BITMAPINFOHEADER

enum Compression : uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitFields = 3,
    kJpeg = 4,
    kPng = 5,
    kAlphaBitFields = 6,
};

[[noreturn]] void Fail(const std::string &problem)
{
    throw BitmapError("invalid bitmap: " + problem);
}

// Little-endian field access that never leaves the data.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t Size() const { return size_; }
    const uint8_t *At(size_t offset) const { return data_ + offset; }
    bool Has(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }

    uint16_t U16(size_t offset) const { return static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8); }
    uint32_t U32(size_t offset) const
    {
        return static_cast<uint32_t>(data_[offset]) | static_cast<uint32_t>(data_[offset + 1]) << 8 |
               static_cast<uint32_t>(data_[offset + 2]) << 16 | static_cast<uint32_t>(data_[offset + 3]) << 24;
    }
    int32_t I32(size_t offset) const { return static_cast<int32_t>(U32(offset)); }

private:
    const uint8_t *data_;
    size_t size_;
};

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

std::string Hex(uint32_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4)
        text += digits[(value >> shift) & 0xF];
    return text;
}

// One colour channel of a bit-field pixel, scaled to 0..255.
class Channel {
public:
    Channel() = default;
    explicit Channel(uint32_t mask)
    {
        if (mask == 0)
            return;
        shift_ = std::countr_zero(mask);
        max_ = mask >> shift_;
        if ((max_ & (max_ + 1)) != 0)
            Fail("bit field mask " + Hex(mask) + " is not one contiguous run of bits");
    }
    uint8_t operator()(uint32_t pixel) const
    {
        if (max_ == 0)
            return 0;
        const uint64_t v = (pixel >> shift_) & max_;
        return static_cast<uint8_t>((v * 255 + max_ / 2) / max_);
    }

private:
    int shift_ = 0;
    uint32_t max_ = 0;
};

struct Header {
    uint32_t headerSize = 0;
    int64_t width = 0;
    int64_t height = 0;  // absolute value
    bool topDown = false;
    unsigned bitCount = 0;
    uint32_t compression = kRgb;
    uint32_t colorsUsed = 0;
    std::array<uint32_t, 3> masks{};  // red, green, blue
    size_t paletteOffset = 0;
    size_t paletteEntrySize = 4;
    size_t pixelOffset = 0;
};

bool IsOs2V2(uint32_t headerSize)
{
    // OS/2 2.x headers are 64 bytes or a shortened form of them; 40, 52 and 56 are Windows sizes.
    return headerSize == 64 || (headerSize >= 16 && headerSize < kInfoHeaderSize);
}

void CheckBitCountAndCompression(const Header &h)
{
    if (IsOs2V2(h.headerSize) && (h.compression == 3 || h.compression == 4))
        Fail("OS/2 Huffman and RLE24 compression are not supported");
    switch (h.compression) {
    case kJpeg: Fail("JPEG-compressed bitmaps (BI_JPEG) are not supported");
    case kPng: Fail("PNG-compressed bitmaps (BI_PNG) are not supported");
    case kRgb:
    case kRle8:
    case kRle4:
    case kBitFields:
    case kAlphaBitFields: break;
    default: Fail("unknown compression " + std::to_string(h.compression));
    }
    switch (h.bitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: break;
    case 2: Fail("2 bits per pixel (a Windows CE format) is not supported");
    default: Fail("bit count " + std::to_string(h.bitCount) + " does not exist (1, 4, 8, 16, 24 or 32)");
    }
    const auto needs = [&](bool ok, const char *what) {
        if (!ok)
            Fail(std::string(what) + " compression cannot hold " + std::to_string(h.bitCount) + " bits per pixel");
    };
    if (h.compression == kRle8)
        needs(h.bitCount == 8, "RLE8");
    if (h.compression == kRle4)
        needs(h.bitCount == 4, "RLE4");
    if (h.compression == kBitFields || h.compression == kAlphaBitFields)
        needs(h.bitCount == 16 || h.bitCount == 32, "bit-field");
}

void CheckDimensions(const Header &h, int32_t rawWidth, int32_t rawHeight)
{
    if (rawWidth < 0)
        Fail("negative width " + std::to_string(rawWidth));
    if (rawHeight == std::numeric_limits<int32_t>::min())
        Fail("height " + std::to_string(rawHeight) + " overflows");
    if (!quorvex::platform::FitsPictureLimit(static_cast<uint64_t>(h.width), static_cast<uint64_t>(h.height)))
        Fail(quorvex::platform::PictureLimitMessage(static_cast<uint64_t>(h.width), static_cast<uint64_t>(h.height)));
    if (h.topDown && (h.compression == kRle8 || h.compression == kRle4))
        Fail("RLE-compressed bitmaps cannot be stored top-down (negative height)");
}

// Plain rows are checked against the data's length when they are read; run-length data can claim any size.
void CheckDataSize(const Header &h, size_t dataBytes)
{
    const bool compressed = h.compression == kRle8 || h.compression == kRle4;
    const auto width = static_cast<uint64_t>(h.width);
    const auto height = static_cast<uint64_t>(h.height);
    if (compressed && !quorvex::platform::FitsDataSize(width, height, dataBytes))
        Fail(quorvex::platform::DataSizeMessage(width, height, dataBytes));
}

Header ParseHeader(const Bytes &in)
{
    if (!in.Has(0, kFileHeaderSize + 4))
        Fail("file is truncated: " + std::to_string(in.Size()) + " bytes cannot hold the headers");
    if (in.At(0)[0] != 'B' || in.At(0)[1] != 'M')
        Fail("not a Windows bitmap (no \"BM\" signature)");

    Header h;
    h.headerSize = in.U32(kFileHeaderSize);
    if (h.headerSize < kCoreHeaderSize || (h.headerSize > kCoreHeaderSize && h.headerSize < 16))
        Fail("unsupported info header size " + std::to_string(h.headerSize));
    if (!in.Has(kFileHeaderSize, h.headerSize))
        Fail("file is truncated inside the " + std::to_string(h.headerSize) + "-byte info header");

    const size_t info = kFileHeaderSize;
    int32_t rawWidth = 0;
    int32_t rawHeight = 0;
    if (h.headerSize == kCoreHeaderSize) {
        rawWidth = in.U16(info + 4);
        rawHeight = in.U16(info + 6);
        h.bitCount = in.U16(info + 10);
        h.paletteEntrySize = 3;
    } else {
        rawWidth = in.I32(info + 4);
        rawHeight = in.I32(info + 8);
        h.bitCount = in.U16(info + 14);
        // Shortened OS/2 2.x headers leave out the later fields, which then read as zero.
        h.compression = h.headerSize >= 20 ? in.U32(info + 16) : 0;
        h.colorsUsed = h.headerSize >= 36 ? in.U32(info + 32) : 0;
    }
    h.width = rawWidth;
    h.topDown = rawHeight < 0;
    h.height = h.topDown ? -static_cast<int64_t>(rawHeight) : rawHeight;

    CheckBitCountAndCompression(h);
    CheckDimensions(h, rawWidth, rawHeight);
    CheckDataSize(h, in.Size());

    size_t afterHeader = info + h.headerSize;
    if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
        if (h.headerSize >= 52) {
            h.masks = {in.U32(info + 40), in.U32(info + 44), in.U32(info + 48)};
        } else {
            // A 40-byte header is followed by the masks (three, or four with alpha).
            const size_t maskBytes = h.compression == kAlphaBitFields ? 16 : 12;
            if (!in.Has(afterHeader, maskBytes))
                Fail("file is truncated inside the bit field masks");
            h.masks = {in.U32(afterHeader), in.U32(afterHeader + 4), in.U32(afterHeader + 8)};
            afterHeader += maskBytes;
        }
        if (h.bitCount == 16)
            for (uint32_t mask : h.masks)
                if (mask > 0xFFFF)
                    Fail("bit field mask " + Hex(mask) + " does not fit 16 bits per pixel");
    }
    h.paletteOffset = afterHeader;

    const uint32_t pixelOffset = in.U32(10);
    if (pixelOffset == 0) {
        // Some writers leave the offset out: the pixels then follow the declared palette.
        const size_t declared = h.bitCount <= 8 ? (h.colorsUsed ? h.colorsUsed : size_t{1} << h.bitCount) : 0;
        h.pixelOffset = afterHeader + std::min<size_t>(declared, 256) * h.paletteEntrySize;
    } else if (pixelOffset < afterHeader) {
        Fail("pixel data offset " + std::to_string(pixelOffset) + " lies inside the headers");
    } else {
        h.pixelOffset = pixelOffset;
    }
    if (h.pixelOffset > in.Size())
        Fail("pixel data offset " + std::to_string(h.pixelOffset) + " is past the end of the file (" +
             std::to_string(in.Size()) + " bytes)");
    return h;
}

// The colour table, always 256 entries: indices the file does not define read as black.
std::array<Rgb, 256> ReadPalette(const Bytes &in, const Header &h)
{
    std::array<Rgb, 256> palette{};
    const size_t maxColors = size_t{1} << h.bitCount;
    const size_t declared = h.colorsUsed == 0 ? maxColors : std::min<size_t>(h.colorsUsed, maxColors);
    // A palette shorter than declared (the pixels start earlier) is taken as far as it goes.
    const size_t room = h.pixelOffset >= h.paletteOffset ? h.pixelOffset - h.paletteOffset : 0;
    const size_t count = std::min(declared, room / h.paletteEntrySize);
    if (count == 0)
        Fail("the colour palette of a " + std::to_string(h.bitCount) + "-bit bitmap is missing");
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *entry = in.At(h.paletteOffset + i * h.paletteEntrySize);
        palette[i] = {entry[2], entry[1], entry[0]};
    }
    return palette;
}

uint8_t *RowPointer(QImage &image, const Header &h, int64_t storedRow)
{
    const int64_t y = h.topDown ? storedRow : h.height - 1 - storedRow;
    return image.scanLine(static_cast<int>(y));
}

QImage NewImage(const Header &h)
{
    QImage image(static_cast<int>(h.width), static_cast<int>(h.height), QImage::Format_RGB888);
    if (image.isNull() && h.width > 0 && h.height > 0)
        throw BitmapError("not enough memory for a bitmap of " + std::to_string(h.width) + " x " +
                          std::to_string(h.height) + " pixels");
    return image;
}

void PutPixel(uint8_t *row, int64_t x, Rgb c)
{
    uint8_t *p = row + x * 3;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

void DecodeIndexedRow(const uint8_t *src, uint8_t *dst, int64_t width, unsigned bits,
                      const std::array<Rgb, 256> &palette)
{
    const unsigned perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (int64_t x = 0; x < width; ++x) {
        const unsigned shift = 8 - bits * (static_cast<unsigned>(x % perByte) + 1);
        PutPixel(dst, x, palette[(src[x / perByte] >> shift) & mask]);
    }
}

class BitFields {
public:
    BitFields(const Header &h)
    {
        std::array<uint32_t, 3> masks = h.masks;
        if (h.compression == kRgb)
            masks = h.bitCount == 16 ? std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F}
                                     : std::array<uint32_t, 3>{0xFF0000, 0x00FF00, 0x0000FF};
        red_ = Channel(masks[0]);
        green_ = Channel(masks[1]);
        blue_ = Channel(masks[2]);
    }
    Rgb operator()(uint32_t pixel) const { return {red_(pixel), green_(pixel), blue_(pixel)}; }

private:
    Channel red_, green_, blue_;
};

void DecodeDirectRow(const uint8_t *src, uint8_t *dst, int64_t width, unsigned bits, const BitFields &fields)
{
    switch (bits) {
    case 24:
        for (int64_t x = 0; x < width; ++x, src += 3)
            PutPixel(dst, x, {src[2], src[1], src[0]});
        break;
    case 16:
        for (int64_t x = 0; x < width; ++x, src += 2)
            PutPixel(dst, x, fields(static_cast<uint32_t>(src[0] | src[1] << 8)));
        break;
    default:  // 32
        for (int64_t x = 0; x < width; ++x, src += 4)
            PutPixel(dst, x,
                     fields(static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
                            static_cast<uint32_t>(src[2]) << 16 | static_cast<uint32_t>(src[3]) << 24));
        break;
    }
}

size_t DecodeUncompressed(const Bytes &in, const Header &h, QImage &image)
{
    const uint64_t rowBits = static_cast<uint64_t>(h.width) * h.bitCount;
    const uint64_t rowBytes = (rowBits + 31) / 32 * 4;
    // The last row may lack its fill bytes; some writers leave them out.
    const uint64_t needed = h.height == 0 ? 0 : rowBytes * static_cast<uint64_t>(h.height - 1) + (rowBits + 7) / 8;
    if (!in.Has(h.pixelOffset, needed))
        Fail("file is truncated: the pixel data needs " + std::to_string(needed) + " bytes from offset " +
             std::to_string(h.pixelOffset) + ", the file has " + std::to_string(in.Size() - h.pixelOffset));
    if (h.width == 0 || h.height == 0)
        return h.pixelOffset;

    if (h.bitCount <= 8) {
        const auto palette = ReadPalette(in, h);
        image = NewImage(h);
        for (int64_t row = 0; row < h.height; ++row)
            DecodeIndexedRow(in.At(h.pixelOffset + row * rowBytes), RowPointer(image, h, row), h.width, h.bitCount,
                             palette);
    } else {
        const BitFields fields(h);
        image = NewImage(h);
        for (int64_t row = 0; row < h.height; ++row)
            DecodeDirectRow(in.At(h.pixelOffset + row * rowBytes), RowPointer(image, h, row), h.width, h.bitCount,
                            fields);
    }
    return static_cast<size_t>(std::min<uint64_t>(h.pixelOffset + rowBytes * h.height, in.Size()));
}

// Run-length data (RLE8, RLE4): runs and literal groups, with escapes for end of line, end of picture and a
// jump. Pixels the data never sets keep palette colour 0, as other readers show them. Without a picture to paint
// the decoder only walks the data, checking it: that pass runs before the picture is allocated, so data that is
// damaged or cut short costs no more than its own length.
class RleDecoder {
public:
    RleDecoder(const Bytes &in, const Header &h, const std::array<Rgb, 256> &palette, QImage *image)
        : in_(in), h_(h), palette_(palette), image_(image), pos_(h.pixelOffset)
    {
    }

    // Returns the offset just past the data.
    size_t Run()
    {
        while (true) {
            if (!in_.Has(pos_, 2)) {
                // Data that stops after the last row without the end marker is complete all the same.
                if (y_ >= h_.height)
                    return pos_;
                Fail("RLE data is truncated at row " + std::to_string(y_) + " of " + std::to_string(h_.height));
            }
            const unsigned count = *in_.At(pos_);
            const unsigned value = *in_.At(pos_ + 1);
            pos_ += 2;
            if (count > 0) {
                Put(count, [&](unsigned i) { return Nibble(value, i); });
                continue;
            }
            switch (value) {
            case 0:  // end of line
                x_ = 0;
                ++y_;
                break;
            case 1:  // end of picture
                return pos_;
            case 2: Jump(); break;
            default: Literal(value); break;
            }
        }
    }

private:
    bool Four() const { return h_.compression == kRle4; }

    // In RLE4 a run repeats the two nibbles of its byte alternately.
    unsigned Nibble(unsigned byte, unsigned i) const
    {
        if (!Four())
            return byte;
        return i % 2 == 0 ? byte >> 4 : byte & 0x0F;
    }

    template <typename IndexOf> void Put(unsigned count, IndexOf indexOf)
    {
        if (y_ >= h_.height || x_ + count > RowLimit())
            Fail("RLE data runs off the picture at row " + std::to_string(y_) + " from the bottom, column " +
                 std::to_string(x_));
        if (!image_) {
            x_ += count;
            return;
        }
        uint8_t *row = RowPointer(*image_, h_, y_);
        for (unsigned i = 0; i < count; ++i, ++x_)
            if (x_ < h_.width)
                PutPixel(row, x_, palette_[indexOf(i)]);
    }

    // Runs may cover the fill pixels up to the row's 4-byte boundary (encoders of odd widths do), no further.
    int64_t RowLimit() const
    {
        const int64_t perUnit = Four() ? 8 : 4;
        return (h_.width + perUnit - 1) / perUnit * perUnit;
    }

    void Jump()
    {
        if (!in_.Has(pos_, 2))
            Fail("RLE data is truncated inside a jump");
        const unsigned dx = *in_.At(pos_);
        const unsigned dy = *in_.At(pos_ + 1);
        pos_ += 2;
        x_ += dx;
        y_ += dy;
        if (x_ > RowLimit() || y_ > h_.height || (y_ == h_.height && x_ > 0))
            Fail("RLE jump leaves the picture at row " + std::to_string(y_) + " from the bottom, column " +
                 std::to_string(x_));
    }

    void Literal(unsigned count)
    {
        const size_t bytes = Four() ? (count + 1) / 2 : count;
        const size_t padded = (bytes + 1) / 2 * 2;  // literal groups end on a 16-bit boundary
        if (!in_.Has(pos_, padded) && !in_.Has(pos_, bytes))
            Fail("RLE data is truncated inside a literal group");
        const uint8_t *src = in_.At(pos_);
        Put(count, [&](unsigned i) { return Four() ? Nibble(src[i / 2], i) : src[i]; });
        pos_ += std::min(padded, in_.Size() - pos_);
    }

    const Bytes &in_;
    const Header &h_;
    const std::array<Rgb, 256> &palette_;
    QImage *image_;  // null in the checking pass
    size_t pos_;
    int64_t x_ = 0;
    int64_t y_ = 0;  // stored row: 0 is the bottom of the picture
};

QImage DecodeRle(const Bytes &in, const Header &h, size_t &consumed)
{
    const auto palette = ReadPalette(in, h);
    consumed = RleDecoder(in, h, palette, nullptr).Run();
    QImage image = NewImage(h);
    image.fill(QColor(palette[0].r, palette[0].g, palette[0].b));
    RleDecoder(in, h, palette, &image).Run();
    return image;
}

PixelFormat FormatOf(const Header &h)
{
    switch (h.bitCount) {
    case 1: return PixelFormat::Bit1;
    case 4: return PixelFormat::Bit4;
    case 8: return PixelFormat::Bit8;
    case 16: {
        const bool is555 = h.compression == kRgb || h.masks == std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F};
        return is555 ? PixelFormat::Bit15 : PixelFormat::Bit16;
    }
    case 24: return PixelFormat::Bit24;
    default: return PixelFormat::Bit32;
    }
}

void PutU16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t *p, uint32_t v)
{
    PutU16(p, v & 0xFFFF);
    PutU16(p + 2, v >> 16);
}

// Row y of the picture in the file's layout. A picture of another format is converted row by row, never copied
// whole: `converted` holds the one row.
const uint8_t *RowIn(const QImage &picture, int y, QImage::Format layout, QImage &converted)
{
    if (picture.format() == layout)
        return picture.constScanLine(y);
    QImage view(picture.constScanLine(y), picture.width(), 1, picture.bytesPerLine(), picture.format());
    view.setColorTable(picture.colorTable());
    converted = view.convertToFormat(layout);
    return converted.constScanLine(0);
}

}  // namespace

Decoded Decode(const uint8_t *data, size_t size)
{
    const Bytes in(data, size);
    const Header h = ParseHeader(in);
    // The picture is allocated only once the data has passed every check that can be made up front.
    QImage image;
    size_t consumed = 0;
    if (h.compression == kRle8 || h.compression == kRle4) {
        image = DecodeRle(in, h, consumed);
    } else {
        consumed = DecodeUncompressed(in, h, image);
    }
    const QSize picture(static_cast<int>(h.width), static_cast<int>(h.height));
    return {std::move(image), picture, FormatOf(h), consumed};
}

void Encode(const QImage &source, QSize size, int bitCount, MemoryStream &out)
{
    const bool bits32 = bitCount == 32;
    // In memory these formats are the BMP byte order already: B G R, and B G R A (little-endian 0xAARRGGBB).
    static_assert(std::endian::native == std::endian::little);
    const QImage::Format layout = !bits32                    ? QImage::Format_BGR888
                                  : source.hasAlphaChannel() ? QImage::Format_ARGB32
                                                             : QImage::Format_RGB32;
    const uint64_t width = static_cast<uint64_t>(std::max(size.width(), 0));
    const uint64_t height = static_cast<uint64_t>(std::max(size.height(), 0));
    const uint64_t rowBytes = (width * static_cast<uint64_t>(bitCount) + 31) / 32 * 4;
    const uint64_t pixelBytes = rowBytes * height;
    const uint64_t fileSize = kFileHeaderSize + kInfoHeaderSize + pixelBytes;
    if (fileSize > std::numeric_limits<uint32_t>::max())
        throw BitmapError("bitmap of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels is too large for BMP file data");

    // Grown once, not row by row.
    const int64_t end = out.Position() + static_cast<int64_t>(fileSize);
    if (out.Size() < end)
        out.SetSize(end);

    std::array<uint8_t, kFileHeaderSize + kInfoHeaderSize> header{};
    header[0] = 'B';
    header[1] = 'M';
    PutU32(&header[2], static_cast<uint32_t>(fileSize));
    PutU32(&header[10], kFileHeaderSize + kInfoHeaderSize);
    uint8_t *info = &header[kFileHeaderSize];
    PutU32(info, kInfoHeaderSize);
    PutU32(info + 4, static_cast<uint32_t>(width));
    PutU32(info + 8, static_cast<uint32_t>(height));  // positive: bottom row first
    PutU16(info + 12, 1);
    PutU16(info + 14, static_cast<uint32_t>(bitCount));
    PutU32(info + 16, kRgb);
    PutU32(info + 20, static_cast<uint32_t>(pixelBytes));
    out.Write(header.data(), static_cast<int64_t>(header.size()));

    if (source.isNull())
        return;
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes), 0);
    const size_t usedBytes = static_cast<size_t>(width) * (bits32 ? 4 : 3);
    QImage converted;
    for (uint64_t y = height; y-- > 0;) {
        std::memcpy(row.data(), RowIn(source, static_cast<int>(y), layout, converted), usedBytes);
        // The fourth byte of an opaque 32-bit pixel is reserved and written as 0.
        if (layout == QImage::Format_RGB32)
            for (size_t i = 3; i < usedBytes; i += 4)
                row[i] = 0;
        out.Write(row.data(), static_cast<int64_t>(row.size()));
    }
}

}  // namespace platform::bmp
