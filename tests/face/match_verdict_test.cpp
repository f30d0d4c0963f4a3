// The verdict rules: the age-aware same-person point, the calibration's false-accept rates and the point that
// keeps a search's expected strangers under a bound.
#include "MatchVerdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

namespace {

using namespace quorvex::face;

// Point is the exact similarity threshold expected for a pair of faces with these two ages.
struct TAgeCase {
    float AgeA, AgeB;
    float Point;
};

TEST(MatchVerdictTest, AChildsFaceOnEitherSideOrTwoOldFacesNeedAStricterPoint)
{
    // The limits differ in kind. A child is strictly below kChildAge, and one child is enough. The
    // elderly point starts at kElderlyAge itself but needs both faces there. Age 0 is a real age
    // and counts as a child, while -1 and NaN do not.
    const TAgeCase lCases[] = {
        {30, 45, kSamePersonSimilarity},
        {80, 90, kElderlySamePersonSimilarity},
        {kElderlyAge, kElderlyAge, kElderlySamePersonSimilarity},
        {kElderlyAge - 0.1f, 85, kSamePersonSimilarity},
        {70, -1, kSamePersonSimilarity},
        {8, 70, kChildSamePersonSimilarity},
        {kChildAge, kChildAge, kSamePersonSimilarity},
        {kChildAge - 0.1f, 40, kChildSamePersonSimilarity},
        {40, 5, kChildSamePersonSimilarity},
        {0, 0, kChildSamePersonSimilarity},
        {-1, -1, kSamePersonSimilarity},  // unknown ages: the general point
        {-1, 8, kChildSamePersonSimilarity},
        {std::numeric_limits<float>::quiet_NaN(), 30, kSamePersonSimilarity},
    };
    for (const TAgeCase &lCase : lCases)
        EXPECT_EQ(SamePersonSimilarity(lCase.AgeA, lCase.AgeB), lCase.Point) << lCase.AgeA << ", " << lCase.AgeB;
    EXPECT_GT(kChildSamePersonSimilarity, kSamePersonSimilarity);
    EXPECT_GT(kElderlySamePersonSimilarity, kSamePersonSimilarity);
}

TEST(MatchVerdictTest, TheFalseAcceptRateFallsWithTheSimilarityAndIsOneInAThousandAtFifty)
{
    // Accepts rates from 0.0009 to 0.0011.
    EXPECT_NEAR(FalseAcceptRate(kSamePersonSimilarity), 1e-3, 1e-4);
    double lPrevious = FalseAcceptRate(0);
    EXPECT_LE(lPrevious, 1.0);
    // Steps of 0.5 are exact in float, so the loop really ends on 100. Equal neighbours are
    // allowed, but the rate may never rise or reach zero.
    for (float lSimilarity = 0.5f; lSimilarity <= 100; lSimilarity += 0.5f) {
        const double lRate = FalseAcceptRate(lSimilarity);
        EXPECT_LE(lRate, lPrevious) << lSimilarity;
        EXPECT_GT(lRate, 0) << lSimilarity;
        lPrevious = lRate;
    }
    EXPECT_LT(FalseAcceptRate(100), FalseAcceptRate(80)) << "the tail goes on falling beyond the table";
}

// Strangers is how many false matches a search may be expected to give, Faces how many faces it
// compares against.
struct TSearchCase {
    double Strangers;
    size_t Faces;
};

TEST(MatchVerdictTest, ASearchPointExpectsAtMostTheStatedStrangersAndNoFewer)
{
    const TSearchCase lCases[] = {{1, 2'000}, {1, 10'000}, {1, 100'000}, {0.1, 1'620}};
    for (const TSearchCase &lCase : lCases) {
        const float lPoint = SimilarityForStrangers(lCase.Strangers, lCase.Faces);
        // The expected strangers are rate times faces, so the rate may be at most this quotient: 1
        // in 10'000 faces gives 0.0001.
        const double lBound = lCase.Strangers / static_cast<double>(lCase.Faces);
        EXPECT_LE(FalseAcceptRate(lPoint), lBound * 1.0001) << lCase.Faces;
        // The slack above absorbs rounding to float. Here a point only 0.01 lower must already
        // break the bound, which shows that the result is the lowest one that works.
        EXPECT_GT(FalseAcceptRate(lPoint - 0.01f), lBound) << "not the lowest such point, " << lCase.Faces;
    }
    EXPECT_LT(SimilarityForStrangers(1, 10'000), SimilarityForStrangers(1, 100'000));
}

TEST(MatchVerdictTest, ASmallOrEmptySearchKeepsTheSamePersonPointAndImpossibleBoundsTheTop)
{
    // An empty search has no quotient to form. In the next two cases the bounds are 0.1 and 0.005,
    // looser than the rate of about 0.001 at the same-person point, so that point acts as the
    // floor.
    EXPECT_EQ(SimilarityForStrangers(1, 0), kSamePersonSimilarity);
    EXPECT_EQ(SimilarityForStrangers(1, 10), kSamePersonSimilarity);
    EXPECT_EQ(SimilarityForStrangers(5, 1'000), kSamePersonSimilarity);
    // Zero, negative and NaN bounds cannot be met, since the rate stays above zero even at 100.
    // The answer is then the top of the scale and not an error.
    EXPECT_EQ(SimilarityForStrangers(0, 1'000), 100.0f);
    EXPECT_EQ(SimilarityForStrangers(-1, 1'000), 100.0f);
    EXPECT_EQ(SimilarityForStrangers(std::nan(""), 1'000), 100.0f);
    EXPECT_EQ(SimilarityForStrangers(1, 10'000'000), 100.0f) << "a bound no similarity reaches";
    EXPECT_EQ(SimilarityForStrangers(1, std::numeric_limits<size_t>::max()), 100.0f);
}

}  // namespace
