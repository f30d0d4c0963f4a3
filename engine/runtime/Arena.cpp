/*
 * Carves aligned pieces off the lent block by advancing one offset, which a refused request leaves
 * unchanged.
 */
#include "runtime/Arena.h"

namespace quorvex::engine {

void *Arena::Allocate(size_t aBytes, size_t aAlign)
{
    if (!FBase || aAlign == 0 || (aAlign & (aAlign - 1)) != 0)
        return nullptr;
    const auto lAddress = reinterpret_cast<uintptr_t>(FBase) + FUsed;
    const size_t lPadding = (aAlign - lAddress % aAlign) % aAlign;
    // Compared by subtraction, because a sum with a huge aBytes could wrap around and pass.
    if (lPadding > FSize - FUsed || aBytes > FSize - FUsed - lPadding)
        return nullptr;
    void *lResult = FBase + FUsed + lPadding;
    FUsed += lPadding + aBytes;
    return lResult;
}

}  // namespace quorvex::engine
