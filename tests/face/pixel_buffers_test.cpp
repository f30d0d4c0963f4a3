// Pictures into packed top-down BGR rows: bitmaps, BMP data made by hand, files and JPEG data.
#include "AnalysisFixture.h"
#include "FaceAnalyzer.h"
#include "UJpgToBmpStream.h"

#include "Bitmap.h"
#include "JpegImage.h"
#include "MemoryStream.h"

#include "support/BmpBuilder.h"
#include "support/DemoPictures.h"
#include "support/MemoryStreams.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using test_support::StreamOf;

namespace fs = std::filesystem;
using analysis_test::Channel;
using analysis_test::Picture;

// Compared as a whole, newline included, so a second message or any extra text on stderr fails the
// tests that expect exactly this line.
const std::string kGdiLine = "GDI+转换格式错误\n";

// Reaches the conversion of BMP data that ReadBmp and ReadStream share.
class TBmpDataReader : public TFaceAnalyzer {
public:
    using TFaceAnalyzer::ReadBmpData;
};

// Frees the buffer of every record a test fills.
struct TOwnedImgData : TImgDataInfo {
    // Declaring the copy constructor below suppresses the implicit default one, so it has to be
    // asked for here.
    TOwnedImgData() = default;
    // Two records with one pImgData would both free it at scope end, so copy construction is ruled
    // out.
    TOwnedImgData(const TOwnedImgData &) = delete;
    // Relies on pImgData being null or a buffer that std::free may release. A record pointing at a
    // local sentinel must therefore be a plain TImgDataInfo, as in the tests that check untouched
    // or emptied records.
    ~TOwnedImgData() { std::free(pImgData); }
};

