/*
 * Turns BMP file bytes into an RGB888 QImage and writes a QImage back as 24- or 32-bit BMP data.
 * Decoding runs in a fixed order: ParseHeader fills one Header and rejects what cannot be decoded,
 * then Decode sends run-length data to DecodeRle and the rest to DecodeUncompressed. Both read
 * through Bytes, and both find the target line with RowPointer, which hides whether rows are
 * stored bottom-up. Problems leave as BitmapError, mostly through Fail. Encode goes the other way:
 * one header, then a single row buffer reused from the bottom row up.
 */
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

// Doubles as the offset of the info header, which follows the file header directly.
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

// Does not return, so checks and switch cases can call it without a break or return behind it. The
// common prefix is added here; callers pass only the problem.
[[noreturn]] void Fail(const std::string &aProblem)
{
    throw BitmapError("invalid bitmap: " + aProblem);
}

// Little-endian field access that never leaves the data.
class Bytes {
public:
    // Keeps a pointer to the caller's data, not a copy, so the data must outlive this object.
    Bytes(const uint8_t *aData, size_t aSize) : FData(aData), FSize(aSize) {}

    size_t Size() const { return FSize; }
    // Like U16, U32 and I32 this does no range check of its own: the caller must have asked Has
    // about the bytes first.
    const uint8_t *At(size_t aOffset) const { return FData + aOffset; }
    // Compares with the space that is left instead of adding offset and length, so a huge length
    // cannot wrap around and pass. With 100 bytes, offset 60 and length 50, the test is 50 <= 40
    // and fails.
    bool Has(size_t aOffset, size_t aLength) const { return aOffset <= FSize && aLength <= FSize - aOffset; }

    uint16_t U16(size_t aOffset) const { return static_cast<uint16_t>(FData[aOffset] | FData[aOffset + 1] << 8); }
    uint32_t U32(size_t aOffset) const
    {
        return static_cast<uint32_t>(FData[aOffset]) | static_cast<uint32_t>(FData[aOffset + 1]) << 8 |
               static_cast<uint32_t>(FData[aOffset + 2]) << 16 | static_cast<uint32_t>(FData[aOffset + 3]) << 24;
    }
    int32_t I32(size_t aOffset) const { return static_cast<int32_t>(U32(aOffset)); }

private:
    const uint8_t *FData;
    size_t FSize;
};

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// Gives eight digits, highest first: 0x7C00 becomes "0x00007C00".
std::string Hex(uint32_t aValue)
{
    static const char sDigits[] = "0123456789ABCDEF";
    std::string lText = "0x";
    for (int lShift = 28; lShift >= 0; lShift -= 4)
        lText += sDigits[(aValue >> lShift) & 0xF];
    return lText;
}

// One colour channel of a bit-field pixel, scaled to 0..255.
class Channel {
public:
    Channel() = default;
    // Splits the mask into a shift and the largest value of the channel: 0x03E0 gives shift 5 and
    // maximum 31. A mask of 0 is allowed and makes a channel that reads as 0.
    explicit Channel(uint32_t aMask)
    {
        // Must come before the shift: countr_zero of 0 is 32, and shifting a 32-bit value by 32 is
        // undefined.
        if (aMask == 0)
            return;
        FShift = std::countr_zero(aMask);
        FMax = aMask >> FShift;
        // A run of ones plus one has no bit in common with the run: 0x1F & 0x20 is 0. Mask 0x0500
        // shifts down to 5, and 5 & 6 is 4, so it is refused. A full 32-bit mask wraps to 0 and
        // passes.
        if ((FMax & (FMax + 1)) != 0)
            Fail("bit field mask " + Hex(aMask) + " is not one contiguous run of bits");
    }
    uint8_t operator()(uint32_t aPixel) const
    {
        // Also keeps the division below from dividing by zero.
        if (FMax == 0)
            return 0;
        // 64 bits wide because a channel may span up to 32 bits, and multiplying that by 255 would
        // overflow 32.
        const uint64_t v = (aPixel >> FShift) & FMax;
        // Adding half the maximum rounds to nearest. For a 5-bit channel, 31 gives 255 and 16
        // gives (4080 + 15) / 31 = 132.
        return static_cast<uint8_t>((v * 255 + FMax / 2) / FMax);
    }

private:
    int FShift = 0;
    uint32_t FMax = 0;
};

