// The picture limit and the files that claim pictures their data cannot back: each is refused before its pixels
// are allocated, whatever else in it is sound.
#include "Bitmap.h"
#include "JpegImage.h"
#include "MemoryStream.h"
#include "PictureLimits.h"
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

MemoryStream StreamOf(const std::vector<uint8_t> &bytes)
{
    MemoryStream stream;
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    return stream;
}

class DecodedJpeg : public JpegImage {
public:
    using JpegImage::DecodedBitmap;
};

// The reader's message, or "" when the file decoded.
std::string Refusal(const std::string &file, const std::vector<uint8_t> &bytes)
{
    MemoryStream stream = StreamOf(bytes);
    try {
        if (file.ends_with(".bmp")) {
            Bitmap bitmap;
            bitmap.LoadFromStream(stream);
        } else {
            DecodedJpeg jpeg;
            jpeg.LoadFromStream(stream);
            jpeg.DecodedBitmap();
        }
    } catch (const BitmapError &error) {
        return error.what();
    } catch (const JpegError &error) {
        return error.what();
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
    for (PictureBomb &bomb : PictureBombs())
        v.push_back({bomb.file, std::move(bomb.bytes), "cannot hold a picture of"});
    v.push_back({"over_the_limit.bmp", Rle8Bomb(16384, 16385, {0, 1}), "larger than the limit of 268435456 pixels"});
    v.push_back({"over_the_limit.jpg", JpegHeaderBomb(16385, 16384, JpegScan::Baseline, false),
                 "larger than the limit of 268435456 pixels"});
    // Sizes the data could hold, but the data ends first: refused as cut short before anything is allocated, also
    // after real rows, rather than shown with the rest left grey or in colour 0.
    v.push_back({"rle8_no_data.bmp", Rle8Bomb(512, 512, {}), "RLE data is truncated at row 0 of 512"});
    v.push_back({"rle8_two_rows_then_nothing.bmp", Rle8Bomb(2048, 2048, RleRows(2048, 2)),
                 "RLE data is truncated at row 2 of 2048"});
    for (const bool endMarker : {false, true}) {
        const std::string end = endMarker ? "_end" : "";
        v.push_back(
            {"jpeg_header" + end + ".jpg", JpegHeaderBomb(512, 512, JpegScan::Baseline, endMarker), "truncated"});
        v.push_back({"jpeg_progressive_header" + end + ".jpg",
                     JpegHeaderBomb(512, 512, JpegScan::Progressive, endMarker), "truncated"});
    }
    return v;
}

class RefusedPictureTest : public testing::TestWithParam<Refused> {};

TEST_P(RefusedPictureTest, IsRefusedNamingTheReason)
{
    const Refused &c = GetParam();
    const std::string message = Refusal(c.file, c.bytes);
    EXPECT_NE(message.find(c.messageWords), std::string::npos) << "message: " << message;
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
    const int32_t width = 8192;
    const int32_t height = 256;
    std::vector<uint8_t> data;
    for (int32_t row = 0; row < height; ++row)
        data.insert(data.end(), {3, 200, 0, 0});  // three pixels, then end of line: 2048 pixels per byte
    data.insert(data.end(), {0, 1});
    MemoryStream stream = StreamOf(test_support::Rle8Bomb(width, height, data));
    Bitmap bitmap;
    bitmap.LoadFromStream(stream);
    ASSERT_EQ(bitmap.Width(), width);
    ASSERT_EQ(bitmap.Height(), height);
    EXPECT_EQ(bitmap.Image().pixel(0, height - 1), qRgb(200, 200, 200));
    EXPECT_EQ(bitmap.Image().pixel(3, height - 1), qRgb(0, 0, 0));
}

}  // namespace