// The packed top-down rows the conversion must produce for Picture(AWidth, AHeight) (or for PatternBmp's picture).
void ExpectPatternRows(const TImgDataInfo &AInfo, int AWidth, int AHeight)
{
    // A fatal assertion here returns from this helper alone; the calling test carries on with its
    // next statement.
    ASSERT_NE(AInfo.pImgData, nullptr);
    for (int y = 0; y < AHeight; ++y) {
        for (int x = 0; x < AWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The index uses Width * 3 as the row step, not LineBytes. In a 3x2 picture,
                // channel 2 of pixel (1,1) is at (1 * 3 + 1) * 3 + 2 = 14; with padded 12-byte
                // rows it would be at 17.
                ASSERT_EQ(AInfo.pImgData[(y * AWidth + x) * 3 + c], Channel(y, x, c))
                    << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
}

// BMP file data with Picture's pattern in its rows (24 bits; other bit counts get rows of filler bytes), bottom
// row first unless the height is negative. InfoSize picks the header form; a PixelOffset past the headers leaves
// a gap before the rows.
struct TBmpLayout {
    // The cases fill this struct by position, as in {5, 3, 24, 40, 70}, so reordering the fields
    // would silently change what they test.
    int32_t Width = 3;
    int32_t Height = 2;
    uint16_t BitCount = 24;
    uint32_t InfoSize = 40;
    // 54 is the 14-byte file header plus the 40-byte info header, so the default layout has no
    // gap.
    uint32_t PixelOffset = 54;
    uint32_t Compression = 0;
};

// Works out the row layout itself and leaves the headers to testbmp::Build. A zero width, height
// or bit count yields no pixel bytes, so the result then ends after the headers and any gap.
std::vector<uint8_t> PatternBmp(const TBmpLayout &ALayout)
{
    // Row bytes rounded up to a multiple of 4, as BMP requires: 5 pixels of 24 bits are 15 bytes,
    // and (15 + 3) / 4 * 4 = 16. The 64-bit start keeps the product from overflowing.
    const int64_t lLineBytes = (int64_t{ALayout.Width} * ALayout.BitCount / 8 + 3) / 4 * 4;
    // Widened before the sign is flipped, because the lowest int32_t has no positive counterpart
    // in 32 bits.
    const int64_t lRows = ALayout.Height < 0 ? -int64_t{ALayout.Height} : ALayout.Height;
    testbmp::BmpLayout lBmp;
    lBmp.header =
        ALayout.InfoSize == 12 ? testbmp::HeaderKind::Core : static_cast<testbmp::HeaderKind>(ALayout.InfoSize);
    lBmp.width = ALayout.Width;
    lBmp.height = ALayout.Height;
    lBmp.bitCount = ALayout.BitCount;
    lBmp.compression = ALayout.Compression;
    // The min keeps the unsigned subtraction from wrapping when the offset lies inside the
    // headers. Offset 70 with a 40-byte info header gives 70 - 54 = 16 gap bytes; offset 20 gives
    // none.
    lBmp.gap.assign(ALayout.PixelOffset - std::min<uint32_t>(ALayout.PixelOffset, 14 + ALayout.InfoSize), 0);
    for (int64_t lStored = 0; lStored < lRows; ++lStored) {
        // Maps the stored row to the picture row. With height 3 the first stored row holds y = 2,
        // while with height -3 it holds y = 0.
        const int64_t y = ALayout.Height < 0 ? lStored : lRows - 1 - lStored;
        std::vector<uint8_t> lRow(static_cast<size_t>(lLineBytes), 0xEE);  // fill bytes must never be copied
        for (int x = 0; x < ALayout.Width && ALayout.BitCount == 24; ++x) {
            for (int c = 0; c < 3; ++c) {
                lRow[x * 3 + c] = Channel(static_cast<int>(y), x, c);
            }
        }
        lBmp.pixels.insert(lBmp.pixels.end(), lRow.begin(), lRow.end());
    }
    return testbmp::Build(lBmp);
}

// Copies the whole allocation, LineBytes * Height, rather than just the packed pixels, so
// comparisons also cover the unused tail. A null buffer gives an empty vector whatever size the
// record states.
std::vector<uint8_t> Bytes(const TImgDataInfo &AInfo)
{
    const size_t lSize = static_cast<size_t>(AInfo.LineBytes) * static_cast<size_t>(AInfo.Height);
    return AInfo.pImgData == nullptr ? std::vector<uint8_t>{}
                                     : std::vector<uint8_t>(AInfo.pImgData, AInfo.pImgData + lSize);
}

// Compares buffer contents, not addresses, since each record has a buffer of its own. Two records
// without a buffer count as equal when their size fields match.
void ExpectSameRecord(const TImgDataInfo &AActual, const TImgDataInfo &AExpected)
{
    EXPECT_EQ(AActual.Width, AExpected.Width);
    EXPECT_EQ(AActual.Height, AExpected.Height);
    EXPECT_EQ(AActual.LineBytes, AExpected.LineBytes);
    EXPECT_EQ(AActual.BitCount, AExpected.BitCount);
    EXPECT_EQ(Bytes(AActual), Bytes(AExpected));
}

using test_support::DemoPicture;

// A scratch folder of its own per test.
class PixelFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test runs in parallel processes apart, and the test name separates
        // the tests within one process.
        FDir = fs::temp_directory_path() / ("quorvex_pixel_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(FDir);
    }
    // Also runs after a failed assertion in the test body. Symbolic links in the folder are
    // removed as links; their targets are not followed.
    void TearDown() override { fs::remove_all(FDir); }

    std::string PathOf(const std::string &AName) const { return (FDir / AName).string(); }
    // Returns the full path so that a test can write the file and name it in one statement.
    std::string WriteBytes(const std::string &AName, const std::vector<uint8_t> &AData) const
    {
        StreamOf(AData).SaveToFile(PathOf(AName));
        return PathOf(AName);
    }

    // Empty until SetUp has run, so PathOf gives a path in the scratch folder only from then on.
    fs::path FDir;
};

TEST(ReadBmpTest, ThreeByTwoPictureGivesTopDownPackedRows)
{
    const platform::Bitmap lBitmap = Picture(3, 2);
    TOwnedImgData lInfo;
    // ReadBmp requires this argument, but its results arrive in lInfo;
    // ThePointerArgumentIsLeftAlone pins down that p is not changed.
    uint8_t *p = nullptr;
    ASSERT_TRUE(TFaceAnalyzer::ReadBmp(lBitmap, lInfo, p));
    EXPECT_EQ(lInfo.Width, 3);
    EXPECT_EQ(lInfo.Height, 2);
    // 3 * 3 = 9 bytes rounded up to 12. LineBytes sets the size of the buffer, 12 * 2 = 24, but is
    // not the distance between its rows, which is 9.
    EXPECT_EQ(lInfo.LineBytes, 12);
    EXPECT_EQ(lInfo.BitCount, 24);
    const std::vector<uint8_t> lBytes = Bytes(lInfo);
    // Fatal on purpose: the indexing and the begin() + 18 below need all 24 bytes to be there.
    ASSERT_EQ(lBytes.size(), 24u);
    // Bytes 0-8 the top row, 9-17 the bottom row, 18-23 never written.
    ExpectPatternRows(lInfo, 3, 2);
    EXPECT_EQ(lBytes[0], Channel(0, 0, 0));
    // Byte 9 directly follows the top row's three pixels. A conversion that kept the row padding
    // would put this pixel at byte 12.
    EXPECT_EQ(lBytes[9], Channel(1, 0, 0));
    EXPECT_EQ(std::vector<uint8_t>(lBytes.begin() + 18, lBytes.end()), std::vector<uint8_t>(6, 0));

    const IMG_OFFSCREEN lOff = TFaceAnalyzer::BuildOffscreenInput(lInfo);
    EXPECT_EQ(lOff.u32PixelArrayFormat, 513u);
    EXPECT_EQ(lOff.i32Width, 3);
    EXPECT_EQ(lOff.i32Height, 2);
    EXPECT_EQ(lOff.ppu8Plane[0], lInfo.pImgData);
    // The pitch is Width * 3 and not LineBytes, matching the packed rows. Passing on 12 would make
    // the second row start three bytes late.
    EXPECT_EQ(lOff.pi32Pitch[0], 9);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(lOff.ppu8Plane[i], nullptr);
        EXPECT_EQ(lOff.pi32Pitch[i], 0);
    }
}