// What ParseHeader found out, in the form the decoders need. Offsets count from the start of the
// file data. Sizes are 64-bit so that row and column arithmetic can go negative or past the edge
// without overflowing an int.
struct Header {
    uint32_t headerSize = 0;
    int64_t width = 0;
    int64_t height = 0;  // absolute value
    bool topDown = false;
    unsigned bitCount = 0;
    uint32_t compression = kRgb;
    uint32_t colorsUsed = 0;
    // Stay zero unless the compression is one of the bit-field kinds; BitFields then supplies the
    // standard masks.
    std::array<uint32_t, 3> masks{};  // red, green, blue
    // Where the palette starts, after the header and any masks that follow it.
    size_t paletteOffset = 0;
    size_t paletteEntrySize = 4;
    size_t pixelOffset = 0;
};

bool IsOs2V2(uint32_t aHeaderSize)
{
    // OS/2 2.x headers are 64 bytes or a shortened form of them; 40, 52 and 56 are Windows sizes.
    return aHeaderSize == 64 || (aHeaderSize >= 16 && aHeaderSize < kInfoHeaderSize);
}

void CheckBitCountAndCompression(const Header &h)
{
    // Has to run before the switch: in OS/2 headers 3 and 4 mean other methods than the bit fields
    // and JPEG those numbers stand for in Windows headers.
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
    // Ties each compression to its bit count. Later code relies on it: RleDecoder knows only 4 and
    // 8 bits, and 24-bit rows are read without looking at masks.
    const auto lNeeds = [&](bool aOk, const char *aWhat) {
        if (!aOk)
            Fail(std::string(aWhat) + " compression cannot hold " + std::to_string(h.bitCount) + " bits per pixel");
    };
    if (h.compression == kRle8)
        lNeeds(h.bitCount == 8, "RLE8");
    if (h.compression == kRle4)
        lNeeds(h.bitCount == 4, "RLE4");
    if (h.compression == kBitFields || h.compression == kAlphaBitFields)
        lNeeds(h.bitCount == 16 || h.bitCount == 32, "bit-field");
}

// Takes the raw values as well, because the sign is already gone from h.height and the messages
// should quote the file.
void CheckDimensions(const Header &h, int32_t aRawWidth, int32_t aRawHeight)
{
    // Checked before the cast to unsigned below, which would turn a negative width into an
    // enormous one.
    if (aRawWidth < 0)
        Fail("negative width " + std::to_string(aRawWidth));
    if (aRawHeight == std::numeric_limits<int32_t>::min())
        Fail("height " + std::to_string(aRawHeight) + " overflows");
    if (!quorvex::platform::FitsPictureLimit(static_cast<uint64_t>(h.width), static_cast<uint64_t>(h.height)))
        Fail(quorvex::platform::PictureLimitMessage(static_cast<uint64_t>(h.width), static_cast<uint64_t>(h.height)));
    // RleDecoder counts rows from the bottom.
    if (h.topDown && (h.compression == kRle8 || h.compression == kRle4))
        Fail("RLE-compressed bitmaps cannot be stored top-down (negative height)");
}

// Plain rows are checked against the data's length when they are read; run-length data can claim any size.
void CheckDataSize(const Header &h, size_t aDataBytes)
{
    const bool lCompressed = h.compression == kRle8 || h.compression == kRle4;
    const auto lWidth = static_cast<uint64_t>(h.width);
    const auto lHeight = static_cast<uint64_t>(h.height);
    if (lCompressed && !quorvex::platform::FitsDataSize(lWidth, lHeight, aDataBytes))
        Fail(quorvex::platform::DataSizeMessage(lWidth, lHeight, aDataBytes));
}

