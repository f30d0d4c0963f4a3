// Features laid end to end in one block of floats, so that a search is one pass over contiguous memory instead
// of a query per row. A row keeps the feature bytes exactly as the recognition library wrote them (FeatureFormat.h:
// an 8-byte header, then 128 little-endian float32 values), so that the similarity reported for a row is the
// library's own score of those bytes, through the wrapper's MatchFace.
#pragma once

#include "FeatureFormat.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quorvex::collection {

using face::kDescriptorLength;
using face::kDescriptorOffset;
using face::kFeatureBytes;

class FeatureMatrix {
public:
    void Reserve(size_t aRows) { FValues.reserve(aRows * kRowFloats); }
    // Appends a copy of the feature; false, and nothing added, when it is not a current feature.
    bool Add(std::span<const uint8_t> aFeature);
    // Appends every row of another matrix.
    void Append(const FeatureMatrix &aOther)
    {
        FValues.insert(FValues.end(), aOther.FValues.begin(), aOther.FValues.end());
    }
    size_t Rows() const { return FValues.size() / kRowFloats; }
    std::span<const uint8_t> Feature(size_t aRow) const;
    // The squared Euclidean distance of every row's descriptor to the query's (a current feature); a row holding
    // a value that is not a number gets infinity, so that it sorts last.
    std::vector<float> SquaredDistances(std::span<const uint8_t> aQuery) const;
    // The same for one row.
    float SquaredDistance(size_t aRow, std::span<const uint8_t> aQuery) const;

private:
    static constexpr size_t kRowFloats = kFeatureBytes / sizeof(float);
    std::vector<float> FValues;
};

struct Match {
    size_t row = 0;
    float similarity = 0;
};

// The similarity (0 to 100) of two features as the recognition library scores them; nullopt when it refuses one.
using Scorer = std::function<std::optional<float>(std::span<const uint8_t>, std::span<const uint8_t>)>;

// The rows whose similarity to the query is at least aMinSimilarity, best first, at most `top` of them (0: no
// limit). The library's score falls as the distance grows, so rows are scored nearest first and the scoring
// stops at the first row below the line: only the rows returned, and the few beside the line, are scored.
std::vector<Match> BestMatches(const FeatureMatrix &aMatrix, std::span<const uint8_t> aQuery, const Scorer &aScore,
                               float aMinSimilarity, size_t aTop);

}  // namespace quorvex::collection
