// The largest picture any reader accepts. A file's header alone names the size of the pixels to allocate, so
// every reader checks it against this limit before it allocates anything.
#pragma once

#include <cstdint>
#include <string>

namespace quorvex::platform {

// 2^28 pixels: 768 MiB as 24-bit colour, room for a 200-megapixel phone photo (16384 x 12288 and more).
inline constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 28;

constexpr bool FitsPictureLimit(uint64_t width, uint64_t height)
{
    return width == 0 || height <= kMaxPicturePixels / width;  // no product, so no overflow
}

// The reason a reader gives when it refuses a picture over the limit.
inline std::string PictureLimitMessage(uint64_t width, uint64_t height)
{
    return "picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is larger than the limit of " + std::to_string(kMaxPicturePixels) + " pixels (2^28)";
}

} // namespace quorvex::platform