// Reads the fields in the order they depend on each other: header size, dimensions and
// compression, masks, then the pixel offset. On return the pixel offset lies at or after the
// palette's start and not past the end of the data, which the decoders build on.
Header ParseHeader(const Bytes &aIn)
{
    // The four extra bytes are the info header's size field, read next. This test also covers the
    // pixel offset at byte 10.
    if (!aIn.Has(0, kFileHeaderSize + 4))
        Fail("file is truncated: " + std::to_string(aIn.Size()) + " bytes cannot hold the headers");
    if (aIn.At(0)[0] != 'B' || aIn.At(0)[1] != 'M')
        Fail("not a Windows bitmap (no \"BM\" signature)");

    Header h;
    h.headerSize = aIn.U32(kFileHeaderSize);
    // Accepts 12 or anything from 16 up. The bit count, at bytes 14 and 15 of the longer headers,
    // is thus always inside the header.
    if (h.headerSize < kCoreHeaderSize || (h.headerSize > kCoreHeaderSize && h.headerSize < 16))
        Fail("unsupported info header size " + std::to_string(h.headerSize));
    if (!aIn.Has(kFileHeaderSize, h.headerSize))
        Fail("file is truncated inside the " + std::to_string(h.headerSize) + "-byte info header");

    const size_t lInfo = kFileHeaderSize;
    int32_t lRawWidth = 0;
    int32_t lRawHeight = 0;
    // The oldest header has unsigned 16-bit sizes, so its pictures cannot be top-down, and
    // three-byte palette entries. Compression and colour count keep their defaults.
    if (h.headerSize == kCoreHeaderSize) {
        lRawWidth = aIn.U16(lInfo + 4);
        lRawHeight = aIn.U16(lInfo + 6);
        h.bitCount = aIn.U16(lInfo + 10);
        h.paletteEntrySize = 3;
    } else {
        lRawWidth = aIn.I32(lInfo + 4);
        lRawHeight = aIn.I32(lInfo + 8);
        h.bitCount = aIn.U16(lInfo + 14);
        // Shortened OS/2 2.x headers leave out the later fields, which then read as zero.
        h.compression = h.headerSize >= 20 ? aIn.U32(lInfo + 16) : 0;
        h.colorsUsed = h.headerSize >= 36 ? aIn.U32(lInfo + 32) : 0;
    }
    h.width = lRawWidth;
    h.topDown = lRawHeight < 0;
    // Widened before negating, since the lowest 32-bit value has no positive counterpart;
    // CheckDimensions then refuses that height.
    h.height = h.topDown ? -static_cast<int64_t>(lRawHeight) : lRawHeight;

    CheckBitCountAndCompression(h);
    CheckDimensions(h, lRawWidth, lRawHeight);
    CheckDataSize(h, aIn.Size());

    size_t lAfterHeader = lInfo + h.headerSize;
    if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
        // Headers of 52 bytes or more hold the masks themselves, so nothing is skipped after them.
        if (h.headerSize >= 52) {
            h.masks = {aIn.U32(lInfo + 40), aIn.U32(lInfo + 44), aIn.U32(lInfo + 48)};
        } else {
            // A 40-byte header is followed by the masks (three, or four with alpha).
            const size_t lMaskBytes = h.compression == kAlphaBitFields ? 16 : 12;
            if (!aIn.Has(lAfterHeader, lMaskBytes))
                Fail("file is truncated inside the bit field masks");
            h.masks = {aIn.U32(lAfterHeader), aIn.U32(lAfterHeader + 4), aIn.U32(lAfterHeader + 8)};
            // Moves the palette start and the lowest allowed pixel offset past the masks.
            lAfterHeader += lMaskBytes;
        }
        // A 16-bit pixel has no bits up there, so a mask reaching beyond 0xFFFF could not be
        // filled from the data.
        if (h.bitCount == 16)
            for (uint32_t lMask : h.masks)
                if (lMask > 0xFFFF)
                    Fail("bit field mask " + Hex(lMask) + " does not fit 16 bits per pixel");
    }
    h.paletteOffset = lAfterHeader;

    const uint32_t lPixelOffset = aIn.U32(10);
    if (lPixelOffset == 0) {
        // Some writers leave the offset out: the pixels then follow the declared palette.
        const size_t lDeclared = h.bitCount <= 8 ? (h.colorsUsed ? h.colorsUsed : size_t{1} << h.bitCount) : 0;
        // An 8-bit file with a 40-byte header and no colour count gives 14 + 40 + 256 * 4 = 1078.
        // The cap keeps an absurd colour count from pushing the offset far away.
        h.pixelOffset = lAfterHeader + std::min<size_t>(lDeclared, 256) * h.paletteEntrySize;
    } else if (lPixelOffset < lAfterHeader) {
        Fail("pixel data offset " + std::to_string(lPixelOffset) + " lies inside the headers");
    } else {
        h.pixelOffset = lPixelOffset;
    }
    // Equal to the size is allowed: a picture with a side of 0 has no pixel bytes.
    if (h.pixelOffset > aIn.Size())
        Fail("pixel data offset " + std::to_string(h.pixelOffset) + " is past the end of the file (" +
             std::to_string(aIn.Size()) + " bytes)");
    return h;
}

