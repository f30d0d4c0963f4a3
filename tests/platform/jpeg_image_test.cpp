/*
 * Builds small JPEGs in memory with libjpeg, loads them into JpegImage and checks the decoded
 * bitmap or the error raised. Encode turns a pixel function and a set of options into bytes;
 * Decode feeds such bytes through a stream and returns the picture. The colour tests compare one
 * sample from each half of a two-colour image. The damage tests cut or patch valid files, using
 * FrameHeader to find the bytes to change, and accept a JpegError or, where recovery is possible,
 * a picture. The last tests cover stream position, reloading and files.
 */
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
#include "support/MemoryStreams.h"
#include "support/TempPath.h"

using platform::Bitmap;
using platform::JpegError;
using platform::JpegImage;
using platform::MemoryStream;
using platform::PixelFormat;

namespace {

using test_support::StreamOf;

// Republishes DecodedBitmap in a public section so that the tests can inspect the pixels and not
// just the size.
class TestJpeg : public JpegImage {
public:
    using JpegImage::DecodedBitmap;
};

// Cmyk and Ycck take the same ink values as input; for Ycck libjpeg converts them while
// compressing.
enum class Space { Rgb, Grey, Cmyk, Ycck };

// The cases below use designated initializers, which must follow declaration order, so reordering
// these fields breaks their compilation.
struct Options {
    Space space = Space::Rgb;
    bool progressive = false;
    bool arithmetic = false;
    bool adobeMarker = true;  // CMYK/YCCK only: Adobe's APP14 marker, with the inks stored inverted
    int quality = 95;
};

// Channel values of one pixel: R G B, a grey level, or C M Y K ink (255 = full ink).
using Pixel = std::array<uint8_t, 4>;

std::vector<uint8_t> Encode(int aWidth, int aHeight, const std::function<Pixel(int, int)> &aPixelAt, Options o)
{
    jpeg_compress_struct lCinfo;
    jpeg_error_mgr lErrors;
    // The standard handler ends the process on a fatal libjpeg error, so an invalid option
    // combination stops the whole test program instead of failing one test.
    lCinfo.err = jpeg_std_error(&lErrors);
    jpeg_create_compress(&lCinfo);
    unsigned char *lBuffer = nullptr;
    unsigned long lSize = 0;
    // With a null buffer and size 0, libjpeg allocates the output itself and grows it as needed.
    // The caller owns the result.
    jpeg_mem_dest(&lCinfo, &lBuffer, &lSize);
    lCinfo.image_width = static_cast<JDIMENSION>(aWidth);
    lCinfo.image_height = static_cast<JDIMENSION>(aHeight);
    const bool lCmyk = o.space == Space::Cmyk || o.space == Space::Ycck;
    lCinfo.input_components = lCmyk ? 4 : o.space == Space::Grey ? 1 : 3;
    lCinfo.in_color_space = lCmyk ? JCS_CMYK : o.space == Space::Grey ? JCS_GRAYSCALE : JCS_RGB;
    // This reads in_color_space to choose the file's colour space and resets the other settings,
    // so it must come after the input description and before the choices below.
    jpeg_set_defaults(&lCinfo);
    if (o.space == Space::Ycck)
        jpeg_set_colorspace(&lCinfo, JCS_YCCK);
    // Both jpeg_set_defaults and jpeg_set_colorspace set this flag for four-channel images, so the
    // override has to follow them.
    if (lCmyk)
        lCinfo.write_Adobe_marker = o.adobeMarker;
    jpeg_set_quality(&lCinfo, o.quality, TRUE);
    lCinfo.arith_code = o.arithmetic;
    // The scan script depends on the component count and colour space, so it is built once those
    // are final.
    if (o.progressive)
        jpeg_simple_progression(&lCinfo);
    jpeg_start_compress(&lCinfo, TRUE);
    std::vector<JSAMPLE> lRow(static_cast<size_t>(aWidth * lCinfo.input_components));
    // jpeg_write_scanlines advances next_scanline, which both ends this loop and supplies y to the
    // pixel function.
    while (lCinfo.next_scanline < lCinfo.image_height) {
        for (int x = 0; x < aWidth; ++x) {
            const Pixel p = aPixelAt(x, static_cast<int>(lCinfo.next_scanline));
            // With the Adobe marker the inks are flipped here: no ink (0) is stored as 255 and
            // full ink (255) as 0. Without it they are stored as given.
            for (int c = 0; c < lCinfo.input_components; ++c)
                lRow[static_cast<size_t>(x * lCinfo.input_components + c)] =
                    lCmyk && o.adobeMarker ? static_cast<JSAMPLE>(255 - p[c]) : p[c];
        }
        JSAMPROW lPointer = lRow.data();
        jpeg_write_scanlines(&lCinfo, &lPointer, 1);
    }
    jpeg_finish_compress(&lCinfo);
    jpeg_destroy_compress(&lCinfo);
    // lBuffer and lSize are final only after jpeg_finish_compress. Destroying the compressor does
    // not release the buffer, hence the copy and the explicit free.
    std::vector<uint8_t> lBytes(lBuffer, lBuffer + lSize);
    std::free(lBuffer);
    return lBytes;
}

// Left half red, right half blue, in flat 16-pixel blocks so that the codec keeps them nearly exact.
Pixel RedBlueRgb(int x, int)
{
    // The colour edge at x = 16 falls on a block boundary even with libjpeg's default halved
    // chroma resolution, so the two colours do not bleed into each other.
    return x < 16 ? Pixel{255, 0, 0} : Pixel{0, 0, 255};
}
Pixel RedBlueInk(int x, int)
{
    // Full magenta and yellow give red, full cyan and magenta give blue, so the ink cases can
    // expect the same colours as the RGB ones.
    return x < 16 ? Pixel{0, 255, 255, 0} : Pixel{255, 255, 0, 0};
}
Pixel GreyLevels(int x, int)
{
    // The remaining channels are zero and are not read, because grey input has one component.
    return x < 16 ? Pixel{50} : Pixel{200};
}

// Busy pseudo-random content, so that the entropy data is long enough to cut.
Pixel Noise(int x, int y)
{
    // The unsigned multiplication wraps, which is well defined, and the result depends only on x
    // and y, so each run encodes the same content.
    const auto v = static_cast<uint32_t>(x * 7919 + y * 104729) * 2654435761u;
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8)};
}

