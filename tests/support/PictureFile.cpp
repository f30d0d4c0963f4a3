/*
 * Loads picture files into the pixel layout the engine takes and reads their Exif orientation
 * separately. The first bytes, not the file name, choose the decoder: JPEG and BMP go through the
 * platform's classes, the rest through Qt, and all end in one conversion to BGR. An unreadable
 * picture comes back as an empty matrix, and the orientation is reported but not applied to the
 * pixels.
 */
#include "support/PictureFile.h"

#include "support/DemoPictures.h"

#include "Bitmap.h"
#include "JpegImage.h"

#include <opencv2/core.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include <QImage>

namespace quorvex::engine::testing {
namespace {

std::vector<unsigned char> ReadBytes(const std::filesystem::path &aFile)
{
    std::ifstream lStream(aFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(lStream), std::istreambuf_iterator<char>()};
}

// The pixels of a decoded picture as the engine takes them: CV_8UC3, B, G, R (alpha dropped).
cv::Mat BgrOf(const QImage &aImage)
{
    const QImage lBgr = aImage.convertToFormat(QImage::Format_BGR888);
    if (lBgr.isNull())
        return {};
    cv::Mat lOut(lBgr.height(), lBgr.width(), CV_8UC3);
    // Copied row by row because QImage pads its lines to four bytes: a width of 3 has 9 bytes of
    // pixels in a 12-byte line, while the matrix rows are packed.
    for (int y = 0; y < lBgr.height(); ++y)
        std::memcpy(lOut.ptr(y), lBgr.constScanLine(y), static_cast<size_t>(lBgr.width()) * 3);
    return lOut;
}

// Reaches the decoded picture, which the platform's JPEG image keeps for its subclasses.
class JpegPicture : public platform::JpegImage {
public:
    using platform::JpegImage::DecodedBitmap;
};

// Reads the orientation tag of the TIFF block inside an APP1 "Exif" segment.
int OrientationFromTiff(const unsigned char *aTiff, size_t aSize)
{
    if (aSize < 8)
        return 1;
    const bool lLittle = aTiff[0] == 'I';
    auto lU16 = [&](size_t aAt) {
        return aAt + 2 > aSize ? 0u : lLittle ? aTiff[aAt] | (aTiff[aAt + 1] << 8) : (aTiff[aAt] << 8) | aTiff[aAt + 1];
    };
    auto lU32 = [&](size_t aAt) {
        return aAt + 4 > aSize ? 0u : lLittle ? lU16(aAt) | (lU16(aAt + 2) << 16) : (lU16(aAt) << 16) | lU16(aAt + 2);
    };
    const size_t lIfd = lU32(4);
    const unsigned lCount = lU16(lIfd);
    for (unsigned i = 0; i < lCount; ++i) {
        // Entries of 12 bytes follow the two-byte count: with the directory at 8, entry 0 is at 10
        // and entry 1 at 22. The value sits 8 bytes into its entry.
        const size_t lEntry = lIfd + 2 + i * 12;
        if (lEntry + 12 > aSize)
            break;
        if (lU16(lEntry) == 0x0112) {
            const unsigned lValue = lU16(lEntry + 8);
            return lValue >= 1 && lValue <= 8 ? static_cast<int>(lValue) : 1;
        }
    }
    return 1;
}

}  // namespace

cv::Mat ReadPicture(const std::filesystem::path &aFile)
{
    const auto lBytes = ReadBytes(aFile);
    try {
        if (lBytes.size() >= 3 && lBytes[0] == 0xFF && lBytes[1] == 0xD8) {
            JpegPicture lJpeg;
            lJpeg.LoadFromFile(aFile.string());
            return BgrOf(lJpeg.DecodedBitmap().Image());
        }
        if (lBytes.size() >= 2 && lBytes[0] == 'B' && lBytes[1] == 'M') {
            platform::Bitmap lBitmap;
            lBitmap.LoadFromFile(aFile.string());
            return BgrOf(lBitmap.Image());
        }
    } catch (const std::runtime_error &) {
        // A decoder's failure is reported like any unreadable file, so callers need only test for
        // an empty matrix.
        return {};
    }
    // Every other format (PNG, GIF, TIFF...) through Qt's image readers, whose allocation limit turns absurd
    // dimensions into a failed read.
    if (lBytes.empty() || lBytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return {};
    return BgrOf(QImage::fromData(lBytes.data(), static_cast<int>(lBytes.size())));
}

int ExifOrientation(const std::filesystem::path &aFile)
{
    const auto lBytes = ReadBytes(aFile);
    // Starts behind the two-byte start marker, then steps from segment to segment.
    size_t lAt = 2;
    while (lAt + 4 <= lBytes.size() && lBytes[lAt] == 0xFF) {
        const unsigned lMarker = lBytes[lAt + 1];
        const size_t lLength = (static_cast<size_t>(lBytes[lAt + 2]) << 8) | lBytes[lAt + 3];
        // Compressed data follows the scan header, so the search ends there. A length below 2
        // cannot cover its own two bytes.
        if (lMarker == 0xDA || lLength < 2 || lAt + 2 + lLength > lBytes.size())
            break;
        // Marker, length and "Exif" with its two zeros take 10 bytes. The length leaves out the
        // marker, so a length of 34 leaves 26 bytes of TIFF data.
        if (lMarker == 0xE1 && lLength >= 8 && std::memcmp(&lBytes[lAt + 4], "Exif\0\0", 6) == 0)
            return OrientationFromTiff(&lBytes[lAt + 10], lLength - 8);
        lAt += 2 + lLength;
    }
    return 1;
}

// Copies no pixels: the result points into aBgr, which must outlive it. The pitch is the matrix's
// row step in bytes, so a matrix with padded rows works too.
IMG_OFFSCREEN OffscreenOf(const cv::Mat &aBgr)
{
    IMG_OFFSCREEN lImage{};
    lImage.u32PixelArrayFormat = IMG_PAF_RGB24_B8G8R8;
    lImage.i32Width = aBgr.cols;
    lImage.i32Height = aBgr.rows;
    lImage.ppu8Plane[0] = const_cast<uint8_t *>(aBgr.data);
    lImage.pi32Pitch[0] = static_cast<int32_t>(aBgr.step[0]);
    return lImage;
}

std::filesystem::path DemoPicture(int aNumber)
{
    return test_support::DemoPicture(aNumber);
}

std::filesystem::path SharedDataDir()
{
    return QUORVEX_SHARED_DATA_DIR;
}

}  // namespace quorvex::engine::testing
