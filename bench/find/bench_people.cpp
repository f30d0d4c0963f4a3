// Grouping a collection into persons (collection/PersonGrouping.h), the grouping alone, on one core: made-up
// faces of people with five faces each (descriptors spread about each person's as real ones are), scored on a
// logistic of the distance like the recognition library's.
//
//   BM_GroupPeople/10000, BM_GroupPeople/100000: a first grouping of that many faces
//   BM_GroupNewFaces/10000: 20 new faces joining a collection of 10,000 grouped ones
#include "PersonGrouping.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>

namespace {

using namespace quorvex::collection;

std::optional<float> LogisticScore(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    const float *x = reinterpret_cast<const float *>(a.data() + kDescriptorOffset);
    const float *y = reinterpret_cast<const float *>(b.data() + kDescriptorOffset);
    float lSum = 0;
    for (size_t i = 0; i < kDescriptorLength; ++i)
        lSum += (x[i] - y[i]) * (x[i] - y[i]);
    return 100.0f / (1.0f + std::exp((std::sqrt(lSum) - 0.5848f) / 0.1536f));
}

struct MadeFaces {
    FeatureMatrix matrix;
    std::vector<GroupingFace> info;
};

// Persons of five faces: a centre of norm about 1, faces at about 0.15 from it (two of them about 0.2 apart,
// above the line of a collection of 100,000 faces).
MadeFaces Make(size_t aFaces, uint32_t aSeed)
{
    std::mt19937 lRandom(aSeed);
    std::normal_distribution<float> lCentre(0.0f, 1.0f / std::sqrt(float(kDescriptorLength)));
    std::normal_distribution<float> lSpread(0.0f, 0.15f / std::sqrt(float(kDescriptorLength)));
    MadeFaces lMade;
    lMade.matrix.Reserve(aFaces);
    std::array<float, kDescriptorLength> lPerson{}, lFace{};
    for (size_t i = 0; i < aFaces; ++i) {
        if (i % 5 == 0)
            for (float &v : lPerson)
                v = lCentre(lRandom);
        for (size_t d = 0; d < kDescriptorLength; ++d)
            lFace[d] = lPerson[d] + lSpread(lRandom);
        lMade.matrix.Add(quorvex::face::FeatureBytes(lFace));
        lMade.info.push_back({i, 35.0f, 0});
    }
    return lMade;
}

void BM_GroupPeople(benchmark::State &aState)
{
    const MadeFaces lMade = Make(static_cast<size_t>(aState.range(0)), 1);
    const SimilarityCurve lCurve(LogisticScore);
    size_t lPersons = 0;
    for (auto _ : aState) {
        const std::vector<int64_t> lGrouped = GroupPersons(lMade.matrix, lMade.info, lCurve, false);
        lPersons = static_cast<size_t>(*std::max_element(lGrouped.begin(), lGrouped.end()));
    }
    aState.counters["persons"] = static_cast<double>(lPersons);
}
BENCHMARK(BM_GroupPeople)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GroupNewFaces(benchmark::State &aState)
{
    const size_t lKept = static_cast<size_t>(aState.range(0));
    MadeFaces lMade = Make(lKept + 20, 2);
    const SimilarityCurve lCurve(LogisticScore);
    const std::vector<int64_t> lFirst = GroupPersons(lMade.matrix, lMade.info, lCurve, false);
    for (size_t i = 0; i < lKept; ++i)
        lMade.info[i].person = lFirst[i];
    for (size_t i = lKept; i < lMade.info.size(); ++i)
        lMade.info[i].person = 0;
    for (auto _ : aState)
        benchmark::DoNotOptimize(GroupPersons(lMade.matrix, lMade.info, lCurve, false));
}
BENCHMARK(BM_GroupNewFaces)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
