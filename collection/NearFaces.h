// Every pair of faces whose descriptors lie within a distance of each other: the evidence the grouping into
// persons starts from. Grouping a collection compares every face with every other, so this is the one quadratic
// step of it, done as a blocked product of the descriptors (in 16-bit integers with AVX2 where the processor has it),
// on their leading principal axes first when the search is large.
#pragma once

#include "FeatureMatrix.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvex::collection {

// Descriptors packed for the pair search: rows of kDescriptorLength floats with their squared norms.
class DescriptorBlock {
public:
    DescriptorBlock() = default;
    // The descriptors of the matrix's rows, in the order given.
    DescriptorBlock(const FeatureMatrix &aMatrix, std::span<const size_t> aRows);
    size_t Rows() const { return FNorms.size(); }
    const float *Row(size_t aRow) const { return FValues.data() + aRow * kDescriptorLength; }
    float Norm(size_t aRow) const { return FNorms[aRow]; }

private:
    std::vector<float> FValues;
    std::vector<float> FNorms;  // squared; infinity for a row holding a value that is not a number
};

struct NearPair {
    uint32_t a = 0;  // a row of the first block
    uint32_t b = 0;  // a row of the second block (of the same block: a < b)
    float squaredDistance = 0;
};

// How the search multiplies: on the descriptors' leading principal axes first where the search is large enough
// to pay for finding them, else every value; or always one way (tests hold both to the same pairs).
enum class PairPlan { kBySize, kLeadingAxes, kEveryValue };

// The pairs of rows of the block within aSquaredRadius of each other, each once (a < b).
std::vector<NearPair> NearPairsWithin(const DescriptorBlock &aBlock, float aSquaredRadius,
                                      PairPlan aPlan = PairPlan::kBySize);
// The pairs of a row of aFirst and a row of aSecond within aSquaredRadius of each other.
std::vector<NearPair> NearPairsBetween(const DescriptorBlock &aFirst, const DescriptorBlock &aSecond,
                                       float aSquaredRadius, PairPlan aPlan = PairPlan::kBySize);

// The squared distance of two packed rows, the way the pair search computes it.
float SquaredDistanceOf(const DescriptorBlock &aFirst, size_t aRow, const DescriptorBlock &aSecond, size_t aOther);

}  // namespace quorvex::collection
