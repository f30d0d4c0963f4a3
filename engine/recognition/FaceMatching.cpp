/*
 * Reduces two descriptors to their Euclidean distance, and a distance to a score on a falling
 * logistic curve.
 */
#include "recognition/FaceMatching.h"

#include <cmath>

namespace quorvex::engine {

double DescriptorDistance(const Descriptor &aA, const Descriptor &aB)
{
    double lSum = 0;
    for (size_t i = 0; i < kDescriptorLength; ++i) {
        // Widened first, so the difference is taken in double.
        const double lD = static_cast<double>(aA[i]) - aB[i];
        lSum += lD * lD;
    }
    return std::sqrt(lSum);
}

float SimilarityScore(double aDistance)
{
    return static_cast<float>(100.0 / (1.0 + std::exp((aDistance - kSamePersonDistance) / kScoreSpread)));
}

}  // namespace quorvex::engine
