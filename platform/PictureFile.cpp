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

bool StartsWith(const uint8_t *data, size_t size, const char *magic, size_t offset = 0)
{
    const size_t length = std::strlen(magic);
    return size >= offset + length && std::memcmp(data + offset, magic, length) == 0;
}

// A JPEG decoder that hands out its picture.
class DecodingJpeg : public JpegImage {
public:
    Bitmap &Decoded() { return DecodedBitmap(); }
};

[[noreturn]] void Refuse(PictureType type, const std::string &why)
{
    throw PictureError(std::string("a ") + PictureTypeName(type) + " picture that could not be decoded: " + why);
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
std::optional<QSize> JpegSize(QIODevice &device)
{
    uint8_t bytes[7];
    if (device.read(reinterpret_cast<char *>(bytes), 2) != 2)
        return std::nullopt;
    for (;;) {
        char c = 0;
        do {
            if (!device.getChar(&c))
                return std::nullopt;
        } while (static_cast<uint8_t>(c) != 0xFF);
        do {
            if (!device.getChar(&c))
                return std::nullopt;
        } while (static_cast<uint8_t>(c) == 0xFF);
        const uint8_t marker = static_cast<uint8_t>(c);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;  // markers without a segment
        if (device.read(reinterpret_cast<char *>(bytes), 2) != 2)
            return std::nullopt;
        const uint16_t length = BigEndian16(bytes);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || device.read(reinterpret_cast<char *>(bytes), 5) != 5)
                return std::nullopt;
            return QSize(BigEndian16(bytes + 3), BigEndian16(bytes + 1));
        }
        const qint64 next = device.pos() + length - 2;
        if (marker == 0xD9 || marker == 0xDA || length < 2 || next > device.size() || !device.seek(next))
            return std::nullopt;  // no frame before the data, or a segment running past the end
    }
}

std::optional<QSize> BmpSize(QIODevice &device)
{
    const QByteArray head = device.peek(26);
    const auto *p = reinterpret_cast<const uint8_t *>(head.constData());
    if (head.size() < 18)
        return std::nullopt;
    if (LittleEndian32(p + 14) == 12 && head.size() >= 22)  // the old OS/2 header: 16-bit sides
        return QSize(p[18] | p[19] << 8, p[20] | p[21] << 8);
    if (head.size() < 26)
        return std::nullopt;
    const int64_t height = LittleEndian32(p + 22);  // negative: rows stored top down
    return QSize(LittleEndian32(p + 18), static_cast<int>(height < 0 ? -height : height));
}

const char *QtFormat(PictureType type)
{
    switch (type) {
    case PictureType::Png: return "png";
    case PictureType::Gif: return "gif";
    case PictureType::Tiff: return "tiff";
    default: return "webp";
    }
}

void CheckSize(PictureType type, const std::optional<QSize> &size)
{
    if (!size || size->width() < 0 || size->height() < 0)
        Refuse(type, "its header cannot be read");
    const auto width = static_cast<uint64_t>(size->width());
    const auto height = static_cast<uint64_t>(size->height());
    if (!FitsPictureLimit(width, height))
        throw PictureError(std::string("a ") + PictureTypeName(type) + " " + PictureLimitMessage(width, height));
}

// JPEG and BMP data go to our own decoders whole.
void DecodeWithOurReader(QIODevice &device, PictureType type, Bitmap &bitmap)
{
    MemoryStream stream;
    const qint64 size = device.size() - device.pos();
    stream.SetSize(size);
    if (device.read(reinterpret_cast<char *>(stream.Memory()), size) != size)
        Refuse(type, "it could not be read to its end");
    try {
        if (type == PictureType::Bmp) {
            bitmap.LoadFromStream(stream);
            return;
        }
        DecodingJpeg jpeg;
        jpeg.LoadFromStream(stream);
        bitmap.Assign(jpeg.Decoded());
    } catch (const std::runtime_error &error) {
        Refuse(type, error.what());
    }
}

void DecodeWithQt(QImageReader &reader, PictureType type, Bitmap &bitmap)
{
    QImage image = reader.read();
    if (image.isNull())
        Refuse(type, reader.errorString().toStdString());
    if (image.hasAlphaChannel())
        image = image.convertToFormat(QImage::Format_RGB888);
    bitmap.SetImage(image);
}

// The type from the first bytes, the size from the header, then the picture.
void DecodeDevice(QIODevice &device, Bitmap &bitmap)
{
    if (device.size() == 0)
        throw PictureError("an empty file, not a picture");
    const QByteArray head = device.peek(kSniffBytes);
    const PictureType type =
        SniffPictureType(reinterpret_cast<const uint8_t *>(head.constData()), static_cast<size_t>(head.size()));
    if (type == PictureType::Unknown)
        throw PictureError("not a picture (JPEG, BMP, PNG, GIF, TIFF or WebP)");
    if (type == PictureType::Jpeg || type == PictureType::Bmp) {
        CheckSize(type, type == PictureType::Jpeg ? JpegSize(device) : BmpSize(device));
        device.seek(0);
        DecodeWithOurReader(device, type, bitmap);
        return;
    }
    // Qt refuses pictures over its allocation limit (128 MB by default); ours is the one that applies. Eight bytes
    // a pixel covers the widest format a reader may decode into.
    QImageReader::setAllocationLimit(static_cast<int>(kMaxPicturePixels * 8 / (1024 * 1024)));
    QImageReader reader(&device, QtFormat(type));
    CheckSize(type, reader.canRead() ? std::optional<QSize>(reader.size()) : std::nullopt);
    DecodeWithQt(reader, type, bitmap);
}

}  // namespace

PictureType SniffPictureType(const uint8_t *data, size_t size)
{
    if (StartsWith(data, size, "\xFF\xD8\xFF"))
        return PictureType::Jpeg;
    if (StartsWith(data, size, "BM"))
        return PictureType::Bmp;
    if (StartsWith(data, size, "\x89PNG\r\n\x1A\n"))
        return PictureType::Png;
    if (StartsWith(data, size, "GIF87a") || StartsWith(data, size, "GIF89a"))
        return PictureType::Gif;
    const bool tiff = size >= 4 && ((StartsWith(data, size, "II*") && data[3] == 0) ||
                                    (StartsWith(data, size, "MM") && data[2] == 0 && data[3] == 42));
    if (tiff)
        return PictureType::Tiff;
    if (StartsWith(data, size, "RIFF") && StartsWith(data, size, "WEBP", 8))
        return PictureType::WebP;
    return PictureType::Unknown;
}

const char *PictureTypeName(PictureType type)
{
    switch (type) {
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

void DecodePicture(const uint8_t *data, size_t size, Bitmap &bitmap)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    DecodeDevice(buffer, bitmap);
}

void ReadPictureFile(const std::string &path, Bitmap &bitmap)
{
    try {
        QFile file;
        const int fd = OpenRegularFile(path);
        if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throw PictureError(file.errorString().toStdString());
        }
        DecodeDevice(file, bitmap);
    } catch (const FileError &error) {
        throw PictureError(path, error.what());
    } catch (const PictureError &error) {
        throw PictureError(path, error.Reason());
    }
}

}  // namespace platform
