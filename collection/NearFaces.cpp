#include "NearFaces.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvex::collection {

namespace {

// A tile of the product: kTileRows rows of the first block against a panel of kPanelRows rows of the second.
// The descriptors are multiplied as 16-bit integers (AVX2 multiplies sixteen pairs an instruction, twice as many
// as floats), scaled so that no sum can overflow; the panel holds its rows two dimensions at a time, so that one
// vector load brings a pair of dimensions of eight rows. A tile gives, per row, the mask of the panel's rows that
// may lie within the radius (from the norms: |a - b|^2 = |a|^2 + |b|^2 - 2 a.b, with the scaling's error
// allowed for), and only those few are measured again exactly in floats.
constexpr size_t kTileRows = 6;
constexpr size_t kPanelRows = 16;
constexpr size_t kDimensionPairs = kDescriptorLength / 2;
constexpr size_t kPanelValues = kDescriptorLength * kPanelRows;

struct TileInput {
    const int16_t *rows;      // kTileRows rows of kDescriptorLength
    const float *rowNorms;    // kTileRows, squared
    const int16_t *panel;     // kPanelValues: per pair of dimensions, each row's two values
    const float *panelNorms;  // kPanelRows, squared
    float radius;             // squared, with the slack for the scaling and rounding
    float unscale;            // 1 / scale^2: from a product of scaled values back to the descriptors' units
};
using TileMasks = std::array<uint32_t, kTileRows>;
using TileDots = std::array<int32_t, kTileRows * kPanelRows>;

// Estimates computed from the norms lose a little to float rounding, too.
constexpr float kRoundingSlack = 1e-3f;

const float *DescriptorOf(std::span<const uint8_t> aFeature)
{
    return reinterpret_cast<const float *>(aFeature.data() + kDescriptorOffset);
}

float SquaredNorm(const float *aRow)
{
    float lSum = 0;
    for (size_t i = 0; i < kDescriptorLength; ++i)
        lSum += aRow[i] * aRow[i];
    return std::isnan(lSum) || std::isinf(lSum) ? std::numeric_limits<float>::infinity() : lSum;
}

// The rows of the panel whose estimated squared distance to each row is within the radius.
void MasksOf(const TileInput &aIn, const TileDots &aDots, TileMasks &aMasks)
{
    for (size_t r = 0; r < kTileRows; ++r) {
        aMasks[r] = 0;
        for (size_t c = 0; c < kPanelRows; ++c) {
            const float lEstimate =
                aIn.rowNorms[r] + aIn.panelNorms[c] - 2 * aIn.unscale * static_cast<float>(aDots[r * kPanelRows + c]);
            if (lEstimate <= aIn.radius)
                aMasks[r] |= 1u << c;
        }
    }
}

void TilePortable(const TileInput &aIn, TileMasks &aMasks)
{
    TileDots lDots{};
    for (size_t p = 0; p < kDimensionPairs; ++p)
        for (size_t r = 0; r < kTileRows; ++r)
            for (size_t c = 0; c < kPanelRows; ++c)
                for (size_t k = 0; k < 2; ++k)
                    lDots[r * kPanelRows + c] += int32_t{aIn.rows[r * kDescriptorLength + 2 * p + k]} *
                                                 int32_t{aIn.panel[(p * kPanelRows + c) * 2 + k]};
    MasksOf(aIn, lDots, aMasks);
}

#if defined(__x86_64__)
// The twelve sums are named, not an array, so that they stay in registers.
__attribute__((target("avx2"))) void TileAvx2(const TileInput &aIn, TileMasks &aMasks)
{
    __m256i s00 = _mm256_setzero_si256(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00;
    __m256i s30 = s00, s31 = s00, s40 = s00, s41 = s00, s50 = s00, s51 = s00;
    const int16_t *r = aIn.rows;
    constexpr size_t n = kDescriptorLength;
    for (size_t p = 0; p < kDimensionPairs; ++p) {
        const auto *lPair = reinterpret_cast<const __m256i *>(aIn.panel + p * kPanelRows * 2);
        const __m256i lLow = _mm256_loadu_si256(lPair);
        const __m256i lHigh = _mm256_loadu_si256(lPair + 1);
        __m256i v = _mm256_broadcastd_epi32(_mm_loadu_si32(r + 2 * p));
        s00 = _mm256_add_epi32(s00, _mm256_madd_epi16(v, lLow));
        s01 = _mm256_add_epi32(s01, _mm256_madd_epi16(v, lHigh));
        v = _mm256_broadcastd_epi32(_mm_loadu_si32(r + n + 2 * p));
        s10 = _mm256_add_epi32(s10, _mm256_madd_epi16(v, lLow));
        s11 = _mm256_add_epi32(s11, _mm256_madd_epi16(v, lHigh));
        v = _mm256_broadcastd_epi32(_mm_loadu_si32(r + 2 * n + 2 * p));
        s20 = _mm256_add_epi32(s20, _mm256_madd_epi16(v, lLow));
        s21 = _mm256_add_epi32(s21, _mm256_madd_epi16(v, lHigh));
        v = _mm256_broadcastd_epi32(_mm_loadu_si32(r + 3 * n + 2 * p));
        s30 = _mm256_add_epi32(s30, _mm256_madd_epi16(v, lLow));
        s31 = _mm256_add_epi32(s31, _mm256_madd_epi16(v, lHigh));
        v = _mm256_broadcastd_epi32(_mm_loadu_si32(r + 4 * n + 2 * p));
        s40 = _mm256_add_epi32(s40, _mm256_madd_epi16(v, lLow));
        s41 = _mm256_add_epi32(s41, _mm256_madd_epi16(v, lHigh));
        v = _mm256_broadcastd_epi32(_mm_loadu_si32(r + 5 * n + 2 * p));
        s50 = _mm256_add_epi32(s50, _mm256_madd_epi16(v, lLow));
        s51 = _mm256_add_epi32(s51, _mm256_madd_epi16(v, lHigh));
    }
    alignas(32) TileDots lDots;
    auto *lOut = reinterpret_cast<__m256i *>(lDots.data());
    _mm256_store_si256(lOut, s00);
    _mm256_store_si256(lOut + 1, s01);
    _mm256_store_si256(lOut + 2, s10);
    _mm256_store_si256(lOut + 3, s11);
    _mm256_store_si256(lOut + 4, s20);
    _mm256_store_si256(lOut + 5, s21);
    _mm256_store_si256(lOut + 6, s30);
    _mm256_store_si256(lOut + 7, s31);
    _mm256_store_si256(lOut + 8, s40);
    _mm256_store_si256(lOut + 9, s41);
    _mm256_store_si256(lOut + 10, s50);
    _mm256_store_si256(lOut + 11, s51);
    const __m256 lRadius = _mm256_set1_ps(aIn.radius);
    const __m256 lMinusTwiceUnscale = _mm256_set1_ps(-2.0f * aIn.unscale);
    for (size_t lRow = 0; lRow < kTileRows; ++lRow) {
        const __m256 lNorm = _mm256_set1_ps(aIn.rowNorms[lRow]);
        uint32_t lMask = 0;
        for (size_t lHalf = 0; lHalf < 2; ++lHalf) {
            const __m256 lDot = _mm256_cvtepi32_ps(_mm256_load_si256(lOut + 2 * lRow + lHalf));
            const __m256 lSum = _mm256_add_ps(lNorm, _mm256_loadu_ps(aIn.panelNorms + 8 * lHalf));
            const __m256 lEstimate = _mm256_add_ps(lSum, _mm256_mul_ps(lMinusTwiceUnscale, lDot));
            lMask |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(lEstimate, lRadius, _CMP_LE_OQ)))
                     << (8 * lHalf);
        }
        aMasks[lRow] = lMask;
    }
}
#endif

