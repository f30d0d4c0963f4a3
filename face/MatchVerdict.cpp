#include "MatchVerdict.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace quorvex::face {
namespace {

struct TRatePoint {
    float similarity;
    double falseAcceptRate;
};

// The false-accept rate per similarity on the 183,175 impostor pairs of bench/eval/eval_calibration (every two
// verify pictures of different people, every verify picture with every distractor; the descriptor of the chip
// and its mirror image, 50 at distance 0.5848, spread 0.1536). From 60 on it rests on 22 pairs or fewer (4 at
// 80); beyond 80 the tail is extended on the slope from 70 to 80.
constexpr TRatePoint kCalibration[] = {
    {30.0f, 6.84e-2}, {40.0f, 1.00e-2}, {45.0f, 3.42e-3}, {50.0f, 1.00e-3}, {55.0f, 3.06e-4},
    {60.0f, 1.20e-4}, {65.0f, 9.28e-5}, {70.0f, 7.10e-5}, {80.0f, 2.18e-5},
};

// log10 of the rate, linear in the similarity between two points of the table.
double LogRateBetween(const TRatePoint &ALow, const TRatePoint &AHigh, float ASimilarity)
{
    const double lT = (ASimilarity - ALow.similarity) / (AHigh.similarity - ALow.similarity);
    return std::log10(ALow.falseAcceptRate) +
           lT * (std::log10(AHigh.falseAcceptRate) - std::log10(ALow.falseAcceptRate));
}

bool IsChild(float AAge)
{
    return AAge >= 0 && AAge < kChildAge;
}

bool IsElderly(float AAge)
{
    return AAge >= kElderlyAge;
}

}  // namespace

float SamePersonSimilarity(float AAgeA, float AAgeB)
{
    if (IsChild(AAgeA) || IsChild(AAgeB))
        return kChildSamePersonSimilarity;
    if (IsElderly(AAgeA) && IsElderly(AAgeB))
        return kElderlySamePersonSimilarity;
    return kSamePersonSimilarity;
}

double FalseAcceptRate(float ASimilarity)
{
    constexpr size_t kPoints = std::size(kCalibration);
    if (!(ASimilarity > kCalibration[0].similarity))
        return kCalibration[0].falseAcceptRate;
    size_t lHigh = 1;
    while (lHigh + 1 < kPoints && kCalibration[lHigh].similarity < ASimilarity)
        ++lHigh;
    return std::pow(10.0, LogRateBetween(kCalibration[lHigh - 1], kCalibration[lHigh], ASimilarity));
}

float SimilarityForStrangers(double AStrangers, size_t AFaces)
{
    if (AFaces == 0)
        return kSamePersonSimilarity;
    const double lRate = AStrangers / static_cast<double>(AFaces);
    if (!(lRate > 0))
        return 100.0f;
    // The rate falls with the similarity: halve the interval that holds the point where it reaches lRate.
    float lLow = kSamePersonSimilarity, lHigh = 100.0f;
    if (FalseAcceptRate(lLow) <= lRate)
        return lLow;
    if (FalseAcceptRate(lHigh) > lRate)
        return lHigh;
    for (int i = 0; i < 40; ++i) {
        const float lMiddle = (lLow + lHigh) / 2;
        (FalseAcceptRate(lMiddle) > lRate ? lLow : lHigh) = lMiddle;
    }
    return lHigh;
}

}  // namespace quorvex::face