// The colour table, always 256 entries: indices the file does not define read as black.
std::array<Rgb, 256> ReadPalette(const Bytes &aIn, const Header &h)
{
    std::array<Rgb, 256> lPalette{};
    const size_t lMaxColors = size_t{1} << h.bitCount;
    const size_t lDeclared = h.colorsUsed == 0 ? lMaxColors : std::min<size_t>(h.colorsUsed, lMaxColors);
    // A palette shorter than declared (the pixels start earlier) is taken as far as it goes.
    const size_t lRoom = h.pixelOffset >= h.paletteOffset ? h.pixelOffset - h.paletteOffset : 0;
    // With 16 colours declared but 32 bytes before the pixels, four-byte entries give 8 colours.
    // As the pixel offset is within the data, so are all entries read below.
    const size_t lCount = std::min(lDeclared, lRoom / h.paletteEntrySize);
    if (lCount == 0)
        Fail("the colour palette of a " + std::to_string(h.bitCount) + "-bit bitmap is missing");
    for (size_t i = 0; i < lCount; ++i) {
        const uint8_t *lEntry = aIn.At(h.paletteOffset + i * h.paletteEntrySize);
        // Entries are stored blue, green, red; a fourth byte, where present, is ignored.
        lPalette[i] = {lEntry[2], lEntry[1], lEntry[0]};
    }
    return lPalette;
}

uint8_t *RowPointer(QImage &aImage, const Header &h, int64_t aStoredRow)
{
    const int64_t y = h.topDown ? aStoredRow : h.height - 1 - aStoredRow;
    return aImage.scanLine(static_cast<int>(y));
}

QImage NewImage(const Header &h)
{
    QImage lImage(static_cast<int>(h.width), static_cast<int>(h.height), QImage::Format_RGB888);
    // QImage reports a failed allocation by being null, but it is also null when a side is 0,
    // which is no error here.
    if (lImage.isNull() && h.width > 0 && h.height > 0)
        throw BitmapError("not enough memory for a bitmap of " + std::to_string(h.width) + " x " +
                          std::to_string(h.height) + " pixels");
    return lImage;
}

void PutPixel(uint8_t *aRow, int64_t x, Rgb c)
{
    uint8_t *p = aRow + x * 3;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

// Unpacks 1, 4 or 8 bits per pixel, leftmost pixel in the highest bits. Any index is valid, as the
// palette has 256 entries.
void DecodeIndexedRow(const uint8_t *aSrc, uint8_t *aDst, int64_t aWidth, unsigned aBits,
                      const std::array<Rgb, 256> &aPalette)
{
    const unsigned lPerByte = 8 / aBits;
    const unsigned lMask = (1u << aBits) - 1;
    for (int64_t x = 0; x < aWidth; ++x) {
        // With 4 bits, x = 0 shifts by 4 and x = 1 by 0; with 1 bit, x = 0 shifts by 7.
        const unsigned lShift = 8 - aBits * (static_cast<unsigned>(x % lPerByte) + 1);
        PutPixel(aDst, x, aPalette[(aSrc[x / lPerByte] >> lShift) & lMask]);
    }
}

class BitFields {
public:
    BitFields(const Header &h)
    {
        std::array<uint32_t, 3> lMasks = h.masks;
        // Without bit fields, 16-bit pixels are 5-5-5 and 32-bit pixels keep colour in the low
        // three bytes, leaving the top byte unused. 24-bit pictures also get the second set,
        // though their rows are read byte by byte.
        if (h.compression == kRgb)
            lMasks = h.bitCount == 16 ? std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F}
                                      : std::array<uint32_t, 3>{0xFF0000, 0x00FF00, 0x0000FF};
        FRed = Channel(lMasks[0]);
        FGreen = Channel(lMasks[1]);
        FBlue = Channel(lMasks[2]);
    }
    Rgb operator()(uint32_t aPixel) const { return {FRed(aPixel), FGreen(aPixel), FBlue(aPixel)}; }

private:
    Channel FRed, FGreen, FBlue;
};

