// The seam between the video reader and FFmpeg. The decoder on FFmpeg's libraries lives in a module of its own,
// loaded the first time a video is opened: FFmpeg pulls in 87 of the command line's 167 shared
// libraries, and linking them was a sixth of the start-up of every command, also of those that read no video.
#pragma once

#include <QImage>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvex::video {

// One opened video, as VideoReader hands it out (see there); throws VideoError as the reader does.
class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;

    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual double Duration() const = 0;
    virtual size_t ExpectedFrames() const = 0;
    // The next frame due, upright, and its presentation time; false at the end.
    virtual bool Next(QImage &aPicture, double &aSeconds) = 0;
    virtual void Seek(double aSeconds) = 0;
    virtual std::chrono::steady_clock::duration DecodingTime() const = 0;
};

// The module's two entry points, looked up by these names: a video file, or data in memory (which outlives
// the decoder) that aName stands for in messages. The caller owns what they return.
using OpenVideoFile = VideoDecoder *(const std::string &aPath, double aSampleRate);
using OpenVideoData = VideoDecoder *(std::span<const uint8_t> aData, const std::string &aName, double aSampleRate);
inline constexpr const char *kOpenVideoFile = "QuorvexOpenVideoFile";
inline constexpr const char *kOpenVideoData = "QuorvexOpenVideoData";

}  // namespace quorvex::video
