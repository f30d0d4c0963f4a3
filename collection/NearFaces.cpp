#include "NearFaces.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvex::collection {

namespace {

// A large search runs on the descriptors' leading principal axes first. A distance over some axes of an
// orthonormal basis never exceeds the whole distance, so every pair within the radius is within it over kLeadDims
// axes too, and the product needs only those: on the axes of most spread, most pairs of strangers are already too
// far apart there, and only the pairs left are measured exactly, over every value. The grouping searches as far as
// the crowd about each face (PersonGrouping.cpp, kStandOut: a similarity of 52 in a large collection): on the dev
// faces 32 of the 128 axes leave 13.7 % of the pairs there, 48 leave 8.1 % (at the line of 75: 2.4 % and 1.4 %);
// on made-up descriptors spread evenly over every axis, 48 took BM_GroupPeople/100000 from 15.8 s to 7.1 s. Three
// eighths of the multiplications (16-bit products are the limit here: AVX2 on this machine's Zen 3 does one a
// cycle, sixteen multiplications).
// Finding the axes costs a sample's covariance, its eigenvectors and every row turned onto them, which pays from
// about kLeadPairs pairs on; a smaller search multiplies every value.
//
// A tile of the product: kTileRows rows of the first block against a panel of kPanelRows rows of the second.
// The values are multiplied as 16-bit integers (sixteen pairs an instruction, twice as many as floats), scaled
// so that no sum can overflow; the panel holds its rows two values at a time, so that one vector load brings a
// pair of values of eight rows. A tile gives, per row, the mask of the panel's rows that may lie within the
// radius (from the norms: |a - b|^2 = |a|^2 + |b|^2 - 2 a.b, with the scaling's error allowed for), and only those
// are measured again exactly in floats.
constexpr size_t kLeadDims = 48;
constexpr double kLeadPairs = 2e7;
constexpr size_t kAxisSample = 1024;
constexpr size_t kTileRows = 6;
constexpr size_t kPanelRows = 16;

struct TileInput {
    const int16_t *rows;      // kTileRows rows of the values multiplied
    const float *rowNorms;    // kTileRows, squared, over those values
    const int16_t *panel;     // per pair of values, each of the kPanelRows rows' two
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

template <size_t kDims> void TilePortable(const TileInput &aIn, TileMasks &aMasks)
{
    TileDots lDots{};
    for (size_t p = 0; p < kDims / 2; ++p)
        for (size_t r = 0; r < kTileRows; ++r)
            for (size_t c = 0; c < kPanelRows; ++c)
                for (size_t k = 0; k < 2; ++k)
                    lDots[r * kPanelRows + c] +=
                        int32_t{aIn.rows[r * kDims + 2 * p + k]} * int32_t{aIn.panel[(p * kPanelRows + c) * 2 + k]};
    MasksOf(aIn, lDots, aMasks);
}

#if defined(__x86_64__)
// The twelve sums are named, not an array, so that they stay in registers.
template <size_t kDims> __attribute__((target("avx2"))) void TileAvx2(const TileInput &aIn, TileMasks &aMasks)
{
    __m256i s00 = _mm256_setzero_si256(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00;
    __m256i s30 = s00, s31 = s00, s40 = s00, s41 = s00, s50 = s00, s51 = s00;
    const int16_t *r = aIn.rows;
    constexpr size_t n = kDims;
    for (size_t p = 0; p < kDims / 2; ++p) {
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

template <size_t kDims> TileKernel ChooseKernel()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return TileAvx2<kDims>;
#endif
    return TilePortable<kDims>;
}

// The kernel for rows of aDims values: the leading axes or every value.
TileKernel KernelFor(size_t aDims)
{
    static const TileKernel lLead = ChooseKernel<kLeadDims>();
    static const TileKernel lEvery = ChooseKernel<kDescriptorLength>();
    return aDims == kLeadDims ? lLead : lEvery;
}

// The squared distance of two descriptors in eight running sums, one per lane of an AVX2 vector, added up in a
// fixed order: the vector kernel and the portable one give the same float, bit for bit (neither fuses the
// multiply and the add), so that every caller sees one distance per pair, whichever the processor runs.
float DistancePortable(const float *a, const float *b)
{
    std::array<float, 8> lSums{};
    for (size_t i = 0; i < kDescriptorLength; i += 8)
        for (size_t k = 0; k < 8; ++k) {
            const float lDifference = a[i + k] - b[i + k];
            lSums[k] += lDifference * lDifference;
        }
    return ((lSums[0] + lSums[4]) + (lSums[2] + lSums[6])) + ((lSums[1] + lSums[5]) + (lSums[3] + lSums[7]));
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) float DistanceAvx2(const float *a, const float *b)
{
    __m256 lSums = _mm256_setzero_ps();
    for (size_t i = 0; i < kDescriptorLength; i += 8) {
        const __m256 lDifference = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        lSums = _mm256_add_ps(lSums, _mm256_mul_ps(lDifference, lDifference));
    }
    const __m128 lHalves = _mm_add_ps(_mm256_castps256_ps128(lSums), _mm256_extractf128_ps(lSums, 1));  // k + k+4
    const __m128 lPairs = _mm_add_ps(lHalves, _mm_movehl_ps(lHalves, lHalves));  // (0+4) + (2+6), (1+5) + (3+7)
    return _mm_cvtss_f32(_mm_add_ss(lPairs, _mm_shuffle_ps(lPairs, lPairs, 1)));
}
#endif

using DistanceKernel = float (*)(const float *, const float *);

DistanceKernel ChooseDistanceKernel()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return DistanceAvx2;
#endif
    return DistancePortable;
}

// The leading principal axes of a block's rows (unit vectors, most spread first), from the eigenvectors of the
// covariance of a sample of them (Jacobi's rotations: small, and exact enough for any spread). Any orthonormal
// axes keep the search exact; these make it fast. Held per descriptor value, its part in each axis, so that
// turning a row onto them adds into the axes side by side (OnAxes) rather than summing one long dot at a time.
using Axes = std::array<std::array<float, kLeadDims>, kDescriptorLength>;

Axes PrincipalAxes(const DescriptorBlock &aBlock)
{
    using Matrix = std::vector<std::array<double, kDescriptorLength>>;
    Matrix lCovariance(kDescriptorLength), lVectors(kDescriptorLength);
    std::array<double, kDescriptorLength> lMean{};
    std::vector<size_t> lSample;
    const size_t lStep = std::max<size_t>(1, aBlock.Rows() / kAxisSample);
    for (size_t lRow = 0; lRow < aBlock.Rows(); lRow += lStep)
        if (!std::isinf(aBlock.Norm(lRow)))
            lSample.push_back(lRow);
    for (const size_t lRow : lSample)
        for (size_t i = 0; i < kDescriptorLength; ++i)
            lMean[i] += aBlock.Row(lRow)[i] / static_cast<double>(lSample.size());
    for (const size_t lRow : lSample)
        for (size_t i = 0; i < kDescriptorLength; ++i)
            for (size_t j = 0; j < kDescriptorLength; ++j)
                lCovariance[i][j] += (aBlock.Row(lRow)[i] - lMean[i]) * (aBlock.Row(lRow)[j] - lMean[j]);
    for (size_t i = 0; i < kDescriptorLength; ++i) {
        lVectors[i].fill(0);
        lVectors[i][i] = 1;
    }
    // Each rotation zeroes one off-diagonal pair; sweeps until what is left off the diagonal is negligible.
    for (int lSweep = 0; lSweep < 16; ++lSweep) {
        double lOff = 0, lDiagonal = 0;
        for (size_t i = 0; i < kDescriptorLength; ++i) {
            lDiagonal += std::fabs(lCovariance[i][i]);
            for (size_t j = i + 1; j < kDescriptorLength; ++j)
                lOff += std::fabs(lCovariance[i][j]);
        }
        if (lOff <= 1e-9 * lDiagonal)
            break;
        for (size_t p = 0; p < kDescriptorLength; ++p)
            for (size_t q = p + 1; q < kDescriptorLength; ++q) {
                if (lCovariance[p][q] == 0)
                    continue;
                const double lTheta = (lCovariance[q][q] - lCovariance[p][p]) / (2 * lCovariance[p][q]);
                const double t = (lTheta >= 0 ? 1 : -1) / (std::fabs(lTheta) + std::sqrt(lTheta * lTheta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (size_t k = 0; k < kDescriptorLength; ++k) {
                    const double kp = lCovariance[k][p], kq = lCovariance[k][q];
                    lCovariance[k][p] = c * kp - s * kq;
                    lCovariance[k][q] = s * kp + c * kq;
                }
                for (size_t k = 0; k < kDescriptorLength; ++k) {
                    const double pk = lCovariance[p][k], qk = lCovariance[q][k];
                    lCovariance[p][k] = c * pk - s * qk;
                    lCovariance[q][k] = s * pk + c * qk;
                }
                for (size_t k = 0; k < kDescriptorLength; ++k) {
                    const double kp = lVectors[k][p], kq = lVectors[k][q];
                    lVectors[k][p] = c * kp - s * kq;
                    lVectors[k][q] = s * kp + c * kq;
                }
            }
    }
    std::array<size_t, kDescriptorLength> lOrder;
    std::iota(lOrder.begin(), lOrder.end(), size_t{0});
    std::stable_sort(lOrder.begin(), lOrder.end(),
                     [&](size_t x, size_t y) { return lCovariance[x][x] > lCovariance[y][y]; });
    Axes lAxes;
    for (size_t k = 0; k < kLeadDims; ++k)
        for (size_t d = 0; d < kDescriptorLength; ++d)
            lAxes[d][k] = static_cast<float>(lVectors[d][lOrder[k]]);
    return lAxes;
}

// The values the product multiplies, per row of a block: its leading axes or all its values, with their squared
// norm (infinity for a row never near).
struct PackedRows {
    size_t dims = kDescriptorLength;
    std::vector<float> values;
    std::vector<float> norms;
    size_t Rows() const { return norms.size(); }
    const float *Row(size_t aRow) const { return values.data() + aRow * dims; }
};

PackedRows EveryValue(const DescriptorBlock &aBlock)
{
    PackedRows lRows;
    lRows.values.assign(aBlock.Row(0), aBlock.Row(0) + aBlock.Rows() * kDescriptorLength);
    for (size_t lRow = 0; lRow < aBlock.Rows(); ++lRow)
        lRows.norms.push_back(aBlock.Norm(lRow));
    return lRows;
}

PackedRows OnAxes(const DescriptorBlock &aBlock, const Axes &aAxes)
{
    PackedRows lRows;
    lRows.dims = kLeadDims;
    lRows.values.assign(aBlock.Rows() * kLeadDims, 0.0f);
    lRows.norms.assign(aBlock.Rows(), std::numeric_limits<float>::infinity());
    for (size_t lRow = 0; lRow < aBlock.Rows(); ++lRow) {
        if (std::isinf(aBlock.Norm(lRow)))
            continue;
        float *lOut = lRows.values.data() + lRow * kLeadDims;
        for (size_t d = 0; d < kDescriptorLength; ++d) {
            const float lValue = aBlock.Row(lRow)[d];
            for (size_t k = 0; k < kLeadDims; ++k)
                lOut[k] += aAxes[d][k] * lValue;
        }
        float lNorm = 0;
        for (size_t k = 0; k < kLeadDims; ++k)
            lNorm += lOut[k] * lOut[k];
        lRows.norms[lRow] = lNorm;
    }
    return lRows;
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

BlockExtent ExtentOf(const PackedRows &aRows)
{
    BlockExtent lExtent;
    for (size_t lRow = 0; lRow < aRows.Rows(); ++lRow) {
        if (std::isinf(aRows.norms[lRow]))
            continue;  // never near: left out of the scaling
        float lSumOfAbs = 0;
        for (size_t d = 0; d < aRows.dims; ++d) {
            lExtent.largestValue = std::max(lExtent.largestValue, std::fabs(aRows.Row(lRow)[d]));
            lSumOfAbs += std::fabs(aRows.Row(lRow)[d]);
        }
        lExtent.largestSumOfAbs = std::max(lExtent.largestSumOfAbs, lSumOfAbs);
        lExtent.largestNorm = std::max(lExtent.largestNorm, std::sqrt(aRows.norms[lRow]));
    }
    return lExtent;
}

Scaling ScalingFor(const PackedRows &aFirst, const PackedRows &aSecond)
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
        (double(a.largestSumOfAbs) + b.largestSumOfAbs) / (2 * lScale) + double(aFirst.dims) / (4 * lScale * lScale);
    return {static_cast<float>(lScale), static_cast<float>(2 * lDotError)};
}

int16_t Scaled(float aValue, float aScale)
{
    return std::isfinite(aValue) ? static_cast<int16_t>(std::lround(aValue * aScale)) : int16_t{0};
}

// The first block's rows, scaled; a row that is never near is zero.
std::vector<int16_t> ScaledRows(const PackedRows &aRows, float aScale)
{
    std::vector<int16_t> lRows(aRows.Rows() * aRows.dims, 0);
    for (size_t lRow = 0; lRow < aRows.Rows(); ++lRow)
        if (!std::isinf(aRows.norms[lRow]))
            for (size_t d = 0; d < aRows.dims; ++d)
                lRows[lRow * aRows.dims + d] = Scaled(aRows.Row(lRow)[d], aScale);
    return lRows;
}

// The second block's rows, scaled, sixteen to a panel, two values at a time; missing rows are zero, with an
// infinite norm so that they are never near.
std::vector<int16_t> Panels(const PackedRows &aRows, float aScale, std::vector<float> &aNorms)
{
    const size_t lCount = (aRows.Rows() + kPanelRows - 1) / kPanelRows;
    const size_t lPanelValues = aRows.dims * kPanelRows;
    std::vector<int16_t> lPanels(lCount * lPanelValues, 0);
    aNorms.assign(lCount * kPanelRows, std::numeric_limits<float>::infinity());
    for (size_t lRow = 0; lRow < aRows.Rows(); ++lRow) {
        aNorms[lRow] = aRows.norms[lRow];
        if (std::isinf(aRows.norms[lRow]))
            continue;
        int16_t *lPanel = lPanels.data() + (lRow / kPanelRows) * lPanelValues;
        for (size_t d = 0; d < aRows.dims; ++d)
            lPanel[((d / 2) * kPanelRows + lRow % kPanelRows) * 2 + d % 2] = Scaled(aRows.Row(lRow)[d], aScale);
    }
    return lPanels;
}

// Runs the product of the first block's rows with the second's panels and measures the pairs it leaves exactly.
// With aSame, both blocks are one and only pairs a < b are kept (panels wholly below a tile are not computed).
std::vector<NearPair> PairsOf(const DescriptorBlock &aFirst, const DescriptorBlock &aSecond, float aSquaredRadius,
                              bool aSame, PairPlan aPlan)
{
    std::vector<NearPair> lPairs;
    if (aFirst.Rows() == 0 || aSecond.Rows() == 0 || !(aSquaredRadius >= 0))
        return lPairs;
    const double lPairCount = double(aFirst.Rows()) * double(aSecond.Rows()) / (aSame ? 2 : 1);
    PackedRows lFirst, lSecond;
    if (aPlan == PairPlan::kLeadingAxes || (aPlan == PairPlan::kBySize && lPairCount >= kLeadPairs)) {
        const Axes lAxes = PrincipalAxes(aSecond);
        lFirst = OnAxes(aFirst, lAxes);
        if (!aSame)
            lSecond = OnAxes(aSecond, lAxes);
    } else {
        lFirst = EveryValue(aFirst);
        if (!aSame)
            lSecond = EveryValue(aSecond);
    }
    const PackedRows &lOther = aSame ? lFirst : lSecond;
    const size_t lDims = lFirst.dims;
    const TileKernel lKernel = KernelFor(lDims);
    const Scaling lScaling = ScalingFor(lFirst, lOther);
    const std::vector<int16_t> lAll = ScaledRows(lFirst, lScaling.scale);
    std::vector<float> lPanelNorms;
    const std::vector<int16_t> lPanels = Panels(lOther, lScaling.scale, lPanelNorms);
    const size_t lPanelValues = lDims * kPanelRows;
    const size_t lPanelCount = lPanels.size() / lPanelValues;
    std::array<int16_t, kTileRows * kDescriptorLength> lRows{};
    std::array<float, kTileRows> lRowNorms{};
    TileMasks lMasks{};
    const float lRadius = aSquaredRadius + lScaling.slack + kRoundingSlack;
    const float lUnscale = 1.0f / (lScaling.scale * lScaling.scale);
    for (size_t lTop = 0; lTop < aFirst.Rows(); lTop += kTileRows) {
        const size_t lTileRows = std::min(kTileRows, aFirst.Rows() - lTop);
        lRows.fill(0);
        lRowNorms.fill(std::numeric_limits<float>::infinity());
        std::copy_n(lAll.begin() + static_cast<std::ptrdiff_t>(lTop * lDims), lTileRows * lDims, lRows.begin());
        for (size_t r = 0; r < lTileRows; ++r)
            lRowNorms[r] = lFirst.norms[lTop + r];
        for (size_t lPanel = aSame ? lTop / kPanelRows : 0; lPanel < lPanelCount; ++lPanel) {
            const TileInput lInput{lRows.data(),
                                   lRowNorms.data(),
                                   lPanels.data() + lPanel * lPanelValues,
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
    static const DistanceKernel lKernel = ChooseDistanceKernel();
    const float lSum = lKernel(aFirst.Row(aRow), aSecond.Row(aOther));
    return std::isnan(lSum) ? std::numeric_limits<float>::infinity() : lSum;
}

std::vector<NearPair> NearPairsWithin(const DescriptorBlock &aBlock, float aSquaredRadius, PairPlan aPlan)
{
    return PairsOf(aBlock, aBlock, aSquaredRadius, true, aPlan);
}

std::vector<NearPair> NearPairsBetween(const DescriptorBlock &aFirst, const DescriptorBlock &aSecond,
                                       float aSquaredRadius, PairPlan aPlan)
{
    return PairsOf(aFirst, aSecond, aSquaredRadius, false, aPlan);
}

}  // namespace quorvex::collection
