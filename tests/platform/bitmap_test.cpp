#include "Bitmap.h"
#include "support/BmpBuilder.h"
#include "MemoryStream.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include "support/TempPath.h"

using platform::Bitmap;
using platform::BitmapError;
using platform::MemoryStream;
using platform::PixelFormat;
using testbmp::HeaderKind;
using testbmp::Rgb;

namespace {

constexpr int kW = 5;  // odd: rows need fill bytes in every format
constexpr int kH = 3;

const std::vector<Rgb> kPalette = {{10, 20, 30}, {200, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Palette index of pixel (x, y), y = 0 at the top.
int IndexAt(int x, int y, int colors)
{
    return (x + y) % colors;
}

// Packs palette indices into stored rows (bottom row first unless top-down), most significant bits first.
std::vector<uint8_t> PackIndexed(int bits, bool topDown, int colors)
{
    const size_t stride = (kW * bits + 31) / 32 * 4;
    std::vector<uint8_t> out(stride * kH, 0);
    for (int stored = 0; stored < kH; ++stored) {
        const int y = topDown ? stored : kH - 1 - stored;
        for (int x = 0; x < kW; ++x) {
            const int bit = x * bits;
            out[stored * stride + bit / 8] |= static_cast<uint8_t>(IndexAt(x, y, colors) << (8 - bits - bit % 8));
        }
    }
    return out;
}

std::vector<Rgb> IndexedPicture(int colors)
{
    std::vector<Rgb> out;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            out.push_back(kPalette[IndexAt(x, y, colors)]);
    return out;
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
    return kDirect[(x + 2 * y) % 6];
}

std::vector<Rgb> DirectPicture(bool as565 = false)
{
    std::vector<Rgb> out;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            out.push_back(as565 ? DirectAt(x, y).rgb565 : DirectAt(x, y).rgb);
    return out;
}

// bytesOf writes one pixel's stored bytes.
std::vector<uint8_t> PackDirect(int bytesPerPixel, bool topDown,
                                const std::function<void(std::vector<uint8_t> &, const DirectColour &)> &bytesOf)
{
    const size_t stride = (kW * bytesPerPixel + 3) / 4 * 4;
    std::vector<uint8_t> out;
    for (int stored = 0; stored < kH; ++stored) {
        const int y = topDown ? stored : kH - 1 - stored;
        const size_t start = out.size();
        for (int x = 0; x < kW; ++x)
            bytesOf(out, DirectAt(x, y));
        out.resize(start + stride, 0);
    }
    return out;
}

void Bgr(std::vector<uint8_t> &out, const DirectColour &c)
{
    out.insert(out.end(), {c.rgb.b, c.rgb.g, c.rgb.r});
}

// The 16-bit forms, stored little-endian.
void Little555(std::vector<uint8_t> &out, const DirectColour &c)
{
    out.insert(out.end(), {uint8_t(c.p555), uint8_t(c.p555 >> 8)});
}

void Little565(std::vector<uint8_t> &out, const DirectColour &c)
{
    out.insert(out.end(), {uint8_t(c.p565), uint8_t(c.p565 >> 8)});
}

struct Variant {
    const char *name;
    std::function<std::vector<uint8_t>()> file;
    std::vector<Rgb> expected;  // top row first
    PixelFormat format;
    // Qt's own reader gives the same pixels (an independent check of the expectations). It does not where it
    // scales 16-bit channels by shifting, leaves pixels that RLE jumps over uninitialised, or refuses the file.
    bool qtAgrees;
};

testbmp::BmpLayout Indexed(int bits, int colors, HeaderKind header = HeaderKind::Info, bool topDown = false)
{
    testbmp::BmpLayout s;
    s.header = header;
    s.width = kW;
    s.height = topDown ? -kH : kH;
    s.bitCount = static_cast<uint16_t>(bits);
    s.palette.assign(kPalette.begin(), kPalette.begin() + colors);
    s.colorsUsed = static_cast<uint32_t>(colors);
    s.pixels = PackIndexed(bits, topDown, colors);
    return s;
}

testbmp::BmpLayout Direct(int bits, bool topDown = false)
{
    testbmp::BmpLayout s;
    s.width = kW;
    s.height = topDown ? -kH : kH;
    s.bitCount = static_cast<uint16_t>(bits);
    return s;
}

std::vector<uint8_t> Rle8Pixels()
{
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
    return {
        5, 0x12, 0,    0,     // bottom row: run of five alternating 1, 2; end of line
        0, 3,    0x30, 0x10,  // middle row: literal of three nibbles 3, 0, 1
        2, 0x22, 0,    0,     // run of two; end of line
        0, 2,    1,    0,     // top row: jump one pixel right
        4, 0x33, 0,    1,     // run of four; end of picture
    };
}

// Rows as stored top first, with untouched pixels in palette colour 0.
std::vector<Rgb> FromIndices(std::initializer_list<int> indices)
{
    std::vector<Rgb> out;
    for (int i : indices)
        out.push_back(kPalette[i]);
    return out;
}

std::vector<Variant> Variants()
{
    std::vector<Variant> v;
    v.push_back({"pal1", [] { return testbmp::Build(Indexed(1, 2)); }, IndexedPicture(2), PixelFormat::Bit1, true});
    v.push_back({"pal4", [] { return testbmp::Build(Indexed(4, 4)); }, IndexedPicture(4), PixelFormat::Bit4, true});
    v.push_back({"pal8", [] { return testbmp::Build(Indexed(8, 4)); }, IndexedPicture(4), PixelFormat::Bit8, true});
    v.push_back({"pal8_topdown", [] { return testbmp::Build(Indexed(8, 4, HeaderKind::Info, true)); },
                 IndexedPicture(4), PixelFormat::Bit8, true});
    v.push_back({"pal8_os2_core_header", [] { return testbmp::Build(Indexed(8, 4, HeaderKind::Core)); },
                 IndexedPicture(4), PixelFormat::Bit8, false});
    v.push_back({"pal8_v4_header", [] { return testbmp::Build(Indexed(8, 4, HeaderKind::V4)); }, IndexedPicture(4),
                 PixelFormat::Bit8, true});
    v.push_back({"pal8_v5_header", [] { return testbmp::Build(Indexed(8, 4, HeaderKind::V5)); }, IndexedPicture(4),
                 PixelFormat::Bit8, true});
    v.push_back({"pal8_palette_shorter_than_declared",
                 [] {
                     auto s = Indexed(8, 4);
                     s.colorsUsed = 0;  // declares 256 colours, the pixels start after 4
                     return testbmp::Build(s);
                 },
                 IndexedPicture(4), PixelFormat::Bit8, false});  // Qt refuses it
    v.push_back({"pal8_pixels_after_a_gap",
                 [] {
                     auto s = Indexed(8, 4);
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
                     s.pixels = {5, 1, 0, 2, 0, 2, 0, 1};
                     return testbmp::Build(s);
                 },
                 FromIndices({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}), PixelFormat::Bit8, false});
    v.push_back({"rle8_without_end_of_picture_marker",
                 [] {
                     auto s = Indexed(8, 4);
                     s.compression = 1;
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
                     s.pixels.resize(s.pixels.size() - 1);
                     return testbmp::Build(s);
                 },
                 DirectPicture(), PixelFormat::Bit24, false});
    v.push_back({"rgb32_fourth_byte_ignored",
                 [] {
                     auto s = Direct(32);
                     s.pixels = PackDirect(4, false, [](auto &out, const DirectColour &c) {
                         out.insert(out.end(), {c.rgb.b, c.rgb.g, c.rgb.r, 0x5A});
                     });
                     return testbmp::Build(s);
                 },
                 DirectPicture(), PixelFormat::Bit32, true});
    v.push_back({"rgb32_bitfields_red_in_low_byte",
                 [] {
                     auto s = Direct(32);
                     s.compression = 3;
                     s.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
                     s.masksAfterHeader = true;
                     s.pixels = PackDirect(4, false, [](auto &out, const DirectColour &c) {
                         out.insert(out.end(), {c.rgb.r, c.rgb.g, c.rgb.b, 0});
                     });
                     return testbmp::Build(s);
                 },
                 DirectPicture(), PixelFormat::Bit32, true});
    return v;
}

std::vector<Rgb> Pixels(const QImage &image)
{
    std::vector<Rgb> out;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            out.push_back({uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))});
        }
    return out;
}

