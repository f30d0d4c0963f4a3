/*
 * Computes a 3 × 3 convolution and the 2 × 2 max pool after it one pooled row at a time, keeping
 * the intermediate values in registers and small per-thread buffers. PackPooledConvFilter prepares
 * the weights once; ConvMaxPool checks the shapes and shares the pooled rows among threads. For
 * each row, PoolRow splits the input rows by column parity, PoolVector convolves and takes the
 * maxima, and StoreBlocks adds bias and activation and writes the blocked layout. Bias and
 * activation can wait until after the maximum because neither changes which value is largest, so
 * they run once per pooled cell instead of four times.
 */
#include "runtime/ConvMaxPool.h"

#include "runtime/BlockedMaxPool.h"
#include "runtime/ModelError.h"

#include <immintrin.h>

#include <algorithm>

namespace quorvex::engine {
namespace {

constexpr int kBlock = 8;
// Output channels per pass: each takes 4 accumulators (2 conv rows × even and odd conv columns). Two (8
// accumulators, as many as the FMAs' latency needs) ran faster than three, whose weights no longer fit the
// registers beside their 12 accumulators.
constexpr int kGroup = 2;
constexpr int kKernel = 3;          // 3 × 3 filters
constexpr int64_t kMostInputs = 4;  // a picture's channels; oneDNN serves wider inputs well

// The input rows one pooled row reads (kh + 1 of each channel), each split into its even and odd columns: the
// even conv columns of 8 pool windows, like the odd ones, then read each tap's input as one contiguous vector.
// Plus the pooled row before bias and activation, [O][out width], until it is transposed into blocks.
struct RowBuffers {
    // Also the distance from a row's even half to its odd half; it must exceed the pooled width,
    // as PoolVector reads one float past the last pooled column.
    int64_t half;  // floats per split row, whole cache lines
    std::vector<PooledConvFilter::Lane> split;
    std::vector<float> pooled;
};

// Input column 2i goes to aEven[i] and 2i + 1 to aOdd[i]. Whole groups of 16 columns go through
// vectors and the rest singly: of 37 columns, 32 are vectorised and the loop below handles the
// last 5.
__attribute__((target("avx2,fma"))) void SplitRow(const float *aRow, int64_t aWidth, float *aEven, float *aOdd)
{
    int64_t i = 0;
    for (; 2 * i + 16 <= aWidth; i += 8) {
        const __m256 lA = _mm256_loadu_ps(aRow + 2 * i), lB = _mm256_loadu_ps(aRow + 2 * i + 8);
        // Per 128-bit lane: a0 a2 b0 b2 | a4 a6 b4 b6; the 64-bit pairs then put in order.
        const __m256 lEven = _mm256_shuffle_ps(lA, lB, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 lOdd = _mm256_shuffle_ps(lA, lB, _MM_SHUFFLE(3, 1, 3, 1));
        // 0xD8 takes the 64-bit pairs in the order 0, 2, 1, 3, which undoes the interleaving of
        // the two lanes.
        _mm256_storeu_ps(aEven + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(lEven), 0xD8)));
        _mm256_storeu_ps(aOdd + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(lOdd), 0xD8)));
    }
    for (; 2 * i < aWidth; ++i) {
        aEven[i] = aRow[2 * i];
        // An odd width leaves the last even column without a partner; the zero fills its slot.
        aOdd[i] = 2 * i + 1 < aWidth ? aRow[2 * i + 1] : 0.0f;
    }
}

__attribute__((target("avx2,fma"))) __m256 Activate(__m256 aX, PooledActivation aActivation)
{
    const __m256 lZero = _mm256_setzero_ps();
    switch (aActivation.kind) {
    case Activation::Relu: return _mm256_max_ps(aX, lZero);
    case Activation::Relu6: return _mm256_min_ps(_mm256_max_ps(aX, lZero), _mm256_set1_ps(6.0f));
    case Activation::LeakyRelu:
        // The comparison mask keeps positive values as they are and takes the scaled ones
        // elsewhere. A negative slope would break the pooling order: with slope -1, inputs -3 and
        // 2 activate to 3 and 2, yet the maximum taken beforehand is 2.
        return _mm256_blendv_ps(_mm256_mul_ps(aX, _mm256_set1_ps(aActivation.slope)), aX,
                                _mm256_cmp_ps(aX, lZero, _CMP_GT_OQ));
    case Activation::None: break;
    }
    return aX;
}

