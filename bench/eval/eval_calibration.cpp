// Evaluation command (not a test): what a similarity means, on ../shared/data/verify (identities.csv names each
// picture's person) and ../shared/data/distractors (each crop a person of its own).
//
//   eval_calibration [--cache FILE] [--split] [--study]
//
// Each picture's largest face (the product's detection) is analysed once: its landmarks, the descriptors of
// several views of its aligned chip (as is, mirrored, moved 3 px left, right, up and down) and its estimated
// age. --cache FILE keeps these in FILE (read when it exists, written otherwise), so that repeated runs skip
// the networks.
//
// Genuine pairs: every two pictures of one verify person. Impostor pairs: every two verify pictures of
// different people, and every verify picture with every distractor. A picture without a face leaves its pairs
// out (counted). Printed for the engine's descriptor and similarity: the true-accept rate at false-accept rates
// of 1e-2, 1e-3 and 1e-4 with the similarity at each; the false-accept and false-reject rates at 50; the
// similarity → FAR and TAR table; the constants of the mapping that puts 50 at FAR 1e-3 and 40 at 1e-2; the
// false-accept rate per age band (estimated ages; for pairs of two distractors, whose ages are labelled, also
// the labelled ages), with each band's similarity at FAR 1e-3 and what the age-aware verdict does there.
// --split fits the point of FAR 1e-3 on half of the people (verify identities sorted, every other one; the
// distractors likewise) and measures it on the other half, both ways round.
// --study compares descriptors made of several views by their true-accept rates.
#include "recognition/FaceDescriptor.h"
#include "recognition/FaceMatching.h"
#include "attributes/FaceAttributes.h"
#include "MatchVerdict.h"
#include "nets/FaceNet.h"
#include "runtime/ModelFolder.h"
#include "support/CsvFile.h"
#include "support/LargestFace.h"
#include "support/PictureFile.h"
#include "support/SameTally.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvex::engine;
using test_support::SameTally;

