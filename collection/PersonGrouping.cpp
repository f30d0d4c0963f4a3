#include "PersonGrouping.h"

#include "MatchVerdict.h"
#include "NearFaces.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <numeric>
#include <queue>
#include <tuple>
#include <unordered_map>

namespace quorvex::collection {

namespace {

// Descriptors lie well within this distance of each other; beyond it the curve keeps its last value.
constexpr float kLongestDistance = 2.0f;
constexpr size_t kCurvePoints = 4096;
constexpr float kStep = kLongestDistance / (kCurvePoints - 1);

// The feature of a descriptor that is zero but for its first value.
std::vector<uint8_t> FeatureAt(float aFirst)
{
    std::array<float, kDescriptorLength> lValues{};
    lValues[0] = aFirst;
    return face::FeatureBytes(lValues);
}

// A grouping compares every face with every other, so the pair line of a search of two pictures would let
// strangers in as the collection grows: with N faces, each face meets N - 1 strangers' faces. The line rises
// with the collection so that each face expects at most kStrangersPerFace strangers above it (as find's
// verdict does for one query). Fitted on half A of the dev people (eval_people, the 1,605 faces of verify and
// the distractors: a line of 65), checked on half B. On half A, 0.1 loses pairwise recall (0.71 against 0.91
// here) and 0.2 BCubed F (0.940 against 0.963).
constexpr double kStrangersPerFace = 0.15;
// The line stops rising here: beyond it the calibration rests on a handful of pairs, and a collection of 100,000
// faces would otherwise need faces as alike as two copies of one photo.
constexpr float kHighestSizeLine = 75.0f;
// A person starts from one pair of faces, and a pair alone is the weakest evidence there is: the line above lets
// in a stranger for about one face in seven, and two strangers so joined become a person that draws in more of
// their look-alikes. Some groups of people look far more alike to the descriptor than the calibration's pairs do
// (on the dev distractors, young Asian and Indian women and old white women: strangers up to 86), while the verify
// people's faces meet no stranger above 63. So a pair that belongs to no person yet starts one at the line only
// when it stands out from the crowd about each of its faces: its similarity at least kStandOut above the
// similarity of each face's kCrowdRank-th nearest face in the collection. Inside a crowd it needs kSeedMargin
// above the collection's line, never more: a person photographed many times is a crowd of their own, and starts
// from their closest pair (without that bound, pairwise recall falls to 0.32: the dev people with ten photos
// never start). Where the faces' ages ask for a higher line, that line. Faces then join a person, and persons
// each other, on the mean of all their pairs, where many pairs vouch for each other.
// Fitted on half A of the dev people (eval_people, the distractors looked at counted as the person they show),
// checked on half B; pairwise precision / recall:
//   kSeedMargin for every pair (no crowd):       A 0.995 / 0.827, B 0.994 / 0.946
//   with the crowd, kCrowdRank 6, kStandOut 23:  A 0.986 / 0.907, B 0.982 / 0.976
// On half A both goals (0.98, 0.90) hold for kStandOut 22 to 24 at kCrowdRank 6 (21: precision 0.976; 26: recall
// 0.844), and for kCrowdRank 7 at 23 too (5: recall 0.898).
constexpr float kSeedMargin = 17.0f;
constexpr size_t kCrowdRank = 6;
constexpr float kStandOut = 23.0f;

// The line two faces must reach to count as one person in a grouping whose size gives aSizeLine: the line for
// their ages, at least aSizeLine. Children's faces, whose line is set apart because they look alike far more,
// keep their distance above the adults' line as it rises.
float GroupingLine(float aAgeA, float aAgeB, float aSizeLine)
{
    const float lLine = face::SamePersonSimilarity(aAgeA, aAgeB);
    if (lLine >= face::kChildSamePersonSimilarity)
        return lLine + std::max(0.0f, aSizeLine - face::kSamePersonSimilarity);
    return std::max(lLine, aSizeLine);
}

// What the grouping knows of the faces it groups: their descriptors, pictures and ages.
class Faces {
public:
    Faces(const FeatureMatrix &aMatrix, std::span<const GroupingFace> aInfo, std::span<const size_t> aRows,
          const SimilarityCurve &aCurve)
        : FBlock(aMatrix, aRows), FInfo(aInfo), FRows(aRows.begin(), aRows.end()), FCurve(aCurve),
          FSizeLine(std::min(kHighestSizeLine, face::SimilarityForStrangers(kStrangersPerFace, aInfo.size()))),
          FNearest(aRows.size())
    {
    }
    size_t Count() const { return FRows.size(); }
    size_t Row(size_t aFace) const { return FRows[aFace]; }
    size_t Picture(size_t aFace) const { return FInfo[FRows[aFace]].picture; }
    const DescriptorBlock &Block() const { return FBlock; }
    // The pairs within this squared distance are all the pairs that may be one person: every pair's line is at
    // least the collection's size line (GroupingLine), and a group joins only with a pair above its line.
    float EvidenceRadius() const { return FCurve.SquaredDistanceFor(FSizeLine); }
    // The crowd about a face matters only where it reaches this distance: a crowd level below the size line less
    // kStandOut asks no more of a pair than its line does.
    float CrowdRadius() const { return FCurve.SquaredDistanceFor(FSizeLine - kStandOut); }
    float Similarity(float aSquaredDistance) const { return FCurve.AtSquaredDistance(aSquaredDistance); }