// Pooled columns aX..aX+7 of output channels aFirst, aFirst + 1, before bias and activation, into the pooled
// row.
__attribute__((target("avx2,fma"))) inline void PoolVector(const PooledConvFilter &aF, RowBuffers &aBuffers,
                                                           int64_t aOutWidth, int aFirst, int64_t aX)
{
    // Indexed by output channel within the group, conv row and conv column within the 2 × 2
    // window.
    __m256 lAcc[kGroup][2][2] = {};
    const int64_t lHalf = aBuffers.half;
    constexpr int64_t lTaps = kKernel * kKernel;
    // Points at the first output's weights and advances through its inputs and taps; the other
    // output of the group lies a fixed inputs × taps vectors further on.
    const float *lWeights = aF.weights.data()->values + aFirst * aF.inputs * lTaps * kBlock;
    const float *lRow = aBuffers.split.data()->values + aX;
    for (int c = 0; c < aF.inputs; ++c, lRow += (kKernel + 1) * 2 * lHalf) {
#pragma GCC unroll 1
        for (int ky = 0; ky < kKernel; ++ky)
#pragma GCC unroll 3
            for (int kx = 0; kx < kKernel; ++kx, lWeights += kBlock) {
                __m256 lW[kGroup];
#pragma GCC unroll 4
                for (int o = 0; o < kGroup; ++o)
                    lW[o] = _mm256_loadu_ps(lWeights + o * aF.inputs * lTaps * kBlock);
#pragma GCC unroll 2
                for (int r = 0; r < 2; ++r)
#pragma GCC unroll 2
                    for (int p = 0; p < 2; ++p) {
                        // Pooled column x covers conv columns 2x and 2x + 1, so tap kx of conv
                        // column 2x + p reads input column 2x + p + kx. The low bit of p + kx
                        // picks the half and the rest shifts along it: p = 1, kx = 2 gives 3, the
                        // odd half at x + 1, which is input column 2x + 3.
                        const int lColumn = p + kx;
                        const __m256 lIn = _mm256_loadu_ps(lRow + (2 * (r + ky) + (lColumn & 1)) * lHalf + lColumn / 2);
#pragma GCC unroll 4
                        for (int o = 0; o < kGroup; ++o)
                            lAcc[o][r][p] = _mm256_fmadd_ps(lIn, lW[o], lAcc[o][r][p]);
                    }
            }
    }
#pragma GCC unroll 4
    for (int o = 0; o < kGroup; ++o)
        _mm256_storeu_ps(
            aBuffers.pooled.data() + (aFirst + o) * aOutWidth + aX,
            _mm256_max_ps(_mm256_max_ps(lAcc[o][0][0], lAcc[o][0][1]), _mm256_max_ps(lAcc[o][1][0], lAcc[o][1][1])));
}