namespace {

// The views every face is analysed in; a descriptor is the mean of some of them.
constexpr size_t kViews = 6;
const std::array<ChipView, kViews> kViewList = {
    {{0, 0, false}, {0, 0, true}, {-3, 0, false}, {3, 0, false}, {0, -3, false}, {0, 3, false}}};

// Landmark passes per face, as the recognition library takes them.
constexpr int kLandmarkPasses = 1;

struct Face {
    std::string file;  // relative to the data folder
    int person = 0;    // equal for the pictures of one person
    bool distractor = false;
    int group = 0;         // the half of the people it falls in (0 or 1)
    int labelledAge = -1;  // distractors only
    bool found = false;    // a face was found and analysed
    float age = 0;         // estimated
    std::array<Descriptor, kViews> views{};
};

// Verify pictures: people numbered in the order of their sorted names, halves alternating along it. The
// distractors follow, each its own person, halves alternating along their sorted names.
std::vector<Face> ReadFaces(const fs::path &aData)
{
    std::vector<Face> lFaces;
    std::map<std::string, int> lPeople;
    const auto lVerify = testing::ReadCsv(aData / "verify" / "identities.csv");
    for (const auto &lRow : lVerify)
        if (lRow.size() >= 2)
            lPeople.emplace(lRow[1], 0);
    int lNumber = 0;
    for (auto &lPerson : lPeople)
        lPerson.second = lNumber++;
    for (const auto &lRow : lVerify)
        if (lRow.size() >= 2)
            lFaces.push_back({"verify/" + lRow[0], lPeople.at(lRow[1]), false, lPeople.at(lRow[1]) % 2});
    std::vector<std::vector<std::string>> lDistractors = testing::ReadCsv(aData / "distractors" / "faces.csv");
    std::sort(lDistractors.begin(), lDistractors.end());
    int lIndex = 0;
    for (const auto &lRow : lDistractors) {
        if (lRow.size() < 2)
            continue;
        Face lFace{"distractors/" + lRow[0], lNumber++, true, lIndex++ % 2};
        lFace.labelledAge = std::stoi(lRow[1]);
        lFaces.push_back(lFace);
    }
    return lFaces;
}

void Analyse(const fs::path &aData, std::vector<Face> &aFaces)
{
    testing::LargestFaceFinder lFinder;
    const fs::path lModels = ModelFolder();
    const std::shared_ptr<FaceNet> lLandmarks = SharedFaceNet(FaceNetKind::Landmarks, lModels);
    const std::shared_ptr<FaceNet> lRecognition = SharedFaceNet(FaceNetKind::Recognition, lModels);
    const AttributeNets lAttributes = LoadAttributeNets(lModels);
    const DescriptorOptions lOptions;
    size_t lDone = 0;
    for (Face &lFace : aFaces) {
        if (++lDone % 100 == 0)
            std::fprintf(stderr, "analysed %zu of %zu pictures\n", lDone, aFaces.size());
        const cv::Mat lPicture = testing::ReadPicture(aData / lFace.file);
        const std::optional<testing::FoundFace> lFound = lPicture.empty() ? std::nullopt : lFinder.Find(lPicture);
        if (!lFound)
            continue;
        const Landmarks68 lMarks = FaceLandmarks(*lLandmarks, lPicture, lFound->box, lFound->orient, kLandmarkPasses);
        for (size_t v = 0; v < kViews; ++v)
            lFace.views[v] = ViewDescriptor(*lRecognition, lPicture, lMarks, lOptions.chip, kViewList[v]);
        const AttributeEstimate lEstimate = EstimateAttributes(lAttributes, lPicture, lFound->box, lFound->orient);
        lFace.found = true;
        lFace.age = lEstimate.valid ? static_cast<float>(lEstimate.age) : -1.0f;
    }
}

// One line per picture: file, found, age, then the views' values.
void SaveCache(const fs::path &aFile, const std::vector<Face> &aFaces)
{
    std::ofstream lOut(aFile);
    lOut.precision(9);
    for (const Face &lFace : aFaces) {
        lOut << lFace.file << ' ' << lFace.found << ' ' << lFace.age;
        for (const Descriptor &lView : lFace.views)
            for (float lValue : lView)
                lOut << ' ' << lValue;
        lOut << '\n';
    }
}

// False when the file does not hold every picture.
bool LoadCache(const fs::path &aFile, std::vector<Face> &aFaces)
{
    std::ifstream lIn(aFile);
    std::map<std::string, Face *> lByFile;
    for (Face &lFace : aFaces)
        lByFile[lFace.file] = &lFace;
    size_t lRead = 0;
    std::string lFile;
    while (lIn >> lFile) {
        auto lAt = lByFile.find(lFile);
        Face lScratch;
        Face &lFace = lAt == lByFile.end() ? lScratch : *lAt->second;
        lIn >> lFace.found >> lFace.age;
        for (Descriptor &lView : lFace.views)
            for (float &lValue : lView)
                lIn >> lValue;
        lRead += lAt != lByFile.end();
    }
    return lRead == aFaces.size();
}

// The views a descriptor averages, by their index in kViewList.
using ViewSet = std::vector<size_t>;

ViewSet ProductViews()
{
    ViewSet lSet;
    for (const ChipView &lView : DescriptorOptions{}.views) {
        const auto lAt = std::find(kViewList.begin(), kViewList.end(), lView);
        if (lAt == kViewList.end())
            throw std::runtime_error("the engine's descriptor uses a view this command does not analyse");
        lSet.push_back(static_cast<size_t>(lAt - kViewList.begin()));
    }
    return lSet;
}

std::vector<Descriptor> Descriptors(const std::vector<Face> &aFaces, const ViewSet &aViews)
{
    std::vector<Descriptor> lDescriptors;
    for (const Face &lFace : aFaces) {
        std::vector<Descriptor> lChosen;
        for (size_t v : aViews)
            lChosen.push_back(lFace.views[v]);
        lDescriptors.push_back(MeanDescriptor(lChosen));
    }
    return lDescriptors;
}

enum class PairKind { Genuine, Impostor, DistractorPair };

struct Pair {
    size_t a, b;
    PairKind kind;
};

// Every pair of two found faces, of the kinds above (a verify picture is always a).
std::vector<Pair> AllPairs(const std::vector<Face> &aFaces)
{
    std::vector<Pair> lPairs;
    for (size_t a = 0; a < aFaces.size(); ++a)
        for (size_t b = a + 1; b < aFaces.size(); ++b) {
            if (!aFaces[a].found || !aFaces[b].found)
                continue;
            const PairKind lKind = aFaces[a].distractor                   ? PairKind::DistractorPair
                                   : aFaces[a].person == aFaces[b].person ? PairKind::Genuine
                                                                          : PairKind::Impostor;
            lPairs.push_back({a, b, lKind});
        }
    return lPairs;
}

// Distances of genuine and impostor pairs, each sorted nearest first.
struct Distances {
    std::vector<double> genuine, impostor;
};

using PairFilter = std::function<bool(const Pair &)>;

// The calibration's pairs: all but those of two distractors.
bool CalibrationPair(const Pair &aPair)
{
    return aPair.kind != PairKind::DistractorPair;
}

Distances Measure(const std::vector<Pair> &aPairs, const std::vector<Descriptor> &aDescriptors, const PairFilter &aKeep)
{
    Distances lD;
    for (const Pair &lPair : aPairs) {
        if (!aKeep(lPair))
            continue;
        (lPair.kind == PairKind::Genuine ? lD.genuine : lD.impostor)
            .push_back(DescriptorDistance(aDescriptors[lPair.a], aDescriptors[lPair.b]));
    }
    std::sort(lD.genuine.begin(), lD.genuine.end());
    std::sort(lD.impostor.begin(), lD.impostor.end());
    return lD;
}

// The share of aSorted at or below aDistance.
double ShareWithin(const std::vector<double> &aSorted, double aDistance)
{
    if (aSorted.empty())
        return 0;
    return static_cast<double>(std::upper_bound(aSorted.begin(), aSorted.end(), aDistance) - aSorted.begin()) /
           static_cast<double>(aSorted.size());
}

// The distance within which the share aRate of aImpostors lie: midway between the last impostor accepted and
// the first one refused.
double DistanceAtRate(const std::vector<double> &aImpostors, double aRate)
{
    const auto lAccepted = static_cast<size_t>(std::floor(aRate * static_cast<double>(aImpostors.size())));
    if (lAccepted == 0)
        return aImpostors.front() - 1e-6;
    if (lAccepted >= aImpostors.size())
        return aImpostors.back();
    return (aImpostors[lAccepted - 1] + aImpostors[lAccepted]) / 2;
}

// The share of aSorted whose similarity is aSimilarity or more, as the library scores them.
double ShareAtSimilarity(const std::vector<double> &aSorted, float aSimilarity)
{
    size_t lCount = 0;
    for (double lDistance : aSorted)
        lCount += SimilarityScore(lDistance) >= aSimilarity;
    return aSorted.empty() ? 0 : static_cast<double>(lCount) / static_cast<double>(aSorted.size());
}

constexpr double kRates[] = {1e-2, 1e-3, 1e-4};

void PrintRates(const Distances &aD)
{
    std::printf("  %zu genuine pairs, %zu impostor pairs\n", aD.genuine.size(), aD.impostor.size());
    for (double lRate : kRates) {
        const double lDistance = DistanceAtRate(aD.impostor, lRate);
        std::printf("  FAR %.0e: TAR %.4f at distance %.4f, similarity %.2f\n", lRate,
                    ShareWithin(aD.genuine, lDistance), lDistance, static_cast<double>(SimilarityScore(lDistance)));
    }
    const double lFar = ShareAtSimilarity(aD.impostor, 50);
    std::printf("  at 50: FAR %.5f (%.0f of %zu), FRR %.4f (%.0f of %zu)\n", lFar,
                lFar * static_cast<double>(aD.impostor.size()), aD.impostor.size(),
                1 - ShareAtSimilarity(aD.genuine, 50),
                (1 - ShareAtSimilarity(aD.genuine, 50)) * static_cast<double>(aD.genuine.size()), aD.genuine.size());
}

void PrintTable(const Distances &aD)
{
    std::printf("  similarity    FAR        TAR\n");
    for (float lSimilarity : {30.0f, 40.0f, 45.0f, 50.0f, 55.0f, 60.0f, 65.0f, 70.0f, 80.0f, 90.0f})
        std::printf("  %5.0f      %.2e    %.4f\n", static_cast<double>(lSimilarity),
                    ShareAtSimilarity(aD.impostor, lSimilarity), ShareAtSimilarity(aD.genuine, lSimilarity));
}

// The mapping's constants that put 50 at FAR 1e-3 and 40 at FAR 1e-2: s = 100 / (1 + exp((d - d50) / w)) is
// 40 where exp((d - d50) / w) = 1.5.
void PrintFit(const Distances &aD)
{
    const double l50 = DistanceAtRate(aD.impostor, 1e-3), l40 = DistanceAtRate(aD.impostor, 1e-2);
    std::printf("  fitted mapping: same-person distance %.4f (FAR 1e-3), spread %.4f (similarity 40 at FAR 1e-2)\n",
                l50, (l40 - l50) / std::log(1.5));
}

// The pairs the verdict judges at aPoint, and the others.
bool JudgedAt(const Face &aA, const Face &aB, float aPoint)
{
    return quorvex::face::SamePersonSimilarity(aA.age, aB.age) == aPoint;
}

// --split: the point of FAR 1e-3 fitted on one half of the people, measured on both; likewise the age-aware
// verdict's stricter points, each fitted on the impostor pairs it judges (of two distractors included: only they
// hold pairs of two children).
void PrintSplit(const std::vector<Face> &aFaces, const std::vector<Pair> &aPairs,
                const std::vector<Descriptor> &aDescriptors)
{
    const auto lHalf = [&](int aGroup, std::optional<float> aPoint) {
        return Measure(aPairs, aDescriptors, [&, aGroup, aPoint](const Pair &aPair) {
            const Face &lA = aFaces[aPair.a], &lB = aFaces[aPair.b];
            if (lA.group != aGroup || lB.group != aGroup)
                return false;
            return aPoint ? JudgedAt(lA, lB, *aPoint) : CalibrationPair(aPair);
        });
    };
    const Distances lHalves[2] = {lHalf(0, std::nullopt), lHalf(1, std::nullopt)};
    for (int lFit = 0; lFit < 2; ++lFit) {
        const double lDistance = DistanceAtRate(lHalves[lFit].impostor, 1e-3);
        std::printf("-- fitted on half %d: FAR 1e-3 at distance %.4f (similarity %.2f)\n", lFit, lDistance,
                    static_cast<double>(SimilarityScore(lDistance)));
        for (int lOn = 0; lOn < 2; ++lOn)
            std::printf("  on half %d%s: FAR %.5f of %zu impostors, TAR %.4f of %zu genuine; at 50: FAR %.5f, "
                        "TAR %.4f\n",
                        lOn, lOn == lFit ? " (fit)     " : " (held out)", ShareWithin(lHalves[lOn].impostor, lDistance),
                        lHalves[lOn].impostor.size(), ShareWithin(lHalves[lOn].genuine, lDistance),
                        lHalves[lOn].genuine.size(), ShareAtSimilarity(lHalves[lOn].impostor, 50),
                        ShareAtSimilarity(lHalves[lOn].genuine, 50));
    }
    for (const float lPoint :
         {quorvex::face::kChildSamePersonSimilarity, quorvex::face::kElderlySamePersonSimilarity}) {
        const Distances lGroup[2] = {lHalf(0, lPoint), lHalf(1, lPoint)};
        std::printf("-- the pairs judged at %.0f\n", static_cast<double>(lPoint));
        for (int lFit = 0; lFit < 2; ++lFit) {
            const double lDistance = DistanceAtRate(lGroup[lFit].impostor, 1e-3);
            std::printf("  FAR 1e-3 at similarity %.2f on half %d (%zu impostors); there FAR %.5f of %zu on half %d; "
                        "at %.0f: FAR %.5f on half %d, TAR %.4f of %zu genuine\n",
                        static_cast<double>(SimilarityScore(lDistance)), lFit, lGroup[lFit].impostor.size(),
                        ShareWithin(lGroup[1 - lFit].impostor, lDistance), lGroup[1 - lFit].impostor.size(), 1 - lFit,
                        static_cast<double>(lPoint), ShareAtSimilarity(lGroup[lFit].impostor, lPoint), lFit,
                        ShareAtSimilarity(lGroup[lFit].genuine, lPoint), lGroup[lFit].genuine.size());
        }
    }
}

struct AgeBand {
    const char *name;
    float from, to;
};
constexpr AgeBand kBands[] = {{"0-6", 0, 7},     {"7-12", 7, 13},   {"13-19", 13, 20},
                              {"20-39", 20, 40}, {"40-59", 40, 60}, {"60+", 60, 1000}};

using AgeOf = std::function<float(const Face &)>;

// Per band of the younger face (or the older one): impostor pairs, FAR at 50, FAR at the age-aware verdict and
// the band's own similarity at FAR 1e-3.
void PrintAgeBands(const char *aTitle, const std::vector<Face> &aFaces, const std::vector<Pair> &aPairs,
                   const std::vector<Descriptor> &aDescriptors, PairKind aKind, const AgeOf &aAge, bool aOlder)
{
    std::printf("-- %s, by the %s face's age\n", aTitle, aOlder ? "older" : "younger");
    std::printf("  band     impostors  FAR at 50   FAR (verdict)  similarity at FAR 1e-3\n");
    for (const AgeBand &lBand : kBands) {
        std::vector<double> lImpostors;
        size_t lVerdictAccepts = 0;
        for (const Pair &lPair : aPairs) {
            if (lPair.kind != aKind)
                continue;
            const float lA = aAge(aFaces[lPair.a]), lB = aAge(aFaces[lPair.b]);
            const float lAge = aOlder ? std::max(lA, lB) : std::min(lA, lB);
            if (lAge < lBand.from || lAge >= lBand.to)
                continue;
            const double lDistance = DescriptorDistance(aDescriptors[lPair.a], aDescriptors[lPair.b]);
            lImpostors.push_back(lDistance);
            lVerdictAccepts += SimilarityScore(lDistance) >=
                               quorvex::face::SamePersonSimilarity(aFaces[lPair.a].age, aFaces[lPair.b].age);
        }
        std::sort(lImpostors.begin(), lImpostors.end());
        const bool lEnough = lImpostors.size() >= 2000;
        std::printf("  %-7s  %9zu  %.5f     %.5f        %s%.2f\n", lBand.name, lImpostors.size(),
                    ShareAtSimilarity(lImpostors, 50),
                    lImpostors.empty() ? 0.0
                                       : static_cast<double>(lVerdictAccepts) / static_cast<double>(lImpostors.size()),
                    lEnough ? "" : "(few pairs) ",
                    lImpostors.empty() ? 0.0 : static_cast<double>(SimilarityScore(DistanceAtRate(lImpostors, 1e-3))));
    }
}

// The genuine pairs per band of the younger face: how many the age-aware verdict keeps.
void PrintGenuineAgeBands(const std::vector<Face> &aFaces, const std::vector<Pair> &aPairs,
                          const std::vector<Descriptor> &aDescriptors)
{
    std::printf("-- genuine pairs, by the younger face's estimated age\n  band     pairs  TAR at 50  TAR (verdict)\n");
    for (const AgeBand &lBand : kBands) {
        size_t lPairs = 0, lAt50 = 0, lVerdict = 0;
        for (const Pair &lPair : aPairs) {
            const float lAge = std::min(aFaces[lPair.a].age, aFaces[lPair.b].age);
            if (lPair.kind != PairKind::Genuine || lAge < lBand.from || lAge >= lBand.to)
                continue;
            const float lScore = SimilarityScore(DescriptorDistance(aDescriptors[lPair.a], aDescriptors[lPair.b]));
            ++lPairs;
            lAt50 += lScore >= 50;
            lVerdict += lScore >= quorvex::face::SamePersonSimilarity(aFaces[lPair.a].age, aFaces[lPair.b].age);
        }
        std::printf("  %-7s  %5zu  %.4f     %.4f\n", lBand.name, lPairs,
                    lPairs ? static_cast<double>(lAt50) / static_cast<double>(lPairs) : 0.0,
                    lPairs ? static_cast<double>(lVerdict) / static_cast<double>(lPairs) : 0.0);
    }
}

// The tail the size-aware verdict extrapolates: FAR of the distractor pairs (a million and more) per similarity.
void PrintDistractorTail(const std::vector<Pair> &aPairs, const std::vector<Descriptor> &aDescriptors)
{
    std::vector<double> lDistances;
    for (const Pair &lPair : aPairs)
        if (lPair.kind == PairKind::DistractorPair)
            lDistances.push_back(DescriptorDistance(aDescriptors[lPair.a], aDescriptors[lPair.b]));
    std::sort(lDistances.begin(), lDistances.end());
    std::printf("-- distractor pairs (%zu): similarity -> FAR; the calibration's table beside it\n", lDistances.size());
    for (float lSimilarity : {40.0f, 50.0f, 60.0f, 70.0f, 80.0f, 90.0f})
        std::printf("  %5.0f   %.2e   (table %.2e)\n", static_cast<double>(lSimilarity),
                    ShareAtSimilarity(lDistances, lSimilarity), quorvex::face::FalseAcceptRate(lSimilarity));
    for (double lRate : {1e-5, 1e-6})
        std::printf("  FAR %.0e at similarity %.2f\n", lRate,
                    static_cast<double>(SimilarityScore(DistanceAtRate(lDistances, lRate))));
}

// A search as eval_find --dev runs it, on this command's faces (the largest face of each picture): each verify
// person's first picture against every other picture, listed as the same person from 50 on (find today) and by
// the verdict (the age-aware point, raised to the point that expects under one stranger for the faces searched).
void PrintSearch(const std::vector<Face> &aFaces, const std::vector<Descriptor> &aDescriptors)
{
    std::map<int, size_t> lQueries;  // person → their first picture
    for (size_t i = 0; i < aFaces.size(); ++i)
        if (!aFaces[i].distractor && aFaces[i].found &&
            (!lQueries.count(aFaces[i].person) || aFaces[i].file < aFaces[lQueries[aFaces[i].person]].file))
            lQueries[aFaces[i].person] = i;
    const auto lSearched = static_cast<size_t>(
        std::count_if(aFaces.begin(), aFaces.end(), [](const Face &aFace) { return aFace.found; }) - 1);
    const float lSearchPoint = quorvex::face::SimilarityForStrangers(1.0, lSearched);
    std::printf("-- search: %zu queries, %zu faces searched each, the verdict's search point %.2f\n", lQueries.size(),
                lSearched, static_cast<double>(lSearchPoint));
    SameTally lToday[2], lVerdict[2];
    for (const auto &[lPerson, lQuery] : lQueries) {
        SameTally lPersonToday, lPersonVerdict;
        for (size_t i = 0; i < aFaces.size(); ++i) {
            if (i == lQuery || !aFaces[i].found)
                continue;
            const float lScore = SimilarityScore(DescriptorDistance(aDescriptors[lQuery], aDescriptors[i]));
            const bool lSame = aFaces[i].person == lPerson;
            lPersonToday.Add(lSame, lScore >= quorvex::face::kSamePersonSimilarity);
            lPersonVerdict.Add(lSame, lScore >= std::max(lSearchPoint, quorvex::face::SamePersonSimilarity(
                                                                           aFaces[lQuery].age, aFaces[i].age)));
        }
        std::printf("  %-40s", aFaces[lQuery].file.c_str());
        std::printf(" today %s; verdict %s\n", lPersonToday.Text().c_str(), lPersonVerdict.Text().c_str());
        lToday[aFaces[lQuery].group] += lPersonToday;
        lVerdict[aFaces[lQuery].group] += lPersonVerdict;
    }
    for (int lHalf = 0; lHalf < 3; ++lHalf) {
        SameTally lT = lToday[lHalf == 2 ? 1 : lHalf], lV = lVerdict[lHalf == 2 ? 1 : lHalf];
        if (lHalf == 2) {
            lT += lToday[0];
            lV += lVerdict[0];
        }
        std::printf("  %s:", lHalf == 0 ? "half 0" : lHalf == 1 ? "half 1" : "all   ");
        std::printf(" today %s; verdict %s\n", lT.Text().c_str(), lV.Text().c_str());
    }
}

// --study: descriptors made of several views, by the true-accept rates at the usual false-accept rates.
void Study(const std::vector<Face> &aFaces, const std::vector<Pair> &aPairs)
{
    const std::vector<std::pair<std::string, ViewSet>> lSets = {
        {"as is", {0}},
        {"mirrored", {1}},
        {"as is + mirrored", {0, 1}},
        {"as is + 4 shifts", {0, 2, 3, 4, 5}},
        {"as is + mirrored + left/right", {0, 1, 2, 3}},
        {"all 6 views", {0, 1, 2, 3, 4, 5}},
    };
    std::printf("-- study: descriptor (network passes per face): TAR at FAR 1e-2 / 1e-3 / 1e-4\n");
    for (const auto &[lName, lSet] : lSets) {
        const Distances lD = Measure(aPairs, Descriptors(aFaces, lSet), CalibrationPair);
        std::printf("  %-32s (%zu)", lName.c_str(), lSet.size());
        for (double lRate : kRates)
            std::printf("  %.4f", ShareWithin(lD.genuine, DistanceAtRate(lD.impostor, lRate)));
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    fs::path lCache;
    bool lSplit = false, lStudy = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--cache") && i + 1 < argc)
            lCache = argv[++i];
        else if (!std::strcmp(argv[i], "--split"))
            lSplit = true;
        else if (!std::strcmp(argv[i], "--study"))
            lStudy = true;
        else {
            std::fprintf(stderr, "usage: eval_calibration [--cache FILE] [--split] [--study]\n");
            return 2;
        }
    }
    const fs::path lData = testing::SharedDataDir();
    std::vector<Face> lFaces = ReadFaces(lData);
    if (lFaces.empty()) {
        std::fprintf(stderr, "no pictures under %s\n", lData.c_str());
        return 1;
    }
    if (lCache.empty() || !LoadCache(lCache, lFaces)) {
        Analyse(lData, lFaces);
        if (!lCache.empty())
            SaveCache(lCache, lFaces);
    }
    for (const bool lDistractor : {false, true}) {
        const auto lOfSet = [&](const Face &aFace) { return aFace.distractor == lDistractor; };
        std::printf("%s: %ld pictures, %ld without a face\n", lDistractor ? "distractors" : "verify",
                    static_cast<long>(std::count_if(lFaces.begin(), lFaces.end(), lOfSet)),
                    static_cast<long>(std::count_if(lFaces.begin(), lFaces.end(),
                                                    [&](const Face &aFace) { return lOfSet(aFace) && !aFace.found; })));
    }
    const std::vector<Pair> lPairs = AllPairs(lFaces);
    const std::vector<Descriptor> lDescriptors = Descriptors(lFaces, ProductViews());
    const Distances lAll = Measure(lPairs, lDescriptors, CalibrationPair);
    std::printf("-- the engine's descriptor (%zu views) and similarity (50 at distance %.4f, spread %.4f)\n",
                ProductViews().size(), kSamePersonDistance, kScoreSpread);
    PrintRates(lAll);
    PrintTable(lAll);
    PrintFit(lAll);
    const AgeOf lEstimated = [](const Face &aFace) { return aFace.age; };
    const AgeOf lLabelled = [](const Face &aFace) { return static_cast<float>(aFace.labelledAge); };
    for (const bool lOlder : {false, true})
        PrintAgeBands("impostor pairs, estimated ages", lFaces, lPairs, lDescriptors, PairKind::Impostor, lEstimated,
                      lOlder);
    PrintAgeBands("distractor pairs, estimated ages", lFaces, lPairs, lDescriptors, PairKind::DistractorPair,
                  lEstimated, false);
    PrintAgeBands("distractor pairs, labelled ages", lFaces, lPairs, lDescriptors, PairKind::DistractorPair, lLabelled,
                  false);
    PrintGenuineAgeBands(lFaces, lPairs, lDescriptors);
    PrintDistractorTail(lPairs, lDescriptors);
    PrintSearch(lFaces, lDescriptors);
    if (lSplit)
        PrintSplit(lFaces, lPairs, lDescriptors);
    if (lStudy)
        Study(lFaces, lPairs);
    return 0;
}
