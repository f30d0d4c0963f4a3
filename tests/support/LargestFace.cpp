/*
 * Runs the face detector on a picture and keeps the face whose box covers the most pixels. One
 * engine, living in a memory block the object owns, serves all calls.
 */
#include "support/LargestFace.h"

#include "support/PictureFile.h"

#include "face_detection.h"

#include <cstdlib>
#include <stdexcept>

namespace quorvex::engine::testing {

LargestFaceFinder::LargestFaceFinder() : FBlock(std::malloc(kBlock))
{
    if (FaceDet_InitialFaceEngine(FBlock, kBlock, &FEngine, FaceDet_OPF_0_HIGHER_EXT, 16, 10) != MERR_NONE) {
        // The destructor does not run when a constructor throws, so the block is freed here.
        std::free(FBlock);
        throw std::runtime_error("detection engine did not start");
    }
}

LargestFaceFinder::~LargestFaceFinder()
{
    // The engine goes before the block it was given to work in.
    FaceDet_UninitialFaceEngine(FEngine);
    std::free(FBlock);
}

std::optional<FoundFace> LargestFaceFinder::Find(const cv::Mat &aPicture)
{
    IMG_OFFSCREEN lImage = OffscreenOf(aPicture);
    LPFaceDet_FACERES lRes = nullptr;
    if (FaceDet_StillImageFaceDetection(FEngine, &lImage, &lRes) != MERR_NONE || lRes->nFace < 1)
        return std::nullopt;
    std::optional<FoundFace> lBest;
    for (int i = 0; i < lRes->nFace; ++i) {
        const IMG_RECT &lR = lRes->rcFace[i];
        const cv::Rect lBox(lR.left, lR.top, lR.right - lR.left, lR.bottom - lR.top);
        // Strictly greater, so the first of equal boxes stays.
        if (!lBest || lBox.area() > lBest->box.area())
            lBest = FoundFace{lBox, lRes->lfaceOrient[i]};
    }
    return lBest;
}

}  // namespace quorvex::engine::testing