// The returned reference is used while aJpeg is alive, so callers keep the TestJpeg in a named
// variable. Decoding happens before the local stream goes away.
const Bitmap &Decode(TestJpeg &aJpeg, const std::vector<uint8_t> &aBytes)
{
    MemoryStream lStream = StreamOf(aBytes);
    aJpeg.LoadFromStream(lStream);
    return aJpeg.DecodedBitmap();
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores. left and right are the colours expected in the two halves.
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

// JPEG is lossy, so each channel may differ by up to 8: 247 passes for an expected 255, 246 does
// not. Alpha is not compared.
void ExpectNear(QRgb aActual, QRgb aExpected)
{
    EXPECT_NEAR(qRed(aActual), qRed(aExpected), 8);
    EXPECT_NEAR(qGreen(aActual), qGreen(aExpected), 8);
    EXPECT_NEAR(qBlue(aActual), qBlue(aExpected), 8);
}

TEST_P(JpegColourTest, DecodesTo24BitColour)
{
    const ColourCase &c = GetParam();
    TestJpeg lJpeg;
    const Bitmap &lBitmap = Decode(lJpeg, Encode(32, 16, c.pixel, c.options));
    ASSERT_EQ(lBitmap.Width(), 32);
    ASSERT_EQ(lBitmap.Height(), 16);
    EXPECT_EQ(lBitmap.GetPixelFormat(), PixelFormat::Bit24);
    EXPECT_EQ(lBitmap.Image().format(), QImage::Format_RGB888);
    // x = 4 and x = 27 lie well inside their halves, away from the edge at 16.
    ExpectNear(lBitmap.Image().pixel(4, 8), c.left);
    ExpectNear(lBitmap.Image().pixel(27, 8), c.right);
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegColourTest, testing::ValuesIn(kColourCases),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<uint8_t> NoisyJpeg(bool aProgressive)
{
    return Encode(64, 64, Noise, {.progressive = aProgressive});
}

// Offset of the precision byte of the frame header (SOF0 or SOF2).
size_t FrameHeader(const std::vector<uint8_t> &aBytes)
{
    // Starts after the two-byte start marker. From a match at i come two marker bytes and two
    // length bytes, so precision is at i + 4, height at i + 5 and i + 6, width at i + 7 and i + 8;
    // the loop bound keeps these in range. Arithmetic-coded files use other markers and are not
    // found.
    for (size_t i = 2; i + 9 < aBytes.size(); ++i)
        if (aBytes[i] == 0xFF && (aBytes[i + 1] == 0xC0 || aBytes[i + 1] == 0xC2))
            return i + 4;
    ADD_FAILURE() << "no frame header";
    return 0;
}

// bytes is a function, so the file is built when its test runs. messageWords must occur in the
// error text, with matching case.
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
             // Keeps the frame marker and its length but drops the precision byte and everything
             // after it.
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
             const size_t lAt = FrameHeader(b);
             // Height and width are big-endian, and 0x7530 is 30000. That claims 900 million
             // pixels, while the actual data still covers 64 x 64.
             b[lAt + 1] = 0x75;  // 30000 x 30000
             b[lAt + 2] = 0x30;
             b[lAt + 3] = 0x75;
             b[lAt + 4] = 0x30;
             return b;
         },
         "larger than the limit"},
        {"zero_width",
         [] {
             auto b = NoisyJpeg(false);
             const size_t lAt = FrameHeader(b);
             // Offsets 3 and 4 past the precision byte hold the width; the height stays 64.
             b[lAt + 3] = 0;
             b[lAt + 4] = 0;
             return b;
         },
         "JPEG"},
    };
}

