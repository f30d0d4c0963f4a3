#include "NearFaces.h"

#include <algorithm>
#include <array>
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
// vector sums hide the latency of the multiply-adds.
constexpr size_t kTileRows = 6;
constexpr size_t kPanelRows = 16;
constexpr size_t kPanelFloats = kDescriptorLength * kPanelRows;
using Tile = std::array<float, kTileRows * kPanelRows>;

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

void TilePortable(const float *aRows, const float *aPanel, Tile &aOut)
{
    aOut.fill(0);
    for (size_t d = 0; d < kDescriptorLength; ++d)
        for (size_t r = 0; r < kTileRows; ++r)
            for (size_t c = 0; c < kPanelRows; ++c)
                aOut[r * kPanelRows + c] += aRows[r * kDescriptorLength + d] * aPanel[d * kPanelRows + c];
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void TileAvx2(const float *aRows, const float *aPanel, Tile &aOut)
{
    __m256 lSums[kTileRows][2];
    for (auto &lRow : lSums)
        lRow[0] = lRow[1] = _mm256_setzero_ps();
    for (size_t d = 0; d < kDescriptorLength; ++d) {
        const __m256 lLow = _mm256_loadu_ps(aPanel + d * kPanelRows);
        const __m256 lHigh = _mm256_loadu_ps(aPanel + d * kPanelRows + 8);
        for (size_t r = 0; r < kTileRows; ++r) {
            const __m256 lValue = _mm256_broadcast_ss(aRows + r * kDescriptorLength + d);
            lSums[r][0] = _mm256_fmadd_ps(lValue, lLow, lSums[r][0]);
            lSums[r][1] = _mm256_fmadd_ps(lValue, lHigh, lSums[r][1]);
        }
    }
    for (size_t r = 0; r < kTileRows; ++r) {
        _mm256_storeu_ps(aOut.data() + r * kPanelRows, lSums[r][0]);
        _mm256_storeu_ps(aOut.data() + r * kPanelRows + 8, lSums[r][1]);
    }
}
#endif

using TileKernel = void (*)(const float *, const float *, Tile &);

TileKernel ChooseKernel()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return TileAvx2;
#endif
    return TilePortable;
}

// The second block's rows, sixteen to a panel, dimension by dimension; missing rows are zero.
std::vector<float> Panels(const DescriptorBlock &aBlock)
{
    const size_t lCount = (aBlock.Rows() + kPanelRows - 1) / kPanelRows;
    std::vector<float> lPanels(lCount * kPanelFloats, 0.0f);
    for (size_t lRow = 0; lRow < aBlock.Rows(); ++lRow) {
        float *lPanel = lPanels.data() + (lRow / kPanelRows) * kPanelFloats;
        for (size_t d = 0; d < kDescriptorLength; ++d)
            lPanel[d * kPanelRows + lRow % kPanelRows] = aBlock.Row(lRow)[d];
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
    const std::vector<float> lPanels = Panels(aSecond);
    const size_t lPanelCount = lPanels.size() / kPanelFloats;
    std::array<float, kTileRows * kDescriptorLength> lRows{};
    Tile lTile;
    for (size_t lTop = 0; lTop < aFirst.Rows(); lTop += kTileRows) {
        const size_t lTileRows = std::min(kTileRows, aFirst.Rows() - lTop);
        lRows.fill(0);
        std::memcpy(lRows.data(), aFirst.Row(lTop), lTileRows * kDescriptorLength * sizeof(float));
        for (size_t lPanel = aSame ? lTop / kPanelRows : 0; lPanel < lPanelCount; ++lPanel) {
            lKernel(lRows.data(), lPanels.data() + lPanel * kPanelFloats, lTile);
            const size_t lLeft = lPanel * kPanelRows;
            const size_t lColumns = std::min(kPanelRows, aSecond.Rows() - lLeft);
            for (size_t r = 0; r < lTileRows; ++r) {
                const size_t a = lTop + r;
                for (size_t c = aSame && lLeft <= a ? a - lLeft + 1 : 0; c < lColumns; ++c) {
                    const size_t b = lLeft + c;
                    const float lEstimate = aFirst.Norm(a) + aSecond.Norm(b) - 2 * lTile[r * kPanelRows + c];
                    if (!(lEstimate <= aSquaredRadius + kRoundingSlack))
                        continue;
                    const float lExact = SquaredDistanceOf(aFirst, a, aSecond, b);
                    if (lExact <= aSquaredRadius)
                        lPairs.push_back({static_cast<uint32_t>(a), static_cast<uint32_t>(b), lExact});
                }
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
