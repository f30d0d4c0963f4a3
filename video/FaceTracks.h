// The faces of a video gathered into tracks: one track for each stretch of time in which one person stays on
// screen. Faces of consecutive frames belong together when their features say they are the same person, or,
// when features cannot tell, when their boxes overlap. Features taken in different orientations cannot tell:
// a head tilting past the detector's orientation boundary gives a feature unlike its own of a moment before.
// Tracks of one person that are apart in time stay apart. A face seen in one frame alone makes no track: on its
// own it is far more often a pattern the detector mistook for a face than a person passing.
#pragma once

#include "FaceModels.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quorvex::video {

// One face in one frame.
struct FaceSighting {
    double seconds = 0;
    TFaceBaseInfo info;                           // box, orientation, age, gender
    std::optional<std::vector<uint8_t>> feature;  // nullopt: none could be taken
    double sharpness = 0;                         // mean squared brightness step between neighbouring pixels
};

struct FaceTrack {
    int number = 0;  // from 1, in the order the tracks start
    double start = 0;
    double end = 0;  // the last frame the face was seen in
    size_t frames = 0;
    FaceSighting best;  // the face with a feature that is largest and sharpest
    // Features spread evenly along the track (at most kTrackFeatures), so that a search sees the face in its
    // several poses, not in one frame alone.
    std::vector<std::vector<uint8_t>> features;
};

inline constexpr size_t kTrackFeatures = 8;

struct TrackSettings {
    // A face away for longer than this (seconds) starts a new track when it comes back.
    double maxGap = 1.0;
    // Without features to compare, boxes of consecutive frames overlapping this much (intersection over union)
    // are taken for one face.
    double minOverlap = 0.3;
    // Features at least this similar (0 to 100) show one person.
    float samePerson = 50.0f;
    // Frames a face must be seen in to make a track.
    size_t minFrames = 2;
};

// The similarity of two features (0 to 100); nullopt when they cannot be compared.
using FeatureMatcher = std::function<std::optional<float>(std::span<const uint8_t>, std::span<const uint8_t>)>;

class TrackBuilder {
public:
    explicit TrackBuilder(FeatureMatcher aMatch, TrackSettings aSettings = {});

    // The faces of the frame at aSeconds, later than the previous frame (each face's own time is kept as given).
    void AddFrame(double aSeconds, const std::vector<FaceSighting> &aFaces);
    // The tracks so far, in the order they started, numbered from 1.
    std::vector<FaceTrack> Tracks() const;

private:
    struct Follow {
        IMG_RECT box{};
        std::optional<std::vector<uint8_t>> feature;  // the latest one: faces change slowly along a track
        int32_t orient = 0;                           // the orientation the feature was taken in
        size_t featuresSeen = 0;
        size_t featureStride = 1;  // every this many features seen, one is kept
    };
    void KeepFeature(size_t aTrack, const std::vector<uint8_t> &aFeature);
    // How well the face continues the track (higher is better); nullopt when it does not.
    std::optional<double> Continuation(const Follow &aFollow, const FaceSighting &aFace) const;
    void Extend(size_t aTrack, const FaceSighting &aFace, double aSeconds);

    FeatureMatcher FMatch;
    TrackSettings FSettings;
    std::vector<FaceTrack> FTracks;
    std::vector<Follow> FFollows;  // one per track
};

// The overlap of two boxes: intersection over union, 0 for boxes without area.
double Overlap(const IMG_RECT &a, const IMG_RECT &b);

}  // namespace quorvex::video