    // Counts another face of the collection at this similarity among the face's nearest.
    void Meet(size_t aFace, float aSimilarity)
    {
        std::array<float, kCrowdRank> &lNearest = FNearest[aFace];
        if (aSimilarity <= lNearest.back())
            return;
        lNearest.back() = aSimilarity;
        for (size_t i = kCrowdRank - 1; i > 0 && lNearest[i] > lNearest[i - 1]; --i)
            std::swap(lNearest[i], lNearest[i - 1]);
    }

    // How far the pair's similarity stands above the line for its ages (below: negative).
    double Margin(size_t a, size_t b) const { return MarginAt(a, b, SquaredDistanceOf(FBlock, a, FBlock, b)); }
    double MarginAt(size_t a, size_t b, float aSquaredDistance) const
    {
        return static_cast<double>(FCurve.AtSquaredDistance(aSquaredDistance)) - Line(a, b);
    }
    // How much more than its margin a pair needs to start a person on its own (kStandOut, kSeedMargin).
    double SeedShortfall(size_t a, size_t b) const
    {
        const float lCrowd = std::max(FNearest[a].back(), FNearest[b].back());
        const float lNeed = std::min(FSizeLine + kSeedMargin, lCrowd + kStandOut);
        return std::max(0.0, static_cast<double>(lNeed - Line(a, b)));
    }

private:
    float Line(size_t a, size_t b) const { return GroupingLine(FInfo[FRows[a]].age, FInfo[FRows[b]].age, FSizeLine); }

