/*
 * Maps coordinates between decoded rows and the picture they came from, and works out reduced
 * sizes. The four coordinate methods share one rounding and clamping helper; the way back to the
 * rows multiplies by the reciprocal, so neither scale may be zero.
 */
#include "PictureRows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace platform {

namespace {

// aValue times aScale, rounded, kept within 0 to aSide.
int Scaled(int aValue, double aScale, int aSide)
{
    return static_cast<int>(std::clamp<long>(std::lround(aValue * aScale), 0, aSide));
}

}  // namespace

int PictureRows::PictureX(int aX) const
{
    return Scaled(aX, scaleX, pictureWidth);
}

int PictureRows::PictureY(int aY) const
{
    return Scaled(aY, scaleY, pictureHeight);
}

int PictureRows::RowX(int aX) const
{
    return Scaled(aX, 1 / scaleX, width);
}

int PictureRows::RowY(int aY) const
{
    return Scaled(aY, 1 / scaleY, height);
}

int ReducedSide(int aSide, int aReduction)
{
    return static_cast<int>((static_cast<int64_t>(aSide) + aReduction - 1) / aReduction);
}

int ReductionFor(uint64_t aWidth, uint64_t aHeight, int aMinLongerSide)
{
    const uint64_t lLonger = std::max(aWidth, aHeight);
    // Tried from the largest down, so the first fit wins: 4000 x 3000 with a minimum of 900 gives
    // 500, then 1000, so 4.
    for (const int lReduction : {8, 4, 2})
        if ((lLonger + lReduction - 1) / lReduction >= static_cast<uint64_t>(std::max(aMinLongerSide, 0)))
            return lReduction;
    return 1;
}

size_t PaddedRowBytes(int aWidth)
{
    return (static_cast<size_t>(aWidth) * 3 + 3) / 4 * 4;
}

}  // namespace platform