MemoryStream StreamOf(const std::vector<uint8_t> &bytes)
{
    MemoryStream stream;
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    return stream;
}

std::vector<uint8_t> BytesOf(const MemoryStream &stream)
{
    return {stream.Memory(), stream.Memory() + stream.Size()};
}

Bitmap Load(const std::vector<uint8_t> &bytes)
{
    MemoryStream stream = StreamOf(bytes);
    Bitmap bitmap;
    bitmap.LoadFromStream(stream);
    return bitmap;
}

QImage QtRead(const std::vector<uint8_t> &bytes)
{
    QImage image;
    image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "BMP");
    return image;
}

class BitmapVariantTest : public testing::TestWithParam<Variant> {};

TEST_P(BitmapVariantTest, LoadsExpectedPixels)
{
    const Variant &v = GetParam();
    const std::vector<uint8_t> bytes = v.file();
    const Bitmap bitmap = Load(bytes);
    ASSERT_EQ(bitmap.Width(), kW);
    ASSERT_EQ(bitmap.Height(), kH);
    EXPECT_EQ(bitmap.GetPixelFormat(), v.format);
    EXPECT_EQ(bitmap.Image().format(), QImage::Format_RGB888);
    EXPECT_EQ(Pixels(bitmap.Image()), v.expected);
    if (v.qtAgrees) {
        EXPECT_EQ(Pixels(QtRead(bytes)), v.expected) << "the expectation disagrees with Qt's reader";
    }
}

