#include "Verdicts.h"

#include "MatchVerdict.h"

#include <algorithm>
#include <set>

namespace quorvex::collection {

namespace {

// The matches whose similarity alone makes them the query's person with little doubt (1 stranger in 14,000 on
// the dev pairs): the query's other photos, which speak for or against the faces nearer the line.
constexpr float kConfidentSimilarity = 70.0f;
// The confident matches consulted, the most similar first: enough to outvote one odd photo, few enough that
// judging costs nothing beside the scan.
constexpr size_t kMaxSupport = 10;
// A face this near the query (squared distance of the descriptors: similarity 90 or more, which 3 in 1,000 pairs
// of two photos of one person reach on the dev pictures) is the query's own photo, cropped or copied: it knows
// nothing the query does not.
constexpr float kSameFaceSquaredDistance = 0.0625f;

float SearchPoint(size_t aSearched, const VerdictSettings &aSettings)
{
    return aSettings.samePerson.value_or(face::SimilarityForStrangers(face::kExpectedStrangers, aSearched));
}

float PointFor(float aAge, float aSearchPoint, const VerdictSettings &aSettings)
{
    return std::max(face::SamePersonSimilarity(aSettings.queryAge, aAge), aSearchPoint);
}

float PointFor(const Candidate &aFace, float aSearchPoint, const VerdictSettings &aSettings)
{
    return PointFor(aFace.age, aSearchPoint, aSettings);
}

// The best face of each picture among the confident matches, the query's own photo left out.
std::vector<Candidate> Support(const FeatureMatrix &aMatrix, std::span<const uint8_t> aQuery,
                               const std::vector<Candidate> &aCandidates, float aSearchPoint,
                               const VerdictSettings &aSettings)
{
    std::vector<Candidate> lSupport;
    std::set<size_t> lPictures;
    for (const Candidate &lFace : aCandidates) {
        if (lSupport.size() == kMaxSupport)
            break;
        if (lFace.similarity < std::max(kConfidentSimilarity, PointFor(lFace, aSearchPoint, aSettings)))
            continue;
        if (!lPictures.insert(lFace.picture).second)
            continue;
        if (aMatrix.SquaredDistance(lFace.row, aQuery) > kSameFaceSquaredDistance)
            lSupport.push_back(lFace);
    }
    return lSupport;
}

float Evidence(const FeatureMatrix &aMatrix, const Candidate &aFace, const std::vector<Candidate> &aSupport,
               const Scorer &aScore)
{
    double lSum = aFace.similarity;
    int lCount = 1;
    for (const Candidate &lOther : aSupport) {
        if (lOther.row == aFace.row)
            continue;
        if (const std::optional<float> lSimilarity = aScore(aMatrix.Feature(lOther.row), aMatrix.Feature(aFace.row))) {
            lSum += *lSimilarity;
            ++lCount;
        }
    }
    return static_cast<float>(lSum / lCount);
}

}  // namespace

std::vector<Judged> Judge(const FeatureMatrix &aMatrix, std::span<const uint8_t> aQuery,
                          const std::vector<Candidate> &aCandidates, const Scorer &aScore,
                          const VerdictSettings &aSettings)
{
    const float lSearchPoint = SearchPoint(aMatrix.Rows() + aSettings.alsoSearched, aSettings);
    const std::vector<Candidate> lSupport = aSettings.weighGallery
                                                ? Support(aMatrix, aQuery, aCandidates, lSearchPoint, aSettings)
                                                : std::vector<Candidate>();
    std::vector<Judged> lJudged;
    for (const Candidate &lFace : aCandidates)
        lJudged.push_back({lFace, Evidence(aMatrix, lFace, lSupport, aScore)});
    std::stable_sort(lJudged.begin(), lJudged.end(),
                     [](const Judged &a, const Judged &b) { return a.evidence > b.evidence; });
    // A picture shows a person once: its face of the strongest evidence, if any.
    std::set<size_t> lJudgedPictures;
    for (size_t i = 0; i < lJudged.size(); ++i) {
        Judged &lFace = lJudged[i];
        lFace.rank = i + 1;
        const bool lFirstOfPicture = lJudgedPictures.insert(lFace.face.picture).second;
        if (lFirstOfPicture && lFace.evidence >= PointFor(lFace.face, lSearchPoint, aSettings))
            lFace.verdict = Verdict::SamePerson;
    }
    return lJudged;
}

Verdict JudgeTrack(float aSimilarity, float aAge, size_t aSearched, const VerdictSettings &aSettings)
{
    return aSimilarity >= PointFor(aAge, SearchPoint(aSearched, aSettings), aSettings) ? Verdict::SamePerson
                                                                                       : Verdict::Possible;
}

}  // namespace quorvex::collection
