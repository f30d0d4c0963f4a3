/*
 * Validates image descriptors before wrapping them as OpenCV matrices, and logs model errors as it
 * turns them into a return code.
 */
#include "runtime/LibrarySupport.h"

#include <cstdio>

namespace quorvex::engine {

MRESULT ImageView(const IMG_OFFSCREEN *aImage, cv::Mat &aView)
{
    if (!aImage)
        return MERR_INVALID_PARAM;
    if (aImage->u32PixelArrayFormat != IMG_PAF_RGB24_B8G8R8)
        return MERR_UNSUPPORTED_IMAGE;
    const int lWidth = aImage->i32Width, lHeight = aImage->i32Height;
    // The pitch may exceed three bytes per pixel, as padded rows do. Requiring at least that also
    // excludes negative pitches before the unsigned cast below.
    if (lWidth <= 0 || lHeight <= 0 || lWidth > kMaxImageSide || lHeight > kMaxImageSide || !aImage->ppu8Plane[0] ||
        aImage->pi32Pitch[0] < lWidth * 3)
        return MERR_INVALID_PARAM;
    // Shares the caller's pixels, which must outlive the view.
    aView = cv::Mat(lHeight, lWidth, CV_8UC3, aImage->ppu8Plane[0], static_cast<size_t>(aImage->pi32Pitch[0]));
    return MERR_NONE;
}

MRESULT ModelUnavailable(const ModelError &aError) noexcept
{
    std::fprintf(stderr, "quorvex engine: model unavailable: %s\n", aError.what());
    return MERR_MODEL_UNAVAILABLE;
}

}  // namespace quorvex::engine
