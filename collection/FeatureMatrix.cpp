/*
 * Stores features as equal rows of one float vector and finds the rows that a scorer rates most
 * similar to a query. Add checks each feature before copying it in whole, header included; Feature
 * hands the row's bytes back, and the distance methods skip the header to compare descriptors.
 * BestMatches uses those cheap distances only to choose the order in which rows go to the scorer,
 * whose similarity alone decides what is returned.
 */
#include "FeatureMatrix.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvex::collection {

namespace {

static_assert(std::endian::native == std::endian::little, "rows are read as the feature's little-endian floats");

const float *Descriptor(const uint8_t *aFeature)
{
    return reinterpret_cast<const float *>(aFeature + kDescriptorOffset);
}

// Eight running sums, so that the compiler keeps them in vector registers without reordering any one sum.
float SquaredDistance(const float *a, const float *b)
{
    constexpr size_t kLanes = 8;
    std::array<float, kLanes> lSums{};
    for (size_t i = 0; i < kDescriptorLength; i += kLanes)
        for (size_t lLane = 0; lLane < kLanes; ++lLane) {
            const float d = a[i + lLane] - b[i + lLane];
            lSums[lLane] += d * d;
        }
    float lTotal = 0;
    for (const float lSum : lSums)
        lTotal += lSum;
    // A single NaN in either descriptor reaches the total through its lane. Infinity replaces it
    // because NaN would break the strict ordering the heap in BestMatches relies on.
    return std::isnan(lTotal) ? std::numeric_limits<float>::infinity() : lTotal;
}

// Distances equal to within float rounding may score in either order; keep scoring that far past the line.
constexpr float kTieSlack = 1e-5f;

}  // namespace

bool FeatureMatrix::Add(std::span<const uint8_t> aFeature)
{
    if (!face::IsCurrentFeature(aFeature))
        return false;
    const size_t lAt = FValues.size();
    // Growing may move the block, so spans taken earlier from Feature are invalid after this.
    FValues.resize(lAt + kRowFloats);
    std::memcpy(FValues.data() + lAt, aFeature.data(), kFeatureBytes);
    return true;
}

std::span<const uint8_t> FeatureMatrix::Feature(size_t aRow) const
{
    return {reinterpret_cast<const uint8_t *>(FValues.data() + aRow * kRowFloats), kFeatureBytes};
}

std::vector<float> FeatureMatrix::SquaredDistances(std::span<const uint8_t> aQuery) const
{
    std::vector<float> lDistances(Rows());
    for (size_t lRow = 0; lRow < lDistances.size(); ++lRow)
        lDistances[lRow] = SquaredDistance(lRow, aQuery);
    return lDistances;
}

float FeatureMatrix::SquaredDistance(size_t aRow, std::span<const uint8_t> aQuery) const
{
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function. The query is not checked here, so the caller must pass a current feature.
    return collection::SquaredDistance(Descriptor(Feature(aRow).data()), Descriptor(aQuery.data()));
}

std::vector<Match> BestMatches(const FeatureMatrix &aMatrix, std::span<const uint8_t> aQuery, const Scorer &aScore,
                               float aMinSimilarity, size_t aTop)
{
    std::vector<Match> lMatches;
    if (!face::IsCurrentFeature(aQuery))
        return lMatches;
    const std::vector<float> lDistances = aMatrix.SquaredDistances(aQuery);
    // A heap of the rows, nearest on top: building it is linear, and only the rows scored are taken off it.
    std::vector<size_t> lHeap(lDistances.size());
    for (size_t lRow = 0; lRow < lHeap.size(); ++lRow)
        lHeap[lRow] = lRow;
    // The standard heap puts the greatest element on top, so ordering by "farther" brings up the
    // nearest row; equal distances give the lower row first.
    const auto lFarther = [&lDistances](size_t a, size_t b) {
        return lDistances[a] != lDistances[b] ? lDistances[a] > lDistances[b] : a > b;
    };
    std::make_heap(lHeap.begin(), lHeap.end(), lFarther);
    float lLineDistance = std::numeric_limits<float>::infinity();  // of the first row scored below the line
    while (!lHeap.empty() && (aTop == 0 || lMatches.size() < aTop)) {
        std::pop_heap(lHeap.begin(), lHeap.end(), lFarther);
        const size_t lRow = lHeap.back();
        lHeap.pop_back();
        // The line stays at infinity until a row scores too low. If that row lies at 0.5, rows up
        // to about 0.50001 are still scored and the next one beyond ends the search.
        if (lDistances[lRow] > lLineDistance + kTieSlack)
            break;
        const std::optional<float> lSimilarity = aScore(aQuery, aMatrix.Feature(lRow));
        // A refused row neither counts towards aTop nor moves the line.
        if (!lSimilarity)
            continue;
        if (*lSimilarity >= aMinSimilarity)
            lMatches.push_back({lRow, *lSimilarity});
        else
            lLineDistance = std::min(lLineDistance, lDistances[lRow]);
    }
    // Rows were added nearest first, and a stable sort keeps that order among equal similarities.
    std::stable_sort(lMatches.begin(), lMatches.end(),
                     [](const Match &a, const Match &b) { return a.similarity > b.similarity; });
    return lMatches;
}

}  // namespace quorvex::collection