struct TGeometryCase {
    int Width;
    int Height;
    // Width * 3 rounded up to a multiple of 4: 7 pixels give 21, hence 24. Widths 4 and 640 come
    // out even and so cover buffers without an unused tail.
    int32_t LineBytes;
};

class ReadBmpGeometryTest : public ::testing::TestWithParam<TGeometryCase> {};

TEST_P(ReadBmpGeometryTest, RowLengthAndPixels)
{
    const TGeometryCase lCase = GetParam();
    const platform::Bitmap lBitmap = Picture(lCase.Width, lCase.Height);
    TOwnedImgData lInfo;
    uint8_t *p = nullptr;
    ASSERT_TRUE(TFaceAnalyzer::ReadBmp(lBitmap, lInfo, p));
    // The same record as the bitmap written out as BMP data and read back.
    platform::MemoryStream lStream;
    lBitmap.SaveToStream(lStream);
    // Reading has to start at the BMP file header, wherever saving left the position.
    lStream.SetPosition(0);
    TOwnedImgData lViaBmp;
    ASSERT_TRUE(TBmpDataReader::ReadBmpData(lStream, lViaBmp));
    // Checks the two routes against each other before either is measured against the expected
    // numbers, so a difference between them shows up as such.
    ExpectSameRecord(lInfo, lViaBmp);
    EXPECT_EQ(lInfo.LineBytes, lCase.LineBytes);
    EXPECT_EQ(lInfo.Height, lCase.Height);
    ExpectPatternRows(lInfo, lCase.Width, lCase.Height);
    // The bytes after the last packed row stay zero.
    const std::vector<uint8_t> lBytes = Bytes(lInfo);
    // For 7x5 the buffer has 24 * 5 = 120 bytes and the packed rows take 105, which leaves 15 that
    // must be zero.
    const size_t lPacked = static_cast<size_t>(lCase.Width) * 3 * lCase.Height;
    EXPECT_EQ(std::vector<uint8_t>(lBytes.begin() + static_cast<long>(lPacked), lBytes.end()),
              std::vector<uint8_t>(lBytes.size() - lPacked, 0));
}

INSTANTIATE_TEST_SUITE_P(Widths, ReadBmpGeometryTest,
                         ::testing::Values(TGeometryCase{1, 1, 4}, TGeometryCase{3, 2, 12}, TGeometryCase{4, 3, 12},
                                           TGeometryCase{5, 2, 16}, TGeometryCase{7, 5, 24},
                                           TGeometryCase{640, 3, 1920}),
                         [](const auto &AInfo) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them to be unique, so two cases may not share both
                             // width and height.
                             return std::to_string(AInfo.param.Width) + "x" + std::to_string(AInfo.param.Height);
                         });

TEST(ReadBmpTest, EveryPixelFormatIsConvertedTo24Bits)
{
    // 24 bits is left out because the other tests already read such pictures.
    const platform::PixelFormat lFormats[] = {platform::PixelFormat::Bit1,  platform::PixelFormat::Bit4,
                                              platform::PixelFormat::Bit8,  platform::PixelFormat::Bit15,
                                              platform::PixelFormat::Bit16, platform::PixelFormat::Bit32};
    for (const platform::PixelFormat lFormat : lFormats) {
        SCOPED_TRACE(static_cast<int>(lFormat));
        platform::Bitmap lBitmap = Picture(5, 3);
        lBitmap.SetPixelFormat(lFormat);
        TOwnedImgData lInfo;
        uint8_t *p = nullptr;
        ASSERT_TRUE(TFaceAnalyzer::ReadBmp(lBitmap, lInfo, p));
        EXPECT_EQ(lInfo.BitCount, 24);
        EXPECT_EQ(lInfo.LineBytes, 16);
        // The exact pattern is expected even after a switch to one bit, so changing the format
        // must not alter the pixel values that ReadBmp gets to see.
        ExpectPatternRows(lInfo, 5, 3);
        EXPECT_EQ(lBitmap.GetPixelFormat(), lFormat);  // the caller's bitmap is left as it was
    }
}

