#include "PictureRows.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

int InPicture(int aValue, double aScale, int aSide)
{
    return static_cast<int>(std::clamp<long>(std::lround(aValue * aScale), 0, aSide));
}

}  // namespace

int PictureRows::PictureX(int aX) const
{
    return InPicture(aX, scaleX, pictureWidth);
}

int PictureRows::PictureY(int aY) const
{
    return InPicture(aY, scaleY, pictureHeight);
}

int ReductionFor(uint64_t aWidth, uint64_t aHeight, int aMinLongerSide)
{
    const uint64_t lLonger = std::max(aWidth, aHeight);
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
