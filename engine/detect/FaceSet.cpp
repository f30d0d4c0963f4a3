/*
 * Keeps a search's list of faces free of repeats, filters it and ranks it. Both merging functions
 * ask one pairwise test whether two boxes are the same face, and the first match decides. The
 * filters take their list by value and return the reduced copy, so they chain without touching the
 * caller's list, while merging and sorting work in place. No state is kept between calls.
 */
#include "detect/FaceSet.h"

#include "CommonDefs.h"
#include "runtime/Boxes.h"

#include <algorithm>
#include <cmath>

namespace quorvex::engine {

bool SameFaceTest::operator()(const Detection &aA, const Detection &aB) const
{
    // Clamped at 0 per axis, since boxes apart on both axes would otherwise give two negative
    // lengths with a positive product.
    const double lW = std::max(0.0, std::min(aA.right, aB.right) - std::max(aA.left, aB.left));
    const double lH = std::max(0.0, std::min(aA.bottom, aB.bottom) - std::max(aA.top, aB.top));
    const double lSmaller =
        std::min((aA.right - aA.left) * (aA.bottom - aA.top), (aB.right - aB.left) * (aB.bottom - aB.top));
    // The cover test catches nested boxes: a 10x10 box inside a 100x100 one has an IoU of only
    // 0.01 but is wholly covered. An empty box is kept out of it, as 0 >= 0 would match anything.
    return Iou(aA, aB) >= minIou || (lSmaller > 0 && lW * lH >= minCovered * lSmaller);
}

double Logit(double aScore)
{
    // Keeps the logarithm finite at scores 0 and 1, limiting the result to about ±16.1. Scores 0.9
    // and 0.99 become about 2.2 and 4.6.
    const double lP = std::clamp(aScore, 1e-7, 1 - 1e-7);
    return std::log(lP / (1 - lP));
}

namespace {

std::vector<Detection>::iterator FindSame(std::vector<Detection> &aFaces, const Detection &aFace,
                                          const SameFaceTest &aSame)
{
    return std::find_if(aFaces.begin(), aFaces.end(), [&](const Detection &aKnown) { return aSame(aKnown, aFace); });
}

// Shared by the two filters below, so that they split a list with no face lost or in both.
bool WeakTurned(const Detection &aFace, double aMinScore)
{
    return aFace.orient != FACE_ORIENT_0 && aFace.score < aMinScore;
}

}  // namespace

void AddNew(std::vector<Detection> &aFaces, const std::vector<Detection> &aFound, const SameFaceTest &aSame,
            const Replaces &aReplaces)
{
    for (const Detection &lFace : aFound) {
        const auto lKnown = FindSame(aFaces, lFace, aSame);
        // A replacement takes over the earlier find's position and is not compared with the
        // remaining faces.
        if (lKnown == aFaces.end())
            aFaces.push_back(lFace);
        else if (aReplaces && aReplaces(lFace, *lKnown))
            *lKnown = lFace;
    }
}

std::vector<Detection> Unknown(std::vector<Detection> aFound, const std::vector<Detection> &aFaces,
                               const SameFaceTest &aSame)
{
    std::erase_if(aFound, [&](const Detection &aFace) {
        return std::any_of(aFaces.begin(), aFaces.end(), [&](const Detection &aKnown) { return aSame(aKnown, aFace); });
    });
    return aFound;
}

std::vector<Detection> KeepAtLeast(std::vector<Detection> aFaces, double aMinSide)
{
    std::erase_if(aFaces, [&](const Detection &aFace) {
        return std::max(aFace.right - aFace.left, aFace.bottom - aFace.top) < aMinSide;
    });
    return aFaces;
}

std::vector<Detection> WithoutWeakTurned(std::vector<Detection> aFaces, double aMinScore)
{
    std::erase_if(aFaces, [&](const Detection &aFace) { return WeakTurned(aFace, aMinScore); });
    return aFaces;
}

std::vector<Detection> OnlyWeakTurned(std::vector<Detection> aFaces, double aMinScore)
{
    std::erase_if(aFaces, [&](const Detection &aFace) { return !WeakTurned(aFace, aMinScore); });
    return aFaces;
}

std::vector<Detection> OnPicture(std::vector<Detection> aFaces, cv::Size aSize, double aMinShare)
{
    std::erase_if(aFaces, [&](const Detection &aFace) {
        const double lW = std::min(aFace.right, static_cast<double>(aSize.width)) - std::max(aFace.left, 0.0);
        const double lH = std::min(aFace.bottom, static_cast<double>(aSize.height)) - std::max(aFace.top, 0.0);
        const double lArea = (aFace.right - aFace.left) * (aFace.bottom - aFace.top);
        // The signs are tested first because two negative extents would multiply to a positive
        // area.
        return lW <= 0 || lH <= 0 || lW * lH < aMinShare * lArea;
    });
    return aFaces;
}

std::vector<Detection> ClippedTo(std::vector<Detection> aFaces, cv::Size aSize)
{
    // Expects boxes that overlap the picture: one wholly outside would come out with its edges
    // crossed.
    for (Detection &lFace : aFaces) {
        lFace.left = std::max(lFace.left, 0.0);
        lFace.top = std::max(lFace.top, 0.0);
        lFace.right = std::min(lFace.right, static_cast<double>(aSize.width));
        lFace.bottom = std::min(lFace.bottom, static_cast<double>(aSize.height));
    }
    return aFaces;
}

bool Inside(const Detection &aFace, const cv::Rect &aRegion)
{
    return aFace.left >= aRegion.x && aFace.right <= aRegion.br().x && aFace.top >= aRegion.y &&
           aFace.bottom <= aRegion.br().y;
}

void OrderByProminence(std::vector<Detection> &aFaces)
{
    auto lArea = [](const Detection &aFace) { return (aFace.right - aFace.left) * (aFace.bottom - aFace.top); };
    std::stable_sort(aFaces.begin(), aFaces.end(), [&](const Detection &aA, const Detection &aB) {
        const double lA = lArea(aA), lB = lArea(aB);
        // Areas are compared exactly, so the score decides only between identical ones.
        return lA != lB ? lA > lB : aA.score > aB.score;
    });
}

std::vector<Detection> MostProminent(std::vector<Detection> aFaces, size_t aCount)
{
    OrderByProminence(aFaces);
    // The minimum keeps resize from padding a short list with default detections.
    aFaces.resize(std::min(aFaces.size(), aCount));
    return aFaces;
}

}  // namespace quorvex::engine