TEST(ReadBmpTest, PictureWithAlphaLosesOnlyTheAlpha)
{
    QImage lImage(2, 2, QImage::Format_ARGB32);
    // qRgba takes red, green, blue, alpha, so the expected bytes per pixel are 30, 20, 10. The
    // alpha of 40 is dropped without being multiplied into the colours.
    lImage.fill(qRgba(10, 20, 30, 40));
    platform::Bitmap lBitmap;
    lBitmap.SetImage(lImage);
    // Makes sure the bitmap really holds 32 bits; otherwise the test would pass without an alpha
    // channel to remove.
    ASSERT_EQ(lBitmap.GetPixelFormat(), platform::PixelFormat::Bit32);
    TOwnedImgData lInfo;
    uint8_t *p = nullptr;
    ASSERT_TRUE(TFaceAnalyzer::ReadBmp(lBitmap, lInfo, p));
    EXPECT_EQ(lInfo.BitCount, 24);
    // 2 * 3 = 6 bytes rounded up to 8, so the buffer has 16 bytes, of which the four packed pixels
    // fill 12.
    EXPECT_EQ(lInfo.LineBytes, 8);
    EXPECT_EQ(std::vector<uint8_t>(lInfo.pImgData, lInfo.pImgData + 12),
              (std::vector<uint8_t>{30, 20, 10, 30, 20, 10, 30, 20, 10, 30, 20, 10}));
}

TEST(ReadBmpTest, PictureWithoutPixelsGivesTrueAndNoBuffer)
{
    for (const auto &[lWidth, lHeight] : {std::pair{0, 0}, std::pair{3, 0}, std::pair{0, 2}}) {
        SCOPED_TRACE(std::to_string(lWidth) + "x" + std::to_string(lHeight));
        platform::Bitmap lBitmap;
        lBitmap.SetSize(lWidth, lHeight);
        TImgDataInfo lInfo;
        uint8_t *p = nullptr;
        ASSERT_TRUE(TFaceAnalyzer::ReadBmp(lBitmap, lInfo, p));
        EXPECT_EQ(lInfo.pImgData, nullptr);
        // The expected size comes from the bitmap and not from lWidth and lHeight, so the test
        // does not depend on how SetSize treats a size with one zero side.
        EXPECT_EQ(lInfo.Width, lBitmap.Width());
        EXPECT_EQ(lInfo.Height, lBitmap.Height());
        EXPECT_EQ(lInfo.BitCount, 24);
    }
}

TEST(ReadBmpTest, ThePointerArgumentIsLeftAlone)
{
    uint8_t lSentinel = 0;
    // A non-null start value reveals a write of null as well as a write of a new buffer address.
    uint8_t *p = &lSentinel;
    TOwnedImgData lInfo;
    EXPECT_TRUE(TFaceAnalyzer::ReadBmp(Picture(2, 2), lInfo, p));
    EXPECT_EQ(p, &lSentinel);
    platform::MemoryStream lNotJpeg = StreamOf({1, 2, 3});
    ::testing::internal::CaptureStderr();
    TOwnedImgData lOther;
    // The same rule on the failure path, where the input is not a picture and no buffer is
    // produced.
    EXPECT_FALSE(TFaceAnalyzer::ReadStream(lNotJpeg, lOther, p));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, &lSentinel);
}

TEST(ReadBmpDataTest, BitCountZeroGivesFalseWithTheHeadersSize)
{
    TBmpLayout lLayout;
    lLayout.Width = 7;
    lLayout.Height = 5;
    lLayout.BitCount = 0;
    TImgDataInfo lInfo;
    // A stale value, to show that the failing call still writes LineBytes: with zero bits per
    // pixel the row length is 0.
    lInfo.LineBytes = 99;
    EXPECT_FALSE(TBmpDataReader::ReadBmpData(StreamOf(PatternBmp(lLayout)), lInfo));
    EXPECT_EQ(lInfo.Width, 7);
    EXPECT_EQ(lInfo.Height, 5);
    EXPECT_EQ(lInfo.LineBytes, 0);
    EXPECT_EQ(lInfo.BitCount, 0);
    EXPECT_EQ(lInfo.pImgData, nullptr);
}

