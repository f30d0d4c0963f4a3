// Pictures into the one pixel layout the libraries take: packed top-down 24-bit BGR rows.
#include "FaceAnalyzer.h"
#include "UJpgToBmpStream.h"

#include "FileSystem.h"

#include <QImage>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// BMP file data: a 14-byte file header, then the info header.
constexpr int64_t kFileHeaderSize = 14;
constexpr int64_t kInfoHeaderSize = 40;
constexpr uint32_t kCompressionRgb = 0;  // BI_RGB: plain rows

uint32_t ReadU32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
int32_t ReadI32(const uint8_t *p)
{
    return static_cast<int32_t>(ReadU32(p));
}
uint16_t ReadU16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Row length of the BMP data: W * bits rounded up to whole 32-bit words, or -1 when it does not fit 32 bits.
int64_t BmpLineBytes(int32_t AWidth, int32_t ABitCount)
{
    const int64_t lLineBytes = (static_cast<int64_t>(AWidth) * ABitCount / 8 + 3) / 4 * 4;
    return lLineBytes > std::numeric_limits<int32_t>::max() ? -1 : lLineBytes;
}

// A 24-bit picture held as RGB rows, packed straight into top-down BGR rows: the bytes and geometry that
// saving it as BMP data and reading that back give, without the two whole copies on the way. False when the
// picture takes the BMP path (another storage, 32 bits, no pixels).
bool PackRgbRows(const platform::Bitmap &ABitmap, TImgDataInfo &AImgDataInfo)
{
    const QImage &lImage = ABitmap.Image();
    if (lImage.isNull() || lImage.format() != QImage::Format_RGB888 ||
        ABitmap.GetPixelFormat() == platform::PixelFormat::Bit32) {
        return false;
    }
    const int64_t lLineBytes = BmpLineBytes(lImage.width(), 24);
    if (lLineBytes < 0) {
        return false;
    }
    const int64_t lPackedRow = static_cast<int64_t>(lImage.width()) * 3;
    const int64_t lRows = lImage.height();
    // As the BMP reader allocates: whole padded rows, zeroed, the packed rows at its start.
    auto *lPixels = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(lLineBytes * lRows), 1));
    if (lPixels == nullptr) {
        throw std::bad_alloc();
    }
    for (int64_t y = 0; y < lRows; ++y) {
        const uint8_t *lFrom = lImage.constScanLine(static_cast<int>(y));
        uint8_t *lTo = lPixels + y * lPackedRow;
        for (int64_t x = 0; x < lPackedRow; x += 3) {
            lTo[x] = lFrom[x + 2];
            lTo[x + 1] = lFrom[x + 1];
            lTo[x + 2] = lFrom[x];
        }
    }
    AImgDataInfo.pImgData = lPixels;
    AImgDataInfo.Width = lImage.width();
    AImgDataInfo.Height = lImage.height();
    AImgDataInfo.LineBytes = static_cast<int32_t>(lLineBytes);
    AImgDataInfo.BitCount = 24;
    return true;
}

}  // namespace

void TImgDataInfo::Init()
{
    pImgData = nullptr;
    Width = 0;
    Height = 0;
    LineBytes = 0;
    BitCount = 0;
}

TImgDataGuard::~TImgDataGuard()
{
    std::free(FImgDataInfo.pImgData);
    FImgDataInfo.pImgData = nullptr;
}

bool TFaceAnalyzer::ReadBmpData(const platform::MemoryStream &AStream, TImgDataInfo &AImgDataInfo)
{
    AImgDataInfo.Init();
    const int64_t lSize = AStream.Size();
    if (lSize < kFileHeaderSize + kInfoHeaderSize) {
        return false;
    }
    const uint8_t *lData = AStream.Memory();
    const uint8_t *lInfo = lData + kFileHeaderSize;
    const int64_t lInfoSize = ReadU32(lInfo);
    const int32_t lHeaderHeight = ReadI32(lInfo + 8);
    AImgDataInfo.Width = ReadI32(lInfo + 4);
    AImgDataInfo.Height = lHeaderHeight;
    AImgDataInfo.BitCount = ReadU16(lInfo + 14);
    // Bit count 0: the pixels are an embedded JPEG or PNG, not rows.
    if (AImgDataInfo.BitCount == 0) {
        return false;
    }
    // Only plain 24-bit rows can be moved without per-pixel work; ReadBmp turns other pictures into 24 bits
    // before they get here.
    if (AImgDataInfo.BitCount != 24 || ReadU32(lInfo + 16) != kCompressionRgb || lInfoSize < kInfoHeaderSize ||
        AImgDataInfo.Width < 0 || lHeaderHeight == std::numeric_limits<int32_t>::min()) {
        return false;
    }
    // A negative height stores the top row first; the libraries take the height as a positive count.
    const bool lTopDown = lHeaderHeight < 0;
    const int32_t lRows = lTopDown ? -lHeaderHeight : lHeaderHeight;
    AImgDataInfo.Height = lRows;
    const int64_t lLineBytes = BmpLineBytes(AImgDataInfo.Width, AImgDataInfo.BitCount);
    if (lLineBytes < 0) {
        return false;
    }
    // The rows start where the file header says, or right after the info header when that field points into
    // the headers (a 40-byte header: offset 54).
    const int64_t lHeadersEnd = kFileHeaderSize + lInfoSize;
    const int64_t lPixelOffset = std::max<int64_t>(ReadU32(lData + 10), lHeadersEnd);
    const int64_t lPackedRow = static_cast<int64_t>(AImgDataInfo.Width) * 3;
    if (lRows > 0 && lPackedRow > 0 && lPixelOffset + (lRows - 1) * lLineBytes + lPackedRow > lSize) {
        return false;  // truncated: a row would run past the end of the data
    }
    AImgDataInfo.LineBytes = static_cast<int32_t>(lLineBytes);

    const int64_t lBufferSize = lLineBytes * lRows;
    if (lBufferSize <= 0) {
        return true;  // an empty picture: no buffer, nothing to copy
    }
    AImgDataInfo.pImgData = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(lBufferSize), 1));
    if (AImgDataInfo.pImgData == nullptr) {
        throw std::bad_alloc();
    }
    const uint8_t *lPixels = lData + lPixelOffset;
    for (int64_t i = 0; i < lRows; ++i) {
        const int64_t lSourceRow = lTopDown ? i : lRows - 1 - i;
        std::memcpy(AImgDataInfo.pImgData + i * lPackedRow, lPixels + lSourceRow * lLineBytes,
                    static_cast<size_t>(lPackedRow));
    }
    return true;
}