// Whatever was loaded, the saved data is 24-bit (32-bit for 32-bit sources) and reads back the same pixels.
TEST_P(BitmapVariantTest, SavesWhatItLoaded)
{
    const Variant &v = GetParam();
    const Bitmap bitmap = Load(v.file());
    MemoryStream saved;
    bitmap.SaveToStream(saved);
    const std::vector<uint8_t> bytes = BytesOf(saved);
    ASSERT_GE(bytes.size(), 54u);
    EXPECT_EQ(bytes[28], v.format == PixelFormat::Bit32 ? 32 : 24);
    EXPECT_EQ(Pixels(Load(bytes).Image()), v.expected);
    EXPECT_EQ(Pixels(QtRead(bytes)), v.expected);
}

INSTANTIATE_TEST_SUITE_P(Variants, BitmapVariantTest, testing::ValuesIn(Variants()),
                         [](const auto &info) { return std::string(info.param.name); });

struct BadFile {
    const char *name;
    std::function<std::vector<uint8_t>()> file;
    const char *messageWords;
};

testbmp::BmpLayout Rle8(std::vector<uint8_t> pixels)
{
    auto s = Indexed(8, 4);
    s.compression = 1;
    s.pixels = std::move(pixels);
    return s;
}

std::vector<uint8_t> Huge(int32_t width, int32_t height)
{
    auto s = Direct(24);
    s.width = width;
    s.height = height;
    s.pixels.assign(64, 0);
    return testbmp::Build(s);
}

