// Pictures read by their content: every type whatever the file name, and a clear refusal of everything else,
// decided from the first bytes and the header before the rest of the file is read.
#include "PictureFile.h"
#include "PictureRows.h"

#include <array>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::PictureType;

// A literal's bytes, NULs included.
template <size_t N> std::string Bytes(const char (&aLiteral)[N])
{
    return std::string(aLiteral, N - 1);
}

QImage Pattern()
{
    QImage lImage(40, 30, QImage::Format_RGB888);
    for (int y = 0; y < lImage.height(); ++y)
        for (int x = 0; x < lImage.width(); ++x)
            lImage.setPixel(x, y, qRgb(x * 6, y * 8, 128));
    return lImage;
}

class PictureFileTest : public ::testing::Test {
protected:
    std::string Path(const std::string &aName) const
    {
        return FDir.filePath(QString::fromStdString(aName)).toStdString();
    }
    std::string Write(const std::string &aName, const std::string &aBytes) const
    {
        std::ofstream(Path(aName), std::ios::binary) << aBytes;
        return Path(aName);
    }
    // `image` saved in `format` under a name that may say otherwise.
    std::string Save(const std::string &aName, const char *aFormat) const
    {
        EXPECT_TRUE(Pattern().save(QString::fromStdString(Path(aName)), aFormat, 100)) << aFormat;
        return Path(aName);
    }
    // The first half of the file of `Pattern()` saved in `format`.
    std::string Truncated(const std::string &aName, const char *aFormat) const
    {
        const std::string lPath = Save(aName, aFormat);
        std::filesystem::resize_file(lPath, std::filesystem::file_size(lPath) / 2);
        return lPath;
    }
    std::string ReadError(const std::string &aPath) const
    {
        platform::Bitmap lBitmap;
        try {
            platform::ReadPictureFile(aPath, lBitmap);
        } catch (const platform::PictureError &lError) {
            return lError.what();
        }
        return "(read)";
    }
    std::string RowsError(const std::string &aPath, int aMinLongerSide = 16) const
    {
        try {
            platform::ReadPictureRows(aPath, aMinLongerSide);
        } catch (const platform::PictureError &lError) {
            return lError.what();
        }
        return "(read)";
    }

    QTemporaryDir FDir;
};

TEST_F(PictureFileTest, EveryTypeIsReadByItsContentWhateverItsName)
{
    struct Case {
        const char *format;
        const char *name;
        bool lossless;
    };
    const Case lCases[] = {
        {"PNG", "png-bytes.jpg", true},   {"WEBP", "webp-bytes.jpg", false}, {"BMP", "bmp-bytes.jpeg", true},
        {"JPG", "jpeg-bytes.bmp", false}, {"TIFF", "tiff-bytes", true},
    };
    for (const Case &c : lCases) {
        SCOPED_TRACE(c.name);
        platform::Bitmap lBitmap;
        ASSERT_NO_THROW(platform::ReadPictureFile(Save(c.name, c.format), lBitmap));
        ASSERT_EQ(lBitmap.Width(), 40);
        ASSERT_EQ(lBitmap.Height(), 30);
        if (c.lossless)
            EXPECT_EQ(lBitmap.Image().convertToFormat(QImage::Format_RGB888), Pattern());
        else
            EXPECT_NEAR(qRed(lBitmap.Image().pixel(20, 15)), 120, 24);
    }
}

TEST_F(PictureFileTest, GifIsReadThroughQt)
{
    // One white pixel (Qt writes no GIF).
    const std::string lGif = Write("pixel.jpg", Bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00,"
                                                      "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;"));
    platform::Bitmap lBitmap;
    platform::ReadPictureFile(lGif, lBitmap);
    ASSERT_EQ(lBitmap.Image().size(), QSize(1, 1));
    EXPECT_EQ(lBitmap.Image().pixel(0, 0), qRgb(255, 255, 255));
}