// 8 rows of 8 floats transposed in place.
__attribute__((target("avx2,fma"))) void Transpose8(__m256 (&aRows)[kBlock])
{
    // The unpacks pair neighbouring rows and the shuffles join pairs into fours, both within
    // 128-bit lanes. After them lU[0] holds column 0 of rows 0 to 3 in its low lane and column 4
    // in its high lane, so the final permutes yield rows i and i + 4 together.
    __m256 lT[kBlock], lU[kBlock];
    for (int i = 0; i < kBlock; i += 2) {
        lT[i] = _mm256_unpacklo_ps(aRows[i], aRows[i + 1]);
        lT[i + 1] = _mm256_unpackhi_ps(aRows[i], aRows[i + 1]);
    }
    for (int i = 0; i < kBlock; i += 4) {
        lU[i] = _mm256_shuffle_ps(lT[i], lT[i + 2], 0x44);
        lU[i + 1] = _mm256_shuffle_ps(lT[i], lT[i + 2], 0xEE);
        lU[i + 2] = _mm256_shuffle_ps(lT[i + 1], lT[i + 3], 0x44);
        lU[i + 3] = _mm256_shuffle_ps(lT[i + 1], lT[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i) {
        aRows[i] = _mm256_permute2f128_ps(lU[i], lU[i + 4], 0x20);
        aRows[i + 4] = _mm256_permute2f128_ps(lU[i], lU[i + 4], 0x31);
    }
}

// The pooled row, [O][out width], with bias and activation, into its row of each nChw8c block.
__attribute__((target("avx2,fma"))) void StoreBlocks(const PooledConvFilter &aF, const RowBuffers &aBuffers,
                                                     PooledActivation aActivation, float *aOut, int64_t aOutHeight,
                                                     int64_t aOutWidth, int64_t aRow)
{
    for (int b = 0; b < aF.outputs / kBlock; ++b) {
        const __m256 lBias = _mm256_loadu_ps(aF.bias.data() + b * kBlock);
        // A block holds all its rows before the next block starts: with 10 output rows, row 3 of
        // block 1 is row 13 of the buffer.
        float *lOut = aOut + (b * aOutHeight + aRow) * aOutWidth * kBlock;
        const float *lPooled = aBuffers.pooled.data() + b * kBlock * aOutWidth;
        for (int64_t x = 0; x < aOutWidth; x += kBlock) {
            const int64_t lX = std::min(x, aOutWidth - kBlock);  // the last 8 overlap the ones before
            __m256 lRows[kBlock];
            for (int o = 0; o < kBlock; ++o)
                lRows[o] = _mm256_loadu_ps(lPooled + o * aOutWidth + lX);
            // Before this each vector is one channel over 8 columns; after it each is one column
            // over 8 channels, which is a cell of the blocked layout.
            Transpose8(lRows);
            for (int i = 0; i < kBlock; ++i)
                _mm256_storeu_ps(lOut + (lX + i) * kBlock, Activate(_mm256_add_ps(lRows[i], lBias), aActivation));
        }
    }
}

// Produces pooled row aRow for all output channels. It needs conv rows 2 · aRow and 2 · aRow + 1,
// hence input rows 2 · aRow to 2 · aRow + 3; row 5 reads input rows 10 to 13.
__attribute__((target("avx2,fma"))) void PoolRow(const float *aIn, int64_t aHeight, int64_t aWidth,
                                                 const PooledConvFilter &aF, PooledActivation aActivation,
                                                 RowBuffers &aBuffers, float *aOut, int64_t aOutHeight,
                                                 int64_t aOutWidth, int64_t aRow)
{
    const int lRows = aF.kernelH + 1;
    for (int c = 0; c < aF.inputs; ++c)
        for (int q = 0; q < lRows; ++q) {
            float *lEven = aBuffers.split.data()->values + (c * lRows + q) * 2 * aBuffers.half;
            SplitRow(aIn + (c * aHeight + 2 * aRow + q) * aWidth, aWidth, lEven, lEven + aBuffers.half);
        }
    for (int64_t x = 0; x < aOutWidth; x += kBlock) {
        // The last vector is moved back to end at the row's edge: width 20 gives starts 0, 8 and
        // 12, and columns 12 to 15 are simply computed twice with equal results. Widths below 8
        // would make the start negative, which ConvMaxPoolFits rules out.
        const int64_t lX = std::min(x, aOutWidth - kBlock);
        for (int o = 0; o < aF.outputs; o += kGroup)
            PoolVector(aF, aBuffers, aOutWidth, o, lX);
    }
    StoreBlocks(aF, aBuffers, aActivation, aOut, aOutHeight, aOutWidth, aRow);
}

}  // namespace

bool ConvMaxPoolFits(int64_t aInputs, int64_t aOutputs, int aKernelH, int aKernelW, int64_t aPooledWidth)
{
    return BlockedMaxPoolAvailable() && aInputs >= 1 && aInputs <= kMostInputs && aOutputs > 0 &&
           aOutputs % kBlock == 0 && aKernelH == kKernel && aKernelW == kKernel && aPooledWidth >= kBlock;
}

PooledConvFilter PackPooledConvFilter(const cv::Mat &aHwio, const std::vector<float> &aScale,
                                      const std::vector<float> &aBias)
{
    // The packing below indexes the matrix as one flat float array, so gaps between rows or
    // another element type would yield wrong weights.
    if (aHwio.dims != 4 || aHwio.type() != CV_32F || !aHwio.isContinuous() || aHwio.size[3] % kBlock != 0 ||
        aBias.size() != static_cast<size_t>(aHwio.size[3]) || !(aScale.empty() || aScale.size() == aBias.size()))
        throw ModelError("pooled conv: float HWIO filters with outputs in blocks of 8, each with its bias and scale");
    PooledConvFilter lF{.inputs = aHwio.size[2],
                        .outputs = aHwio.size[3],
                        .kernelH = aHwio.size[0],
                        .kernelW = aHwio.size[1],
                        .weights = std::vector<PooledConvFilter::Lane>(aHwio.total()),
                        .bias = aBias};
    const float *lHwio = aHwio.ptr<float>();
    for (int ky = 0; ky < lF.kernelH; ++ky)
        for (int kx = 0; kx < lF.kernelW; ++kx)
            for (int c = 0; c < lF.inputs; ++c)
                for (int o = 0; o < lF.outputs; ++o) {
                    const float lScale = aScale.empty() ? 1.0f : aScale[static_cast<size_t>(o)];
                    // Moves the output channel from the innermost index to the outermost. With 3
                    // inputs and 16 outputs, o = 1, c = 2, ky = 0, kx = 1 is read from float 81
                    // and stored in lane 46.
                    const auto lAt = static_cast<size_t>(((o * lF.inputs + c) * lF.kernelH + ky) * lF.kernelW + kx);
                    // Repeating the weight lets PoolVector load it as a ready vector. The scale is
                    // folded in here, while the bias is kept as given.
                    std::fill_n(lF.weights[lAt].values, kBlock,
                                lHwio[((ky * lF.kernelW + kx) * lF.inputs + c) * lF.outputs + o] * lScale);
                }
    return lF;
}

void ConvMaxPool(const float *aIn, int64_t aHeight, int64_t aWidth, const PooledConvFilter &aFilter,
                 PooledActivation aActivation, float *aOut, int64_t aOutHeight, int64_t aOutWidth)
{
    // These bounds keep every tap inside the picture: the last pooled row reads input row 2 ·
    // aOutHeight + 1, so the height must be at least 2 · aOutHeight + 2.
    if (!ConvMaxPoolFits(aFilter.inputs, aFilter.outputs, aFilter.kernelH, aFilter.kernelW, aOutWidth) ||
        2 * aOutHeight + aFilter.kernelH - 1 > aHeight || 2 * aOutWidth + aFilter.kernelW - 1 > aWidth)
        throw ModelError("pooled conv: shapes the kernel does not take");
    // Rounds half the width up to 16 floats, or 64 bytes: width 101 needs 51 and gets 64. Being a
    // multiple of 8, it also makes the division into lanes below exact.
    const int64_t lHalf = ((aWidth + 1) / 2 + 2 * kBlock - 1) / (2 * kBlock) * (2 * kBlock);
    const auto lSplitSize = static_cast<size_t>(aFilter.inputs * (aFilter.kernelH + 1) * 2 * lHalf / kBlock);
    const auto lPooledSize = static_cast<size_t>(aFilter.outputs * aOutWidth);
#pragma omp parallel
    {
        // Declared inside the parallel region, so each thread owns its scratch and reuses it for
        // its rows; PoolRow refills what it reads each time.
        RowBuffers lBuffers{lHalf, std::vector<PooledConvFilter::Lane>(lSplitSize), std::vector<float>(lPooledSize)};
#pragma omp for schedule(static)
        for (int64_t oy = 0; oy < aOutHeight; ++oy)
            PoolRow(aIn, aHeight, aWidth, aFilter, aActivation, lBuffers, aOut, aOutHeight, aOutWidth, oy);
    }
}

}  // namespace quorvex::engine
