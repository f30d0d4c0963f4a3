/*
 * Tests loading, saving, copying and resizing of bitmaps with BMP files that are built in memory.
 * One small pattern is written in many storage forms by the packing helpers, and separate helpers
 * list the same pattern top row first as the expected pixels, so storage order and padding are
 * checked against something that does not depend on them. The table of valid variants feeds the
 * load, save, truncation and header-damage tests; a second table holds broken files and words from
 * their error messages. Qt's reader serves as an independent judge where a variant says that it
 * agrees. The tests at the end use a hand-made 3 x 2 picture to check exact bytes, stream
 * positions and object state.
 */
#include "Bitmap.h"
#include "support/BmpBuilder.h"
#include "support/MemoryStreams.h"
#include "support/TempPath.h"
#include "MemoryStream.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using platform::Bitmap;
using platform::BitmapError;
using platform::MemoryStream;
using platform::PixelFormat;
using testbmp::HeaderKind;
using testbmp::Rgb;

namespace {

using test_support::StreamOf;

constexpr int kW = 5;  // odd: rows need fill bytes in every format
constexpr int kH = 3;

// Colour 0 is not black, so pixels that an RLE jump leaves untouched can be told from memory that
// is merely zeroed.
const std::vector<Rgb> kPalette = {{10, 20, 30}, {200, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Palette index of pixel (x, y), y = 0 at the top.
int IndexAt(int x, int y, int aColors)
{
    // Gives diagonal stripes. With four colours the rows read 0 1 2 3 0, then 1 2 3 0 1, then 2 3
    // 0 1 2, so a picture loaded upside down does not match.
    return (x + y) % aColors;
}

// Packs palette indices into stored rows (bottom row first unless top-down), most significant bits first.
std::vector<uint8_t> PackIndexed(int aBits, bool aTopDown, int aColors)
{
    // Rows are rounded up to whole 32-bit words: at 8 bits, 40 bits become (40 + 31) / 32 = 2
    // words, or 8 bytes for 5 pixels.
    const size_t lStride = (kW * aBits + 31) / 32 * 4;
    std::vector<uint8_t> lOut(lStride * kH, 0);
    for (int lStored = 0; lStored < kH; ++lStored) {
        // Maps the stored row to the picture row: in a bottom-up file, stored row 0 is y = 2.
        const int y = aTopDown ? lStored : kH - 1 - lStored;
        for (int x = 0; x < kW; ++x) {
            const int lBit = x * aBits;
            // The shift puts the leftmost pixel into the highest bits. At 4 bits, pixel 0 is
            // shifted by 4 and pixel 1 by 0, sharing byte 0. The OR relies on the buffer having
            // been zeroed.
            lOut[lStored * lStride + lBit / 8] |=
                static_cast<uint8_t>(IndexAt(x, y, aColors) << (8 - aBits - lBit % 8));
        }
    }
    return lOut;
}

std::vector<Rgb> IndexedPicture(int aColors)
{
    std::vector<Rgb> lOut;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            lOut.push_back(kPalette[IndexAt(x, y, aColors)]);
    return lOut;
}

// Direct-colour picture: each pixel picks one of these colours.
struct DirectColour {
    Rgb rgb;        // as 8-bit colour
    uint16_t p555;  // the same colour in 5-5-5
    uint16_t p565;  // and in 5-6-5
    Rgb rgb565;     // what the 5-6-5 form reads as
};
// 5-bit 16 is 132 of 255, 6-bit 32 is 130: channels are scaled to the full range, not shifted.
const DirectColour kDirect[] = {
    {{255, 0, 0}, 0x7C00, 0xF800, {255, 0, 0}},
    {{0, 255, 0}, 0x03E0, 0x07E0, {0, 255, 0}},
    {{0, 0, 255}, 0x001F, 0x001F, {0, 0, 255}},
    {{132, 132, 132}, 16 << 10 | 16 << 5 | 16, 16 << 11 | 32 << 5 | 16, {132, 130, 132}},
    {{255, 255, 255}, 0x7FFF, 0xFFFF, {255, 255, 255}},
    {{0, 0, 0}, 0, 0, {0, 0, 0}},
};
const DirectColour &DirectAt(int x, int y)
{
    // The factor 2 makes the rows start at colours 0, 2 and 4, so they all differ and a flipped
    // picture is noticed.
    return kDirect[(x + 2 * y) % 6];
}

// The two forms differ in the grey entry alone: green 16 of 31 scales to 131.6 and rounds to 132,
// while 32 of 63 scales to 129.5 and rounds to 130.
std::vector<Rgb> DirectPicture(bool aAs565 = false)
{
    std::vector<Rgb> lOut;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            lOut.push_back(aAs565 ? DirectAt(x, y).rgb565 : DirectAt(x, y).rgb);
    return lOut;
}

// aBytesOf writes one pixel's stored bytes.
std::vector<uint8_t> PackDirect(int aBytesPerPixel, bool aTopDown,
                                const std::function<void(std::vector<uint8_t> &, const DirectColour &)> &aBytesOf)
{
    // Rounds the row up to a multiple of four bytes: 5 pixels take 10 and become 12 at two bytes
    // each, or 15 and become 16 at three.
    const size_t lStride = (kW * aBytesPerPixel + 3) / 4 * 4;
    std::vector<uint8_t> lOut;
    for (int lStored = 0; lStored < kH; ++lStored) {
        const int y = aTopDown ? lStored : kH - 1 - lStored;
        const size_t lStart = lOut.size();
        for (int x = 0; x < kW; ++x)
            aBytesOf(lOut, DirectAt(x, y));
        // The fill is measured from this row's start, so the callback must append exactly
        // aBytesPerPixel bytes; a longer row would be cut here.
        lOut.resize(lStart + lStride, 0);
    }
    return lOut;
}

// BMP stores blue first, so red (255, 0, 0) is written as 0, 0, 255.
void Bgr(std::vector<uint8_t> &aOut, const DirectColour &c)
{
    aOut.insert(aOut.end(), {c.rgb.b, c.rgb.g, c.rgb.r});
}

// The 16-bit forms, stored little-endian.
void Little555(std::vector<uint8_t> &aOut, const DirectColour &c)
{
    // The narrowing cast keeps the low byte, which goes first: 0x7C00 is written as 00 7C.
    aOut.insert(aOut.end(), {uint8_t(c.p555), uint8_t(c.p555 >> 8)});
}

void Little565(std::vector<uint8_t> &aOut, const DirectColour &c)
{
    aOut.insert(aOut.end(), {uint8_t(c.p565), uint8_t(c.p565 >> 8)});
}

struct Variant {
    const char *name;
    // A function rather than finished bytes, so that a test builds the file when it needs it.
    std::function<std::vector<uint8_t>()> file;
    std::vector<Rgb> expected;  // top row first
    // The format the bitmap must report for its source, although the pixels themselves are held as
    // 24-bit colour whatever was loaded.
    PixelFormat format;
    // Qt's own reader gives the same pixels (an independent check of the expectations). It does not where it
    // scales 16-bit channels by shifting, leaves pixels that RLE jumps over uninitialised, or refuses the file.
    bool qtAgrees;
};

// Describes a complete, valid indexed file; the callers then change single fields. A negative
// height is how BMP marks rows stored top first, and it must agree with the order in which
// PackIndexed lays the rows out.
testbmp::BmpLayout Indexed(int aBits, int aColors, HeaderKind aHeader = HeaderKind::Info, bool aTopDown = false)
{
    testbmp::BmpLayout s;
    s.header = aHeader;
    s.width = kW;
    s.height = aTopDown ? -kH : kH;
    s.bitCount = static_cast<uint16_t>(aBits);
    s.palette.assign(kPalette.begin(), kPalette.begin() + aColors);
    s.colorsUsed = static_cast<uint32_t>(aColors);
    s.pixels = PackIndexed(aBits, aTopDown, aColors);
    return s;
}

// Leaves the pixels empty for the caller to fill. Cases that must fail on a header field can leave
// them so, because the header is expected to be refused first.
testbmp::BmpLayout Direct(int aBits, bool aTopDown = false)
{
    testbmp::BmpLayout s;
    s.width = kW;
    s.height = aTopDown ? -kH : kH;
    s.bitCount = static_cast<uint16_t>(aBits);
    return s;
}

std::vector<uint8_t> Rle8Pixels()
{
    // A pair (n, c) repeats colour c n times, while a leading 0 is an escape: 0 ends the row, 1
    // ends the picture, 2 jumps by the next two bytes, and 3 or more starts a literal of that many
    // pixels. The bottom row thus reads 2 3 0 and then 1 1.
    return {
        0, 3, 2, 3, 0, 0,  // bottom row: a literal of three (padded to even), then a run
        2, 1, 0, 0,        // of two; end of line
        0, 2, 2, 0,        // middle row: jump two pixels right
        3, 3, 0, 0,        // run of three; end of line
        5, 2, 0, 1,        // top row: run of five; end of picture
    };
}

std::vector<uint8_t> Rle4Pixels()
{
    // In RLE4 one byte holds two alternating colours, so 5, 0x12 gives 1 2 1 2 1. Counts are in
    // pixels, not bytes: the literal of three takes two bytes, and its last nibble is unused.
    return {
        5, 0x12, 0,    0,     // bottom row: run of five alternating 1, 2; end of line
        0, 3,    0x30, 0x10,  // middle row: literal of three nibbles 3, 0, 1
        2, 0x22, 0,    0,     // run of two; end of line
        0, 2,    1,    0,     // top row: jump one pixel right
        4, 0x33, 0,    1,     // run of four; end of picture
    };
}

// Rows as stored top first, with untouched pixels in palette colour 0.
std::vector<Rgb> FromIndices(std::initializer_list<int> aIndices)
{
    std::vector<Rgb> lOut;
    for (int i : aIndices)
        lOut.push_back(kPalette[i]);
    return lOut;
}

// Builds the list afresh on each call, so the tests that loop over it share no state. Names become
// test names and must be unique, with letters, digits and underscores only.
std::vector<Variant> Variants()
{
    std::vector<Variant> v;
    v.push_back({"pal1", [] { return testbmp::Build(Indexed(1, 2)); }, IndexedPicture(2), PixelFormat::Bit1, true});
    v.push_back({"pal4", [] { return testbmp::Build(Indexed(4, 4)); }, IndexedPicture(4), PixelFormat::Bit4, true});
    v.push_back({"pal8", [] { return testbmp::Build(Indexed(8, 4)); }, IndexedPicture(4), PixelFormat::Bit8, true});
    v.push_back({"pal8_topdown", [] { return testbmp::Build(Indexed(8, 4, HeaderKind::Info, true)); },
                 IndexedPicture(4), PixelFormat::Bit8, true});
    // The core header has no field for a colour count, so colorsUsed has no place in it and 8 bits
    // per pixel imply a table of 256 colours.
    v.push_back({"pal8_os2_core_header", [] { return testbmp::Build(Indexed(8, 4, HeaderKind::Core)); },
                 IndexedPicture(4), PixelFormat::Bit8, false});
    v.push_back({"pal8_v4_header", [] { return testbmp::Build(Indexed(8, 4, HeaderKind::V4)); }, IndexedPicture(4),
                 PixelFormat::Bit8, true});
    v.push_back({"pal8_v5_header", [] { return testbmp::Build(Indexed(8, 4, HeaderKind::V5)); }, IndexedPicture(4),
                 PixelFormat::Bit8, true});
    v.push_back({"pal8_palette_shorter_than_declared",
                 [] {
                     auto s = Indexed(8, 4);
                     // A count of 0 stands for the full 256. Reading that many 4-byte entries
                     // would run 252 * 4 = 1008 bytes beyond the real palette, so the table has to
                     // end where the pixels begin.
                     s.colorsUsed = 0;  // declares 256 colours, the pixels start after 4
                     return testbmp::Build(s);
                 },
                 IndexedPicture(4), PixelFormat::Bit8, false});  // Qt refuses it
    v.push_back({"pal8_pixels_after_a_gap",
                 [] {
                     auto s = Indexed(8, 4);
                     // The reader must follow the pixel offset in the file header. Taking the
                     // pixels straight after the palette would read these filler bytes as palette
                     // indices.
                     s.gap.assign(10, 0xEE);
                     return testbmp::Build(s);
                 },
                 IndexedPicture(4), PixelFormat::Bit8, true});
    v.push_back({"rle8_literal_run_jump_end_of_line",
                 [] {
                     auto s = Indexed(8, 4);
                     s.compression = 1;
                     s.pixels = Rle8Pixels();
                     return testbmp::Build(s);
                 },
                 FromIndices({2, 2, 2, 2, 2, 0, 0, 3, 3, 3, 2, 3, 0, 1, 1}), PixelFormat::Bit8, false});
    v.push_back({"rle8_jump_down_then_end_of_picture",
                 [] {
                     auto s = Indexed(8, 4);
                     s.compression = 1;
                     // After the run the position is column 5, one past the last pixel. The jump
                     // of 0 right and 2 up keeps that column and ends on the top row, which is
                     // allowed because nothing is drawn there.
                     s.pixels = {5, 1, 0, 2, 0, 2, 0, 1};
                     return testbmp::Build(s);
                 },
                 FromIndices({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}), PixelFormat::Bit8, false});
    v.push_back({"rle8_without_end_of_picture_marker",
                 [] {
                     auto s = Indexed(8, 4);
                     s.compression = 1;
                     // All three rows are complete when the data runs out, so the missing marker
                     // is forgiven. The bad file "rle_data_ends_midway" is the opposite case: it
                     // stops after one row and must be refused.
                     s.pixels = {5, 1, 0, 0, 5, 2, 0, 0, 5, 3, 0, 0};
                     return testbmp::Build(s);
                 },
                 FromIndices({3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1}), PixelFormat::Bit8, true});
    v.push_back({"rle4_runs_literal_jump",
                 [] {
                     auto s = Indexed(4, 4);
                     s.compression = 2;
                     s.pixels = Rle4Pixels();
                     return testbmp::Build(s);
                 },
                 FromIndices({0, 3, 3, 3, 3, 3, 0, 1, 2, 2, 1, 2, 1, 2, 1}), PixelFormat::Bit4, false});
    v.push_back({"rgb16_555",
                 [] {
                     // Compression stays 0, and 16-bit pixels without masks mean 5-5-5, hence the
                     // expected Bit15.
                     auto s = Direct(16);
                     s.pixels = PackDirect(2, false, Little555);
                     return testbmp::Build(s);
                 },
                 DirectPicture(), PixelFormat::Bit15, false});
    v.push_back({"rgb16_565_bitfields_after_info_header",
                 [] {
                     auto s = Direct(16);
                     s.compression = 3;
                     s.masks = {0xF800, 0x07E0, 0x001F};
                     // A 40-byte info header has no room for masks, so they follow it; the V5 case
                     // below carries them inside its header.
                     s.masksAfterHeader = true;
                     s.pixels = PackDirect(2, false, Little565);
                     return testbmp::Build(s);
                 },
                 DirectPicture(true), PixelFormat::Bit16, false});
    v.push_back({"rgb16_565_bitfields_in_v5_header_top_down",
                 [] {
                     auto s = Direct(16, true);
                     s.header = HeaderKind::V5;
                     s.compression = 3;
                     s.masks = {0xF800, 0x07E0, 0x001F};
                     s.pixels = PackDirect(2, true, Little565);
                     return testbmp::Build(s);
                 },
                 DirectPicture(true), PixelFormat::Bit16, false});
    v.push_back({"rgb24",
                 [] {
                     auto s = Direct(24);
                     s.pixels = PackDirect(3, false, Bgr);
                     return testbmp::Build(s);
                 },
                 DirectPicture(), PixelFormat::Bit24, true});
    v.push_back({"rgb24_top_down",
                 [] {
                     auto s = Direct(24, true);
                     s.pixels = PackDirect(3, true, Bgr);
                     return testbmp::Build(s);
                 },
                 DirectPicture(), PixelFormat::Bit24, true});
    v.push_back({"rgb24_last_row_without_fill_bytes",
                 [] {
                     auto s = Direct(24);
                     s.pixels = PackDirect(3, false, Bgr);
                     // Five pixels take 15 of the 16 row bytes, so this removes the single fill
                     // byte of the last stored row and no colour data.
                     s.pixels.resize(s.pixels.size() - 1);
                     return testbmp::Build(s);
                 },
                 DirectPicture(), PixelFormat::Bit24, false});
    v.push_back({"rgb32_fourth_byte_ignored",
                 [] {
                     auto s = Direct(32);
                     s.pixels = PackDirect(4, false, [](auto &aOut, const DirectColour &c) {
                         // The fourth byte is deliberately not zero, so a reader that let it into
                         // the colours would be noticed.
                         aOut.insert(aOut.end(), {c.rgb.b, c.rgb.g, c.rgb.r, 0x5A});
                     });
                     return testbmp::Build(s);
                 },
                 DirectPicture(), PixelFormat::Bit32, true});
    v.push_back({"rgb32_bitfields_red_in_low_byte",
                 [] {
                     auto s = Direct(32);
                     s.compression = 3;
                     // These masks reverse the usual order, so a reader that ignored them would
                     // swap red and blue.
                     s.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
                     s.masksAfterHeader = true;
                     s.pixels = PackDirect(4, false, [](auto &aOut, const DirectColour &c) {
                         aOut.insert(aOut.end(), {c.rgb.r, c.rgb.g, c.rgb.b, 0});
                     });
                     return testbmp::Build(s);
                 },
                 DirectPicture(), PixelFormat::Bit32, true});
    return v;
}

// Reads through pixel(), so images of different formats can be compared as plain colours. A null
// image gives an empty list, which is how a refusal by Qt shows up as a mismatch.
std::vector<Rgb> Pixels(const QImage &aImage)
{
    std::vector<Rgb> lOut;
    for (int y = 0; y < aImage.height(); ++y)
        for (int x = 0; x < aImage.width(); ++x) {
            const QRgb p = aImage.pixel(x, y);
            lOut.push_back({uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))});
        }
    return lOut;
}

std::vector<uint8_t> BytesOf(const MemoryStream &aStream)
{
    return {aStream.Memory(), aStream.Memory() + aStream.Size()};
}

// Reads from the start of the bytes and lets any exception through, so callers can decide whether
// a BitmapError is an acceptable outcome.
Bitmap Load(const std::vector<uint8_t> &aBytes)
{
    MemoryStream lStream = StreamOf(aBytes);
    Bitmap lBitmap;
    lBitmap.LoadFromStream(lStream);
    return lBitmap;
}

QImage QtRead(const std::vector<uint8_t> &aBytes)
{
    QImage lImage;
    // The explicit format name keeps Qt from guessing by content; when it refuses the data the
    // image stays null.
    lImage.loadFromData(aBytes.data(), static_cast<int>(aBytes.size()), "BMP");
    return lImage;
}

class BitmapVariantTest : public testing::TestWithParam<Variant> {};

TEST_P(BitmapVariantTest, LoadsExpectedPixels)
{
    const Variant &v = GetParam();
    // Built once, so that both readers are given the same bytes.
    const std::vector<uint8_t> lBytes = v.file();
    const Bitmap lBitmap = Load(lBytes);
    ASSERT_EQ(lBitmap.Width(), kW);
    ASSERT_EQ(lBitmap.Height(), kH);
    EXPECT_EQ(lBitmap.GetPixelFormat(), v.format);
    EXPECT_EQ(lBitmap.Image().format(), QImage::Format_RGB888);
    EXPECT_EQ(Pixels(lBitmap.Image()), v.expected);
    if (v.qtAgrees) {
        EXPECT_EQ(Pixels(QtRead(lBytes)), v.expected) << "the expectation disagrees with Qt's reader";
    }
}

// Whatever was loaded, the saved data is 24-bit (32-bit for 32-bit sources) and reads back the same pixels.
TEST_P(BitmapVariantTest, SavesWhatItLoaded)
{
    const Variant &v = GetParam();
    const Bitmap lBitmap = Load(v.file());
    MemoryStream lSaved;
    lBitmap.SaveToStream(lSaved);
    const std::vector<uint8_t> lBytes = BytesOf(lSaved);
    ASSERT_GE(lBytes.size(), 54u);
    // Offset 28 is the low byte of the bit count: 14 bytes of file header plus 14 into the info
    // header.
    EXPECT_EQ(lBytes[28], v.format == PixelFormat::Bit32 ? 32 : 24);
    EXPECT_EQ(Pixels(Load(lBytes).Image()), v.expected);
    // Qt is asked for all variants here, even those it reads differently at the source, because
    // the saved data is plain 24-bit or 32-bit.
    EXPECT_EQ(Pixels(QtRead(lBytes)), v.expected);
}

INSTANTIATE_TEST_SUITE_P(Variants, BitmapVariantTest, testing::ValuesIn(Variants()),
                         [](const auto &info) { return std::string(info.param.name); });

struct BadFile {
    const char *name;
    std::function<std::vector<uint8_t>()> file;
    const char *messageWords;
};

// Keeps the header of a valid 5 x 3 picture with 8 bits per pixel, so the given code bytes are the
// sole thing that varies between the RLE cases.
testbmp::BmpLayout Rle8(std::vector<uint8_t> aPixels)
{
    auto s = Indexed(8, 4);
    s.compression = 1;
    s.pixels = std::move(aPixels);
    return s;
}

// Supplies 64 bytes of pixels whatever the size claimed. The expected messages speak of
// dimensions, so those must be refused before the reader looks for the missing data or allocates
// the picture.
std::vector<uint8_t> Huge(int32_t aWidth, int32_t aHeight)
{
    auto s = Direct(24);
    s.width = aWidth;
    s.height = aHeight;
    s.pixels.assign(64, 0);
    return testbmp::Build(s);
}

std::vector<BadFile> BadFiles()
{
    std::vector<BadFile> v;
    // A valid file of 54 header bytes and 3 rows of 16, 102 bytes in all. Cases that capture it
    // damage one place in a fresh copy, so the message can be tied to that damage.
    const auto lGood24 = [] {
        auto s = Direct(24);
        s.pixels = PackDirect(3, false, Bgr);
        return testbmp::Build(s);
    };
    v.push_back({"empty", [] { return std::vector<uint8_t>{}; }, "truncated"});
    v.push_back({"no_signature",
                 [=] {
                     auto b = lGood24();
                     b[0] = 'P';
                     return b;
                 },
                 "no \"BM\" signature"});
    v.push_back({"cut_inside_info_header",
                 [=] {
                     auto b = lGood24();
                     // 30 bytes hold the 14-byte file header and 16 of the 40 bytes of the info
                     // header.
                     b.resize(30);
                     return b;
                 },
                 "info header"});
    v.push_back({"cut_inside_pixels",
                 [=] {
                     auto b = lGood24();
                     // Twenty bytes are more than a whole 16-byte row, so this cannot pass as
                     // missing fill.
                     b.resize(b.size() - 20);
                     return b;
                 },
                 "truncated"});
    v.push_back({"header_size_8",
                 [=] {
                     auto b = lGood24();
                     // Byte 14 is the low byte of the info header's size field, which changes from
                     // 40 to 8.
                     b[14] = 8;
                     return b;
                 },
                 "info header size 8"});
    v.push_back({"bit_count_3",
                 [] {
                     auto s = Direct(24);
                     s.bitCount = 3;
                     return testbmp::Build(s);
                 },
                 "bit count 3 does not exist"});
    v.push_back({"bit_count_0",
                 [] {
                     auto s = Direct(24);
                     s.bitCount = 0;
                     return testbmp::Build(s);
                 },
                 "bit count 0 does not exist"});
    v.push_back({"bit_count_30000",
                 [] {
                     auto s = Direct(24);
                     s.bitCount = 30000;
                     return testbmp::Build(s);
                 },
                 "bit count 30000 does not exist"});
    v.push_back({"rle8_with_4_bits",
                 [] {
                     // The data is just an end-of-picture code, valid in itself, so the clash of
                     // compression and bit count is what must be reported.
                     auto s = Rle8({0, 1});
                     s.bitCount = 4;
                     return testbmp::Build(s);
                 },
                 "RLE8 compression cannot hold 4 bits"});
    v.push_back({"rle4_with_8_bits",
                 [] {
                     auto s = Rle8({0, 1});
                     s.compression = 2;
                     return testbmp::Build(s);
                 },
                 "RLE4 compression cannot hold 8 bits"});
    v.push_back({"bitfields_with_24_bits",
                 [] {
                     auto s = Direct(24);
                     s.compression = 3;
                     s.masksAfterHeader = true;
                     return testbmp::Build(s);
                 },
                 "bit-field compression cannot hold 24 bits"});
    v.push_back({"unknown_compression",
                 [] {
                     auto s = Direct(24);
                     s.compression = 9;
                     return testbmp::Build(s);
                 },
                 "unknown compression 9"});
    v.push_back({"png_inside",
                 [] {
                     // Embedded PNG data goes with a bit count of 0. The compression must
                     // therefore be recognised first, or this file would get the "bit count 0"
                     // message of the case above.
                     auto s = Direct(0);
                     s.compression = 5;
                     return testbmp::Build(s);
                 },
                 "BI_PNG"});
    // 400,000,000 pixels, above the 2^28 = 268,435,456 that the header-damage test allows.
    v.push_back({"absurd_dimensions", [] { return Huge(20000, 20000); }, "larger than the limit"});
    // 65536 x 65536 is 0 in 32-bit arithmetic.
    v.push_back({"dimensions_overflowing_32_bits", [] { return Huge(65536, 65536); }, "larger than the limit"});
    // The square of 2^31 - 1 leaves 1 in 32-bit arithmetic, so a size check made there would let
    // this through.
    v.push_back(
        {"dimensions_overflowing_top_down", [] { return Huge(0x7FFFFFFF, -0x7FFFFFFF); }, "larger than the limit"});
    // A top-down height is negated to get the row count, and the negative of INT32_MIN does not
    // fit into 32 bits.
    v.push_back({"height_int_min", [] { return Huge(5, INT32_MIN); }, "overflows"});
    v.push_back({"negative_width", [] { return Huge(-5, 3); }, "negative width"});
    v.push_back({"pixel_offset_past_end",
                 [] {
                     auto s = Direct(24);
                     s.pixelOffset = 100000;
                     return testbmp::Build(s);
                 },
                 "past the end"});
    v.push_back({"pixel_offset_inside_headers",
                 [] {
                     auto s = Direct(24);
                     // The headers take 54 bytes, so an offset of 20 points into the info header.
                     s.pixelOffset = 20;
                     return testbmp::Build(s);
                 },
                 "inside the headers"});
    v.push_back({"palette_missing",
                 [] {
                     auto s = Indexed(8, 4);
                     // The header still declares four colours, but no entries are given.
                     s.palette.clear();
                     return testbmp::Build(s);
                 },
                 "palette"});
    v.push_back({"masks_cut_off",
                 [] {
                     auto s = Direct(16);
                     s.compression = 3;
                     auto b = testbmp::Build(s);
                     b.resize(58);  // one of the three masks
                     return b;
                 },
                 "masks"});
    v.push_back({"mask_not_contiguous",
                 [] {
                     auto s = Direct(16);
                     s.compression = 3;
                     s.masksAfterHeader = true;
                     // 0xF00F has two separate groups of bits, so no single shift and width could
                     // describe the channel.
                     s.masks = {0xF00F, 0x07E0, 0x0010};
                     // 36 bytes are three full rows of 12, so the picture data is complete and the
                     // masks remain the sole fault.
                     s.pixels.assign(36, 0);
                     return testbmp::Build(s);
                 },
                 "not one contiguous run"});
    v.push_back({"mask_wider_than_16_bits",
                 [] {
                     auto s = Direct(16);
                     s.compression = 3;
                     s.masksAfterHeader = true;
                     s.masks = {0xFF0000, 0xFF00, 0xFF};
                     s.pixels.assign(36, 0);
                     return testbmp::Build(s);
                 },
                 "does not fit 16 bits"});
    // Width 5: a run may cover the fill up to 8 pixels, as odd-width encoders write, but no further.
    v.push_back({"rle_run_past_row_end", [] { return testbmp::Build(Rle8({9, 1, 0, 1})); }, "runs off the picture"});
    v.push_back({"rle_literal_past_row_end",
                 [] {
                     // A literal of nine passes even the 8 pixels of a filled row. The nine values
                     // are followed by a padding byte and an end marker, so the data is otherwise
                     // well formed.
                     return testbmp::Build(Rle8({0, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1}));
                 },
                 "runs off the picture"});
    v.push_back({"rle_rows_past_the_top",
                 [] {
                     // Three end-of-line codes use up all three rows, so the run that follows
                     // would be drawn above the picture.
                     return testbmp::Build(Rle8({0, 0, 0, 0, 0, 0, 2, 1, 0, 1}));
                 },
                 "runs off the picture"});
    // A jump of 4 rows leaves a picture of 3. The next cases leave it sideways and cut the jump
    // after one of its two distance bytes.
    v.push_back({"rle_jump_past_the_top", [] { return testbmp::Build(Rle8({0, 2, 0, 4, 0, 1})); }, "jump leaves"});
    v.push_back({"rle_jump_past_row_end", [] { return testbmp::Build(Rle8({0, 2, 200, 0, 0, 1})); }, "jump leaves"});
    v.push_back({"rle_jump_cut_off", [] { return testbmp::Build(Rle8({0, 2, 1})); }, "truncated inside a jump"});
    v.push_back({"rle_data_ends_midway", [] { return testbmp::Build(Rle8({5, 1, 0, 0})); }, "RLE data is truncated"});
    v.push_back({"rle_literal_cut_off", [] { return testbmp::Build(Rle8({0, 5, 1, 2})); }, "literal"});
    v.push_back({"rle_top_down",
                 [] {
                     auto s = Rle8({5, 1, 0, 1});
                     // RLE data is defined for bottom-up pictures only, so a negative height makes
                     // an otherwise valid file unacceptable.
                     s.height = -kH;
                     return testbmp::Build(s);
                 },
                 "top-down"});
    return v;
}

class BitmapBadFileTest : public testing::TestWithParam<BadFile> {};

TEST_P(BitmapBadFileTest, ThrowsNamingTheProblemAndKeepsThePicture)
{
    const BadFile &lBad = GetParam();
    Bitmap lBitmap;
    // Gives the bitmap a state that differs from a new one and from the 5 x 3 test files, so the
    // checks at the end can tell "unchanged" from "cleared" or "half loaded".
    lBitmap.SetSize(2, 1);
    lBitmap.SetPixelFormat(PixelFormat::Bit8);
    const std::vector<uint8_t> lBytes = lBad.file();
    MemoryStream lStream = StreamOf(lBytes);
    try {
        lBitmap.LoadFromStream(lStream);
        FAIL() << "no exception";
    } catch (const BitmapError &lError) {
        EXPECT_NE(std::string(lError.what()).find(lBad.messageWords), std::string::npos) << lError.what();
    }
    EXPECT_EQ(lBitmap.Width(), 2);
    EXPECT_EQ(lBitmap.Height(), 1);
    EXPECT_EQ(lBitmap.GetPixelFormat(), PixelFormat::Bit8);
    // A refused load must also put the stream back, so that a caller can try another reader on the
    // same data.
    EXPECT_EQ(lStream.Position(), 0);
}

// Every prefix of a valid file is refused cleanly (the sanitizer run catches any read past the end).
TEST(BitmapBadFile, EveryTruncationOfEveryVariantFailsCleanly)
{
    for (const Variant &v : Variants()) {
        const std::vector<uint8_t> lBytes = v.file();
        // Stops two bytes short of the full file, because losing a single byte is a case of its
        // own among the variants.
        for (size_t lSize = 0; lSize + 1 < lBytes.size(); ++lSize) {
            // The last row's fill bytes may be missing; anything shorter must be refused.
            std::vector<uint8_t> lCut(lBytes.begin(), lBytes.begin() + static_cast<std::ptrdiff_t>(lSize));
            try {
                const Bitmap b = Load(lCut);
                // Fill never exceeds three bytes, as when 5 pixels of 8 bits take 8 bytes. A load
                // that succeeds with more than three bytes gone has therefore missed the loss of
                // real data.
                EXPECT_GE(lSize, lBytes.size() - 3) << v.name << " cut to " << lSize << " bytes loaded";
            } catch (const BitmapError &) {
            }
        }
    }
}

// Each header byte set to values that break fields in different ways: the result is a picture within the size
// limit or a BitmapError, never another failure (the sanitizer run checks the reads). The high bytes of width
// and height are left alone: in RLE files they make legal pictures of hundreds of megabytes, slow to fill; the
// dimension limits have their own cases above.
TEST(BitmapBadFile, DamagedHeaderBytesLoadOrFailCleanly)
{
    // Width occupies bytes 18 to 21 and height 22 to 25, low byte first, so these four are the
    // upper halves.
    const auto lHighDimensionByte = [](size_t aAt) { return aAt == 20 || aAt == 21 || aAt == 24 || aAt == 25; };
    for (const Variant &v : Variants()) {
        const std::vector<uint8_t> lBytes = v.file();
        // 140 covers the 14-byte file header and the largest info header, the 124-byte V5, plus
        // two bytes after them.
        for (size_t lAt = 0; lAt < std::min<size_t>(lBytes.size(), 140); ++lAt) {
            if (lHighDimensionByte(lAt))
                continue;
            // Zero, the largest positive signed byte, all bits set, and one more than the
            // original, where 0xFF wraps to 0. One byte is changed at a time.
            for (uint8_t lValue : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}, uint8_t(lBytes[lAt] + 1)}) {
                std::vector<uint8_t> lDamaged = lBytes;
                lDamaged[lAt] = lValue;
                try {
                    const Bitmap b = Load(lDamaged);
                    // The product is formed in 64 bits, because a 32-bit one could wrap and hide a
                    // picture that is too large.
                    EXPECT_LE(int64_t{b.Width()} * b.Height(), int64_t{1} << 28) << v.name << " byte " << lAt;
                } catch (const BitmapError &) {
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BadFiles, BitmapBadFileTest, testing::ValuesIn(BadFiles()),
                         [](const auto &info) { return std::string(info.param.name); });

// All 18 channel values differ, so a swapped channel, column or row changes the result. Index i
// goes to column i % 3 and row i / 3: number 4 lands at (1, 1).
Bitmap Picture3x2()
{
    QImage lImage(3, 2, QImage::Format_RGB888);
    const QRgb lColours[] = {qRgb(1, 2, 3),    qRgb(4, 5, 6),    qRgb(7, 8, 9),
                             qRgb(10, 11, 12), qRgb(13, 14, 15), qRgb(16, 17, 18)};
    for (int i = 0; i < 6; ++i)
        lImage.setPixel(i % 3, i / 3, lColours[i]);
    Bitmap lBitmap;
    lBitmap.SetImage(lImage);
    return lBitmap;
}

TEST(BitmapSave, Writes24BitFileDataBottomRowFirstAfterWhatTheStreamHeld)
{
    MemoryStream lStream;
    lStream.Write("xyz", 3);
    Picture3x2().SaveToStream(lStream);
    const std::vector<uint8_t> lAll = BytesOf(lStream);
    // Three bytes were there before, then come 54 of headers and two rows whose 9 colour bytes are
    // filled to 12.
    ASSERT_EQ(lAll.size(), 3u + 54 + 2 * 12);
    const std::vector<uint8_t> b(lAll.begin() + 3, lAll.end());
    const std::vector<uint8_t> lHeader = {
        'B', 'M', 78, 0, 0, 0, 0, 0, 0,  0, 54, 0, 0, 0,  // file header: size 78, pixels at 54
        40,  0,   0,  0, 3, 0, 0, 0, 2,  0, 0,  0,        // info header: 40 bytes, 3 x 2
        1,   0,   24, 0, 0, 0, 0, 0, 24, 0, 0,  0,        // 1 plane, 24 bits, no compression, 24 bytes
    };
    // Stops after the image size field at offset 38; the resolution and colour counts that follow
    // are not pinned down. Size and pixel offset count from the bitmap's own start, not from the
    // start of the stream.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 38), lHeader);
    const std::vector<uint8_t> lRows = {
        12, 11, 10, 15, 14, 13, 18, 17, 16, 0, 0, 0,  // bottom row first, B G R, filled to 12 bytes
        3,  2,  1,  6,  5,  4,  9,  8,  7,  0, 0, 0,
    };
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), lRows);
    EXPECT_EQ(std::string(lAll.begin(), lAll.begin() + 3), "xyz");
}

TEST(BitmapSave, EmptyBitmapWritesHeadersOnly)
{
    MemoryStream lStream;
    Bitmap().SaveToStream(lStream);
    ASSERT_EQ(lStream.Size(), 54);
    const std::vector<uint8_t> b = BytesOf(lStream);
    EXPECT_EQ(b[18], 0);  // width
    EXPECT_EQ(b[22], 0);  // height
    EXPECT_EQ(b[28], 24);
}

// A side of 0 leaves no pixels but the other side is kept, through saving and loading.
TEST(BitmapSave, PictureWithoutRowsKeepsItsWidth)
{
    Bitmap lBitmap;
    lBitmap.SetSize(5, 0);
    MemoryStream lStream;
    lBitmap.SaveToStream(lStream);
    ASSERT_EQ(lStream.Size(), 54);
    const std::vector<uint8_t> b = BytesOf(lStream);
    EXPECT_EQ(b[18], 5);
    EXPECT_EQ(b[22], 0);
    // Saving leaves the position at the end, so the stream is rewound before it is read back.
    lStream.SetPosition(0);
    Bitmap lLoaded;
    lLoaded.LoadFromStream(lStream);
    EXPECT_EQ(lLoaded.Width(), 5);
    EXPECT_EQ(lLoaded.Height(), 0);
    EXPECT_TRUE(lLoaded.Empty());
}

TEST(BitmapSave, ThirtyTwoBitUntilSetTo24)
{
    QImage lImage(2, 1, QImage::Format_ARGB32);
    lImage.setPixel(0, 0, qRgba(10, 20, 30, 40));
    lImage.setPixel(1, 0, qRgba(50, 60, 70, 255));
    Bitmap lBitmap;
    lBitmap.SetImage(lImage);
    EXPECT_EQ(lBitmap.GetPixelFormat(), PixelFormat::Bit32);

    MemoryStream lWith32;
    lBitmap.SaveToStream(lWith32);
    std::vector<uint8_t> b = BytesOf(lWith32);
    ASSERT_EQ(b.size(), 54u + 8);
    EXPECT_EQ(b[28], 32);
    // Stored as blue, green, red, alpha. The colour of the pixel with alpha 40 is unchanged, so
    // nothing was blended or multiplied on the way, and 8-byte rows need no fill.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), (std::vector<uint8_t>{30, 20, 10, 40, 70, 60, 50, 255}));

    lBitmap.SetPixelFormat(PixelFormat::Bit24);
    MemoryStream lWith24;
    lBitmap.SaveToStream(lWith24);
    b = BytesOf(lWith24);
    ASSERT_EQ(b.size(), 54u + 8);
    EXPECT_EQ(b[28], 24);
    // Two pixels now take 6 bytes and are filled to 8. The total size equals that of the 32-bit
    // form by coincidence, so the bit count and the row bytes are what tell the two apart.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), (std::vector<uint8_t>{30, 20, 10, 70, 60, 50, 0, 0}));
}

TEST(BitmapLoad, ReadsFromTheStreamPositionAndMovesPastTheBitmap)
{
    MemoryStream lStream;
    lStream.Write("prefix", 6);
    Picture3x2().SaveToStream(lStream);
    // Taken before the tail is written, so this marks where the bitmap ends and where loading must
    // leave the position.
    const int64_t lEnd = lStream.Size();
    lStream.Write("tail", 4);
    // Loading starts behind the prefix, so the pixel offset has to be counted from this position
    // and not from the start of the stream.
    lStream.SetPosition(6);
    Bitmap lBitmap;
    lBitmap.LoadFromStream(lStream);
    EXPECT_EQ(Pixels(lBitmap.Image()), Pixels(Picture3x2().Image()));
    EXPECT_EQ(lStream.Position(), lEnd);
}

TEST(BitmapFile, SavesAndLoadsAFileAndNamesAMissingOne)
{
    const std::string lPath = test_support::UniqueTempPath("quorvex_bitmap_test.bmp").string();
    Picture3x2().SaveToFile(lPath);
    Bitmap lLoaded;
    lLoaded.LoadFromFile(lPath);
    EXPECT_EQ(Pixels(lLoaded.Image()), Pixels(Picture3x2().Image()));
    // With the file gone the second load must fail, and its message must contain the path so that
    // a user can tell which file was meant.
    std::filesystem::remove(lPath);
    try {
        lLoaded.LoadFromFile(lPath);
        FAIL() << "no exception";
    } catch (const BitmapError &lError) {
        EXPECT_NE(std::string(lError.what()).find(lPath), std::string::npos) << lError.what();
    }
    // The picture from the first load survives the failed one.
    EXPECT_EQ(lLoaded.Width(), 3);
}

TEST(BitmapCopy, AssignTakesAnIndependentCopyWithItsFormat)
{
    Bitmap lSource = Load(testbmp::Build(Indexed(8, 4)));
    Bitmap lCopy;
    lCopy.Assign(lSource);
    EXPECT_EQ(lCopy.GetPixelFormat(), PixelFormat::Bit8);
    EXPECT_EQ(Pixels(lCopy.Image()), IndexedPicture(4));
    // Qt images share their pixels until one is written to, so the copy is changed first and the
    // source is read afterwards to prove that the two have separated.
    lCopy.Image().setPixel(0, 0, qRgb(1, 1, 1));
    EXPECT_EQ(Pixels(lSource.Image()), IndexedPicture(4));
    // Assigning a bitmap to itself must not clear the picture before it is copied.
    lCopy.Assign(lCopy);
    EXPECT_EQ(lCopy.Width(), kW);
}

// A bitmap without pixels is 0 x 0, never the -1 x -1 of an invalid QSize.
TEST(BitmapSize, NewOrClearedBitmapIsZeroByZero)
{
    Bitmap lFresh;
    Bitmap lCleared = Picture3x2();
    lCleared.SetImage(QImage());
    for (const Bitmap *lBitmap : {&lFresh, &lCleared}) {
        EXPECT_EQ(lBitmap->Width(), 0);
        EXPECT_EQ(lBitmap->Height(), 0);
        EXPECT_TRUE(lBitmap->Empty());
    }
}

TEST(BitmapSize, SetSizeKeepsTheOverlapAndPaintsNewAreaWhite)
{
    Bitmap lBitmap = Picture3x2();
    // Grows the width and cuts the height in one call: columns 0 to 2 of the top row stay, column
    // 3 is new, and the second row is dropped.
    lBitmap.SetSize(4, 1);
    ASSERT_EQ(lBitmap.Width(), 4);
    ASSERT_EQ(lBitmap.Height(), 1);
    EXPECT_EQ(lBitmap.Image().pixel(2, 0), qRgb(7, 8, 9));
    EXPECT_EQ(lBitmap.Image().pixel(3, 0), qRgb(255, 255, 255));
    lBitmap.SetSize(0, 5);
    EXPECT_TRUE(lBitmap.Empty());
    EXPECT_EQ(lBitmap.Width(), 0);
    EXPECT_EQ(lBitmap.Height(), 5);
    EXPECT_THROW(lBitmap.SetSize(-1, 2), BitmapError);
    // Neither side is large alone, but 2^15 * 2^14 is 2^29 pixels, twice the 2^28 that loading may
    // give.
    EXPECT_THROW(lBitmap.SetSize(1 << 15, 1 << 14), BitmapError);
}

}  // namespace
