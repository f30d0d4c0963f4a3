/*
 * Takes the maximum over each pooling window for eight channels at once, one AVX2 vector per cell.
 * BlockedMaxPool splits the work into output rows of channel blocks, clips the window's rows with
 * Span and hands each row to PoolRow, which clips the columns the same way and reads just the
 * cells that exist. BlockedMaxPoolAvailable must have returned true first, since BlockedMaxPool
 * does not check the CPU itself.
 */
#include "runtime/BlockedMaxPool.h"

#include <immintrin.h>

#include <algorithm>

namespace quorvex::engine {
namespace {

constexpr int64_t kBlock = 8;

// The window's span [aFirst, aEnd) along one dimension of aSize cells, clipped to the cells that exist.
void Span(int64_t aOut, const Window &aW, int aKernel, int aPadBefore, int64_t aSize, int64_t &aFirst, int64_t &aEnd)
{
    const int64_t lStart = aOut * aW.stride - aPadBefore;
    aFirst = std::max<int64_t>(lStart, 0);
    // Measured from the unclipped start, so padding shortens the window instead of shifting it:
    // stride 2, kernel 3 and padding 1 give [0, 2) for output 0 and [1, 4) for output 1.
    aEnd = std::min<int64_t>(lStart + aKernel, aSize);
}

// One output row of one channel block.
__attribute__((target("avx2,fma"))) void PoolRow(const float *aIn, const BlockedShape &aInShape, float *aOut,
                                                 int64_t aOutWidth, const Window &aW, int64_t aRowFirst,
                                                 int64_t aRowEnd)
{
    const int64_t lRowStride = aInShape.width * kBlock;
    const bool lTwoRows = aRowEnd - aRowFirst == 2;
    for (int64_t ox = 0; ox < aOutWidth; ++ox) {
        int64_t lFirst = 0, lEnd = 0;
        Span(ox, aW, aW.kernelW, aW.padLeft, aInShape.width, lFirst, lEnd);
        const float *lCorner = aIn + aRowFirst * lRowStride + lFirst * kBlock;
        // Seeded from a real cell rather than zero, so an all-negative window keeps its true
        // maximum; this needs at least one cell left after clipping.
        __m256 lMax = _mm256_loadu_ps(lCorner);
        if (lTwoRows && lEnd - lFirst == 2) {  // a whole 2 × 2 window, the pool nets use most
            lMax = _mm256_max_ps(
                _mm256_max_ps(lMax, _mm256_loadu_ps(lCorner + kBlock)),
                _mm256_max_ps(_mm256_loadu_ps(lCorner + lRowStride), _mm256_loadu_ps(lCorner + lRowStride + kBlock)));
        } else {
            for (int64_t iy = aRowFirst; iy < aRowEnd; ++iy) {
                const float *lRow = aIn + iy * lRowStride;
                for (int64_t ix = lFirst; ix < lEnd; ++ix)
                    lMax = _mm256_max_ps(lMax, _mm256_loadu_ps(lRow + ix * kBlock));
            }
        }
        _mm256_storeu_ps(aOut + ox * kBlock, lMax);
    }
}

}  // namespace

bool BlockedMaxPoolAvailable()
{
    static const bool sAvailable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return sAvailable;
}

void BlockedMaxPool(const float *aIn, const BlockedShape &aInShape, float *aOut, const BlockedShape &aOutShape,
                    const Window &aWindow)
{
    // A partly filled last block counts whole: 20 channels make 3 blocks.
    const int64_t lBlocks = (aInShape.channels + kBlock - 1) / kBlock;
    const int64_t lInPlane = aInShape.height * aInShape.width * kBlock;
    const int64_t lOutPlane = aOutShape.height * aOutShape.width * kBlock;
#pragma omp parallel for collapse(2) schedule(static)
    // Each pair of block and output row writes its own stretch of aOut, so the threads need no
    // locking.
    for (int64_t b = 0; b < lBlocks; ++b)
        for (int64_t oy = 0; oy < aOutShape.height; ++oy) {
            int64_t lFirst = 0, lEnd = 0;
            Span(oy, aWindow, aWindow.kernelH, aWindow.padTop, aInShape.height, lFirst, lEnd);
            PoolRow(aIn + b * lInPlane, aInShape, aOut + b * lOutPlane + oy * aOutShape.width * kBlock, aOutShape.width,
                    aWindow, lFirst, lEnd);
        }
}

}  // namespace quorvex::engine