using TileKernel = void (*)(const TileInput &, TileMasks &);

TileKernel ChooseKernel()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return TileAvx2;
#endif
    return TilePortable;
}

// The scale of the 16-bit values: as fine as the largest value allows, and coarse enough that no dot product of
// two rows can overflow 32 bits (|a.b| <= |a| |b|, and so is every partial sum of it).
struct Scaling {
    float scale = 1;
    float slack = 0;  // how far a squared distance estimated from the scaled values may stray
};

struct BlockExtent {
    float largestValue = 0;
    float largestNorm = 0;  // not squared
    float largestSumOfAbs = 0;
};

BlockExtent ExtentOf(const DescriptorBlock &aBlock)
{
    BlockExtent lExtent;
    for (size_t lRow = 0; lRow < aBlock.Rows(); ++lRow) {
        if (std::isinf(aBlock.Norm(lRow)))
            continue;  // never near: left out of the scaling
        float lSumOfAbs = 0;
        for (size_t d = 0; d < kDescriptorLength; ++d) {
            lExtent.largestValue = std::max(lExtent.largestValue, std::fabs(aBlock.Row(lRow)[d]));
            lSumOfAbs += std::fabs(aBlock.Row(lRow)[d]);
        }
        lExtent.largestSumOfAbs = std::max(lExtent.largestSumOfAbs, lSumOfAbs);
        lExtent.largestNorm = std::max(lExtent.largestNorm, std::sqrt(aBlock.Norm(lRow)));
    }
    return lExtent;
}

