// Pictures read by their content: every type whatever the file name, and a clear refusal of everything else,
// decided from the first bytes and the header before the rest of the file is read.
#include "PictureFile.h"

#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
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
    };
    for (const Case &c : lCases) {
        const std::string lMessage = ReadError(c.path);
        EXPECT_EQ(lMessage.rfind(c.path + ": ", 0), 0u) << lMessage;
        EXPECT_EQ(lMessage.find(c.path, 1), std::string::npos) << "named once: " << lMessage;
        EXPECT_NE(lMessage.find(c.words), std::string::npos) << lMessage;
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