    DescriptorBlock FBlock;
    std::span<const GroupingFace> FInfo;
    std::vector<size_t> FRows;
    const SimilarityCurve &FCurve;
    float FSizeLine;  // the line for the collection's size
    // Per face, the similarities of its kCrowdRank nearest faces in the collection within CrowdRadius (highest
    // first; 0 where fewer are that near): the last is the face's crowd level.
    std::vector<std::array<float, kCrowdRank>> FNearest;
};

// Faces of a group, with their pictures (sorted) to keep two faces of one picture apart.
struct Group {
    std::vector<size_t> faces;
    std::vector<size_t> pictures;
    uint32_t stamp = 0;  // changes whenever the group does, so that queued joins of its old self are passed over
    bool alive = true;
};

// Adds a face of this picture to the group, its pictures kept sorted.
void AddFace(Group &aGroup, size_t aFace, size_t aPicture)
{
    aGroup.faces.push_back(aFace);
    aGroup.pictures.insert(std::upper_bound(aGroup.pictures.begin(), aGroup.pictures.end(), aPicture), aPicture);
}

bool SharePicture(const Group &a, const Group &b)
{
    auto i = a.pictures.begin();
    auto j = b.pictures.begin();
    while (i != a.pictures.end() && j != b.pictures.end()) {
        if (*i == *j)
            return true;
        *i < *j ? ++i : ++j;
    }
    return false;
}

double SumOfMargins(const Faces &aFaces, const Group &a, const Group &b)
{
    double lSum = 0;
    for (const size_t i : a.faces)
        for (const size_t j : b.faces)
            lSum += aFaces.Margin(i, j);
    return lSum;
}

// Average-linkage grouping of faces (positions in aFaces) from the pairs near enough to be one person.
class Agglomeration {
public:
    Agglomeration(const Faces &aFaces, const std::vector<NearPair> &aPairs) : FFaces(aFaces)
    {
        FGroups.resize(aFaces.Count());
        FSums.resize(aFaces.Count());
        for (size_t i = 0; i < aFaces.Count(); ++i)
            FGroups[i] = {{i}, {aFaces.Picture(i)}, 0, true};
        for (const NearPair &lPair : aPairs) {
            const double lMargin = aFaces.MarginAt(lPair.a, lPair.b, lPair.squaredDistance);
            FSums[lPair.a][lPair.b] = lMargin;
            FSums[lPair.b][lPair.a] = lMargin;
            Queue(lPair.a, lPair.b, lMargin);
        }
    }

    // The groups, in the order of their first faces.
    std::vector<std::vector<size_t>> Run()
    {
        while (!FQueue.empty()) {
            const auto [lMean, a, lStampA, b, lStampB] = FQueue.top();
            FQueue.pop();
            if (!Current(a, lStampA) || !Current(b, lStampB))
                continue;
            if (lMean < 0)
                break;
            if (!SharePicture(FGroups[a], FGroups[b]))
                Join(a, b);
        }
        std::vector<std::vector<size_t>> lGroups;
        for (Group &lGroup : FGroups)
            if (lGroup.alive) {
                std::sort(lGroup.faces.begin(), lGroup.faces.end());
                lGroups.push_back(std::move(lGroup.faces));
            }
        std::sort(lGroups.begin(), lGroups.end());
        return lGroups;
    }

private:
    using Entry = std::tuple<double, size_t, uint32_t, size_t, uint32_t>;

    bool Current(size_t aGroup, uint32_t aStamp) const
    {
        return FGroups[aGroup].alive && FGroups[aGroup].stamp == aStamp;
    }

    // Queued by the mean margin of all their pairs; two lone faces by what their pair has beyond the seed's need.
    void Queue(size_t a, size_t b, double aSum)
    {
        const Group &lA = FGroups[a];
        const Group &lB = FGroups[b];
        const double lPairs = static_cast<double>(lA.faces.size() * lB.faces.size());
        const double lShortfall = lPairs == 1 ? FFaces.SeedShortfall(lA.faces.front(), lB.faces.front()) : 0.0;
        FQueue.emplace(aSum / lPairs - lShortfall, a, lA.stamp, b, lB.stamp);
    }

    double SumWith(size_t aGroup, size_t aOther)
    {
        const auto lKnown = FSums[aGroup].find(aOther);
        return lKnown != FSums[aGroup].end() ? lKnown->second : SumOfMargins(FFaces, FGroups[aGroup], FGroups[aOther]);
    }