TEST_F(PictureFileTest, PngOverQtsDefaultAllocationLimitIsRead)
{
    QImage lLarge(7000, 5000, QImage::Format_RGB888);  // 140 MB as Qt decodes it, over Qt's default 128 MB
    lLarge.fill(qRgb(1, 2, 3));
    ASSERT_TRUE(lLarge.save(QString::fromStdString(Path("large.png"))));
    lLarge = QImage();
    platform::Bitmap lBitmap;
    platform::ReadPictureFile(Path("large.png"), lBitmap);
    EXPECT_EQ(lBitmap.Image().size(), QSize(7000, 5000));
}

TEST_F(PictureFileTest, AlphaIsDroppedAndMemoryDataIsReadTheSameWay)
{
    QImage lImage = Pattern().convertToFormat(QImage::Format_ARGB32);
    lImage.setPixel(0, 0, qRgba(10, 20, 30, 0));
    ASSERT_TRUE(lImage.save(QString::fromStdString(Path("alpha.png"))));
    std::ifstream lIn(Path("alpha.png"), std::ios::binary);
    const std::string lBytes((std::istreambuf_iterator<char>(lIn)), std::istreambuf_iterator<char>());

    platform::Bitmap lBitmap;
    platform::DecodePicture(reinterpret_cast<const uint8_t *>(lBytes.data()), lBytes.size(), lBitmap);
    EXPECT_FALSE(lBitmap.Image().hasAlphaChannel());
    EXPECT_EQ(lBitmap.GetPixelFormat(), platform::PixelFormat::Bit24);
    EXPECT_EQ(lBitmap.Image().pixel(1, 1), Pattern().pixel(1, 1));
}

// A 2^16 - 1 square JPEG frame behind an APP1 segment: only the header is there, and it is enough to refuse.
std::string HugeJpegHeader()
{
    std::string lBytes("\xFF\xD8\xFF\xE1\x00\x06"
                       "Exif"
                       "\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF\x03",
                       20);
    return lBytes + std::string(9, '\x11');
}

// A PNG signature and IHDR chunk of 70000 x 50000 pixels, with its checksum, and the start of the data chunk.
std::string HugePngHeader()
{
    return std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x01\x11\x70\x00\x00\xC3\x50\x08\x02\x00\x00\x00",
                       29) +
           Bytes("\x47\x06\xB4\x58\x00\x00\x10\x00IDAT\x78\x9C");
}

// A BMP header of 100000 x 100000 pixels and no pixels.
std::string HugeBmpHeader()
{
    std::string lBytes(54, '\0');
    lBytes[0] = 'B';
    lBytes[1] = 'M';
    lBytes[14] = 40;
    for (int lOffset : {18, 22}) {
        lBytes[lOffset] = '\xA0';
        lBytes[lOffset + 1] = '\x86';
        lBytes[lOffset + 2] = '\x01';
    }
    lBytes[26] = 1;
    lBytes[28] = 24;
    return lBytes;
}

