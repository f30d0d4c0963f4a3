// The largest picture any reader accepts. A file's header alone names the size of the pixels to allocate, so
// every reader checks it against this limit before it allocates anything.
#pragma once

#include <cstdint>
#include <string>

namespace quorvex::platform {

// 2^28 pixels: 768 MiB as 24-bit colour, room for a 200-megapixel phone photo (16384 x 12288 and more).
inline constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 28;

constexpr bool FitsPictureLimit(uint64_t aWidth, uint64_t aHeight)
{
    return aWidth == 0 || aHeight <= kMaxPicturePixels / aWidth;  // no product, so no overflow
}

// The reason a reader gives when it refuses a picture over the limit.
inline std::string PictureLimitMessage(uint64_t aWidth, uint64_t aHeight)
{
    return "picture of " + std::to_string(aWidth) + " x " + std::to_string(aHeight) +
           " pixels is larger than the limit of " + std::to_string(kMaxPicturePixels) + " pixels (2^28)";
}

// Compressed data backs at most this many pixels per byte of the file. Real pictures stay far below it (a JPEG
// photo takes a few pixels per byte, the most compact run-length rows about 127); beyond it the header claims a
// size the data cannot hold (end-of-line and jump codes, restart markers and arithmetic coding let a few bytes
// stand for a whole picture), and the reader refuses it before allocating the pixels.
inline constexpr uint64_t kMaxPixelsPerByte = 4096;

// For a picture within the picture limit (the product then cannot overflow).
constexpr bool FitsDataSize(uint64_t aWidth, uint64_t aHeight, uint64_t aDataBytes)
{
    return FitsPictureLimit(aWidth, aHeight) && aWidth * aHeight / kMaxPixelsPerByte <= aDataBytes;
}

inline std::string DataSizeMessage(uint64_t aWidth, uint64_t aHeight, uint64_t aDataBytes)
{
    return std::to_string(aDataBytes) + " bytes of data cannot hold a picture of " + std::to_string(aWidth) + " x " +
           std::to_string(aHeight) + " pixels (at most " + std::to_string(kMaxPixelsPerByte) + " pixels per byte)";
}

}  // namespace quorvex::platform
