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

// A tile of the product: kTileRows rows of the first block against a panel of kPanelRows rows of the second,
// stored dimension by dimension so that one vector load brings a dimension of sixteen rows. Twelve running
// vector sums hide the latency of the multiply-adds. A tile gives, per row, the mask of the panel's rows that
// may lie within the radius (from the norms: |a - b|^2 = |a|^2 + |b|^2 - 2 a.b), so that only those few are
// looked at one by one.
constexpr size_t kTileRows = 6;
constexpr size_t kPanelRows = 16;
constexpr size_t kPanelFloats = kDescriptorLength * kPanelRows;

struct TileInput {
    const float *rows;        // kTileRows rows of kDescriptorLength
    const float *rowNorms;    // kTileRows
    const float *panel;       // kPanelFloats
    const float *panelNorms;  // kPanelRows
    float radius;             // squared, with the rounding slack
};
using TileMasks = std::array<uint32_t, kTileRows>;

// Products computed from the norms lose a little to rounding: pairs this close to the line are measured again
// directly.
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
    return std::isnan(lSum) ? std::numeric_limits<float>::infinity() : lSum;
}

void TilePortable(const TileInput &aIn, TileMasks &aMasks)
{
    std::array<float, kTileRows * kPanelRows> lDots{};
    for (size_t d = 0; d < kDescriptorLength; ++d)
        for (size_t r = 0; r < kTileRows; ++r)
            for (size_t c = 0; c < kPanelRows; ++c)
                lDots[r * kPanelRows + c] += aIn.rows[r * kDescriptorLength + d] * aIn.panel[d * kPanelRows + c];
    for (size_t r = 0; r < kTileRows; ++r) {
        aMasks[r] = 0;
        for (size_t c = 0; c < kPanelRows; ++c)
            if (aIn.rowNorms[r] + aIn.panelNorms[c] - 2 * lDots[r * kPanelRows + c] <= aIn.radius)
                aMasks[r] |= 1u << c;
    }
}