TEST(ReadBmpDataTest, ZeroWidthOrHeightGivesTrueAndNoBuffer)
{
    for (const auto &[lWidth, lHeight] : {std::pair{3, 0}, std::pair{0, 2}, std::pair{0, 0}}) {
        SCOPED_TRACE(std::to_string(lWidth) + "x" + std::to_string(lHeight));
        TImgDataInfo lInfo;
        // These layouts produce no pixel bytes. An empty picture counts as success with a null
        // buffer, so callers must check pImgData and not just the return value.
        EXPECT_TRUE(TBmpDataReader::ReadBmpData(StreamOf(PatternBmp({lWidth, lHeight})), lInfo));
        EXPECT_EQ(lInfo.pImgData, nullptr);
        EXPECT_EQ(lInfo.Width, lWidth);
        EXPECT_EQ(lInfo.Height, lHeight);
        EXPECT_EQ(lInfo.BitCount, 24);
    }
}

// Layouts the bitmap never writes but BMP data may hold: converted all the same.
TEST(ReadBmpDataTest, OtherLayoutsOf24BitRowsAreConverted)
{
    const struct {
        const char *Name;
        TBmpLayout Layout;
    } lCases[] = {
        {"top-down rows", {5, -3}},
        {"V5 info header", {5, 3, 24, 124, 138}},
        {"gap before the rows", {5, 3, 24, 40, 70}},
        {"pixel offset pointing into the headers", {5, 3, 24, 40, 20}},
    };
    for (const auto &lCase : lCases) {
        SCOPED_TRACE(lCase.Name);
        // An offset into the headers: rows right after the 40-byte header, the offset field damaged.
        TBmpLayout lWritten = lCase.Layout;
        // PatternBmp can't place rows inside the headers, so offset 20 is raised to 54 for
        // writing. The other offsets are at least 54 and stay as they are.
        lWritten.PixelOffset = std::max<uint32_t>(lWritten.PixelOffset, 54);
        std::vector<uint8_t> lData = PatternBmp(lWritten);
        // Byte 10 holds the BMP file header's pixel offset. For the damaged case it becomes 20,
        // and the reader is still expected to find the rows at 54; for the others it is the
        // layout's own value again.
        testbmp::Set32(lData, 10, lCase.Layout.PixelOffset);
        TOwnedImgData lInfo;
        ASSERT_TRUE(TBmpDataReader::ReadBmpData(StreamOf(lData), lInfo));
        EXPECT_EQ(lInfo.Width, 5);
        // Height -3 is reported as 3: the sign tells the row order of the BMP data, while the
        // record is top-down either way.
        EXPECT_EQ(lInfo.Height, 3);
        EXPECT_EQ(lInfo.LineBytes, 16);
        ExpectPatternRows(lInfo, 5, 3);
    }
}

// Data that cannot be moved row by row: false, no buffer, and never a read past the end (the sanitizer build
// catches one).
TEST(ReadBmpDataTest, UnusableDataIsRejected)
{
    // Cuts bytes off the end and leaves the headers as written, so they promise more than the data
    // holds.
    const auto lTruncated = [](TBmpLayout ALayout, size_t ACut) {
        std::vector<uint8_t> lData = PatternBmp(ALayout);
        lData.erase(lData.end() - static_cast<std::ptrdiff_t>(ACut), lData.end());
        return lData;
    };
    // Keeps the real 2x2 data but overwrites width (byte 18) and height (byte 22), so absurd sizes
    // can be tested without building such rows.
    const auto lClaiming = [](int32_t AWidth, int32_t AHeight) {
        std::vector<uint8_t> lData = PatternBmp({2, 2});
        testbmp::Set32(lData, 18, static_cast<uint32_t>(AWidth));
        testbmp::Set32(lData, 22, static_cast<uint32_t>(AHeight));
        return lData;
    };
    const struct {
        const char *Name;
        std::vector<uint8_t> Data;
    } lCases[] = {
        {"no data", {}},
        {"file header only", std::vector<uint8_t>(14, 0)},
        {"info header cut short", lTruncated({3, 2}, 24 + 1)},
        {"last row cut short", lTruncated({3, 2}, 4)},
        {"one byte of the last pixel missing", lTruncated({4, 2}, 1)},
        {"top-down last row cut short", lTruncated({3, -2}, 4)},
        {"offset past the end",
         [] {
             std::vector<uint8_t> lData = PatternBmp({3, 2});
             testbmp::Set32(lData, 10, 1000);
             return lData;
         }()},
        {"huge width", lClaiming(INT32_MAX, 2)},
        {"huge height", lClaiming(2, INT32_MAX)},
        {"negative width", lClaiming(-3, 2)},
        {"lowest height", lClaiming(2, INT32_MIN)},
        {"32 bits per pixel", PatternBmp({3, 2, 32})},
        {"8 bits per pixel", PatternBmp({3, 2, 8})},
        {"bit count that does not exist", PatternBmp({3, 2, 7})},
        {"run-length compressed", PatternBmp({3, 2, 24, 40, 54, 1})},
        {"OS/2 core header", PatternBmp({3, 2, 24, 12, 54})},
    };
    for (const auto &lCase : lCases) {
        SCOPED_TRACE(lCase.Name);
        TOwnedImgData lInfo;
        EXPECT_FALSE(TBmpDataReader::ReadBmpData(StreamOf(lCase.Data), lInfo));
        EXPECT_EQ(lInfo.pImgData, nullptr);
    }
}

