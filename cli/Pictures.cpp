#include "Pictures.h"

#include "AnalysisSettings.h"

#include <algorithm>
#include <array>

namespace quorvex::cli {

bool IsPictureName(const std::string &path)
{
    static constexpr std::array<std::string_view, 8> kExtensions = {".jpg", ".jpeg", ".bmp",  ".png",
                                                                    ".gif", ".tif",  ".tiff", ".webp"};
    return std::find(kExtensions.begin(), kExtensions.end(), face::LowerExtension(path)) != kExtensions.end();
}

void ReadPicture(const std::string &path, platform::Bitmap &bitmap)
{
    platform::ReadPictureFile(path, bitmap);
    if (bitmap.Empty())
        throw PictureError(path, "the picture is empty");
}

}  // namespace quorvex::cli
