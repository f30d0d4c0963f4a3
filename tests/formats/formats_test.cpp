// Every real awkward picture file in the formats folder must give a correct picture or a clear exception.
// CI-only: the folder lives outside the repository; the tests skip when it is absent.
#include "Bitmap.h"
#include "JpegImage.h"
#include "MemoryStream.h"

#include <QImage>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace fs = std::filesystem;
using platform::Bitmap;
using platform::BitmapError;
using platform::JpegError;
using platform::JpegImage;

namespace {

// The build passes the folder in as a macro, so the path is fixed at compile time; whether
// anything is there is decided at run time.
const fs::path kFolder = QUORVEX_FORMATS_DIR;

enum class Reader { Bmp, Jpeg };
// Picks how strictly pixels are compared once size and format have passed. Rows that expect an
// error also carry None, because they return before the oracle is looked at.
enum class Oracle {
    None,     // dimensions only
    Exact,    // Qt's own reader must give the same pixels
    Close,    // Qt scales 4/5/6-bit channels by shifting (4 bits: 0..240), we scale to the full range (0..255)
    Similar,  // another JPEG decoder's output: mean difference below one level
};

// A row is an error case when errorWords is set and a picture case when it is null; the test
// branches on that pointer, not on the zero dimensions. The pointers refer to string literals, so
// copying a row into a test parameter leaves nothing dangling.
struct Expectation {
    const char *file;
    Reader reader;
    int width;  // 0 when an error is expected
    int height;
    Oracle oracle;
    const char *errorWords;  // part of the message when an error is expected
};

// Dimensions as the folder's README gives them (file(1) output).
const Expectation kExpectations[] = {
    {"bmp_24bit_bird.bmp", Reader::Bmp, 192, 144, Oracle::Exact, nullptr},
    {"bmp_24bit_v5header_face_hopper.bmp", Reader::Bmp, 128, 128, Oracle::Exact, nullptr},
    {"bmp_8bit_rle8_face_hopper.bmp", Reader::Bmp, 128, 128, Oracle::Exact, nullptr},
    {"bmpsuite_b_badbitcount.bmp", Reader::Bmp, 0, 0, Oracle::None, "bit count 30000 does not exist"},
    {"bmpsuite_b_baddens1.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},  // density is not used
    {"bmpsuite_b_badrle.bmp", Reader::Bmp, 0, 0, Oracle::None, "RLE"},
    {"bmpsuite_b_reallybig.bmp", Reader::Bmp, 0, 0, Oracle::None, "larger than the limit"},
    {"bmpsuite_b_rletopdown.bmp", Reader::Bmp, 0, 0, Oracle::None, "top-down"},
    {"bmpsuite_b_shortfile.bmp", Reader::Bmp, 0, 0, Oracle::None, "truncated"},
    {"bmpsuite_g_pal1.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal1bg.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal1wb.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal4.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal4rle.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal8.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal8nonsquare.bmp", Reader::Bmp, 127, 32, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal8os2.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal8rle.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal8topdown.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal8v4.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal8v5.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_pal8w126.bmp", Reader::Bmp, 126, 63, Oracle::Exact, nullptr},
    {"bmpsuite_g_rgb16-565.bmp", Reader::Bmp, 127, 64, Oracle::Close, nullptr},
    {"bmpsuite_g_rgb16.bmp", Reader::Bmp, 127, 64, Oracle::Close, nullptr},
    {"bmpsuite_g_rgb24.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_rgb32.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_g_rgb32bf.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"bmpsuite_q_pal2.bmp", Reader::Bmp, 0, 0, Oracle::None, "2 bits per pixel"},
    {"bmpsuite_q_rgb24jpeg.bmp", Reader::Bmp, 0, 0, Oracle::None, "BI_JPEG"},
    {"bmpsuite_q_rgba16-4444.bmp", Reader::Bmp, 127, 64, Oracle::Close, nullptr},
    {"bmpsuite_q_rgba32.bmp", Reader::Bmp, 127, 64, Oracle::Exact, nullptr},
    {"jpeg_12bit_precision_monkey.jpg", Reader::Jpeg, 0, 0, Oracle::None, "precision 12"},
    {"jpeg_arithmetic_coded.jpg", Reader::Jpeg, 227, 149, Oracle::Similar, nullptr},
    {"jpeg_baseline_reference_testorig.jpg", Reader::Jpeg, 227, 149, Oracle::Similar, nullptr},
    {"jpeg_cmyk_icc_person.jpg", Reader::Jpeg, 500, 333, Oracle::Similar, nullptr},
    {"jpeg_cmyk_noprofile_person.jpg", Reader::Jpeg, 500, 333, Oracle::Similar, nullptr},
    {"jpeg_cmyk_text_RED.jpg", Reader::Jpeg, 100, 100, Oracle::Similar, nullptr},
    // Recoverable entropy damage decodes, as in other readers.
    {"jpeg_corrupt_entropy_data_face_hopper.jpg", Reader::Jpeg, 500, 500, Oracle::None, nullptr},
    {"jpeg_corrupt_header.jpg", Reader::Jpeg, 0, 0, Oracle::None, "JPEG decoding failed"},
    // Shown as stored: the EXIF orientation is not applied, so Qt's reader without auto-transform agrees.
    {"jpeg_exif_orientation_2_face_hopper.jpg", Reader::Jpeg, 128, 128, Oracle::Similar, nullptr},
    {"jpeg_exif_orientation_3_face_hopper.jpg", Reader::Jpeg, 128, 128, Oracle::Similar, nullptr},
    {"jpeg_exif_orientation_4_face_hopper.jpg", Reader::Jpeg, 128, 128, Oracle::Similar, nullptr},
    {"jpeg_exif_orientation_5_face_hopper.jpg", Reader::Jpeg, 128, 128, Oracle::Similar, nullptr},
    {"jpeg_exif_orientation_6_face_hopper.jpg", Reader::Jpeg, 128, 128, Oracle::Similar, nullptr},
    {"jpeg_exif_orientation_7_face_hopper.jpg", Reader::Jpeg, 128, 128, Oracle::Similar, nullptr},
    {"jpeg_exif_orientation_8_face_hopper.jpg", Reader::Jpeg, 128, 128, Oracle::Similar, nullptr},
    {"jpeg_gray_crowd_concert.jpg", Reader::Jpeg, 400, 267, Oracle::Similar, nullptr},
    {"jpeg_gray_face_hopper.jpg", Reader::Jpeg, 128, 128, Oracle::Similar, nullptr},
    {"jpeg_large12mp_face_img49.jpg", Reader::Jpeg, 4352, 2903, Oracle::None, nullptr},
    {"jpeg_progressive_face_lennon-1.jpg", Reader::Jpeg, 1400, 1050, Oracle::Similar, nullptr},
    {"jpeg_progressive_face_obama1.jpg", Reader::Jpeg, 1480, 832, Oracle::Similar, nullptr},
    {"jpeg_progressive_large14mp_face_img40.jpg", Reader::Jpeg, 3061, 4600, Oracle::None, nullptr},
    {"jpeg_truncated_10000_bytes.jpg", Reader::Jpeg, 0, 0, Oracle::None, "truncated"},
    // Neither reader takes PNG (the command line reads PNG through Qt); both must say so.
    {"png_rgba32_face_obama.png", Reader::Bmp, 0, 0, Oracle::None, "not a Windows bitmap"},
    {"png_rgba32_face_obama.png", Reader::Jpeg, 0, 0, Oracle::None, "Not a JPEG file"},
};

// GoogleTest finds this overload through the argument's namespace and prints the file name in its
// messages; without it a parameter would be shown as raw bytes.
void PrintTo(const Expectation &e, std::ostream *aOut)
{
    *aOut << e.file;
}

// The using-declaration makes the base class's DecodedBitmap public, so that Load can force
// decoding and reach the pixels.
class DecodedJpeg : public JpegImage {
public:
    using JpegImage::DecodedBitmap;
};

bool FolderPresent()
{
    // A path that does not exist gives false here rather than an exception, which is what lets the
    // tests skip.
    return fs::is_directory(kFolder);
}

// Returns the decoded picture, or the exception's message in `error`.
QImage Load(const Expectation &e, std::string &aError)
{
    const std::string lPath = (kFolder / e.file).string();
    try {
        // The row names the reader, not the file extension, so the same PNG can be handed to both
        // readers.
        if (e.reader == Reader::Bmp) {
            Bitmap lBitmap;
            lBitmap.LoadFromFile(lPath);
            return lBitmap.Image();
        }
        DecodedJpeg lJpeg;
        lJpeg.LoadFromFile(lPath);
        // This call stays inside the try block because a JpegError from decoding is a result under
        // test. The returned QImage shares its pixel data by reference count, so it stays valid
        // after lJpeg is destroyed.
        return lJpeg.DecodedBitmap().Image();
    } catch (const BitmapError &lEx) {
        aError = lEx.what();
    } catch (const JpegError &lEx) {
        aError = lEx.what();
    }
    return {};
}

struct Difference {
    int max = 0;
    double mean = 0;
};

// Both images must have the same size and at least one pixel: the loops take their bounds from
// aOurs, and the mean divides by its area. The test asserts equal sizes before it calls this.
Difference Compare(const QImage &aOurs, const QImage &aReference)
{
    // A reference can arrive indexed, grey or with another channel layout, so both sides are
    // brought to one 32-bit format first.
    const QImage a = aOurs.convertToFormat(QImage::Format_ARGB32);
    const QImage b = aReference.convertToFormat(QImage::Format_ARGB32);
    Difference d;
    double lSum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            // Alpha is left out, so a file with transparency is judged by its colour channels
            // alone.
            for (int lDiff : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) {
                d.max = std::max(d.max, std::abs(lDiff));
                lSum += std::abs(lDiff);
            }
        }
    }
    // Three channels count per pixel: in a 2 x 1 picture with one channel off by 3, the mean is 3
    // / 6 = 0.5.
    d.mean = lSum / (3.0 * a.width() * a.height());
    return d;
}

class FormatsTest : public testing::TestWithParam<Expectation> {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, so no reader is given a
        // path into a missing folder.
        if (!FolderPresent())
            GTEST_SKIP() << "no formats folder at " << kFolder << " (CI-only check)";
    }
};

TEST_P(FormatsTest, GivesCorrectPictureOrClearError)
{
    const Expectation &e = GetParam();
    std::string lError;
    const QImage lPicture = Load(e, lError);
    if (e.errorWords) {
        EXPECT_TRUE(lPicture.isNull());
        // If nothing was thrown, lError is empty and this search fails too, so a file that is
        // wrongly accepted shows up here as well.
        EXPECT_NE(lError.find(e.errorWords), std::string::npos) << "message: " << lError;
        return;
    }
    ASSERT_TRUE(lError.empty()) << lError;
    ASSERT_EQ(lPicture.width(), e.width);
    ASSERT_EQ(lPicture.height(), e.height);
    EXPECT_EQ(lPicture.format(), QImage::Format_RGB888);
    // None stops here, before Qt opens the file, so those rows rest on size and format alone.
    if (e.oracle == Oracle::None)
        return;
    const QImage lReference((kFolder / e.file).string().c_str());
    ASSERT_FALSE(lReference.isNull()) << "Qt cannot read " << e.file;
    ASSERT_EQ(lReference.size(), lPicture.size());
    const Difference d = Compare(lPicture, lReference);
    switch (e.oracle) {
    case Oracle::Exact: EXPECT_EQ(d.max, 0); break;
    // The bound is the largest gap between scaling and shifting. A 4-bit 15 becomes 255 when
    // scaled and 240 when shifted, 15 apart; 5-bit channels end at 255 against 248 and 6-bit ones
    // at 255 against 252.
    case Oracle::Close: EXPECT_LE(d.max, 15); break;
    // Decoders may round single pixels differently, so the average decides and the maximum is
    // printed to help diagnosis.
    default: EXPECT_LT(d.mean, 1.0) << "max difference " << d.max; break;
    }
}

// Test names must be unique and hold just letters, digits and underscores. The reader suffix keeps
// the PNG that is listed twice apart, and "bmpsuite_g_rgb16-565.bmp" becomes
// "bmpsuite_g_rgb16_565_by_bitmap".
std::string Name(const testing::TestParamInfo<Expectation> &aInfo)
{
    const std::string lFile = aInfo.param.file;
    std::string lName =
        lFile.substr(0, lFile.rfind('.')) + (aInfo.param.reader == Reader::Bmp ? "_by_bitmap" : "_by_jpeg");
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    for (char &c : lName)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return lName;
}

INSTANTIATE_TEST_SUITE_P(RealFiles, FormatsTest, testing::ValuesIn(kExpectations), Name);

// A file added to the folder without an expectation would otherwise go untested.
TEST(FormatsFolder, EveryPictureHasAnExpectation)
{
    // This test does not use the FormatsTest fixture, so it has to make the folder check itself.
    if (!FolderPresent())
        GTEST_SKIP() << "no formats folder at " << kFolder << " (CI-only check)";
    std::set<std::string> lKnown;
    for (const Expectation &e : kExpectations)
        lKnown.insert(e.file);
    for (const auto &lEntry : fs::directory_iterator(kFolder)) {
        const std::string lName = lEntry.path().filename().string();
        if (lName == "README.md" || lName == "files.csv")
            continue;
        // EXPECT rather than ASSERT lets the loop go on, so one run lists all the files that lack
        // a row.
        EXPECT_TRUE(lKnown.count(lName)) << "no expectation for " << lName;
    }
}

}  // namespace