#if defined(__x86_64__)
// The twelve sums are named, not an array, so that they stay in registers.
__attribute__((target("avx2,fma"))) void TileAvx2(const TileInput &aIn, TileMasks &aMasks)
{
    __m256 s00 = _mm256_setzero_ps(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00;
    __m256 s30 = s00, s31 = s00, s40 = s00, s41 = s00, s50 = s00, s51 = s00;
    const float *r = aIn.rows;
    for (size_t d = 0; d < kDescriptorLength; ++d) {
        const __m256 lLow = _mm256_loadu_ps(aIn.panel + d * kPanelRows);
        const __m256 lHigh = _mm256_loadu_ps(aIn.panel + d * kPanelRows + 8);
        __m256 v = _mm256_broadcast_ss(r + d);
        s00 = _mm256_fmadd_ps(v, lLow, s00);
        s01 = _mm256_fmadd_ps(v, lHigh, s01);
        v = _mm256_broadcast_ss(r + kDescriptorLength + d);
        s10 = _mm256_fmadd_ps(v, lLow, s10);
        s11 = _mm256_fmadd_ps(v, lHigh, s11);
        v = _mm256_broadcast_ss(r + 2 * kDescriptorLength + d);
        s20 = _mm256_fmadd_ps(v, lLow, s20);
        s21 = _mm256_fmadd_ps(v, lHigh, s21);
        v = _mm256_broadcast_ss(r + 3 * kDescriptorLength + d);
        s30 = _mm256_fmadd_ps(v, lLow, s30);
        s31 = _mm256_fmadd_ps(v, lHigh, s31);
        v = _mm256_broadcast_ss(r + 4 * kDescriptorLength + d);
        s40 = _mm256_fmadd_ps(v, lLow, s40);
        s41 = _mm256_fmadd_ps(v, lHigh, s41);
        v = _mm256_broadcast_ss(r + 5 * kDescriptorLength + d);
        s50 = _mm256_fmadd_ps(v, lLow, s50);
        s51 = _mm256_fmadd_ps(v, lHigh, s51);
    }
    alignas(32) float lDots[kTileRows * kPanelRows];
    _mm256_store_ps(lDots, s00);
    _mm256_store_ps(lDots + 8, s01);
    _mm256_store_ps(lDots + 16, s10);
    _mm256_store_ps(lDots + 24, s11);
    _mm256_store_ps(lDots + 32, s20);
    _mm256_store_ps(lDots + 40, s21);
    _mm256_store_ps(lDots + 48, s30);
    _mm256_store_ps(lDots + 56, s31);
    _mm256_store_ps(lDots + 64, s40);
    _mm256_store_ps(lDots + 72, s41);
    _mm256_store_ps(lDots + 80, s50);
    _mm256_store_ps(lDots + 88, s51);
    const __m256 lRadius = _mm256_set1_ps(aIn.radius);
    const __m256 lMinusTwo = _mm256_set1_ps(-2.0f);
    for (size_t lRow = 0; lRow < kTileRows; ++lRow) {
        const __m256 lNorm = _mm256_set1_ps(aIn.rowNorms[lRow]);
        uint32_t lMask = 0;
        for (size_t lHalf = 0; lHalf < 2; ++lHalf) {
            const __m256 lSum = _mm256_add_ps(lNorm, _mm256_loadu_ps(aIn.panelNorms + 8 * lHalf));
            const __m256 lSquared =
                _mm256_fmadd_ps(lMinusTwo, _mm256_load_ps(lDots + lRow * kPanelRows + 8 * lHalf), lSum);
            lMask |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(lSquared, lRadius, _CMP_LE_OQ)))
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
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return TileAvx2;
#endif
    return TilePortable;
}

// The second block's rows, sixteen to a panel, dimension by dimension; missing rows are zero, with an infinite
// norm so that they are never near.
std::vector<float> Panels(const DescriptorBlock &aBlock, std::vector<float> &aNorms)
{
    const size_t lCount = (aBlock.Rows() + kPanelRows - 1) / kPanelRows;
    std::vector<float> lPanels(lCount * kPanelFloats, 0.0f);
    aNorms.assign(lCount * kPanelRows, std::numeric_limits<float>::infinity());
    for (size_t lRow = 0; lRow < aBlock.Rows(); ++lRow) {
        float *lPanel = lPanels.data() + (lRow / kPanelRows) * kPanelFloats;
        for (size_t d = 0; d < kDescriptorLength; ++d)
            lPanel[d * kPanelRows + lRow % kPanelRows] = aBlock.Row(lRow)[d];
        aNorms[lRow] = aBlock.Norm(lRow);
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
    std::vector<float> lPanelNorms;
    const std::vector<float> lPanels = Panels(aSecond, lPanelNorms);
    const size_t lPanelCount = lPanels.size() / kPanelFloats;
    std::array<float, kTileRows * kDescriptorLength> lRows{};
    std::array<float, kTileRows> lRowNorms{};
    TileMasks lMasks{};
    for (size_t lTop = 0; lTop < aFirst.Rows(); lTop += kTileRows) {
        const size_t lTileRows = std::min(kTileRows, aFirst.Rows() - lTop);
        lRows.fill(0);
        lRowNorms.fill(std::numeric_limits<float>::infinity());
        std::memcpy(lRows.data(), aFirst.Row(lTop), lTileRows * kDescriptorLength * sizeof(float));
        for (size_t r = 0; r < lTileRows; ++r)
            lRowNorms[r] = aFirst.Norm(lTop + r);
        for (size_t lPanel = aSame ? lTop / kPanelRows : 0; lPanel < lPanelCount; ++lPanel) {
            const TileInput lInput{lRows.data(), lRowNorms.data(), lPanels.data() + lPanel * kPanelFloats,
                                   lPanelNorms.data() + lPanel * kPanelRows, aSquaredRadius + kRoundingSlack};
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
