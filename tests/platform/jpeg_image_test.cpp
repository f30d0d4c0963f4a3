#include "JpegImage.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <string>
#include <vector>
#include "support/TempPath.h"

using platform::Bitmap;
using platform::JpegError;
using platform::JpegImage;
using platform::MemoryStream;
using platform::PixelFormat;

namespace {

class TestJpeg : public JpegImage {
public:
    using JpegImage::DecodedBitmap;
};

enum class Space { Rgb, Grey, Cmyk, Ycck };

struct Options {
    Space space = Space::Rgb;
    bool progressive = false;
    bool arithmetic = false;
    bool adobeMarker = true;  // CMYK/YCCK only: Adobe's APP14 marker, with the inks stored inverted
    int quality = 95;
};

// Channel values of one pixel: R G B, a grey level, or C M Y K ink (255 = full ink).
using Pixel = std::array<uint8_t, 4>;

std::vector<uint8_t> Encode(int width, int height, const std::function<Pixel(int, int)> &pixelAt, Options o)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    const bool cmyk = o.space == Space::Cmyk || o.space == Space::Ycck;
    cinfo.input_components = cmyk ? 4 : o.space == Space::Grey ? 1 : 3;
    cinfo.in_color_space = cmyk ? JCS_CMYK : o.space == Space::Grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (o.space == Space::Ycck)
        jpeg_set_colorspace(&cinfo, JCS_YCCK);
    if (cmyk)
        cinfo.write_Adobe_marker = o.adobeMarker;
    jpeg_set_quality(&cinfo, o.quality, TRUE);
    cinfo.arith_code = o.arithmetic;
    if (o.progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(width * cinfo.input_components));
    while (cinfo.next_scanline < cinfo.image_height) {
        for (int x = 0; x < width; ++x) {
            const Pixel p = pixelAt(x, static_cast<int>(cinfo.next_scanline));
            for (int c = 0; c < cinfo.input_components; ++c)
                row[static_cast<size_t>(x * cinfo.input_components + c)] =
                    cmyk && o.adobeMarker ? static_cast<JSAMPLE>(255 - p[c]) : p[c];
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&cinfo, &pointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// Left half red, right half blue, in flat 16-pixel blocks so that the codec keeps them nearly exact.
Pixel RedBlueRgb(int x, int)
{
    return x < 16 ? Pixel{255, 0, 0} : Pixel{0, 0, 255};
}
Pixel RedBlueInk(int x, int)
{
    return x < 16 ? Pixel{0, 255, 255, 0} : Pixel{255, 255, 0, 0};
}
Pixel GreyLevels(int x, int)
{
    return x < 16 ? Pixel{50} : Pixel{200};
}

// Busy pseudo-random content, so that the entropy data is long enough to cut.
Pixel Noise(int x, int y)
{
    const auto v = static_cast<uint32_t>(x * 7919 + y * 104729) * 2654435761u;
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8)};
}

MemoryStream StreamOf(const std::vector<uint8_t> &bytes)
{
    MemoryStream stream;
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    return stream;
}

const Bitmap &Decode(TestJpeg &jpeg, const std::vector<uint8_t> &bytes)
{
    MemoryStream stream = StreamOf(bytes);
    jpeg.LoadFromStream(stream);
    return jpeg.DecodedBitmap();
}

struct ColourCase {
    const char *name;
    Options options;
    Pixel (*pixel)(int, int);
    QRgb left;
    QRgb right;
};

const ColourCase kColourCases[] = {
    {"baseline", {}, RedBlueRgb, qRgb(255, 0, 0), qRgb(0, 0, 255)},
    {"progressive", {.progressive = true}, RedBlueRgb, qRgb(255, 0, 0), qRgb(0, 0, 255)},
    {"arithmetic", {.arithmetic = true}, RedBlueRgb, qRgb(255, 0, 0), qRgb(0, 0, 255)},
    {"progressive_arithmetic", {.progressive = true, .arithmetic = true}, RedBlueRgb, qRgb(255, 0, 0), qRgb(0, 0, 255)},
    {"grey_to_colour", {.space = Space::Grey}, GreyLevels, qRgb(50, 50, 50), qRgb(200, 200, 200)},
    {"cmyk_adobe_inverted", {.space = Space::Cmyk}, RedBlueInk, qRgb(255, 0, 0), qRgb(0, 0, 255)},
    {"cmyk_plain", {.space = Space::Cmyk, .adobeMarker = false}, RedBlueInk, qRgb(255, 0, 0), qRgb(0, 0, 255)},
    {"ycck_adobe", {.space = Space::Ycck}, RedBlueInk, qRgb(255, 0, 0), qRgb(0, 0, 255)},
};

class JpegColourTest : public testing::TestWithParam<ColourCase> {};

void ExpectNear(QRgb actual, QRgb expected)
{
    EXPECT_NEAR(qRed(actual), qRed(expected), 8);
    EXPECT_NEAR(qGreen(actual), qGreen(expected), 8);
    EXPECT_NEAR(qBlue(actual), qBlue(expected), 8);
}

TEST_P(JpegColourTest, DecodesTo24BitColour)
{
    const ColourCase &c = GetParam();
    TestJpeg jpeg;
    const Bitmap &bitmap = Decode(jpeg, Encode(32, 16, c.pixel, c.options));
    ASSERT_EQ(bitmap.Width(), 32);
    ASSERT_EQ(bitmap.Height(), 16);
    EXPECT_EQ(bitmap.GetPixelFormat(), PixelFormat::Bit24);
    EXPECT_EQ(bitmap.Image().format(), QImage::Format_RGB888);
    ExpectNear(bitmap.Image().pixel(4, 8), c.left);
    ExpectNear(bitmap.Image().pixel(27, 8), c.right);
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegColourTest, testing::ValuesIn(kColourCases),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<uint8_t> NoisyJpeg(bool progressive)
{
    return Encode(64, 64, Noise, {.progressive = progressive});
}

// Offset of the precision byte of the frame header (SOF0 or SOF2).
size_t FrameHeader(const std::vector<uint8_t> &bytes)
{
    for (size_t i = 2; i + 9 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2))
            return i + 4;
    ADD_FAILURE() << "no frame header";
    return 0;
}

struct BadCase {
    const char *name;
    std::function<std::vector<uint8_t>()> bytes;
    const char *messageWords;
};

std::vector<BadCase> BadCases()
{
    return {
        {"empty", [] { return std::vector<uint8_t>{}; }, "no data"},
        {"not_a_jpeg", [] { return std::vector<uint8_t>{'B', 'M', 1, 2, 3, 4}; }, "Not a JPEG file"},
        {"header_only",
         [] {
             auto b = NoisyJpeg(false);
             b.resize(FrameHeader(b));
             return b;
         },
         "JPEG"},
        {"cut_in_half",
         [] {
             auto b = NoisyJpeg(false);
             b.resize(b.size() / 2);
             return b;
         },
         "truncated"},
        {"progressive_cut_in_half",
         [] {
             auto b = NoisyJpeg(true);
             b.resize(b.size() / 2);
             return b;
         },
         "truncated"},
        {"twelve_bit_precision",
         [] {
             auto b = NoisyJpeg(false);
             b[FrameHeader(b)] = 12;
             return b;
         },
         "precision 12"},
        {"absurd_dimensions",
         [] {
             auto b = NoisyJpeg(false);
             const size_t at = FrameHeader(b);
             b[at + 1] = 0x75;  // 30000 x 30000
             b[at + 2] = 0x30;
             b[at + 3] = 0x75;
             b[at + 4] = 0x30;
             return b;
         },
         "larger than the limit"},
        {"zero_width",
         [] {
             auto b = NoisyJpeg(false);
             const size_t at = FrameHeader(b);
             b[at + 3] = 0;
             b[at + 4] = 0;
             return b;
         },
         "JPEG"},
    };
}

class JpegBadDataTest : public testing::TestWithParam<BadCase> {};

TEST_P(JpegBadDataTest, ThrowsJpegErrorNamingTheProblem)
{
    const BadCase &c = GetParam();
    TestJpeg jpeg;
    MemoryStream stream = StreamOf(c.bytes());
    jpeg.LoadFromStream(stream);
    try {
        jpeg.DecodedBitmap();
        FAIL() << "no exception";
    } catch (const JpegError &error) {
        EXPECT_NE(std::string(error.what()).find(c.messageWords), std::string::npos) << error.what();
    }
    // The failure is not remembered as a picture: asking again fails again.
    EXPECT_THROW(jpeg.Width(), JpegError);
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegBadDataTest, testing::ValuesIn(BadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Cut anywhere, a JPEG either decodes whole or fails with JpegError (the sanitizer run checks the reads).
TEST(JpegBadData, EveryTruncationFailsCleanly)
{
    for (bool progressive : {false, true}) {
        const std::vector<uint8_t> whole = NoisyJpeg(progressive);
        for (size_t size = 0; size + 2 < whole.size(); size += 97) {
            TestJpeg jpeg;
            EXPECT_THROW(Decode(jpeg, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(size))),
                         JpegError)
                << (progressive ? "progressive" : "baseline") << " cut to " << size << " bytes";
        }
    }
}

// Damage inside the entropy data: libjpeg recovers (the picture decodes, damaged) or fails; it never crashes.
TEST(JpegBadData, DamagedEntropyDataDecodesOrFailsCleanly)
{
    for (bool progressive : {false, true}) {
        std::vector<uint8_t> bytes = NoisyJpeg(progressive);
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
            bytes[i] = static_cast<uint8_t>(bytes[i] * 31 + 7);
        TestJpeg jpeg;
        try {
            const Bitmap &bitmap = Decode(jpeg, bytes);
            EXPECT_EQ(bitmap.Width(), 64);
            EXPECT_EQ(bitmap.Height(), 64);
        } catch (const JpegError &error) {
            EXPECT_STRNE(error.what(), "");
        }
    }
}

// Each byte of the markers and tables set to 0 or 0xFF: a picture or a JpegError, nothing else.
TEST(JpegBadData, DamagedHeaderBytesDecodeOrFailCleanly)
{
    const std::vector<uint8_t> whole = Encode(16, 16, RedBlueRgb, {});
    const size_t headerEnd = FrameHeader(whole) + 200;
    for (size_t at = 0; at < std::min(headerEnd, whole.size()); ++at) {
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
            std::vector<uint8_t> damaged = whole;
            damaged[at] = value;
            TestJpeg jpeg;
            try {
                const Bitmap &bitmap = Decode(jpeg, damaged);
                EXPECT_LE(int64_t{bitmap.Width()} * bitmap.Height(), int64_t{1} << 28) << "byte " << at;
            } catch (const JpegError &) {
            }
        }
    }
}

// A baseline file whose rows are all present but whose end marker is missing decodes in full.
TEST(JpegImage, MissingEndMarkerAfterTheLastRowIsHarmless)
{
    const std::vector<uint8_t> whole = NoisyJpeg(false);
    TestJpeg complete;
    const QImage expected = Decode(complete, whole).Image();
    TestJpeg cut;
    EXPECT_EQ(Decode(cut, std::vector<uint8_t>(whole.begin(), whole.end() - 2)).Image(), expected);
}

TEST(JpegImage, ReadsFromTheStreamPositionAndDecodesOnce)
{
    const std::vector<uint8_t> bytes = Encode(32, 16, RedBlueRgb, {});
    MemoryStream stream;
    stream.Write("junk", 4);
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(4);
    TestJpeg jpeg;
    jpeg.LoadFromStream(stream);
    EXPECT_EQ(stream.Position(), stream.Size());
    EXPECT_EQ(jpeg.Width(), 32);
    EXPECT_EQ(jpeg.Height(), 16);
    const Bitmap *first = &jpeg.DecodedBitmap();
    EXPECT_EQ(&jpeg.DecodedBitmap(), first);

    // Loading new data replaces the picture.
    MemoryStream grey = StreamOf(Encode(8, 24, GreyLevels, {.space = Space::Grey}));
    jpeg.LoadFromStream(grey);
    EXPECT_EQ(jpeg.Width(), 8);
    EXPECT_EQ(jpeg.Height(), 24);
}

TEST(JpegImage, LoadsAFileAndNamesAMissingOne)
{
    const auto path = test_support::UniqueTempPath("quorvex_jpeg_test.jpg");
    StreamOf(Encode(32, 16, RedBlueRgb, {})).SaveToFile(path.string());
    TestJpeg jpeg;
    jpeg.LoadFromFile(path.string());
    EXPECT_EQ(jpeg.Width(), 32);
    std::filesystem::remove(path);
    try {
        jpeg.LoadFromFile(path.string());
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    }
}

}  // namespace