void DecodeDirectRow(const uint8_t *aSrc, uint8_t *aDst, int64_t aWidth, unsigned aBits, const BitFields &aFields)
{
    switch (aBits) {
    case 24:
        for (int64_t x = 0; x < aWidth; ++x, aSrc += 3)
            PutPixel(aDst, x, {aSrc[2], aSrc[1], aSrc[0]});
        break;
    case 16:
        for (int64_t x = 0; x < aWidth; ++x, aSrc += 2)
            PutPixel(aDst, x, aFields(static_cast<uint32_t>(aSrc[0] | aSrc[1] << 8)));
        break;
    default:  // 32
        for (int64_t x = 0; x < aWidth; ++x, aSrc += 4)
            PutPixel(aDst, x,
                     aFields(static_cast<uint32_t>(aSrc[0]) | static_cast<uint32_t>(aSrc[1]) << 8 |
                             static_cast<uint32_t>(aSrc[2]) << 16 | static_cast<uint32_t>(aSrc[3]) << 24));
        break;
    }
}

// Fills aImage, or leaves it null when a side is 0, and returns the offset just past the bitmap's
// data.
size_t DecodeUncompressed(const Bytes &aIn, const Header &h, QImage &aImage)
{
    const uint64_t lRowBits = static_cast<uint64_t>(h.width) * h.bitCount;
    // Rounds each row up to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, or 15 bytes,
    // stored as 16. Two such rows need at least 16 + 15 = 31 bytes.
    const uint64_t lRowBytes = (lRowBits + 31) / 32 * 4;
    // The last row may lack its fill bytes; some writers leave them out.
    const uint64_t lNeeded = h.height == 0 ? 0 : lRowBytes * static_cast<uint64_t>(h.height - 1) + (lRowBits + 7) / 8;
    if (!aIn.Has(h.pixelOffset, lNeeded))
        Fail("file is truncated: the pixel data needs " + std::to_string(lNeeded) + " bytes from offset " +
             std::to_string(h.pixelOffset) + ", the file has " + std::to_string(aIn.Size() - h.pixelOffset));
    // Leaves before the palette is read, so an empty picture without a palette still loads.
    if (h.width == 0 || h.height == 0)
        return h.pixelOffset;

    if (h.bitCount <= 8) {
        const auto lPalette = ReadPalette(aIn, h);
        aImage = NewImage(h);
        for (int64_t lRow = 0; lRow < h.height; ++lRow)
            DecodeIndexedRow(aIn.At(h.pixelOffset + lRow * lRowBytes), RowPointer(aImage, h, lRow), h.width, h.bitCount,
                             lPalette);
    } else {
        // Built before the image so that a bad mask fails before any pixels are allocated.
        const BitFields lFields(h);
        aImage = NewImage(h);
        for (int64_t lRow = 0; lRow < h.height; ++lRow)
            DecodeDirectRow(aIn.At(h.pixelOffset + lRow * lRowBytes), RowPointer(aImage, h, lRow), h.width, h.bitCount,
                            lFields);
    }
    // Counts the last row's fill bytes only as far as the data has them.
    return static_cast<size_t>(std::min<uint64_t>(h.pixelOffset + lRowBytes * h.height, aIn.Size()));
}

