#include "PictureFile.h"

#include "FileSystem.h"
#include "JpegImage.h"
#include "MemoryStream.h"
#include "PictureLimits.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <unistd.h>

#include <cstring>
#include <optional>

namespace platform {

namespace {

using quorvex::platform::FitsPictureLimit;
using quorvex::platform::kMaxPicturePixels;
using quorvex::platform::PictureLimitMessage;

constexpr size_t kSniffBytes = 12;

bool StartsWith(const uint8_t *aData, size_t aSize, const char *aMagic, size_t aOffset = 0)
{
    const size_t lLength = std::strlen(aMagic);
    return aSize >= aOffset + lLength && std::memcmp(aData + aOffset, aMagic, lLength) == 0;
}

// A JPEG decoder that hands out its picture.
class DecodingJpeg : public JpegImage {
public:
    Bitmap &Decoded() { return DecodedBitmap(); }
};

[[noreturn]] void Refuse(PictureType aType, const std::string &aWhy)
{
    throw PictureError(std::string("a ") + PictureTypeName(aType) + " picture that could not be decoded: " + aWhy);
}

uint16_t BigEndian16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

int32_t LittleEndian32(const uint8_t *p)
{
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Walks the markers up to the frame header; the segments before it (EXIF, ICC profiles) are skipped, not read.
std::optional<QSize> JpegSize(QIODevice &aDevice)
{
    uint8_t lBytes[7];
    if (aDevice.read(reinterpret_cast<char *>(lBytes), 2) != 2)
        return std::nullopt;
    for (;;) {
        char c = 0;
        do {
            if (!aDevice.getChar(&c))
                return std::nullopt;
        } while (static_cast<uint8_t>(c) != 0xFF);
        do {
            if (!aDevice.getChar(&c))
                return std::nullopt;
        } while (static_cast<uint8_t>(c) == 0xFF);
        const uint8_t lMarker = static_cast<uint8_t>(c);
        if (lMarker == 0x01 || (lMarker >= 0xD0 && lMarker <= 0xD7))
            continue;  // markers without a segment
        if (aDevice.read(reinterpret_cast<char *>(lBytes), 2) != 2)
            return std::nullopt;
        const uint16_t lLength = BigEndian16(lBytes);
        const bool lFrame = lMarker >= 0xC0 && lMarker <= 0xCF && lMarker != 0xC4 && lMarker != 0xC8 && lMarker != 0xCC;
        if (lFrame) {
            if (lLength < 7 || aDevice.read(reinterpret_cast<char *>(lBytes), 5) != 5)
                return std::nullopt;
            return QSize(BigEndian16(lBytes + 3), BigEndian16(lBytes + 1));
        }
        const qint64 lNext = aDevice.pos() + lLength - 2;
        if (lMarker == 0xD9 || lMarker == 0xDA || lLength < 2 || lNext > aDevice.size() || !aDevice.seek(lNext))
            return std::nullopt;  // no frame before the data, or a segment running past the end
    }
}

std::optional<QSize> BmpSize(QIODevice &aDevice)
{
    const QByteArray lHead = aDevice.peek(26);
    const auto *p = reinterpret_cast<const uint8_t *>(lHead.constData());
    if (lHead.size() < 18)
        return std::nullopt;
    if (LittleEndian32(p + 14) == 12 && lHead.size() >= 22)  // the old OS/2 header: 16-bit sides
        return QSize(p[18] | p[19] << 8, p[20] | p[21] << 8);
    if (lHead.size() < 26)
        return std::nullopt;
    const int64_t lHeight = LittleEndian32(p + 22);  // negative: rows stored top down
    return QSize(LittleEndian32(p + 18), static_cast<int>(lHeight < 0 ? -lHeight : lHeight));
}

const char *QtFormat(PictureType aType)
{
    switch (aType) {
    case PictureType::Png: return "png";
    case PictureType::Gif: return "gif";
    case PictureType::Tiff: return "tiff";
    default: return "webp";
    }
}

void CheckSize(PictureType aType, const std::optional<QSize> &aSize)
{
    if (!aSize || aSize->width() < 0 || aSize->height() < 0)
        Refuse(aType, "its header cannot be read");
    const auto lWidth = static_cast<uint64_t>(aSize->width());
    const auto lHeight = static_cast<uint64_t>(aSize->height());
    if (!FitsPictureLimit(lWidth, lHeight))
        throw PictureError(std::string("a ") + PictureTypeName(aType) + " " + PictureLimitMessage(lWidth, lHeight));
}

// JPEG and BMP data go to our own decoders whole.
void DecodeWithOurReader(QIODevice &aDevice, PictureType aType, Bitmap &aBitmap)
{
    MemoryStream lStream;
    const qint64 lSize = aDevice.size() - aDevice.pos();
    lStream.SetSize(lSize);
    if (aDevice.read(reinterpret_cast<char *>(lStream.Memory()), lSize) != lSize)
        Refuse(aType, "it could not be read to its end");
    try {
        if (aType == PictureType::Bmp) {
            aBitmap.LoadFromStream(lStream);
            return;
        }
        DecodingJpeg lJpeg;
        lJpeg.LoadFromStream(lStream);
        aBitmap.Assign(lJpeg.Decoded());
    } catch (const std::runtime_error &lError) {
        Refuse(aType, lError.what());
    }
}

void DecodeWithQt(QImageReader &aReader, PictureType aType, Bitmap &aBitmap)
{
    QImage lImage = aReader.read();
    if (lImage.isNull())
        Refuse(aType, aReader.errorString().toStdString());
    if (lImage.hasAlphaChannel())
        lImage = lImage.convertToFormat(QImage::Format_RGB888);
    aBitmap.SetImage(lImage);
}

// The type from the first bytes, the size from the header, then the picture.
void DecodeDevice(QIODevice &aDevice, Bitmap &aBitmap)
{
    if (aDevice.size() == 0)
        throw PictureError("an empty file, not a picture");
    const QByteArray lHead = aDevice.peek(kSniffBytes);
    const PictureType lType =
        SniffPictureType(reinterpret_cast<const uint8_t *>(lHead.constData()), static_cast<size_t>(lHead.size()));
    if (lType == PictureType::Unknown)
        throw PictureError("not a picture (JPEG, BMP, PNG, GIF, TIFF or WebP)");
    if (lType == PictureType::Jpeg || lType == PictureType::Bmp) {
        CheckSize(lType, lType == PictureType::Jpeg ? JpegSize(aDevice) : BmpSize(aDevice));
        aDevice.seek(0);
        DecodeWithOurReader(aDevice, lType, aBitmap);
        return;
    }
    // Qt refuses pictures over its allocation limit (128 MB by default); ours is the one that applies. Eight bytes
    // a pixel covers the widest format a reader may decode into.
    QImageReader::setAllocationLimit(static_cast<int>(kMaxPicturePixels * 8 / (1024 * 1024)));
    QImageReader lReader(&aDevice, QtFormat(lType));
    CheckSize(lType, lReader.canRead() ? std::optional<QSize>(lReader.size()) : std::nullopt);
    DecodeWithQt(lReader, lType, aBitmap);
}

}  // namespace

PictureType SniffPictureType(const uint8_t *aData, size_t aSize)
{
    if (StartsWith(aData, aSize, "\xFF\xD8\xFF"))
        return PictureType::Jpeg;
    if (StartsWith(aData, aSize, "BM"))
        return PictureType::Bmp;
    if (StartsWith(aData, aSize, "\x89PNG\r\n\x1A\n"))
        return PictureType::Png;
    if (StartsWith(aData, aSize, "GIF87a") || StartsWith(aData, aSize, "GIF89a"))
        return PictureType::Gif;
    const bool lTiff = aSize >= 4 && ((StartsWith(aData, aSize, "II*") && aData[3] == 0) ||
                                      (StartsWith(aData, aSize, "MM") && aData[2] == 0 && aData[3] == 42));
    if (lTiff)
        return PictureType::Tiff;
    if (StartsWith(aData, aSize, "RIFF") && StartsWith(aData, aSize, "WEBP", 8))
        return PictureType::WebP;
    return PictureType::Unknown;
}

const char *PictureTypeName(PictureType aType)
{
    switch (aType) {
    case PictureType::Jpeg: return "JPEG";
    case PictureType::Bmp: return "BMP";
    case PictureType::Png: return "PNG";
    case PictureType::Gif: return "GIF";
    case PictureType::Tiff: return "TIFF";
    case PictureType::WebP: return "WebP";
    case PictureType::Unknown: break;
    }
    return "unknown";
}

void DecodePicture(const uint8_t *aData, size_t aSize, Bitmap &aBitmap)
{
    QByteArray lBytes = QByteArray::fromRawData(reinterpret_cast<const char *>(aData), static_cast<qsizetype>(aSize));
    QBuffer lBuffer(&lBytes);
    lBuffer.open(QIODevice::ReadOnly);
    DecodeDevice(lBuffer, aBitmap);
}

void ReadPictureFile(const std::string &aPath, Bitmap &aBitmap)
{
    try {
        QFile lFile;
        const int lFd = OpenRegularFile(aPath);
        if (!lFile.open(lFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(lFd);
            throw PictureError(lFile.errorString().toStdString());
        }
        DecodeDevice(lFile, aBitmap);
    } catch (const FileError &lError) {
        throw PictureError(aPath, lError.what());
    } catch (const PictureError &lError) {
        throw PictureError(aPath, lError.Reason());
    }
}

}  // namespace platform