bool TFaceAnalyzer::ReadBmp(const platform::Bitmap &ABitmap, TImgDataInfo &AImgDataInfo, uint8_t *& /*p*/)
{
    AImgDataInfo.Init();
    if (PackRgbRows(ABitmap, AImgDataInfo)) {
        return true;
    }
    platform::MemoryStream lStream;
    // The bitmap saves every format as 24-bit rows except 32 bits per pixel; so that every valid picture gets
    // analysed, a 32-bit picture is saved from a 24-bit copy.
    if (ABitmap.GetPixelFormat() != platform::PixelFormat::Bit32) {
        ABitmap.SaveToStream(lStream);
    } else {
        platform::Bitmap l24BitCopy;
        l24BitCopy.Assign(ABitmap);
        l24BitCopy.SetPixelFormat(platform::PixelFormat::Bit24);
        l24BitCopy.SaveToStream(lStream);
    }
    lStream.SetPosition(0);
    return ReadBmpData(lStream, AImgDataInfo);
}

bool TFaceAnalyzer::ReadStream(platform::MemoryStream &AStream, TImgDataInfo &AImgDataInfo, uint8_t *& /*p*/)
{
    AImgDataInfo.Init();
    platform::MemoryStream lBmpStream;
    if (!JpgToBmpStream(&AStream, lBmpStream)) {
        return false;
    }
    return ReadBmpData(lBmpStream, AImgDataInfo);
}

bool TFaceAnalyzer::ReadBmpFile(const std::string &AFileName, platform::Bitmap &ABitmap)
{
    if (!platform::FileExists(AFileName)) {
        return false;
    }
    ABitmap.LoadFromFile(AFileName);
    return true;
}

bool TFaceAnalyzer::ReadJpegFile(const std::string &AFileName, platform::Bitmap &ABitmap)
{
    if (!platform::FileExists(AFileName)) {
        return false;
    }
    TuJpegImage lJpeg;
    lJpeg.LoadFromFile(AFileName);
    ABitmap.Assign(lJpeg.BitmapData());
    return true;
}

bool TFaceAnalyzer::ReadBmpFile(const std::string &AFileName, TImgDataInfo &AImgDataInfo)
{
    if (!platform::FileExists(AFileName)) {
        return false;
    }
    platform::Bitmap lBitmap;
    lBitmap.LoadFromFile(AFileName);
    uint8_t *lUnused = nullptr;
    return ReadBmp(lBitmap, AImgDataInfo, lUnused);
}

bool TFaceAnalyzer::ReadJpegFile(const std::string &AFileName, TImgDataInfo &AImgDataInfo)
{
    if (!platform::FileExists(AFileName)) {
        return false;
    }
    TuJpegImage lJpeg;
    lJpeg.LoadFromFile(AFileName);
    uint8_t *lUnused = nullptr;
    return ReadBmp(lJpeg.BitmapData(), AImgDataInfo, lUnused);
}

bool TFaceAnalyzer::ReadBmpStream(platform::MemoryStream *AStream, TImgDataInfo &AImgDataInfo)
{
    if (AStream == nullptr) {
        return false;
    }
    platform::Bitmap lBitmap;
    lBitmap.LoadFromStream(*AStream);
    uint8_t *lUnused = nullptr;
    return ReadBmp(lBitmap, AImgDataInfo, lUnused);
}

IMG_OFFSCREEN TFaceAnalyzer::BuildOffscreenInput(const TImgDataInfo &AImgDataInfo)
{
    IMG_OFFSCREEN lOffInput;
    lOffInput.u32PixelArrayFormat = IMG_PAF_RGB24_B8G8R8;
    for (int i = 0; i < 4; ++i) {
        lOffInput.pi32Pitch[i] = 0;
        lOffInput.ppu8Plane[i] = nullptr;
    }
    lOffInput.i32Width = AImgDataInfo.Width;
    lOffInput.i32Height = AImgDataInfo.Height;
    lOffInput.ppu8Plane[0] = AImgDataInfo.pImgData;
    lOffInput.pi32Pitch[0] = AImgDataInfo.Width * 3;
    return lOffInput;
}