// Run-length data (RLE8, RLE4): runs and literal groups, with escapes for end of line, end of picture and a
// jump. Pixels the data never sets keep palette colour 0, as other readers show them. Without a picture to paint
// the decoder only walks the data, checking it: that pass runs before the picture is allocated, so data that is
// damaged or cut short costs no more than its own length.
class RleDecoder {
public:
    // Holds references to the data, header and palette, so these must outlive the decoder. One
    // object serves one pass, since Run moves the position.
    RleDecoder(const Bytes &aIn, const Header &h, const std::array<Rgb, 256> &aPalette, QImage *aImage)
        : FIn(aIn), FH(h), FPalette(aPalette), FImage(aImage), FPos(h.pixelOffset)
    {
    }

    // Returns the offset just past the data.
    size_t Run()
    {
        // Reads two bytes at a time. In RLE8, 03 07 paints three pixels of colour 7, 00 00 goes to
        // the next row and 00 01 ends the picture. Each round consumes at least two bytes, so the
        // loop ends with the data.
        while (true) {
            if (!FIn.Has(FPos, 2)) {
                // Data that stops after the last row without the end marker is complete all the same.
                if (FY >= FH.height)
                    return FPos;
                Fail("RLE data is truncated at row " + std::to_string(FY) + " of " + std::to_string(FH.height));
            }
            const unsigned lCount = *FIn.At(FPos);
            const unsigned lValue = *FIn.At(FPos + 1);
            FPos += 2;
            if (lCount > 0) {
                Put(lCount, [&](unsigned i) { return Nibble(lValue, i); });
                continue;
            }
            switch (lValue) {
            case 0:  // end of line
                FX = 0;
                ++FY;
                break;
            case 1:  // end of picture
                return FPos;
            case 2: Jump(); break;
            default: Literal(lValue); break;
            }
        }
    }

private:
    bool Four() const { return FH.compression == kRle4; }

    // In RLE4 a run repeats the two nibbles of its byte alternately.
    unsigned Nibble(unsigned aByte, unsigned i) const
    {
        if (!Four())
            return aByte;
        // A run of 05 12 gives the colours 1, 2, 1, 2, 1.
        return i % 2 == 0 ? aByte >> 4 : aByte & 0x0F;
    }

    // Advances by aCount pixels on the current row, for runs and literals alike; aIndexOf gives
    // the palette index of the i-th one.
    template <typename IndexOf> void Put(unsigned aCount, IndexOf aIndexOf)
    {
        // Checked in both passes before a row is looked up, because end-of-line codes can move FY
        // past the last row unchecked.
        if (FY >= FH.height || FX + aCount > RowLimit())
            Fail("RLE data runs off the picture at row " + std::to_string(FY) + " from the bottom, column " +
                 std::to_string(FX));
        // The checking pass must move the column exactly as painting does, or the two passes would
        // disagree about what fits.
        if (!FImage) {
            FX += aCount;
            return;
        }
        uint8_t *lRow = RowPointer(*FImage, FH, FY);
        for (unsigned i = 0; i < aCount; ++i, ++FX)
            if (FX < FH.width)
                PutPixel(lRow, FX, FPalette[aIndexOf(i)]);
    }

    // Runs may cover the fill pixels up to the row's 4-byte boundary (encoders of odd widths do), no further.
    int64_t RowLimit() const
    {
        // Four bytes hold 8 pixels in RLE4 and 4 in RLE8. A width of 5 gives a limit of 8 in both;
        // a width of 9 gives 16 and 12.
        const int64_t lPerUnit = Four() ? 8 : 4;
        return (FH.width + lPerUnit - 1) / lPerUnit * lPerUnit;
    }

    void Jump()
    {
        if (!FIn.Has(FPos, 2))
            Fail("RLE data is truncated inside a jump");
        const unsigned lDx = *FIn.At(FPos);
        const unsigned lDy = *FIn.At(FPos + 1);
        FPos += 2;
        FX += lDx;
        FY += lDy;
        // Standing at column 0 just past the last row is accepted, since an end marker may follow;
        // Put refuses to paint there.
        if (FX > RowLimit() || FY > FH.height || (FY == FH.height && FX > 0))
            Fail("RLE jump leaves the picture at row " + std::to_string(FY) + " from the bottom, column " +
                 std::to_string(FX));
    }

