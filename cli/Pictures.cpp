/*
 * Filters file names by extension and loads pictures, treating a bitmap without content as a
 * failed read.
 */
#include "Pictures.h"

#include "FileSystem.h"

#include <algorithm>
#include <array>

namespace quorvex::cli {

bool IsPictureName(const std::string &aPath)
{
    static constexpr std::array<std::string_view, 8> kExtensions = {".jpg", ".jpeg", ".bmp",  ".png",
                                                                    ".gif", ".tif",  ".tiff", ".webp"};
    // The table's entries are lower case and include the dot, so the lowered extension must have
    // that form to match.
    return std::find(kExtensions.begin(), kExtensions.end(), ::platform::LowerExtension(aPath)) != kExtensions.end();
}

void ReadPicture(const std::string &aPath, platform::Bitmap &aBitmap)
{
    platform::ReadPictureFile(aPath, aBitmap);
    if (aBitmap.Empty())
        throw PictureError(aPath, "the picture is empty");
}

}  // namespace quorvex::cli
