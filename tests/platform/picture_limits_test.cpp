// The picture limit and the files that claim pictures their data cannot back: each is refused before its pixels
// are allocated, whatever else in it is sound.
#include "Bitmap.h"
#include "JpegImage.h"
#include "MemoryStream.h"
#include "PictureLimits.h"
#include "support/MemoryStreams.h"
#include "support/PictureBombs.h"

#include <gtest/gtest.h>
#include <string>

using platform::Bitmap;
using platform::BitmapError;
using platform::JpegError;
using platform::JpegImage;
using platform::MemoryStream;
using quorvex::platform::FitsDataSize;
using quorvex::platform::FitsPictureLimit;
using quorvex::platform::kMaxPicturePixels;

namespace {

using test_support::StreamOf;

TEST(PictureLimit, FitsUpToTwoToTheTwentyEighthPixelsWithoutOverflow)
{
    EXPECT_EQ(kMaxPicturePixels, 268435456u);
    EXPECT_TRUE(FitsPictureLimit(16384, 16384));
    EXPECT_TRUE(FitsPictureLimit(65536, 4096));
    EXPECT_TRUE(FitsPictureLimit(0, UINT64_MAX));
    EXPECT_TRUE(FitsPictureLimit(UINT64_MAX, 0));
    EXPECT_FALSE(FitsPictureLimit(16384, 16385));
    EXPECT_FALSE(FitsPictureLimit(kMaxPicturePixels + 1, 1));
    // The product of these wraps to 0 in 64 bits.
    EXPECT_FALSE(FitsPictureLimit(uint64_t{1} << 32, uint64_t{1} << 32));
}

TEST(PictureLimit, DataMustHoldOneByteForEveryFewThousandPixels)
{
    EXPECT_TRUE(FitsDataSize(4096, 3, 3));
    EXPECT_FALSE(FitsDataSize(4096, 3, 2));
    EXPECT_TRUE(FitsDataSize(16384, 16384, 65536));
    EXPECT_FALSE(FitsDataSize(16384, 16384, 65535));
    EXPECT_TRUE(FitsDataSize(0, 100000, 0));
    EXPECT_FALSE(FitsDataSize(uint64_t{1} << 32, uint64_t{1} << 32, UINT64_MAX));
}

class DecodedJpeg : public JpegImage {
public:
    using JpegImage::DecodedBitmap;
};

// The reader's message, or "" when the file decoded.
std::string Refusal(const std::string &aFile, const std::vector<uint8_t> &aBytes)
{
    MemoryStream lStream = StreamOf(aBytes);
    try {
        if (aFile.ends_with(".bmp")) {
            Bitmap lBitmap;
            lBitmap.LoadFromStream(lStream);
        } else {
            DecodedJpeg lJpeg;
            lJpeg.LoadFromStream(lStream);
            lJpeg.DecodedBitmap();
        }
    } catch (const BitmapError &lError) {
        return lError.what();
    } catch (const JpegError &lError) {
        return lError.what();
    }
    return "";
}

struct Refused {
    std::string file;
    std::vector<uint8_t> bytes;
    const char *messageWords;
};

std::vector<Refused> RefusedFiles()
{
    using namespace test_support;
    std::vector<Refused> v;
    for (PictureBomb &lBomb : PictureBombs())
        v.push_back({lBomb.file, std::move(lBomb.bytes), "cannot hold a picture of"});
    v.push_back({"over_the_limit.bmp", Rle8Bomb(16384, 16385, {0, 1}), "larger than the limit of 268435456 pixels"});
    v.push_back({"over_the_limit.jpg", JpegHeaderBomb(16385, 16384, JpegScan::Baseline, false),
                 "larger than the limit of 268435456 pixels"});
    // Sizes the data could hold, but the data ends first: refused as cut short before anything is allocated, also
    // after real rows, rather than shown with the rest left grey or in colour 0.
    v.push_back({"rle8_no_data.bmp", Rle8Bomb(512, 512, {}), "RLE data is truncated at row 0 of 512"});
    v.push_back({"rle8_two_rows_then_nothing.bmp", Rle8Bomb(2048, 2048, RleRows(2048, 2)),
                 "RLE data is truncated at row 2 of 2048"});
    for (const bool lEndMarker : {false, true}) {
        const std::string lEnd = lEndMarker ? "_end" : "";
        v.push_back(
            {"jpeg_header" + lEnd + ".jpg", JpegHeaderBomb(512, 512, JpegScan::Baseline, lEndMarker), "truncated"});
        v.push_back({"jpeg_progressive_header" + lEnd + ".jpg",
                     JpegHeaderBomb(512, 512, JpegScan::Progressive, lEndMarker), "truncated"});
    }
    return v;
}

class RefusedPictureTest : public testing::TestWithParam<Refused> {};

TEST_P(RefusedPictureTest, IsRefusedNamingTheReason)
{
    const Refused &c = GetParam();
    const std::string lMessage = Refusal(c.file, c.bytes);
    EXPECT_NE(lMessage.find(c.messageWords), std::string::npos) << "message: " << lMessage;
}

INSTANTIATE_TEST_SUITE_P(Bombs, RefusedPictureTest, testing::ValuesIn(RefusedFiles()), [](const auto &info) {
    std::string name = info.param.file;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

// The data-size bound leaves real run-length pictures alone: rows closed early by an end of line, the rest left
// to an early end of picture.
TEST(PictureDataSize, SparseRunLengthPictureStillDecodes)
{
    const int32_t lWidth = 8192;
    const int32_t lHeight = 256;
    std::vector<uint8_t> lData;
    for (int32_t lRow = 0; lRow < lHeight; ++lRow)
        lData.insert(lData.end(), {3, 200, 0, 0});  // three pixels, then end of line: 2048 pixels per byte
    lData.insert(lData.end(), {0, 1});
    MemoryStream lStream = StreamOf(test_support::Rle8Bomb(lWidth, lHeight, lData));
    Bitmap lBitmap;
    lBitmap.LoadFromStream(lStream);
    ASSERT_EQ(lBitmap.Width(), lWidth);
    ASSERT_EQ(lBitmap.Height(), lHeight);
    EXPECT_EQ(lBitmap.Image().pixel(0, lHeight - 1), qRgb(200, 200, 200));
    EXPECT_EQ(lBitmap.Image().pixel(3, lHeight - 1), qRgb(0, 0, 0));
}

}  // namespace