std::vector<BadFile> BadFiles()
{
    std::vector<BadFile> v;
    const auto good24 = [] {
        auto s = Direct(24);
        s.pixels = PackDirect(3, false, Bgr);
        return testbmp::Build(s);
    };
    v.push_back({"empty", [] { return std::vector<uint8_t>{}; }, "truncated"});
    v.push_back({"no_signature",
                 [=] {
                     auto b = good24();
                     b[0] = 'P';
                     return b;
                 },
                 "no \"BM\" signature"});
    v.push_back({"cut_inside_info_header",
                 [=] {
                     auto b = good24();
                     b.resize(30);
                     return b;
                 },
                 "info header"});
    v.push_back({"cut_inside_pixels",
                 [=] {
                     auto b = good24();
                     b.resize(b.size() - 20);
                     return b;
                 },
                 "truncated"});
    v.push_back({"header_size_8",
                 [=] {
                     auto b = good24();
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
                     auto s = Direct(0);
                     s.compression = 5;
                     return testbmp::Build(s);
                 },
                 "BI_PNG"});
    v.push_back({"absurd_dimensions", [] { return Huge(20000, 20000); }, "larger than the limit"});
    // 65536 x 65536 is 0 in 32-bit arithmetic.
    v.push_back({"dimensions_overflowing_32_bits", [] { return Huge(65536, 65536); }, "larger than the limit"});
    v.push_back(
        {"dimensions_overflowing_top_down", [] { return Huge(0x7FFFFFFF, -0x7FFFFFFF); }, "larger than the limit"});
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
                     s.pixelOffset = 20;
                     return testbmp::Build(s);
                 },
                 "inside the headers"});
    v.push_back({"palette_missing",
                 [] {
                     auto s = Indexed(8, 4);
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
                     s.masks = {0xF00F, 0x07E0, 0x0010};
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
                     return testbmp::Build(Rle8({0, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1}));
                 },
                 "runs off the picture"});
    v.push_back({"rle_rows_past_the_top",
                 [] {
                     return testbmp::Build(Rle8({0, 0, 0, 0, 0, 0, 2, 1, 0, 1}));
                 },
                 "runs off the picture"});
    v.push_back({"rle_jump_past_the_top", [] { return testbmp::Build(Rle8({0, 2, 0, 4, 0, 1})); }, "jump leaves"});
    v.push_back({"rle_jump_past_row_end", [] { return testbmp::Build(Rle8({0, 2, 200, 0, 0, 1})); }, "jump leaves"});
    v.push_back({"rle_jump_cut_off", [] { return testbmp::Build(Rle8({0, 2, 1})); }, "truncated inside a jump"});
    v.push_back({"rle_data_ends_midway", [] { return testbmp::Build(Rle8({5, 1, 0, 0})); }, "RLE data is truncated"});
    v.push_back({"rle_literal_cut_off", [] { return testbmp::Build(Rle8({0, 5, 1, 2})); }, "literal"});
    v.push_back({"rle_top_down",
                 [] {
                     auto s = Rle8({5, 1, 0, 1});
                     s.height = -kH;
                     return testbmp::Build(s);
                 },
                 "top-down"});
    return v;
}

class BitmapBadFileTest : public testing::TestWithParam<BadFile> {};

TEST_P(BitmapBadFileTest, ThrowsNamingTheProblemAndKeepsThePicture)
{
    const BadFile &bad = GetParam();
    Bitmap bitmap;
    bitmap.SetSize(2, 1);
    bitmap.SetPixelFormat(PixelFormat::Bit8);
    const std::vector<uint8_t> bytes = bad.file();
    MemoryStream stream = StreamOf(bytes);
    try {
        bitmap.LoadFromStream(stream);
        FAIL() << "no exception";
    } catch (const BitmapError &error) {
        EXPECT_NE(std::string(error.what()).find(bad.messageWords), std::string::npos) << error.what();
    }
    EXPECT_EQ(bitmap.Width(), 2);
    EXPECT_EQ(bitmap.Height(), 1);
    EXPECT_EQ(bitmap.GetPixelFormat(), PixelFormat::Bit8);
    EXPECT_EQ(stream.Position(), 0);
}