TEST(ReadBmpStreamTest, AbsentStreamLeavesTheRecordUntouched)
{
    uint8_t lSentinel = 0;
    // Fields in order: pImgData, Width, Height, LineBytes, BitCount. Distinct values show which
    // one changed if the call writes to the record.
    TImgDataInfo lInfo{&lSentinel, 1, 2, 3, 4};
    EXPECT_FALSE(TFaceAnalyzer::ReadBmpStream(nullptr, lInfo));
    EXPECT_EQ(lInfo.pImgData, &lSentinel);
    EXPECT_EQ(lInfo.Width, 1);
    EXPECT_EQ(lInfo.Height, 2);
    EXPECT_EQ(lInfo.LineBytes, 3);
    EXPECT_EQ(lInfo.BitCount, 4);
}

TEST(ReadBmpStreamTest, ReadsFromTheStreamsPosition)
{
    std::vector<uint8_t> lData = {0xAB, 0xCD, 0xEF};
    const std::vector<uint8_t> lBmp = PatternBmp({5, 3});
    lData.insert(lData.end(), lBmp.begin(), lBmp.end());
    platform::MemoryStream lStream = StreamOf(lData);
    // Skips the three leading bytes. The pixel offset in the header counts from the start of the
    // BMP data, so the rows begin at stream byte 3 + 54 = 57, not 54.
    lStream.SetPosition(3);
    TOwnedImgData lInfo;
    ASSERT_TRUE(TFaceAnalyzer::ReadBmpStream(&lStream, lInfo));
    EXPECT_EQ(lInfo.Width, 5);
    EXPECT_EQ(lInfo.Height, 3);
    ExpectPatternRows(lInfo, 5, 3);
}

TEST(ReadBmpStreamTest, DataTheBitmapRejectsThrowsTheBitmapsError)
{
    TBmpLayout lZeroBits;
    lZeroBits.BitCount = 0;
    // Bit count zero makes ReadBmpData return false, but ReadBmpStream throws for the same data,
    // so its callers must handle both a false result and an exception. The second input ends right
    // after the signature.
    for (const std::vector<uint8_t> &lData : {PatternBmp(lZeroBits), std::vector<uint8_t>{'B', 'M', 0, 0}}) {
        platform::MemoryStream lStream = StreamOf(lData);
        TImgDataInfo lInfo;
        EXPECT_THROW(TFaceAnalyzer::ReadBmpStream(&lStream, lInfo), platform::BitmapError);
        EXPECT_EQ(lInfo.pImgData, nullptr);
    }
}

TEST_F(PixelFileTest, MissingFilesGiveFalseAndTouchNothing)
{
    const std::string lMissing = PathOf("missing.bmp");
    // The link itself exists but its target is never created, so a check that doesn't follow links
    // would take the file for present.
    fs::create_symlink(PathOf("nowhere.bmp"), PathOf("dangling.bmp"));
    for (const std::string &lName : {lMissing, PathOf("dangling.bmp"), std::string()}) {
        SCOPED_TRACE(lName);
        platform::Bitmap lBitmap = Picture(3, 2);
        EXPECT_FALSE(TFaceAnalyzer::ReadBmpFile(lName, lBitmap));
        EXPECT_FALSE(TFaceAnalyzer::ReadJpegFile(lName, lBitmap));
        EXPECT_EQ(lBitmap.Width(), 3);
        EXPECT_EQ(lBitmap.Height(), 2);
        // The size alone could survive a cleared or reloaded bitmap, so one pixel is compared as
        // well.
        EXPECT_EQ(lBitmap.Image().pixel(1, 1), Picture(3, 2).Image().pixel(1, 1));

        uint8_t lSentinel = 0;
        TImgDataInfo lInfo{&lSentinel, 1, 2, 3, 4};
        EXPECT_FALSE(TFaceAnalyzer::ReadBmpFile(lName, lInfo));
        EXPECT_FALSE(TFaceAnalyzer::ReadJpegFile(lName, lInfo));
        EXPECT_EQ(lInfo.pImgData, &lSentinel);
        EXPECT_EQ(lInfo.Width, 1);
        EXPECT_EQ(lInfo.BitCount, 4);
    }
}