    // Handles counts from 3 to 255, as 0 to 2 are the escapes. Five RLE4 pixels take 3 bytes,
    // padded to 4.
    void Literal(unsigned aCount)
    {
        const size_t lBytes = Four() ? (aCount + 1) / 2 : aCount;
        const size_t lPadded = (lBytes + 1) / 2 * 2;  // literal groups end on a 16-bit boundary
        // Only the pixel bytes are required; the padding byte may be missing at the very end of
        // the data.
        if (!FIn.Has(FPos, lPadded) && !FIn.Has(FPos, lBytes))
            Fail("RLE data is truncated inside a literal group");
        const uint8_t *lSrc = FIn.At(FPos);
        Put(aCount, [&](unsigned i) { return Four() ? Nibble(lSrc[i / 2], i) : lSrc[i]; });
        // Stops at the end when that padding is missing, so the offset returned by Run does not
        // exceed the data's size.
        FPos += std::min(lPadded, FIn.Size() - FPos);
    }

    const Bytes &FIn;
    const Header &FH;
    const std::array<Rgb, 256> &FPalette;
    QImage *FImage;  // null in the checking pass
    size_t FPos;
    int64_t FX = 0;
    int64_t FY = 0;  // stored row: 0 is the bottom of the picture
};

// Runs the decoder twice over the same data: first without an image, to check it and learn its
// length, then to paint.
QImage DecodeRle(const Bytes &aIn, const Header &h, size_t &aConsumed)
{
    const auto lPalette = ReadPalette(aIn, h);
    aConsumed = RleDecoder(aIn, h, lPalette, nullptr).Run();
    QImage lImage = NewImage(h);
    // A new QImage has undefined contents, and jumps or early line ends leave pixels unpainted.
    lImage.fill(QColor(lPalette[0].r, lPalette[0].g, lPalette[0].b));
    RleDecoder(aIn, h, lPalette, &lImage).Run();
    return lImage;
}

PixelFormat FormatOf(const Header &h)
{
    switch (h.bitCount) {
    case 1: return PixelFormat::Bit1;
    case 4: return PixelFormat::Bit4;
    case 8: return PixelFormat::Bit8;
    case 16: {
        // Bit fields that spell out the 5-5-5 masks count as Bit15 too, just like a file without
        // masks.
        const bool lIs555 = h.compression == kRgb || h.masks == std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F};
        return lIs555 ? PixelFormat::Bit15 : PixelFormat::Bit16;
    }
    case 24: return PixelFormat::Bit24;
    default: return PixelFormat::Bit32;
    }
}

// Stores the low 16 bits, low byte first; higher bits are dropped.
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
const uint8_t *RowIn(const QImage &aPicture, int y, QImage::Format aLayout, QImage &aConverted)
{
    // Here the pointer goes straight into aPicture. Otherwise it goes into aConverted, so the
    // caller must be done with one row before asking for the next with the same image.
    if (aPicture.format() == aLayout)
        return aPicture.constScanLine(y);
    // Wraps the row's existing memory without copying it. The colour table has to be handed over
    // separately, or indexed pixels would lose their colours.
    QImage lView(aPicture.constScanLine(y), aPicture.width(), 1, aPicture.bytesPerLine(), aPicture.format());
    lView.setColorTable(aPicture.colorTable());
    aConverted = lView.convertToFormat(aLayout);
    return aConverted.constScanLine(0);
}

}  // namespace

Decoded Decode(const uint8_t *aData, size_t aSize)
{
    const Bytes lIn(aData, aSize);
    const Header h = ParseHeader(lIn);
    // The picture is allocated only once the data has passed every check that can be made up front.
    QImage lImage;
    size_t lConsumed = 0;
    if (h.compression == kRle8 || h.compression == kRle4) {
        lImage = DecodeRle(lIn, h, lConsumed);
    } else {
        lConsumed = DecodeUncompressed(lIn, h, lImage);
    }
    // Taken from the header because a null image has no size: a 5 x 0 file still reports 5.
    const QSize lPicture(static_cast<int>(h.width), static_cast<int>(h.height));
    return {std::move(lImage), lPicture, FormatOf(h), lConsumed};
}