    // b joins a (the larger keeps its place); the sums of the joined group with its neighbours follow from the
    // parts' (average linkage: the sum over all pairs is the sum of the parts' sums).
    void Join(size_t a, size_t b)
    {
        if (FGroups[a].faces.size() < FGroups[b].faces.size())
            std::swap(a, b);
        std::map<size_t, double> lSums;
        for (const size_t lGroup : {a, b})
            for (const auto &[lOther, lSum] : FSums[lGroup])
                if (lOther != a && lOther != b && !lSums.count(lOther))
                    lSums[lOther] = SumWith(a, lOther) + SumWith(b, lOther);
        Group &lKept = FGroups[a];
        Group &lGone = FGroups[b];
        lKept.faces.insert(lKept.faces.end(), lGone.faces.begin(), lGone.faces.end());
        std::vector<size_t> lPictures;
        std::merge(lKept.pictures.begin(), lKept.pictures.end(), lGone.pictures.begin(), lGone.pictures.end(),
                   std::back_inserter(lPictures));
        lKept.pictures = std::move(lPictures);
        ++lKept.stamp;
        lGone.alive = false;
        lGone.faces.clear();
        FSums[b].clear();
        FSums[a].clear();
        for (const auto &[lOther, lSum] : lSums) {
            FSums[lOther].erase(b);
            FSums[lOther][a] = lSum;
            FSums[a][lOther] = lSum;
            Queue(a, lOther, lSum);
        }
    }

