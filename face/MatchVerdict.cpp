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

// PROVISIONAL
constexpr TRatePoint kCalibration[] = {
    {40.0f, 1e-2},
    {50.0f, 1e-3},
    {60.0f, 1e-4},
    {70.0f, 1e-5},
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

}  // namespace

float SamePersonSimilarity(float AAgeA, float AAgeB)
{
    return IsChild(AAgeA) || IsChild(AAgeB) ? kChildSamePersonSimilarity : kSamePersonSimilarity;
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
