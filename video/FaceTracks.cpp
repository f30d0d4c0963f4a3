#include "FaceTracks.h"

#include <algorithm>

namespace quorvex::video {

namespace {

double Area(const IMG_RECT &aBox)
{
    return std::max(0.0, static_cast<double>(aBox.right) - aBox.left) *
           std::max(0.0, static_cast<double>(aBox.bottom) - aBox.top);
}

// A face with a feature beats one without (only it can be searched for), then the larger and sharper one.
bool Better(const FaceSighting &a, const FaceSighting &b)
{
    if (a.feature.has_value() != b.feature.has_value())
        return a.feature.has_value();
    return Area(a.info.FaceRect) * a.sharpness > Area(b.info.FaceRect) * b.sharpness;
}

struct Candidate {
    double score;
    size_t track;
    size_t face;
};

}  // namespace

double Overlap(const IMG_RECT &a, const IMG_RECT &b)
{
    const IMG_RECT lCommon{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                           std::min(a.bottom, b.bottom)};
    const double lCommonArea = lCommon.right > lCommon.left && lCommon.bottom > lCommon.top ? Area(lCommon) : 0.0;
    const double lUnion = Area(a) + Area(b) - lCommonArea;
    return lUnion > 0 ? lCommonArea / lUnion : 0.0;
}

TrackBuilder::TrackBuilder(FeatureMatcher aMatch, TrackSettings aSettings)
    : FMatch(std::move(aMatch)), FSettings(aSettings)
{
}

std::optional<double> TrackBuilder::Continuation(const Follow &aFollow, const FaceSighting &aFace) const
{
    // The features decide when they can: a box in the same place may well hold someone else.
    if (aFollow.feature && aFace.feature && aFollow.orient == aFace.info.FaceOrient) {
        if (const std::optional<float> lSimilarity = FMatch(*aFollow.feature, *aFace.feature)) {
            if (*lSimilarity < FSettings.samePerson)
                return std::nullopt;
            return 1.0 + *lSimilarity / 100.0;  // above any overlap alone
        }
    }
    const double lOverlap = Overlap(aFollow.box, aFace.info.FaceRect);
    return lOverlap >= FSettings.minOverlap ? std::optional<double>(lOverlap) : std::nullopt;
}

void TrackBuilder::Extend(size_t aTrack, const FaceSighting &aFace, double aSeconds)
{
    FaceTrack &lTrack = FTracks[aTrack];
    lTrack.end = aSeconds;
    ++lTrack.frames;
    if (Better(aFace, lTrack.best))
        lTrack.best = aFace;
    FFollows[aTrack].box = aFace.info.FaceRect;
    if (aFace.feature) {
        FFollows[aTrack].feature = aFace.feature;
        FFollows[aTrack].orient = aFace.info.FaceOrient;
        KeepFeature(aTrack, *aFace.feature);
    }
}

void TrackBuilder::KeepFeature(size_t aTrack, const std::vector<uint8_t> &aFeature)
{
    // Every stride-th feature is kept; when too many are, every other one goes and the stride doubles, so that
    // those kept stay evenly spread however long the track grows.
    Follow &lFollow = FFollows[aTrack];
    std::vector<std::vector<uint8_t>> &lFeatures = FTracks[aTrack].features;
    if (lFollow.featuresSeen++ % lFollow.featureStride != 0)
        return;
    lFeatures.push_back(aFeature);
    if (lFeatures.size() <= kTrackFeatures)
        return;
    for (size_t i = 1; 2 * i < lFeatures.size(); ++i)
        lFeatures[i] = std::move(lFeatures[2 * i]);
    lFeatures.resize((lFeatures.size() + 1) / 2);
    lFollow.featureStride *= 2;
}

void TrackBuilder::AddFrame(double aSeconds, const std::vector<FaceSighting> &aFaces)
{
    // Every face against every track still open, best pairs first: each track and each face is taken once.
    std::vector<Candidate> lCandidates;
    for (size_t t = 0; t < FTracks.size(); ++t) {
        if (aSeconds - FTracks[t].end > FSettings.maxGap)
            continue;
        for (size_t f = 0; f < aFaces.size(); ++f)
            if (const std::optional<double> lScore = Continuation(FFollows[t], aFaces[f]))
                lCandidates.push_back({*lScore, t, f});
    }
    std::stable_sort(lCandidates.begin(), lCandidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.score > b.score; });
    std::vector<bool> lTrackTaken(FTracks.size(), false);
    std::vector<bool> lFaceTaken(aFaces.size(), false);
    for (const Candidate &lCandidate : lCandidates) {
        if (lTrackTaken[lCandidate.track] || lFaceTaken[lCandidate.face])
            continue;
        lTrackTaken[lCandidate.track] = lFaceTaken[lCandidate.face] = true;
        Extend(lCandidate.track, aFaces[lCandidate.face], aSeconds);
    }
    for (size_t f = 0; f < aFaces.size(); ++f) {
        if (lFaceTaken[f])
            continue;
        FTracks.push_back({0, aSeconds, aSeconds, 1, aFaces[f], {}});
        FFollows.push_back({aFaces[f].info.FaceRect, aFaces[f].feature, aFaces[f].info.FaceOrient});
        if (aFaces[f].feature)
            KeepFeature(FTracks.size() - 1, *aFaces[f].feature);
    }
}

std::vector<FaceTrack> TrackBuilder::Tracks() const
{
    std::vector<FaceTrack> lTracks;
    for (const FaceTrack &lTrack : FTracks) {
        if (lTrack.frames < FSettings.minFrames)
            continue;
        lTracks.push_back(lTrack);
        lTracks.back().number = static_cast<int>(lTracks.size());
    }
    return lTracks;
}

}  // namespace quorvex::video