// Expects a bit count of 24 or 32 and, for a non-null image, aSize equal to the image's size,
// since rows are copied by aSize alone.
void Encode(const QImage &aSource, QSize aSize, int aBitCount, MemoryStream &aOut)
{
    const bool lBits32 = aBitCount == 32;
    // In memory these formats are the BMP byte order already: B G R, and B G R A (little-endian 0xAARRGGBB).
    static_assert(std::endian::native == std::endian::little);
    const QImage::Format lLayout = !lBits32                    ? QImage::Format_BGR888
                                   : aSource.hasAlphaChannel() ? QImage::Format_ARGB32
                                                               : QImage::Format_RGB32;
    const uint64_t lWidth = static_cast<uint64_t>(std::max(aSize.width(), 0));
    const uint64_t lHeight = static_cast<uint64_t>(std::max(aSize.height(), 0));
    const uint64_t lRowBytes = (lWidth * static_cast<uint64_t>(aBitCount) + 31) / 32 * 4;
    const uint64_t lPixelBytes = lRowBytes * lHeight;
    const uint64_t lFileSize = kFileHeaderSize + kInfoHeaderSize + lPixelBytes;
    // The file size is stored in a 32-bit field, so a larger one could not be written down.
    if (lFileSize > std::numeric_limits<uint32_t>::max())
        throw BitmapError("bitmap of " + std::to_string(lWidth) + " x " + std::to_string(lHeight) +
                          " pixels is too large for BMP file data");

    // Grown once, not row by row.
    const int64_t lEnd = aOut.Position() + static_cast<int64_t>(lFileSize);
    // Only ever lengthens the stream; one that already reaches further keeps its size.
    if (aOut.Size() < lEnd)
        aOut.SetSize(lEnd);

    std::array<uint8_t, kFileHeaderSize + kInfoHeaderSize> lHeader{};
    lHeader[0] = 'B';
    lHeader[1] = 'M';
    PutU32(&lHeader[2], static_cast<uint32_t>(lFileSize));
    PutU32(&lHeader[10], kFileHeaderSize + kInfoHeaderSize);
    uint8_t *lInfo = &lHeader[kFileHeaderSize];
    PutU32(lInfo, kInfoHeaderSize);
    PutU32(lInfo + 4, static_cast<uint32_t>(lWidth));
    PutU32(lInfo + 8, static_cast<uint32_t>(lHeight));  // positive: bottom row first
    PutU16(lInfo + 12, 1);
    PutU16(lInfo + 14, static_cast<uint32_t>(aBitCount));
    PutU32(lInfo + 16, kRgb);
    PutU32(lInfo + 20, static_cast<uint32_t>(lPixelBytes));
    aOut.Write(lHeader.data(), static_cast<int64_t>(lHeader.size()));

    if (aSource.isNull())
        return;
    // Starts zeroed, and only the used bytes are overwritten, so the fill bytes at each row's end
    // stay 0. A 5-pixel row of 24 bits uses 15 of 16.
    std::vector<uint8_t> lRow(static_cast<size_t>(lRowBytes), 0);
    const size_t lUsedBytes = static_cast<size_t>(lWidth) * (lBits32 ? 4 : 3);
    QImage lConverted;
    // Tests before decrementing, so the unsigned counter runs from the last row down to 0 and a
    // height of 0 skips the loop.
    for (uint64_t y = lHeight; y-- > 0;) {
        std::memcpy(lRow.data(), RowIn(aSource, static_cast<int>(y), lLayout, lConverted), lUsedBytes);
        // The fourth byte of an opaque 32-bit pixel is reserved and written as 0.
        if (lLayout == QImage::Format_RGB32)
            for (size_t i = 3; i < lUsedBytes; i += 4)
                lRow[i] = 0;
        aOut.Write(lRow.data(), static_cast<int64_t>(lRow.size()));
    }
}

}  // namespace platform::bmp