class JpegBadDataTest : public testing::TestWithParam<BadCase> {};

TEST_P(JpegBadDataTest, ThrowsJpegErrorNamingTheProblem)
{
    const BadCase &c = GetParam();
    TestJpeg lJpeg;
    MemoryStream lStream = StreamOf(c.bytes());
    // Loading sits outside the try block, so the error has to come from decoding; an exception
    // here would fail the test.
    lJpeg.LoadFromStream(lStream);
    try {
        lJpeg.DecodedBitmap();
        FAIL() << "no exception";
    } catch (const JpegError &lError) {
        EXPECT_NE(std::string(lError.what()).find(c.messageWords), std::string::npos) << lError.what();
    }
    // The failure is not remembered as a picture: asking again fails again.
    EXPECT_THROW(lJpeg.Width(), JpegError);
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegBadDataTest, testing::ValuesIn(BadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Cut anywhere, a JPEG either decodes whole or fails with JpegError (the sanitizer run checks the reads).
TEST(JpegBadData, EveryTruncationFailsCleanly)
{
    for (bool lProgressive : {false, true}) {
        const std::vector<uint8_t> lWhole = NoisyJpeg(lProgressive);
        // Tries sizes 0, 97, 194 and so on. The bound leaves out the cut that loses just the
        // two-byte end marker, since such a file can still decode in full.
        for (size_t lSize = 0; lSize + 2 < lWhole.size(); lSize += 97) {
            TestJpeg lJpeg;
            EXPECT_THROW(Decode(lJpeg, std::vector<uint8_t>(lWhole.begin(), lWhole.begin() + static_cast<long>(lSize))),
                         JpegError)
                << (lProgressive ? "progressive" : "baseline") << " cut to " << lSize << " bytes";
        }
    }
}

// Damage inside the entropy data: libjpeg recovers (the picture decodes, damaged) or fails; it never crashes.
TEST(JpegBadData, DamagedEntropyDataDecodesOrFailsCleanly)
{
    for (bool lProgressive : {false, true}) {
        std::vector<uint8_t> lBytes = NoisyJpeg(lProgressive);
        // Each of the 64 bytes really changes: x * 31 + 7 differs from x by 30x + 7, which is odd
        // and so never a multiple of 256. For example, 0 becomes 7 and 255 becomes 232.
        for (size_t i = lBytes.size() / 2; i < lBytes.size() / 2 + 64; ++i)
            lBytes[i] = static_cast<uint8_t>(lBytes[i] * 31 + 7);
        TestJpeg lJpeg;
        try {
            const Bitmap &lBitmap = Decode(lJpeg, lBytes);
            // The damage starts halfway through the file, well after the frame header, so a
            // recovered picture must keep its size.
            EXPECT_EQ(lBitmap.Width(), 64);
            EXPECT_EQ(lBitmap.Height(), 64);
        } catch (const JpegError &lError) {
            EXPECT_STRNE(lError.what(), "");
        }
    }
}

// Each byte of the markers and tables set to 0 or 0xFF: a picture or a JpegError, nothing else.
TEST(JpegBadData, DamagedHeaderBytesDecodeOrFailCleanly)
{
    const std::vector<uint8_t> lWhole = Encode(16, 16, RedBlueRgb, {});
    const size_t lHeaderEnd = FrameHeader(lWhole) + 200;
    // The range runs 200 bytes past the precision byte, capped at the file size so that the write
    // below stays in bounds.
    for (size_t lAt = 0; lAt < std::min(lHeaderEnd, lWhole.size()); ++lAt) {
        for (uint8_t lValue : {uint8_t{0x00}, uint8_t{0xFF}}) {
            std::vector<uint8_t> lDamaged = lWhole;
            lDamaged[lAt] = lValue;
            TestJpeg lJpeg;
            try {
                const Bitmap &lBitmap = Decode(lJpeg, lDamaged);
                // The product is taken in 64 bits so it cannot overflow. Setting the width's high
                // byte to 0xFF turns 16 into 65296, giving 1044736 pixels, under the bound of
                // 268435456.
                EXPECT_LE(int64_t{lBitmap.Width()} * lBitmap.Height(), int64_t{1} << 28) << "byte " << lAt;
            } catch (const JpegError &) {
            }
        }
    }
}

// A baseline file whose rows are all present but whose end marker is missing decodes in full.
TEST(JpegImage, MissingEndMarkerAfterTheLastRowIsHarmless)
{
    const std::vector<uint8_t> lWhole = NoisyJpeg(false);
    TestJpeg lComplete;
    const QImage lExpected = Decode(lComplete, lWhole).Image();
    TestJpeg lCut;
    // Dropping two bytes removes exactly the end marker. Comparing with the complete file's image
    // proves that no row was lost or altered.
    EXPECT_EQ(Decode(lCut, std::vector<uint8_t>(lWhole.begin(), lWhole.end() - 2)).Image(), lExpected);
}

TEST(JpegImage, ReadsFromTheStreamPositionAndDecodesOnce)
{
    const std::vector<uint8_t> lBytes = Encode(32, 16, RedBlueRgb, {});
    MemoryStream lStream;
    lStream.Write("junk", 4);
    lStream.Write(lBytes.data(), static_cast<int64_t>(lBytes.size()));
    // Loading must start after the four junk bytes and, as checked below, consume the stream to
    // its end.
    lStream.SetPosition(4);
    TestJpeg lJpeg;
    lJpeg.LoadFromStream(lStream);
    EXPECT_EQ(lStream.Position(), lStream.Size());
    EXPECT_EQ(lJpeg.Width(), 32);
    EXPECT_EQ(lJpeg.Height(), 16);
    const Bitmap *lFirst = &lJpeg.DecodedBitmap();
    // The same address from both calls shows that the picture object is kept between them.
    EXPECT_EQ(&lJpeg.DecodedBitmap(), lFirst);

    // Loading new data replaces the picture.
    MemoryStream lGrey = StreamOf(Encode(8, 24, GreyLevels, {.space = Space::Grey}));
    // The new size differs in both dimensions, so a stale picture would show up in either check.
    lJpeg.LoadFromStream(lGrey);
    EXPECT_EQ(lJpeg.Width(), 8);
    EXPECT_EQ(lJpeg.Height(), 24);
}

TEST(JpegImage, LoadsAFileAndNamesAMissingOne)
{
    const auto lPath = test_support::UniqueTempPath("quorvex_jpeg_test.jpg");
    StreamOf(Encode(32, 16, RedBlueRgb, {})).SaveToFile(lPath.string());
    TestJpeg lJpeg;
    lJpeg.LoadFromFile(lPath.string());
    EXPECT_EQ(lJpeg.Width(), 32);
    // Removing the file cleans up and also makes the second load of the same path fail; the
    // message must then contain that path.
    std::filesystem::remove(lPath);
    try {
        lJpeg.LoadFromFile(lPath.string());
        FAIL() << "no exception";
    } catch (const std::runtime_error &lError) {
        EXPECT_NE(std::string(lError.what()).find(lPath.string()), std::string::npos) << lError.what();
    }
}

}  // namespace