TEST_F(PictureFileTest, RefusalsNameTheFileOnceAndSayWhatItIs)
{
    ASSERT_EQ(::mkfifo(Path("fifo.jpg").c_str(), 0600), 0);
    std::filesystem::create_directory(Path("folder.jpg"));
    const std::string lWebp = Bytes("RIFF\x20\x00\x00\x00WEBPVP8 garbage that is no WebP stream");
    struct Case {
        std::string path;
        std::string words;
    };
    const Case lCases[] = {
        {Path("absent.jpg"), "no such file"},
        {Path("folder.jpg"), "is a folder"},
        {Path("fifo.jpg"), "not a regular file"},  // never waited on
        {"/dev/null", "not a regular file"},
        {Write("empty.jpg", ""), "an empty file"},
        {Write("text.jpg", "hello, this is text"), "not a picture"},
        {Write("cut.jpg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"), "a JPEG picture that could not be decoded"},
        {Write("damaged.webp", lWebp), "a WebP picture that could not be decoded"},
        {Write("cut.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)), "a PNG picture that could not be decoded"},
        {Write("huge.jpg", HugeJpegHeader()), "a JPEG picture of 65535 x 65535 pixels is larger than the limit"},
        {Write("huge.png", HugePngHeader()), "a PNG picture of 70000 x 50000 pixels is larger than the limit"},
        {Write("huge.bmp", HugeBmpHeader()), "a BMP picture of 100000 x 100000 pixels is larger than the limit"},
        {Truncated("half.jpg", "JPG"), "a JPEG picture that could not be decoded"},
    };
    for (const Case &c : lCases) {
        const std::string lMessage = ReadError(c.path);
        EXPECT_EQ(lMessage.rfind(c.path + ": ", 0), 0u) << lMessage;
        EXPECT_EQ(lMessage.find(c.path, 1), std::string::npos) << "named once: " << lMessage;
        EXPECT_NE(lMessage.find(c.words), std::string::npos) << lMessage;
        // The reduced decode for the analysis refuses the same data in the same words.
        EXPECT_EQ(RowsError(c.path), lMessage);
    }
}

TEST_F(PictureFileTest, UnreadableFileSaysPermissionDenied)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    const std::string lPath = Save("locked.png", "PNG");
    ASSERT_EQ(::chmod(lPath.c_str(), 0), 0);
    EXPECT_EQ(ReadError(lPath), lPath + ": permission denied");
}

TEST(PictureTypeTest, FirstBytesDecide)
{
    struct Case {
        std::string bytes;
        PictureType type;
    };
    const Case lCases[] = {
        {"\xFF\xD8\xFF\xDB", PictureType::Jpeg},
        {"BM", PictureType::Bmp},
        {"\x89PNG\r\n\x1A\n", PictureType::Png},
        {"GIF87a", PictureType::Gif},
        {"GIF89a", PictureType::Gif},
        {std::string("II*\0", 4), PictureType::Tiff},
        {std::string("MM\0*", 4), PictureType::Tiff},
        {"RIFF\1\2\3\4WEBP", PictureType::WebP},
        {"RIFF\1\2\3\4WAVE", PictureType::Unknown},
        {"\xFF\xD8", PictureType::Unknown},
        {"\x89PNG", PictureType::Unknown},
        {std::string("MM\0\0", 4), PictureType::Unknown},
        {"", PictureType::Unknown},
    };
    for (const Case &c : lCases)
        EXPECT_EQ(platform::SniffPictureType(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size()), c.type)
            << platform::PictureTypeName(c.type) << " " << c.bytes.size();
}

}  // namespace

// ---- Rows for the analysis ------------------------------------------------------------------------------------

TEST(ReductionTest, LargestThatKeepsTheLongerSide)
{
    struct Case {
        uint64_t width, height;
        int minLongerSide;
        int reduction;
    };
    const Case lCases[] = {
        {4000, 3000, 768, 4},  // a 12-megapixel photo at the default scale: 1000 pixels left
        {3000, 4000, 768, 4},  // the longer side counts, whichever it is
        {4000, 3000, 1536, 2}, {4000, 3000, 4000, 1},
        {4000, 3000, 4001, 1},  // never enlarged
        {1920, 1280, 768, 2},  {6144, 100, 768, 8},
        {6143, 100, 768, 8},  // 768 after rounding up: the decoder's last block is partial
        {6129, 100, 768, 4},   {100, 100, 0, 8},
        {0, 0, 768, 1},
    };
    for (const Case &c : lCases)
        EXPECT_EQ(platform::ReductionFor(c.width, c.height, c.minLongerSide), c.reduction)
            << c.width << " x " << c.height << " for " << c.minLongerSide;
}

TEST(PictureRowsTest, CoordinatesGoBackToThePicturesPixelsWithinIt)
{
    platform::PictureRows lRows;
    lRows.width = 1001;
    lRows.height = 751;
    lRows.pictureWidth = 4001;  // a JPEG reduced by 4: the last block column is partial
    lRows.pictureHeight = 3001;
    lRows.scaleX = 4;
    lRows.scaleY = 4;
    struct Case {
        int row, picture;
    };
    for (const Case c : {Case{0, 0}, Case{1, 4}, Case{250, 1000}, Case{1000, 4000}, Case{1001, 4001}, Case{-3, 0}}) {
        EXPECT_EQ(lRows.PictureX(c.row), c.picture) << c.row;
    }
    EXPECT_EQ(lRows.PictureY(751), 3001);
    EXPECT_EQ(lRows.PictureY(700), 2800);
    lRows.scaleX = 2.5;  // a reader that scaled 5 pixels to 2
    lRows.scaleY = 2.5;
    EXPECT_EQ(lRows.PictureX(3), 8);  // 7.5 rounds away from zero
    EXPECT_EQ(lRows.PictureY(2), 5);
}

