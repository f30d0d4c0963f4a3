#include "PictureFile.h"

#include "FileSystem.h"
#include "JpegImage.h"
#include "MemoryStream.h"
#include "PictureLimits.h"
#include "PictureRows.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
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

MemoryStream ReadWhole(QIODevice &aDevice, PictureType aType)
{
    MemoryStream lStream;
    const qint64 lSize = aDevice.size() - aDevice.pos();
    lStream.SetSize(lSize);
    if (aDevice.read(reinterpret_cast<char *>(lStream.Memory()), lSize) != lSize)
        Refuse(aType, "it could not be read to its end");
    return lStream;
}

// JPEG and BMP data go to our own decoders whole.
void DecodeWithOurReader(QIODevice &aDevice, PictureType aType, Bitmap &aBitmap)
{
    MemoryStream lStream = ReadWhole(aDevice, aType);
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

// The type from the first bytes; Unknown and empty data are refused.
PictureType SniffDevice(QIODevice &aDevice)
{
    if (aDevice.size() == 0)
        throw PictureError("an empty file, not a picture");
    const QByteArray lHead = aDevice.peek(kSniffBytes);
    const PictureType lType =
        SniffPictureType(reinterpret_cast<const uint8_t *>(lHead.constData()), static_cast<size_t>(lHead.size()));
    if (lType == PictureType::Unknown)
        throw PictureError("not a picture (JPEG, BMP, PNG, GIF, TIFF or WebP)");
    return lType;
}

bool OurReader(PictureType aType)
{
    return aType == PictureType::Jpeg || aType == PictureType::Bmp;
}

// The size JPEG and BMP headers state, checked against the limits; the device then stands at its start again.
QSize CheckedHeaderSize(QIODevice &aDevice, PictureType aType)
{
    const std::optional<QSize> lSize = aType == PictureType::Jpeg ? JpegSize(aDevice) : BmpSize(aDevice);
    CheckSize(aType, lSize);
    aDevice.seek(0);
    return *lSize;
}

// Qt refuses pictures over its allocation limit (128 MB by default); ours is the one that applies. Eight bytes
// a pixel covers the widest format a reader may decode into. Checks the size the header states.
QSize OpenQtReader(QImageReader &aReader, PictureType aType)
{
    QImageReader::setAllocationLimit(static_cast<int>(kMaxPicturePixels * 8 / (1024 * 1024)));
    aReader.setFormat(QtFormat(aType));
    const std::optional<QSize> lSize = aReader.canRead() ? std::optional<QSize>(aReader.size()) : std::nullopt;
    CheckSize(aType, lSize);
    return *lSize;
}

// The type from the first bytes, the size from the header, then the picture.
void DecodeDevice(QIODevice &aDevice, Bitmap &aBitmap)
{
    const PictureType lType = SniffDevice(aDevice);
    if (OurReader(lType)) {
        CheckedHeaderSize(aDevice, lType);
        DecodeWithOurReader(aDevice, lType, aBitmap);
        return;
    }
    QImageReader lReader(&aDevice);
    OpenQtReader(lReader, lType);
    DecodeWithQt(lReader, lType, aBitmap);
}

// Rows of aSize standing for a picture of aPictureSize, in a zeroed block, with aImage (their aRegion) in place.
PictureRows PlacedRegion(const QImage &aImage, const PixelRegion &aRegion, QSize aSize, QSize aPictureSize)
{
    PictureRows lRows;
    lRows.pixels.reset(
        static_cast<uint8_t *>(std::calloc(PaddedRowBytes(aSize.width()) * static_cast<size_t>(aSize.height()), 1)));
    if (lRows.pixels == nullptr)
        throw std::bad_alloc();
    lRows.width = aSize.width();
    lRows.height = aSize.height();
    lRows.pictureWidth = aPictureSize.width();
    lRows.pictureHeight = aPictureSize.height();
    lRows.scaleX = lRows.width > 0 ? static_cast<double>(lRows.pictureWidth) / lRows.width : 1;
    lRows.scaleY = lRows.height > 0 ? static_cast<double>(lRows.pictureHeight) / lRows.height : 1;
    const QImage lBgr = aImage.convertToFormat(QImage::Format_BGR888);
    const int lWidth = std::min(lBgr.width(), aRegion.right - aRegion.left);
    const int lHeight = std::min(lBgr.height(), aRegion.bottom - aRegion.top);
    for (int y = 0; y < lHeight; ++y)
        std::memcpy(lRows.pixels.get() + (static_cast<size_t>(aRegion.top + y) * lRows.width + aRegion.left) * 3,
                    lBgr.constScanLine(y), static_cast<size_t>(lWidth) * 3);
    return lRows;
}

// The image's rows as packed BGR rows in a block of their own.
PictureRows RowsOf(const QImage &aImage, QSize aPictureSize)
{
    return PlacedRegion(aImage, {0, 0, aImage.width(), aImage.height()}, aImage.size(), aPictureSize);
}

QSize Reduced(QSize aSize, int aReduction)
{
    return {ReducedSide(aSize.width(), aReduction), ReducedSide(aSize.height(), aReduction)};
}

// aRegion of a picture of aPictureSize, in its pixels reduced aReduction times: the reduced pixels it touches.
// A region that does not lie within the picture is refused.
PixelRegion ReducedRegion(PictureType aType, const PixelRegion &aRegion, QSize aPictureSize, int aReduction)
{
    if (aRegion.left < 0 || aRegion.top < 0 || aRegion.right <= aRegion.left || aRegion.bottom <= aRegion.top ||
        aRegion.right > aPictureSize.width() || aRegion.bottom > aPictureSize.height())
        Refuse(aType, "the region lies outside the picture");
    return {aRegion.left / aReduction, aRegion.top / aReduction, ReducedSide(aRegion.right, aReduction),
            ReducedSide(aRegion.bottom, aReduction)};
}

// The region decoder of a JPEG decoded reduced: the file's data is kept for it.
RegionDecoder JpegRegionDecoder(std::shared_ptr<const MemoryStream> aData, QSize aPictureSize)
{
    return [aData = std::move(aData), aPictureSize](const PixelRegion &aRegion, int aReduction) {
        const PixelRegion lRegion = ReducedRegion(PictureType::Jpeg, aRegion, aPictureSize, aReduction);
        try {
            return DecodeJpegRegion(aData->Memory(), static_cast<size_t>(aData->Size()), lRegion, aReduction);
        } catch (const std::runtime_error &lError) {
            Refuse(PictureType::Jpeg, lError.what());
        }
    };
}

PictureRows DecodeRowsWithOurReader(QIODevice &aDevice, PictureType aType, int aMinLongerSide)
{
    const QSize lSize = CheckedHeaderSize(aDevice, aType);
    auto lStream = std::make_shared<MemoryStream>(ReadWhole(aDevice, aType));
    try {
        if (aType == PictureType::Bmp) {
            Bitmap lBitmap;
            lBitmap.LoadFromStream(*lStream);
            return RowsOf(lBitmap.Image(), {lBitmap.Width(), lBitmap.Height()});
        }
        PictureRows lRows;
        DecodeJpegRows(
            lStream->Memory(), static_cast<size_t>(lStream->Size()),
            ReductionFor(static_cast<uint64_t>(lSize.width()), static_cast<uint64_t>(lSize.height()), aMinLongerSide),
            lRows);
        if (lRows.Reduced())
            lRows.decodeRegion = JpegRegionDecoder(std::move(lStream), lSize);
        return lRows;
    } catch (const std::runtime_error &lError) {
        Refuse(aType, lError.what());
    }
}

// The region decoder of a picture Qt read scaled: a reader of the kept data, clipped to the region (readers
// that cannot clip decode the whole picture and Qt cuts the region out), scaled as the rows were.
RegionDecoder QtRegionDecoder(QByteArray aData, PictureType aType, QSize aPictureSize)
{
    return [aData = std::move(aData), aType, aPictureSize](const PixelRegion &aRegion, int aReduction) {
        const QSize lSize = Reduced(aPictureSize, aReduction);
        // Qt scales by the ratio of the sides, not by whole blocks: one reduced pixel more around the region.
        PixelRegion lRegion = ReducedRegion(aType, aRegion, aPictureSize, aReduction);
        if (aReduction > 1)
            lRegion = {std::max(lRegion.left - 1, 0), std::max(lRegion.top - 1, 0),
                       std::min(lRegion.right + 1, lSize.width()), std::min(lRegion.bottom + 1, lSize.height())};
        const QRect lClip(lRegion.left, lRegion.top, lRegion.right - lRegion.left, lRegion.bottom - lRegion.top);
        QByteArray lBytes = aData;
        QBuffer lBuffer(&lBytes);
        lBuffer.open(QIODevice::ReadOnly);
        QImageReader lReader(&lBuffer);
        OpenQtReader(lReader, aType);
        if (aReduction > 1) {
            lReader.setScaledSize(lSize);
            lReader.setScaledClipRect(lClip);
        } else {
            lReader.setClipRect(lClip);
        }
        const QImage lImage = lReader.read();
        if (lImage.isNull())
            Refuse(aType, lReader.errorString().toStdString());
        PictureRows lRows = PlacedRegion(lImage, lRegion, lSize, aPictureSize);
        lRows.reduction = aReduction;
        return lRows;
    };
}

// Qt's readers scale in the decoder where they can (and after it where they cannot).
PictureRows DecodeRowsWithQt(QIODevice &aDevice, PictureType aType, int aMinLongerSide)
{
    QByteArray lData = aDevice.readAll();
    QBuffer lBuffer(&lData);
    lBuffer.open(QIODevice::ReadOnly);
    QImageReader lReader(&lBuffer);
    const QSize lSize = OpenQtReader(lReader, aType);
    const int lReduction =
        ReductionFor(static_cast<uint64_t>(lSize.width()), static_cast<uint64_t>(lSize.height()), aMinLongerSide);
    if (lReduction > 1)
        lReader.setScaledSize(Reduced(lSize, lReduction));
    const QImage lImage = lReader.read();
    if (lImage.isNull())
        Refuse(aType, lReader.errorString().toStdString());
    PictureRows lRows = RowsOf(lImage, lSize);
    lRows.reduction = lReduction;
    if (lRows.Reduced())
        lRows.decodeRegion = QtRegionDecoder(lData, aType, lSize);
    return lRows;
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

namespace {

// Opens the regular file at aPath and hands it to aDecode; the messages of the errors start with the path.
template <typename TDecode> auto WithPictureFile(const std::string &aPath, TDecode aDecode)
{
    try {
        QFile lFile;
        const int lFd = OpenRegularFile(aPath);
        if (!lFile.open(lFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(lFd);
            throw PictureError(lFile.errorString().toStdString());
        }
        return aDecode(lFile);
    } catch (const FileError &lError) {
        throw PictureError(aPath, lError.what());
    } catch (const PictureError &lError) {
        throw PictureError(aPath, lError.Reason());
    }
}

}  // namespace

void ReadPictureFile(const std::string &aPath, Bitmap &aBitmap)
{
    WithPictureFile(aPath, [&aBitmap](QIODevice &aDevice) { DecodeDevice(aDevice, aBitmap); });
}

PictureRows ReadPictureRows(const std::string &aPath, int aMinLongerSide)
{
    return WithPictureFile(aPath, [aMinLongerSide](QIODevice &aDevice) {
        const PictureType lType = SniffDevice(aDevice);
        PictureRows lRows = OurReader(lType) ? DecodeRowsWithOurReader(aDevice, lType, aMinLongerSide)
                                             : DecodeRowsWithQt(aDevice, lType, aMinLongerSide);
        if (lRows.width == 0 || lRows.height == 0)
            throw PictureError("the picture is empty");
        return lRows;
    });
}

}  // namespace platform