// Every prefix of a valid file is refused cleanly (the sanitizer run catches any read past the end).
TEST(BitmapBadFile, EveryTruncationOfEveryVariantFailsCleanly)
{
    for (const Variant &v : Variants()) {
        const std::vector<uint8_t> bytes = v.file();
        for (size_t size = 0; size + 1 < bytes.size(); ++size) {
            // The last row's fill bytes may be missing; anything shorter must be refused.
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
            try {
                const Bitmap b = Load(cut);
                EXPECT_GE(size, bytes.size() - 3) << v.name << " cut to " << size << " bytes loaded";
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
    const auto highDimensionByte = [](size_t at) { return at == 20 || at == 21 || at == 24 || at == 25; };
    for (const Variant &v : Variants()) {
        const std::vector<uint8_t> bytes = v.file();
        for (size_t at = 0; at < std::min<size_t>(bytes.size(), 140); ++at) {
            if (highDimensionByte(at))
                continue;
            for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}, uint8_t(bytes[at] + 1)}) {
                std::vector<uint8_t> damaged = bytes;
                damaged[at] = value;
                try {
                    const Bitmap b = Load(damaged);
                    EXPECT_LE(int64_t{b.Width()} * b.Height(), int64_t{1} << 28) << v.name << " byte " << at;
                } catch (const BitmapError &) {
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BadFiles, BitmapBadFileTest, testing::ValuesIn(BadFiles()),
                         [](const auto &info) { return std::string(info.param.name); });

Bitmap Picture3x2()
{
    QImage image(3, 2, QImage::Format_RGB888);
    const QRgb colours[] = {qRgb(1, 2, 3),    qRgb(4, 5, 6),    qRgb(7, 8, 9),
                            qRgb(10, 11, 12), qRgb(13, 14, 15), qRgb(16, 17, 18)};
    for (int i = 0; i < 6; ++i)
        image.setPixel(i % 3, i / 3, colours[i]);
    Bitmap bitmap;
    bitmap.SetImage(image);
    return bitmap;
}

TEST(BitmapSave, Writes24BitFileDataBottomRowFirstAfterWhatTheStreamHeld)
{
    MemoryStream stream;
    stream.Write("xyz", 3);
    Picture3x2().SaveToStream(stream);
    const std::vector<uint8_t> all = BytesOf(stream);
    ASSERT_EQ(all.size(), 3u + 54 + 2 * 12);
    const std::vector<uint8_t> b(all.begin() + 3, all.end());
    const std::vector<uint8_t> header = {
        'B', 'M', 78, 0, 0, 0, 0, 0, 0,  0, 54, 0, 0, 0,  // file header: size 78, pixels at 54
        40,  0,   0,  0, 3, 0, 0, 0, 2,  0, 0,  0,        // info header: 40 bytes, 3 x 2
        1,   0,   24, 0, 0, 0, 0, 0, 24, 0, 0,  0,        // 1 plane, 24 bits, no compression, 24 bytes
    };
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 38), header);
    const std::vector<uint8_t> rows = {
        12, 11, 10, 15, 14, 13, 18, 17, 16, 0, 0, 0,  // bottom row first, B G R, filled to 12 bytes
        3,  2,  1,  6,  5,  4,  9,  8,  7,  0, 0, 0,
    };
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), rows);
    EXPECT_EQ(std::string(all.begin(), all.begin() + 3), "xyz");
}

TEST(BitmapSave, EmptyBitmapWritesHeadersOnly)
{
    MemoryStream stream;
    Bitmap().SaveToStream(stream);
    ASSERT_EQ(stream.Size(), 54);
    const std::vector<uint8_t> b = BytesOf(stream);
    EXPECT_EQ(b[18], 0);  // width
    EXPECT_EQ(b[22], 0);  // height
    EXPECT_EQ(b[28], 24);
}

// A side of 0 leaves no pixels but the other side is kept, through saving and loading.
TEST(BitmapSave, PictureWithoutRowsKeepsItsWidth)
{
    Bitmap bitmap;
    bitmap.SetSize(5, 0);
    MemoryStream stream;
    bitmap.SaveToStream(stream);
    ASSERT_EQ(stream.Size(), 54);
    const std::vector<uint8_t> b = BytesOf(stream);
    EXPECT_EQ(b[18], 5);
    EXPECT_EQ(b[22], 0);
    stream.SetPosition(0);
    Bitmap loaded;
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.Width(), 5);
    EXPECT_EQ(loaded.Height(), 0);
    EXPECT_TRUE(loaded.Empty());
}