// A grey 200 x 120 picture with a red square from (80, 40) to (120, 80).
QImage SquarePicture()
{
    QImage lImage(200, 120, QImage::Format_RGB888);
    lImage.fill(qRgb(128, 128, 128));
    for (int y = 40; y < 80; ++y)
        for (int x = 80; x < 120; ++x)
            lImage.setPixel(x, y, qRgb(230, 20, 20));
    return lImage;
}

// The columns of the rows' middle line where red dominates, in the picture's pixels: [first, end).
std::pair<int, int> RedColumns(const platform::PictureRows &aRows)
{
    const uint8_t *lLine = aRows.pixels.get() + static_cast<size_t>(aRows.height / 2) * aRows.width * 3;
    int lFirst = -1, lEnd = -1;
    for (int x = 0; x < aRows.width; ++x) {
        const bool lRed = lLine[3 * x + 2] > lLine[3 * x] + 60;  // B, G, R
        if (lRed && lFirst < 0)
            lFirst = x;
        if (lRed)
            lEnd = x + 1;
    }
    return {aRows.PictureX(lFirst), aRows.PictureX(lEnd)};
}

TEST_F(PictureFileTest, RowsAreDecodedReducedAndMapBackToThePicture)
{
    struct Case {
        const char *name;
        const char *format;
        int minLongerSide;
        int width, height;  // of the rows
    };
    const Case lCases[] = {
        {"square.jpg", "JPG", 40, 50, 30},    // the decoder's own reduction, by 4
        {"square.png", "PNG", 40, 50, 30},    // Qt's scaled read
        {"square.bmp", "BMP", 40, 200, 120},  // our BMP reader: whole
        {"whole.jpg", "JPG", 300, 200, 120},  // the picture is not large enough to reduce
    };
    for (const Case &c : lCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SquarePicture().save(QString::fromStdString(Path(c.name)), c.format, 100));
        const platform::PictureRows lRows = platform::ReadPictureRows(Path(c.name), c.minLongerSide);
        EXPECT_EQ(lRows.width, c.width);
        EXPECT_EQ(lRows.height, c.height);
        EXPECT_EQ(lRows.pictureWidth, 200);
        EXPECT_EQ(lRows.pictureHeight, 120);
        const auto [lFirst, lEnd] = RedColumns(lRows);
        const int lTolerance = 200 / c.width;  // one pixel of the rows
        EXPECT_NEAR(lFirst, 80, lTolerance);
        EXPECT_NEAR(lEnd, 120, lTolerance);
    }
}

// A 203 x 141 picture of fine detail in every channel (odd sides: the decoder's blocks end partway).
QImage DetailedPicture()
{
    QImage lImage(203, 141, QImage::Format_RGB888);
    for (int y = 0; y < lImage.height(); ++y)
        for (int x = 0; x < lImage.width(); ++x)
            lImage.setPixel(x, y, qRgb((x * 37 + y * 11) % 256, (x * x + y * 5) % 256, (x * y) % 256));
    return lImage;
}

