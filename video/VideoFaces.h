// Follows the faces through the frames of one video with the wrapper's tracking operations, takes each face's
// age, gender and feature, and gathers the faces into tracks.
#pragma once

#include "FaceTracks.h"
#include "VideoReader.h"

#include "FaceAnalyzer.h"

#include <stdexcept>

namespace quorvex::video {

// The face engine failed on a frame; the message says which.
class FaceEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VideoFaceTracker {
public:
    // aAnalyzer has its tracking, recognition, age and gender engines started and outlives the tracker. The
    // tracking engine is started afresh, so that nothing of another video carries over into this one.
    explicit VideoFaceTracker(TFaceAnalyzer &aAnalyzer, TrackSettings aSettings = {});

    // The faces of the next frame; returns how many there were. Throws FaceEngineError.
    size_t AddFrame(const VideoFrame &aFrame);
    std::vector<FaceTrack> Tracks() const { return FBuilder.Tracks(); }

private:
    std::vector<FaceSighting> Sightings(const VideoFrame &aFrame);

    TFaceAnalyzer &FAnalyzer;
    TrackBuilder FBuilder;
};

}  // namespace quorvex::video