Scaling ScalingFor(const DescriptorBlock &aFirst, const DescriptorBlock &aSecond)
{
    const BlockExtent a = ExtentOf(aFirst);
    const BlockExtent b = ExtentOf(aSecond);
    constexpr double kLargestValue = 16383;  // well inside int16, so that rounding never overflows it
    constexpr double kLargestDot = 0.9 * 2147483647.0;
    double lScale = 1e6;
    if (const double lValue = std::max(a.largestValue, b.largestValue); lValue > 0)
        lScale = std::min(lScale, kLargestValue / lValue);
    if (const double lNorms = double(a.largestNorm) * b.largestNorm; lNorms > 0)
        lScale = std::min(lScale, std::sqrt(kLargestDot / lNorms));
    // Each value is off by half a step at most: the dot product by (|a|_1 + |b|_1) / 2s + n / 4s^2, the squared
    // distance by twice that.
    const double lDotError =
        (double(a.largestSumOfAbs) + b.largestSumOfAbs) / (2 * lScale) + kDescriptorLength / (4 * lScale * lScale);
    return {static_cast<float>(lScale), static_cast<float>(2 * lDotError)};
}

int16_t Scaled(float aValue, float aScale)
{
    return std::isfinite(aValue) ? static_cast<int16_t>(std::lround(aValue * aScale)) : int16_t{0};
}

// The first block's rows, scaled; a row that is never near (not a number) is zero.
std::vector<int16_t> ScaledRows(const DescriptorBlock &aBlock, float aScale)
{
    std::vector<int16_t> lRows(aBlock.Rows() * kDescriptorLength, 0);
    for (size_t lRow = 0; lRow < aBlock.Rows(); ++lRow)
        if (!std::isinf(aBlock.Norm(lRow)))
            for (size_t d = 0; d < kDescriptorLength; ++d)
                lRows[lRow * kDescriptorLength + d] = Scaled(aBlock.Row(lRow)[d], aScale);
    return lRows;
}

// The second block's rows, scaled, sixteen to a panel, two dimensions at a time; missing rows are zero, with an
// infinite norm so that they are never near.
std::vector<int16_t> Panels(const DescriptorBlock &aBlock, float aScale, std::vector<float> &aNorms)
{
    const size_t lCount = (aBlock.Rows() + kPanelRows - 1) / kPanelRows;
    std::vector<int16_t> lPanels(lCount * kPanelValues, 0);
    aNorms.assign(lCount * kPanelRows, std::numeric_limits<float>::infinity());
    for (size_t lRow = 0; lRow < aBlock.Rows(); ++lRow) {
        aNorms[lRow] = aBlock.Norm(lRow);
        if (std::isinf(aBlock.Norm(lRow)))
            continue;
        int16_t *lPanel = lPanels.data() + (lRow / kPanelRows) * kPanelValues;
        for (size_t d = 0; d < kDescriptorLength; ++d)
            lPanel[((d / 2) * kPanelRows + lRow % kPanelRows) * 2 + d % 2] = Scaled(aBlock.Row(lRow)[d], aScale);
    }
    return lPanels;
}