TEST(BitmapSave, ThirtyTwoBitUntilSetTo24)
{
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(10, 20, 30, 40));
    image.setPixel(1, 0, qRgba(50, 60, 70, 255));
    Bitmap bitmap;
    bitmap.SetImage(image);
    EXPECT_EQ(bitmap.GetPixelFormat(), PixelFormat::Bit32);

    MemoryStream with32;
    bitmap.SaveToStream(with32);
    std::vector<uint8_t> b = BytesOf(with32);
    ASSERT_EQ(b.size(), 54u + 8);
    EXPECT_EQ(b[28], 32);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), (std::vector<uint8_t>{30, 20, 10, 40, 70, 60, 50, 255}));

    bitmap.SetPixelFormat(PixelFormat::Bit24);
    MemoryStream with24;
    bitmap.SaveToStream(with24);
    b = BytesOf(with24);
    ASSERT_EQ(b.size(), 54u + 8);
    EXPECT_EQ(b[28], 24);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), (std::vector<uint8_t>{30, 20, 10, 70, 60, 50, 0, 0}));
}

TEST(BitmapLoad, ReadsFromTheStreamPositionAndMovesPastTheBitmap)
{
    MemoryStream stream;
    stream.Write("prefix", 6);
    Picture3x2().SaveToStream(stream);
    const int64_t end = stream.Size();
    stream.Write("tail", 4);
    stream.SetPosition(6);
    Bitmap bitmap;
    bitmap.LoadFromStream(stream);
    EXPECT_EQ(Pixels(bitmap.Image()), Pixels(Picture3x2().Image()));
    EXPECT_EQ(stream.Position(), end);
}

TEST(BitmapFile, SavesAndLoadsAFileAndNamesAMissingOne)
{
    const std::string path = test_support::UniqueTempPath("quorvex_bitmap_test.bmp").string();
    Picture3x2().SaveToFile(path);
    Bitmap loaded;
    loaded.LoadFromFile(path);
    EXPECT_EQ(Pixels(loaded.Image()), Pixels(Picture3x2().Image()));
    std::filesystem::remove(path);
    try {
        loaded.LoadFromFile(path);
        FAIL() << "no exception";
    } catch (const BitmapError &error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
    EXPECT_EQ(loaded.Width(), 3);
}

TEST(BitmapCopy, AssignTakesAnIndependentCopyWithItsFormat)
{
    Bitmap source = Load(testbmp::Build(Indexed(8, 4)));
    Bitmap copy;
    copy.Assign(source);
    EXPECT_EQ(copy.GetPixelFormat(), PixelFormat::Bit8);
    EXPECT_EQ(Pixels(copy.Image()), IndexedPicture(4));
    copy.Image().setPixel(0, 0, qRgb(1, 1, 1));
    EXPECT_EQ(Pixels(source.Image()), IndexedPicture(4));
    copy.Assign(copy);
    EXPECT_EQ(copy.Width(), kW);
}

// A bitmap without pixels is 0 x 0, never the -1 x -1 of an invalid QSize.
TEST(BitmapSize, NewOrClearedBitmapIsZeroByZero)
{
    Bitmap fresh;
    Bitmap cleared = Picture3x2();
    cleared.SetImage(QImage());
    for (const Bitmap *bitmap : {&fresh, &cleared}) {
        EXPECT_EQ(bitmap->Width(), 0);
        EXPECT_EQ(bitmap->Height(), 0);
        EXPECT_TRUE(bitmap->Empty());
    }
}

TEST(BitmapSize, SetSizeKeepsTheOverlapAndPaintsNewAreaWhite)
{
    Bitmap bitmap = Picture3x2();
    bitmap.SetSize(4, 1);
    ASSERT_EQ(bitmap.Width(), 4);
    ASSERT_EQ(bitmap.Height(), 1);
    EXPECT_EQ(bitmap.Image().pixel(2, 0), qRgb(7, 8, 9));
    EXPECT_EQ(bitmap.Image().pixel(3, 0), qRgb(255, 255, 255));
    bitmap.SetSize(0, 5);
    EXPECT_TRUE(bitmap.Empty());
    EXPECT_EQ(bitmap.Width(), 0);
    EXPECT_EQ(bitmap.Height(), 5);
    EXPECT_THROW(bitmap.SetSize(-1, 2), BitmapError);
    EXPECT_THROW(bitmap.SetSize(1 << 15, 1 << 14), BitmapError);
}

}  // namespace