TEST_F(PixelFileTest, BmpFileRecordEqualsLoadingAndConvertingTheBitmap)
{
    const std::string lFile = PathOf("picture.bmp");
    Picture(7, 5).SaveToFile(lFile);
    fs::create_symlink(lFile, PathOf("link.bmp"));

    platform::Bitmap lBitmap;
    ASSERT_TRUE(TFaceAnalyzer::ReadBmpFile(lFile, lBitmap));
    TOwnedImgData lExpected;
    uint8_t *p = nullptr;
    ASSERT_TRUE(TFaceAnalyzer::ReadBmp(lBitmap, lExpected, p));
    // Checks the reference record against the known pattern first; otherwise two equally wrong
    // results would pass the comparison below.
    ExpectPatternRows(lExpected, 7, 5);

    for (const std::string &lName : {lFile, PathOf("link.bmp")}) {
        SCOPED_TRACE(lName);
        TOwnedImgData lInfo;
        ASSERT_TRUE(TFaceAnalyzer::ReadBmpFile(lName, lInfo));
        ExpectSameRecord(lInfo, lExpected);
    }
}

TEST_F(PixelFileTest, FilesTheReaderRejectsThrowTheReadersError)
{
    // Starts with the JPEG marker FF D8, while the other file holds BMP data under a .jpg name:
    // the content must match the reader, not the extension. A file that exists but can't be
    // decoded throws, whereas a missing one gives false.
    const std::string lNotBmp = WriteBytes("not-a-bitmap.bmp", {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
    const std::string lNotJpeg = PathOf("not-a-jpeg.jpg");
    Picture(3, 2).SaveToFile(lNotJpeg);

    platform::Bitmap lBitmap;
    TImgDataInfo lInfo;
    EXPECT_THROW(TFaceAnalyzer::ReadBmpFile(lNotBmp, lBitmap), platform::BitmapError);
    EXPECT_THROW(TFaceAnalyzer::ReadBmpFile(lNotBmp, lInfo), platform::BitmapError);
    EXPECT_THROW(TFaceAnalyzer::ReadJpegFile(lNotJpeg, lBitmap), platform::JpegError);
    EXPECT_THROW(TFaceAnalyzer::ReadJpegFile(lNotJpeg, lInfo), platform::JpegError);
    EXPECT_EQ(lInfo.pImgData, nullptr);
}

TEST(JpegTest, EveryJpegReaderGivesTheSamePixels)
{
    const std::string lFile = DemoPicture(1);
    // The picture lies outside the scratch folder, so its absence skips the test instead of
    // failing it.
    if (!fs::exists(lFile)) {
        GTEST_SKIP() << "demo picture missing: " << lFile;
    }
    platform::Bitmap lBitmap;
    ASSERT_TRUE(TFaceAnalyzer::ReadJpegFile(lFile, lBitmap));
    ASSERT_GT(lBitmap.Width(), 0);
    TOwnedImgData lFromBitmap;
    uint8_t *p = nullptr;
    // JPEG is lossy, so there is no exact pattern to expect. The record made from the decoded
    // bitmap serves as the reference for the file and stream readers.
    ASSERT_TRUE(TFaceAnalyzer::ReadBmp(lBitmap, lFromBitmap, p));
    EXPECT_EQ(lFromBitmap.Width, lBitmap.Width());
    EXPECT_EQ(lFromBitmap.Height, lBitmap.Height());
    EXPECT_EQ(lFromBitmap.BitCount, 24);

    TOwnedImgData lFromFile;
    ASSERT_TRUE(TFaceAnalyzer::ReadJpegFile(lFile, lFromFile));
    ExpectSameRecord(lFromFile, lFromBitmap);

    platform::MemoryStream lJpeg;
    lJpeg.LoadFromFile(lFile);
    lJpeg.SetPosition(lJpeg.Size());  // JpgToBmpStream rewinds the input itself
    TOwnedImgData lFromStream;
    ASSERT_TRUE(TFaceAnalyzer::ReadStream(lJpeg, lFromStream, p));
    ExpectSameRecord(lFromStream, lFromBitmap);
}

TEST(JpgToBmpStreamTest, AbsentInputWritesNothing)
{
    platform::MemoryStream lOut = StreamOf({1, 2, 3, 4});
    // A position in the middle of existing data reveals a rewind, a truncation or a write.
    lOut.SetPosition(2);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(JpgToBmpStream(nullptr, lOut));
    // Absent input is not reported as a conversion error, unlike data that can't be decoded.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lOut.Size(), 4);
    EXPECT_EQ(lOut.Position(), 2);
}

TEST(JpgToBmpStreamTest, DataThatIsNotAPictureGivesFalseAndOneDebuggerLine)
{
    // No data at all, plain text, and a JPEG that starts correctly but breaks off inside its first
    // segment.
    const std::vector<std::vector<uint8_t>> lInputs = {
        {}, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F'}};
    for (const auto &lInput : lInputs) {
        SCOPED_TRACE(lInput.size());
        platform::MemoryStream lIn = StreamOf(lInput);
        platform::MemoryStream lOut;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(JpgToBmpStream(&lIn, lOut));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), kGdiLine);
    }
}

TEST(JpgToBmpStreamTest, ReadStreamOfBadDataEmptiesTheRecord)
{
    platform::MemoryStream lIn = StreamOf({0xFF, 0xD8, 0xFF});
    uint8_t lSentinel = 0;
    // The sentinel is a local variable, so the call must drop the old pointer without freeing it.
    // A caller whose record already owns a buffer has to release it before calling ReadStream, or
    // it leaks.
    TImgDataInfo lInfo{&lSentinel, 1, 2, 3, 4};
    uint8_t *p = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(TFaceAnalyzer::ReadStream(lIn, lInfo, p));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kGdiLine);
    EXPECT_EQ(lInfo.pImgData, nullptr);
    EXPECT_EQ(lInfo.Width, 0);
    EXPECT_EQ(lInfo.BitCount, 0);
}

