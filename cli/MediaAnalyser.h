// The analysis of one file for the collection's index: a picture as the collection analyses it, a video by
// following its faces (video/VideoFaces.h) into tracks, with the same engines.
#pragma once

#include "FaceAnalyser.h"

#include <atomic>
#include <cstddef>
#include <functional>

namespace quorvex::cli {

// The frames of the videos the workers analyse, for the progress line: those done, of those expected so far (a
// video adds its own when it is opened).
struct FrameCount {
    std::atomic<size_t> done{0};
    std::atomic<size_t> total{0};
};

class MediaAnalyser : public collection::PictureAnalyser {
public:
    // aStop is asked between a video's frames (safe from any thread); aFrames outlives the analyser.
    MediaAnalyser(int32_t aThreads, std::function<bool()> aStop, FrameCount &aFrames);
    // A video that cannot be read gives `error` (the reader's words); one stopped halfway gives `stopped`.
    collection::PictureAnalysis Analyse(const std::string &aPath) override;
    // A picture read ahead by Read.
    collection::PictureAnalysis AnalyseRead(const std::string &aPath,
                                            std::unique_ptr<collection::ReadPicture> aPicture) override;
    // Reads a picture ahead of its analysis (RefreshSettings::readPicture). A video is not read ahead (none):
    // its frames are read as they are analysed.
    static std::unique_ptr<collection::ReadPicture> Read(const std::string &aPath);

private:
    collection::PictureAnalysis AnalyseVideo(const std::string &aPath);

    collection::FaceAnalyser FPictures;
    std::function<bool()> FStop;
    FrameCount &FFrames;
};

}  // namespace quorvex::cli