// Runs the product of the first block's rows with the second's panels and keeps the near pairs. With aSame,
// both blocks are one and only pairs a < b are kept (panels wholly below a tile are not computed).
std::vector<NearPair> PairsOf(const DescriptorBlock &aFirst, const DescriptorBlock &aSecond, float aSquaredRadius,
                              bool aSame)
{
    std::vector<NearPair> lPairs;
    if (aFirst.Rows() == 0 || aSecond.Rows() == 0 || !(aSquaredRadius >= 0))
        return lPairs;
    static const TileKernel lKernel = ChooseKernel();
    const Scaling lScaling = ScalingFor(aFirst, aSecond);
    const std::vector<int16_t> lAll = ScaledRows(aFirst, lScaling.scale);
    std::vector<float> lPanelNorms;
    const std::vector<int16_t> lPanels = Panels(aSecond, lScaling.scale, lPanelNorms);
    const size_t lPanelCount = lPanels.size() / kPanelValues;
    std::array<int16_t, kTileRows * kDescriptorLength> lRows{};
    std::array<float, kTileRows> lRowNorms{};
    TileMasks lMasks{};
    const float lRadius = aSquaredRadius + lScaling.slack + kRoundingSlack;
    const float lUnscale = 1.0f / (lScaling.scale * lScaling.scale);
    for (size_t lTop = 0; lTop < aFirst.Rows(); lTop += kTileRows) {
        const size_t lTileRows = std::min(kTileRows, aFirst.Rows() - lTop);
        lRows.fill(0);
        lRowNorms.fill(std::numeric_limits<float>::infinity());
        std::copy_n(lAll.begin() + static_cast<std::ptrdiff_t>(lTop * kDescriptorLength), lTileRows * kDescriptorLength,
                    lRows.begin());
        for (size_t r = 0; r < lTileRows; ++r)
            lRowNorms[r] = aFirst.Norm(lTop + r);
        for (size_t lPanel = aSame ? lTop / kPanelRows : 0; lPanel < lPanelCount; ++lPanel) {
            const TileInput lInput{lRows.data(),
                                   lRowNorms.data(),
                                   lPanels.data() + lPanel * kPanelValues,
                                   lPanelNorms.data() + lPanel * kPanelRows,
                                   lRadius,
                                   lUnscale};
            lKernel(lInput, lMasks);
            for (size_t r = 0; r < lTileRows; ++r)
                for (uint32_t lBits = lMasks[r]; lBits != 0; lBits &= lBits - 1) {
                    const size_t a = lTop + r;
                    const size_t b = lPanel * kPanelRows + static_cast<size_t>(std::countr_zero(lBits));
                    if (aSame && b <= a)
                        continue;
                    const float lExact = SquaredDistanceOf(aFirst, a, aSecond, b);
                    if (lExact <= aSquaredRadius)
                        lPairs.push_back({static_cast<uint32_t>(a), static_cast<uint32_t>(b), lExact});
                }
        }
    }
    return lPairs;
}

}  // namespace

DescriptorBlock::DescriptorBlock(const FeatureMatrix &aMatrix, std::span<const size_t> aRows)
{
    FValues.resize(aRows.size() * kDescriptorLength);
    FNorms.resize(aRows.size());
    for (size_t i = 0; i < aRows.size(); ++i) {
        std::memcpy(FValues.data() + i * kDescriptorLength, DescriptorOf(aMatrix.Feature(aRows[i])),
                    kDescriptorLength * sizeof(float));
        FNorms[i] = SquaredNorm(Row(i));
    }
}

float SquaredDistanceOf(const DescriptorBlock &aFirst, size_t aRow, const DescriptorBlock &aSecond, size_t aOther)
{
    const float *a = aFirst.Row(aRow);
    const float *b = aSecond.Row(aOther);
    float lSum = 0;
    for (size_t i = 0; i < kDescriptorLength; ++i)
        lSum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::isnan(lSum) ? std::numeric_limits<float>::infinity() : lSum;
}

std::vector<NearPair> NearPairsWithin(const DescriptorBlock &aBlock, float aSquaredRadius)
{
    return PairsOf(aBlock, aBlock, aSquaredRadius, true);
}

std::vector<NearPair> NearPairsBetween(const DescriptorBlock &aFirst, const DescriptorBlock &aSecond,
                                       float aSquaredRadius)
{
    return PairsOf(aFirst, aSecond, aSquaredRadius, false);
}

}  // namespace quorvex::collection