    const Faces &FFaces;
    std::vector<Group> FGroups;
    std::vector<std::unordered_map<size_t, double>> FSums;  // per group: the sum of margins with its neighbours
    std::priority_queue<Entry> FQueue;                      // best mean first
};

// Groups aFaces, each face's crowd measured against aCollection, every face of the collection; null when aFaces
// holds them all, so that one pair search at the crowd's radius gives both the crowds and the evidence.
std::vector<std::vector<size_t>> GroupAfresh(Faces &aFaces, const Faces *aCollection)
{
    std::vector<NearPair> lPairs;
    if (!aCollection) {
        lPairs = NearPairsWithin(aFaces.Block(), aFaces.CrowdRadius());
        for (const NearPair &lPair : lPairs) {
            const float lSimilarity = aFaces.Similarity(lPair.squaredDistance);
            aFaces.Meet(lPair.a, lSimilarity);
            aFaces.Meet(lPair.b, lSimilarity);
        }
        // The radius once: finding it walks the similarity curve.
        const float lEvidence = aFaces.EvidenceRadius();
        std::erase_if(lPairs, [lEvidence](const NearPair &p) { return p.squaredDistance > lEvidence; });
    } else {
        lPairs = NearPairsWithin(aFaces.Block(), aFaces.EvidenceRadius());
        for (const NearPair &lPair : NearPairsBetween(aFaces.Block(), aCollection->Block(), aFaces.CrowdRadius()))
            if (aFaces.Row(lPair.a) != aCollection->Row(lPair.b))
                aFaces.Meet(lPair.a, aFaces.Similarity(lPair.squaredDistance));
    }
    return Agglomeration(aFaces, lPairs).Run();
}

int64_t HighestNumber(std::span<const GroupingFace> aInfo)
{
    int64_t lHighest = 0;
    for (const GroupingFace &lFace : aInfo)
        lHighest = std::max(lHighest, lFace.person);
    return lHighest;
}

// Numbers for new groups of two faces or more: the kept number each shares the most faces with (each number
// once, largest overlaps first), else numbers on from aHighestInUse.
void NumberGroups(const std::vector<std::vector<size_t>> &aGroups, const Faces &aFaces,
                  std::span<const GroupingFace> aInfo, int64_t aHighestInUse, std::vector<int64_t> &aPersons)
{
    std::vector<std::tuple<size_t, size_t, int64_t>> lOverlaps;  // faces shared, group, kept number
    for (size_t g = 0; g < aGroups.size(); ++g) {
        std::map<int64_t, size_t> lShared;
        for (const size_t lFace : aGroups[g])
            if (const int64_t lKept = aInfo[aFaces.Row(lFace)].person; lKept > 0)
                ++lShared[lKept];
        for (const auto &[lNumber, lCount] : lShared)
            lOverlaps.emplace_back(lCount, g, lNumber);
    }
    std::sort(lOverlaps.begin(), lOverlaps.end(), [](const auto &x, const auto &y) {
        return std::get<0>(x) != std::get<0>(y) ? std::get<0>(x) > std::get<0>(y) : x < y;
    });
    std::vector<int64_t> lNumbers(aGroups.size(), 0);
    std::map<int64_t, bool> lTaken;
    for (const auto &[lCount, g, lNumber] : lOverlaps)
        if (aGroups[g].size() > 1 && lNumbers[g] == 0 && !lTaken[lNumber]) {
            lNumbers[g] = lNumber;
            lTaken[lNumber] = true;
        }
    int64_t lNext = aHighestInUse + 1;
    for (size_t g = 0; g < aGroups.size(); ++g) {
        if (aGroups[g].size() > 1 && lNumbers[g] == 0)
            lNumbers[g] = lNext++;
        for (const size_t lFace : aGroups[g])
            aPersons[aFaces.Row(lFace)] = lNumbers[g];
    }
}

// The kept persons, as groups of rows of the whole collection.
std::map<int64_t, Group> KeptPersons(std::span<const GroupingFace> aInfo)
{
    std::map<int64_t, Group> lPersons;
    for (size_t lRow = 0; lRow < aInfo.size(); ++lRow)
        if (aInfo[lRow].person > 0)
            AddFace(lPersons[aInfo[lRow].person], lRow, aInfo[lRow].picture);
    return lPersons;
}

// Each face without a person joins the kept person whose faces support it best, when they do on average
// (the rule the grouping joins groups by); returns the rows of the faces that joined none.
std::vector<size_t> JoinKeptPersons(const FeatureMatrix &aMatrix, std::span<const GroupingFace> aInfo,
                                    const SimilarityCurve &aCurve, const Faces &aEvery, std::vector<int64_t> &aPersons)
{
    std::vector<size_t> lLoose;
    for (size_t lRow = 0; lRow < aInfo.size(); ++lRow)
        if (aInfo[lRow].person == 0)
            lLoose.push_back(lRow);
    const Faces lLooseFaces(aMatrix, aInfo, lLoose, aCurve);
    std::vector<std::vector<int64_t>> lCandidates(lLoose.size());
    for (const NearPair &lPair : NearPairsBetween(lLooseFaces.Block(), aEvery.Block(), aEvery.EvidenceRadius()))
        if (aInfo[lPair.b].person > 0)
            lCandidates[lPair.a].push_back(aInfo[lPair.b].person);
    std::map<int64_t, Group> lPersons = KeptPersons(aInfo);
    std::vector<size_t> lAlone;
    for (size_t i = 0; i < lLoose.size(); ++i) {
        const size_t lRow = lLoose[i];
        std::sort(lCandidates[i].begin(), lCandidates[i].end());
        lCandidates[i].erase(std::unique(lCandidates[i].begin(), lCandidates[i].end()), lCandidates[i].end());
        int64_t lBest = 0;
        double lBestMean = 0;
        for (const int64_t lNumber : lCandidates[i]) {
            const Group &lPerson = lPersons[lNumber];
            if (std::binary_search(lPerson.pictures.begin(), lPerson.pictures.end(), aInfo[lRow].picture))
                continue;
            double lSum = 0;
            for (const size_t lMember : lPerson.faces)
                lSum += aEvery.Margin(lRow, lMember);
            const double lMean = lSum / static_cast<double>(lPerson.faces.size());
            if (lMean >= lBestMean && (lBest == 0 || lMean > lBestMean)) {
                lBest = lNumber;
                lBestMean = lMean;
            }
        }
        if (lBest == 0) {
            lAlone.push_back(lRow);
            continue;
        }
        AddFace(lPersons[lBest], lRow, aInfo[lRow].picture);
        aPersons[lRow] = lBest;
    }
    return lAlone;
}

}  // namespace

SimilarityCurve::SimilarityCurve(const Scorer &aScore)
{
    const std::vector<uint8_t> lOrigin = FeatureAt(0);
    FSimilarities.resize(kCurvePoints);
    for (size_t i = 0; i < kCurvePoints; ++i) {
        const std::optional<float> lScore = aScore(lOrigin, FeatureAt(static_cast<float>(i) * kStep));
        // A score never rises with the distance; a refused one counts as none.
        FSimilarities[i] = std::min(lScore.value_or(0.0f), i ? FSimilarities[i - 1] : 100.0f);
    }
}

float SimilarityCurve::AtSquaredDistance(float aSquaredDistance) const
{
    if (!(aSquaredDistance >= 0))
        return aSquaredDistance < 0 ? FSimilarities.front() : 0.0f;
    const float lAt = std::sqrt(aSquaredDistance) / kStep;
    if (lAt >= kCurvePoints - 1)
        return FSimilarities.back();
    const size_t lBelow = static_cast<size_t>(lAt);
    const float lPart = lAt - static_cast<float>(lBelow);
    return FSimilarities[lBelow] + lPart * (FSimilarities[lBelow + 1] - FSimilarities[lBelow]);
}

float SimilarityCurve::SquaredDistanceFor(float aSimilarity) const
{
    // The curve falls: the last point at or above the similarity, and on to where the line between it and the
    // next one crosses it.
    const auto lBelow =
        std::find_if(FSimilarities.begin(), FSimilarities.end(), [aSimilarity](float s) { return s < aSimilarity; });
    if (lBelow == FSimilarities.begin())
        return 0;
    const size_t i = static_cast<size_t>(lBelow - FSimilarities.begin()) - 1;
    float lDistance = static_cast<float>(i) * kStep;
    if (lBelow != FSimilarities.end())
        lDistance += kStep * (FSimilarities[i] - aSimilarity) / (FSimilarities[i] - *lBelow);
    else
        lDistance = std::numeric_limits<float>::max();
    return lDistance * lDistance;
}

std::vector<int64_t> GroupPersons(const FeatureMatrix &aFaces, std::span<const GroupingFace> aInfo,
                                  const SimilarityCurve &aCurve, bool aRegroup, int64_t aHighestInUse)
{
    std::vector<int64_t> lPersons(aInfo.size(), 0);
    std::vector<size_t> lAll(aInfo.size());
    std::iota(lAll.begin(), lAll.end(), size_t{0});
    const int64_t lHighest = std::max(aHighestInUse, HighestNumber(aInfo));
    if (aRegroup || HighestNumber(aInfo) == 0) {
        Faces lFaces(aFaces, aInfo, lAll, aCurve);
        NumberGroups(GroupAfresh(lFaces, nullptr), lFaces, aInfo, lHighest, lPersons);
        return lPersons;
    }
    for (size_t lRow = 0; lRow < aInfo.size(); ++lRow)
        lPersons[lRow] = aInfo[lRow].person;
    const Faces lEvery(aFaces, aInfo, lAll, aCurve);
    Faces lLoose(aFaces, aInfo, JoinKeptPersons(aFaces, aInfo, aCurve, lEvery, lPersons), aCurve);
    NumberGroups(GroupAfresh(lLoose, &lEvery), lLoose, aInfo, lHighest, lPersons);
    return lPersons;
}

std::vector<float> Centrality(const FeatureMatrix &aFaces, std::span<const size_t> aMembers,
                              const SimilarityCurve &aCurve)
{
    const DescriptorBlock lBlock(aFaces, aMembers);
    std::vector<float> lMeans(aMembers.size(), 100.0f);
    if (aMembers.size() < 2)
        return lMeans;
    std::vector<double> lSums(aMembers.size(), 0);
    for (size_t i = 0; i < aMembers.size(); ++i)
        for (size_t j = i + 1; j < aMembers.size(); ++j) {
            const double lSimilarity = aCurve.AtSquaredDistance(SquaredDistanceOf(lBlock, i, lBlock, j));
            lSums[i] += lSimilarity;
            lSums[j] += lSimilarity;
        }
    for (size_t i = 0; i < aMembers.size(); ++i)
        lMeans[i] = static_cast<float>(lSums[i] / static_cast<double>(aMembers.size() - 1));
    return lMeans;
}

}  // namespace quorvex::collection