TEST(JpgToBmpStreamTest, WritesRewound24BitBmpData)
{
    const std::string lFile = DemoPicture(2);
    if (!fs::exists(lFile)) {
        GTEST_SKIP() << "demo picture missing: " << lFile;
    }
    platform::MemoryStream lIn;
    lIn.LoadFromFile(lFile);
    platform::MemoryStream lOut;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(JpgToBmpStream(&lIn, lOut));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The LoadFromStream call further down depends on this rewind, as it sets no position itself.
    EXPECT_EQ(lOut.Position(), 0);
    // More than the 54 header bytes, so pixels are present; being fatal, it also protects the
    // direct reads from Memory() below.
    ASSERT_GT(lOut.Size(), 54);
    EXPECT_EQ(lOut.Memory()[0], 'B');
    EXPECT_EQ(lOut.Memory()[1], 'M');
    // Byte 28 is the low byte of the bit count field in the BMP info header.
    EXPECT_EQ(lOut.Memory()[28], 24);

    TuJpegImage lJpeg;
    lJpeg.LoadFromFile(lFile);
    platform::Bitmap lDecoded;
    lDecoded.LoadFromStream(lOut);
    EXPECT_EQ(lDecoded.Width(), lJpeg.Width());
    EXPECT_EQ(lDecoded.Height(), lJpeg.Height());
    // The 24-bit BMP step loses nothing, so the pixels must equal those of a direct decode by
    // TuJpegImage.
    EXPECT_EQ(lDecoded.Image(), lJpeg.BitmapData().Image());
}

TEST(BuildOffscreenInputTest, EmptyRecordGivesNoPlanes)
{
    // A default record has no buffer and zero width, so even plane 0 is null and its pitch is 0 *
    // 3 = 0. The pixel format is set all the same.
    const IMG_OFFSCREEN lOff = TFaceAnalyzer::BuildOffscreenInput(TImgDataInfo{});
    EXPECT_EQ(lOff.u32PixelArrayFormat, static_cast<uint32_t>(IMG_PAF_RGB24_B8G8R8));
    EXPECT_EQ(lOff.i32Width, 0);
    EXPECT_EQ(lOff.i32Height, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lOff.ppu8Plane[i], nullptr);
        EXPECT_EQ(lOff.pi32Pitch[i], 0);
    }
}

TEST(ImgDataGuardTest, FreesTheBufferAndEmptiesThePointer)
{
    // A plain record, because here the guard alone is responsible for freeing the buffer.
    TImgDataInfo lInfo;
    uint8_t *p = nullptr;
    {
        ASSERT_TRUE(TFaceAnalyzer::ReadBmp(Picture(3, 3), lInfo, p));
        // Leaving this block runs the guard's destructor, and the pointer is checked afterwards.
        // The emptied pointer keeps later code from using or freeing the released buffer.
        TImgDataGuard lGuard(lInfo);
    }
    EXPECT_EQ(lInfo.pImgData, nullptr);  // freed once: the sanitizer build reports a leak or a double free
}

}  // namespace