// A region decoded again for the analysis has, pixel for pixel, what a decode of the whole picture at the same
// reduction has there: at the edges, inside, across the decoder's blocks, and where the region is the whole
// picture; at the picture's own size (the window's decode) and at the rows' reduction (the rows themselves).
TEST_F(PictureFileTest, RegionsOfReducedRowsMatchTheWholeDecode)
{
    const QImage lPicture = DetailedPicture();
    const platform::PixelRegion lRegions[] = {
        {0, 0, 203, 141}, {17, 9, 90, 77}, {150, 100, 203, 141}, {0, 130, 10, 141}, {201, 0, 203, 3}};
    for (const char *lFormat : {"JPG", "PNG"}) {
        SCOPED_TRACE(lFormat);
        const std::string lPath = Path(std::string("detail.") + lFormat);
        ASSERT_TRUE(lPicture.save(QString::fromStdString(lPath), lFormat, 90));
        platform::Bitmap lWhole;
        platform::ReadPictureFile(lPath, lWhole);
        const platform::PictureRows lRows = platform::ReadPictureRows(lPath, 60);
        ASSERT_EQ(lRows.reduction, 2);
        ASSERT_TRUE(lRows.decodeRegion);
        // The pixel at x, y of the whole decode at a reduction, as B, G, R.
        auto lWholeAt = [&](int aReduction, int x, int y) {
            if (aReduction == 2)
                return std::array<uint8_t, 3>{lRows.pixels.get()[(static_cast<size_t>(y) * lRows.width + x) * 3],
                                              lRows.pixels.get()[(static_cast<size_t>(y) * lRows.width + x) * 3 + 1],
                                              lRows.pixels.get()[(static_cast<size_t>(y) * lRows.width + x) * 3 + 2]};
            const QRgb lPixel = lWhole.Image().pixel(x, y);
            return std::array<uint8_t, 3>{static_cast<uint8_t>(qBlue(lPixel)), static_cast<uint8_t>(qGreen(lPixel)),
                                          static_cast<uint8_t>(qRed(lPixel))};
        };
        for (const int lReduction : {1, 2}) {
            for (const platform::PixelRegion &r : lRegions) {
                SCOPED_TRACE(std::to_string(lReduction) + ": " + std::to_string(r.left) + "," + std::to_string(r.top) +
                             "," + std::to_string(r.right) + "," + std::to_string(r.bottom));
                const platform::PictureRows lRegion = lRows.decodeRegion(r, lReduction);
                ASSERT_EQ(lRegion.width, platform::ReducedSide(203, lReduction));
                ASSERT_EQ(lRegion.height, platform::ReducedSide(141, lReduction));
                EXPECT_EQ(lRegion.reduction, lReduction);
                for (int y = r.top / lReduction; y < platform::ReducedSide(r.bottom, lReduction); ++y)
                    for (int x = r.left / lReduction; x < platform::ReducedSide(r.right, lReduction); ++x) {
                        const uint8_t *lBgr = &lRegion.pixels.get()[(static_cast<size_t>(y) * lRegion.width + x) * 3];
                        ASSERT_TRUE((std::array<uint8_t, 3>{lBgr[0], lBgr[1], lBgr[2]}) == lWholeAt(lReduction, x, y))
                            << x << "," << y;
                    }
            }
        }
    }
}

// Data cut short is refused at every reduction, wherever it ends, and a region asked of a picture outside it
// is refused too: never a crash, never rows of grey padding.
TEST_F(PictureFileTest, TruncatedJpegIsRefusedAtEveryReduction)
{
    const std::string lPath = Path("detail.jpg");
    ASSERT_TRUE(DetailedPicture().save(QString::fromStdString(lPath), "JPG", 90));
    const uintmax_t lSize = std::filesystem::file_size(lPath);
    const std::string lBytes = [&] {
        std::ifstream lIn(lPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(lIn), {});
    }();
    for (const uintmax_t lKept : {lSize / 10, lSize / 2, lSize * 9 / 10, lSize - 3}) {
        const std::string lCut = Write("cut.jpg", lBytes.substr(0, lKept));
        for (const int lMinLongerSide : {26, 51, 102, 203}) {  // reductions 8, 4, 2 and 1
            SCOPED_TRACE(std::to_string(lKept) + " bytes, " + std::to_string(lMinLongerSide));
            const std::string lError = RowsError(lCut, lMinLongerSide);
            EXPECT_NE(lError.find("a JPEG picture that could not be decoded"), std::string::npos) << lError;
        }
    }
    const platform::PictureRows lRows = platform::ReadPictureRows(lPath, 51);
    for (const platform::PixelRegion &r : {platform::PixelRegion{0, 0, 204, 10}, platform::PixelRegion{5, 5, 5, 9},
                                           platform::PixelRegion{-1, 0, 10, 10}})
        for (const int lReduction : {1, 2})
            EXPECT_THROW(lRows.decodeRegion(r, lReduction), platform::PictureError);
}
