/*
 * Keeps face features as rows of one float array and finds the rows most similar to a query. Add
 * admits only features with the current header, so the distance code can read each row without
 * further checks. BestMatches first computes the squared distance to each row, then calls the
 * scorer in order of distance and stops early, which relies on similarity falling as distance
 * grows.
 */
#include "FeatureMatrix.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvex::cli::find {

namespace {

static_assert(std::endian::native == std::endian::little, "rows are read as the feature's little-endian floats");

constexpr uint8_t kMagic[4] = {'Q', 'V', 'F', 'R'};

uint16_t ReadU16(const uint8_t *at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

const float *Descriptor(const uint8_t *feature)
{
    return reinterpret_cast<const float *>(feature + kDescriptorOffset);
}

// Eight running sums, so that the compiler keeps them in vector registers without reordering any one sum.
float SquaredDistance(const float *a, const float *b)
{
    constexpr size_t kLanes = 8;
    std::array<float, kLanes> sums{};
    // Reads eight floats per step, so kDescriptorLength must be a multiple of eight, or the last
    // step runs past the row.
    for (size_t i = 0; i < kDescriptorLength; i += kLanes)
        for (size_t lane = 0; lane < kLanes; ++lane) {
            const float d = a[i + lane] - b[i + lane];
            sums[lane] += d * d;
        }
    float total = 0;
    for (const float sum : sums)
        total += sum;
    // A NaN distance would break the strict ordering the heap needs, so it counts as infinitely
    // far.
    return std::isnan(total) ? std::numeric_limits<float>::infinity() : total;
}

// Distances equal to within float rounding may score in either order; keep scoring that far past the line.
constexpr float kTieSlack = 1e-5f;

}  // namespace

bool IsCurrentFeature(std::span<const uint8_t> feature)
{
    // The size test comes first, so the header reads after it stay within the data.
    return feature.size() == kFeatureBytes && std::memcmp(feature.data(), kMagic, sizeof kMagic) == 0 &&
           ReadU16(feature.data() + 4) == FACEREC_FEATURE_VERSION && ReadU16(feature.data() + 6) == kDescriptorLength;
}

std::vector<uint8_t> FeatureBytes(std::span<const float, kDescriptorLength> descriptor)
{
    std::vector<uint8_t> bytes(kFeatureBytes);
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    bytes[4] = static_cast<uint8_t>(FACEREC_FEATURE_VERSION & 0xFF);
    bytes[5] = static_cast<uint8_t>(FACEREC_FEATURE_VERSION >> 8);
    bytes[6] = static_cast<uint8_t>(kDescriptorLength & 0xFF);
    bytes[7] = static_cast<uint8_t>(kDescriptorLength >> 8);
    std::memcpy(bytes.data() + kDescriptorOffset, descriptor.data(), kDescriptorLength * sizeof(float));
    return bytes;
}

bool FeatureMatrix::Add(std::span<const uint8_t> feature)
{
    if (!IsCurrentFeature(feature))
        return false;
    const size_t at = values_.size();
    // Growing the array may move it, so spans from Feature do not survive a later Add.
    values_.resize(at + kRowFloats);
    std::memcpy(values_.data() + at, feature.data(), kFeatureBytes);
    return true;
}

std::span<const uint8_t> FeatureMatrix::Feature(size_t row) const
{
    return {reinterpret_cast<const uint8_t *>(values_.data() + row * kRowFloats), kFeatureBytes};
}

std::vector<float> FeatureMatrix::SquaredDistances(std::span<const uint8_t> query) const
{
    // The query is not checked here; it must have passed IsCurrentFeature, as BestMatches makes
    // sure.
    const float *target = Descriptor(query.data());
    std::vector<float> distances(Rows());
    for (size_t row = 0; row < distances.size(); ++row)
        distances[row] = SquaredDistance(Descriptor(Feature(row).data()), target);
    return distances;
}

std::vector<Match> BestMatches(const FeatureMatrix &matrix, std::span<const uint8_t> query, const Scorer &score,
                               float minSimilarity, size_t top)
{
    std::vector<Match> matches;
    if (!IsCurrentFeature(query))
        return matches;
    const std::vector<float> distances = matrix.SquaredDistances(query);
    // A heap of the rows, nearest on top: building it is linear, and only the rows scored are taken off it.
    std::vector<size_t> heap(distances.size());
    for (size_t row = 0; row < heap.size(); ++row)
        heap[row] = row;
    const auto farther = [&distances](size_t a, size_t b) {
        // Equal distances fall back to the lower row number, so the order of scoring is the same
        // each run.
        return distances[a] != distances[b] ? distances[a] > distances[b] : a > b;
    };
    std::make_heap(heap.begin(), heap.end(), farther);
    float lineDistance = std::numeric_limits<float>::infinity();  // of the first row scored below the line
    while (!heap.empty() && (top == 0 || matches.size() < top)) {
        std::pop_heap(heap.begin(), heap.end(), farther);
        const size_t row = heap.back();
        heap.pop_back();
        // Once a row at 0.5 has scored below minSimilarity, rows up to about 0.50001 are still
        // scored, and the first one beyond that ends the search.
        if (distances[row] > lineDistance + kTieSlack)
            break;
        const std::optional<float> similarity = score(query, matrix.Feature(row));
        // A row the scorer gives no value for is passed over without moving the line.
        if (!similarity)
            continue;
        if (*similarity >= minSimilarity)
            matches.push_back({row, *similarity});
        else
            lineDistance = std::min(lineDistance, distances[row]);
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match &a, const Match &b) { return a.similarity > b.similarity; });
    return matches;
}

}  // namespace quorvex::cli::find
