/*
 * Decodes picture files into 8-bit B, G, R matrices and writes such matrices as BMP. readPicture
 * loads the whole file and chooses a decoder by its leading bytes; a BMP that decodeBmp24 declines
 * goes on to Qt, and a failed decode comes back as an empty Mat. exifOrientation parses the file
 * separately, and readPicture does not apply its result, so a caller wanting an upright picture
 * needs both.
 */
#include "testing/PictureFile.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include <jpeglib.h>

#include <QImage>

namespace quorvex::engine::testing {
namespace {

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<unsigned char> readBytes(const std::filesystem::path &aFile)
{
    std::ifstream lStream(aFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(lStream), std::istreambuf_iterator<char>()};
}

// manager must stay the first member: libjpeg passes back a pointer to it, which onJpegError casts
// to the whole struct.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg's own error_exit ends the process, and a replacement must not return; the jump leads
// back into decodeJpeg.
void onJpegError(j_common_ptr aInfo)
{
    std::longjmp(reinterpret_cast<JpegError *>(aInfo->err)->jump, 1);
}

void toBgrRow(const unsigned char *aIn, int aComponents, J_COLOR_SPACE aSpace, int aWidth, unsigned char *aOut)
{
    for (int x = 0; x < aWidth; ++x) {
        const unsigned char *lPx = aIn + x * aComponents;
        unsigned char *lDst = aOut + x * 3;
        if (aComponents == 1) {
            lDst[0] = lDst[1] = lDst[2] = lPx[0];
        } else if (aComponents == 4) {
            // Adobe CMYK JPEGs store inverted values.
            const bool lInverted = aSpace == JCS_CMYK;
            // Inverted ink is light: a stored cyan of 200 and black of 128 give red 200 * 128 /
            // 255 = 100. Cyan, first in lPx, governs red, last in lDst, hence the index 2 - c.
            const int lK = lInverted ? lPx[3] : 255 - lPx[3];
            for (int c = 0; c < 3; ++c) {
                const int lV = lInverted ? lPx[2 - c] : 255 - lPx[2 - c];
                lDst[c] = static_cast<unsigned char>(lV * lK / 255);
            }
        } else {
            lDst[0] = lPx[2];
            lDst[1] = lPx[1];
            lDst[2] = lPx[0];
        }
    }
}

cv::Mat decodeJpeg(const std::vector<unsigned char> &aBytes)
{
    jpeg_decompress_struct lInfo{};
    JpegError lError{};
    lInfo.err = jpeg_std_error(&lError.manager);
    lError.manager.error_exit = onJpegError;
    cv::Mat lOut;
    // Fatal libjpeg errors below land here. Damage it merely warns of does not, so a cut-off JPEG
    // can still yield a picture.
    if (setjmp(lError.jump)) {
        jpeg_destroy_decompress(&lInfo);
        return {};
    }
    jpeg_create_decompress(&lInfo);
    jpeg_mem_src(&lInfo, aBytes.data(), static_cast<unsigned long>(aBytes.size()));
    jpeg_read_header(&lInfo, TRUE);
    // Has to stand between reading the header and starting: it makes YCbCr files arrive as RGB,
    // the order toBgrRow expects of three components.
    if (lInfo.num_components == 3)
        lInfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&lInfo);
    const int lWidth = static_cast<int>(lInfo.output_width), lComponents = lInfo.output_components;
    lOut.create(static_cast<int>(lInfo.output_height), lWidth, CV_8UC3);
    std::vector<unsigned char> lRow(static_cast<size_t>(lWidth) * static_cast<size_t>(lComponents));
    while (lInfo.output_scanline < lInfo.output_height) {
        JSAMPROW lRows[] = {lRow.data()};
        // Noted before the read, which advances output_scanline.
        const int lY = static_cast<int>(lInfo.output_scanline);
        jpeg_read_scanlines(&lInfo, lRows, 1);
        toBgrRow(lRow.data(), lComponents, lInfo.out_color_space, lWidth, lOut.ptr(lY));
    }
    jpeg_finish_decompress(&lInfo);
    jpeg_destroy_decompress(&lInfo);
    return lOut;
}

uint32_t le32(const unsigned char *aAt)
{
    // The top byte is made unsigned before its shift, since 0x80 or more would not fit an int.
    // Bytes 36 00 00 00 (hex) give 54.
    return aAt[0] | (aAt[1] << 8) | (aAt[2] << 16) | (static_cast<uint32_t>(aAt[3]) << 24);
}

cv::Mat decodeBmp24(const std::vector<unsigned char> &aBytes)
{
    if (aBytes.size() < 54)
        return {};
    const uint32_t lOffset = le32(&aBytes[10]);
    const auto lWidth = static_cast<int32_t>(le32(&aBytes[18]));
    const auto lHeight = static_cast<int32_t>(le32(&aBytes[22]));
    const int lBits = aBytes[28] | (aBytes[29] << 8);
    const uint32_t lCompression = le32(&aBytes[30]);
    if (lBits != 24 || lCompression != 0 || lWidth <= 0 || lWidth > 1 << 15 || lHeight == 0 || lHeight > 1 << 15 || lHeight < -(1 << 15))
        return {};
    const int lRows = lHeight < 0 ? -lHeight : lHeight;
    // Rows are padded to multiples of four bytes: a width of 5 takes 15 bytes, stored as 16.
    const size_t lStride = (static_cast<size_t>(lWidth) * 3 + 3) / 4 * 4;
    // Dividing instead of multiplying rows by stride avoids overflow, and the offset is tested
    // first so that the subtraction cannot wrap.
    if (lOffset > aBytes.size() || (aBytes.size() - lOffset) / lStride < static_cast<size_t>(lRows))
        return {};
    cv::Mat lOut(lRows, lWidth, CV_8UC3);
    for (int y = 0; y < lRows; ++y) {
        // A negative height means rows stored top-down; otherwise they run bottom-up, and of 4
        // rows picture row 0 is stored row 3.
        const int lSrcRow = lHeight < 0 ? y : lRows - 1 - y;
        std::memcpy(lOut.ptr(y), &aBytes[lOffset + static_cast<size_t>(lSrcRow) * lStride], static_cast<size_t>(lWidth) * 3);
    }
    return lOut;
}

// Every other format (PNG, GIF, TIFF, other BMP depths...) through Qt's image readers, whose allocation limit
// turns absurd dimensions into a failed read.
cv::Mat decodeWithQt(const std::vector<unsigned char> &aBytes)
{
    if (aBytes.empty() || aBytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return {};
    const QImage lImage = QImage::fromData(aBytes.data(), static_cast<int>(aBytes.size())).convertToFormat(QImage::Format_BGR888);
    if (lImage.isNull())
        return {};
    cv::Mat lOut(lImage.height(), lImage.width(), CV_8UC3);
    // Copied by rows because QImage pads its lines to four bytes and the Mat does not.
    for (int y = 0; y < lImage.height(); ++y)
        std::memcpy(lOut.ptr(y), lImage.constScanLine(y), static_cast<size_t>(lImage.width()) * 3);
    return lOut;
}

// Reads the orientation tag of the TIFF block inside an APP1 "Exif" segment.
int orientationFromTiff(const unsigned char *aTiff, size_t aSize)
{
    if (aSize < 8)
        return 1;
    const bool lLittle = aTiff[0] == 'I';
    // Reads past the end give 0, so a bad directory offset becomes a count of 0 and orientation 1.
    auto u16 = [&](size_t aAt) { return aAt + 2 > aSize ? 0u : lLittle ? aTiff[aAt] | (aTiff[aAt + 1] << 8) : (aTiff[aAt] << 8) | aTiff[aAt + 1]; };
    auto u32 = [&](size_t aAt) { return aAt + 4 > aSize ? 0u : lLittle ? u16(aAt) | (u16(aAt + 2) << 16) : (u16(aAt) << 16) | u16(aAt + 2); };
    const size_t lIfd = u32(4);
    const unsigned lCount = u16(lIfd);
    for (unsigned i = 0; i < lCount; ++i) {
        // Entries of 12 bytes follow the two-byte count: for a directory at 8 they start at 10,
        // 22, 34.
        const size_t lEntry = lIfd + 2 + i * 12;
        if (lEntry + 12 > aSize)
            break;
        if (u16(lEntry) == 0x0112) {
            // A 16-bit value sits at the front of the four-byte value field in either byte order,
            // so reading 32 bits would misplace it in big-endian files.
            const unsigned lValue = u16(lEntry + 8);
            return lValue >= 1 && lValue <= 8 ? static_cast<int>(lValue) : 1;
        }
    }
    return 1;
}

}  // namespace

cv::Mat readPicture(const std::filesystem::path &aFile)
{
    const auto lBytes = readBytes(aFile);
    // A JPEG that libjpeg rejects comes back empty, without a try through Qt.
    if (lBytes.size() >= 3 && lBytes[0] == 0xFF && lBytes[1] == 0xD8)
        return decodeJpeg(lBytes);
    // 24-bit BMPs keep their exact bytes; the other depths go to Qt.
    if (lBytes.size() >= 2 && lBytes[0] == 'B' && lBytes[1] == 'M') {
        cv::Mat lBmp = decodeBmp24(lBytes);
        if (!lBmp.empty())
            return lBmp;
    }
    return decodeWithQt(lBytes);
}

bool writeBmp(const std::filesystem::path &aFile, const cv::Mat &aBgr)
{
    if (aBgr.type() != CV_8UC3 || aBgr.empty())
        return false;
    const uint32_t lStride = (static_cast<uint32_t>(aBgr.cols) * 3 + 3) / 4 * 4;
    const uint32_t lImageSize = lStride * static_cast<uint32_t>(aBgr.rows);
    // The zero fill supplies the row padding and the header fields not set below, compression (0,
    // none) among them.
    std::vector<unsigned char> lFile(54 + lImageSize, 0);
    auto put32 = [&](size_t aAt, uint32_t aValue) {
        for (int i = 0; i < 4; ++i)
            lFile[aAt + static_cast<size_t>(i)] = static_cast<unsigned char>(aValue >> (8 * i));
    };
    lFile[0] = 'B';
    lFile[1] = 'M';
    put32(2, static_cast<uint32_t>(lFile.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(aBgr.cols));
    put32(22, static_cast<uint32_t>(aBgr.rows));
    lFile[26] = 1;
    lFile[28] = 24;
    put32(34, lImageSize);
    // The positive height declares bottom-up rows, so picture row 0 is written last.
    for (int y = 0; y < aBgr.rows; ++y)
        std::memcpy(&lFile[54 + static_cast<size_t>(aBgr.rows - 1 - y) * lStride], aBgr.ptr(y), static_cast<size_t>(aBgr.cols) * 3);
    std::ofstream lStream(aFile, std::ios::binary);
    lStream.write(reinterpret_cast<const char *>(lFile.data()), static_cast<std::streamsize>(lFile.size()));
    return static_cast<bool>(lStream);
}

int exifOrientation(const std::filesystem::path &aFile)
{
    const auto lBytes = readBytes(aFile);
    size_t lAt = 2;
    while (lAt + 4 <= lBytes.size() && lBytes[lAt] == 0xFF) {
        const unsigned lMarker = lBytes[lAt + 1];
        // The length is big-endian and counts its own two bytes but not the marker: a segment at 2
        // with length 16 is followed by one at 20.
        const size_t lLength = (static_cast<size_t>(lBytes[lAt + 2]) << 8) | lBytes[lAt + 3];
        // Compressed data follows 0xDA, so the walk by lengths ends there.
        if (lMarker == 0xDA || lLength < 2 || lAt + 2 + lLength > lBytes.size())
            break;
        // Two length bytes and the six of the signature precede the TIFF block, hence the 8. Other
        // APP1 segments are passed over.
        if (lMarker == 0xE1 && lLength >= 8 && std::memcmp(&lBytes[lAt + 4], "Exif\0\0", 6) == 0)
            return orientationFromTiff(&lBytes[lAt + 10], lLength - 8);
        lAt += 2 + lLength;
    }
    return 1;
}

IMG_OFFSCREEN offscreenOf(const cv::Mat &aBgr)
{
    IMG_OFFSCREEN lImage{};
    lImage.u32PixelArrayFormat = IMG_PAF_RGB24_B8G8R8;
    lImage.i32Width = aBgr.cols;
    lImage.i32Height = aBgr.rows;
    lImage.ppu8Plane[0] = const_cast<uint8_t *>(aBgr.data);
    // The step, not the width times 3: a region 10 pixels wide in a packed 100-pixel picture has a
    // pitch of 300.
    lImage.pi32Pitch[0] = static_cast<int32_t>(aBgr.step[0]);
    return lImage;
}

std::filesystem::path demoPicture(int aNumber)
{
    return std::filesystem::path(QUORVEX_DEMO_DIR) / ("sample" + std::to_string(aNumber) + ".jpg");
}

std::filesystem::path sharedDataDir()
{
    return QUORVEX_SHARED_DATA_DIR;
}

}  // namespace quorvex::engine::testing
