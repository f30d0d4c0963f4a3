// Reading a video file as a series of upright pictures at a chosen rate, with FFmpeg's libraries: any container
// and codec they read. Frames that will not be looked at are not converted, and where the codec allows it not
// even decoded, so that decoding stays a small part of a video's analysis.
#pragma once

#include "Bitmap.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace quorvex::video {

struct VideoDecoderCalls;
struct VideoStream;

// A file that cannot be read as a video, or whose data breaks off; the message names the file and the reason.
class VideoError : public std::runtime_error {
public:
    VideoError(const std::string &aFile, const std::string &aReason)
        : std::runtime_error(aFile + ": " + aReason), FReason(aReason)
    {
    }
    // The reason alone, for reports that name the file already.
    const std::string &Reason() const { return FReason; }

private:
    std::string FReason;
};

// Frames looked at per second of video unless asked otherwise: enough to see a face that stays half a second.
inline constexpr double kDefaultSampleRate = 5.0;

// True for the names of videos in the containers the reader takes: .mp4, .m4v, .mov, .mkv, .webm, .avi, .mpg,
// .mpeg, .ts, .mts, .m2ts, .wmv, .asf, .flv, .ogv, .3gp, in any letter case.
bool IsVideoName(const std::string &aPath);

struct VideoFrame {
    double seconds = 0;        // presentation time from the start of the video
    platform::Bitmap picture;  // upright: the rotation the file asks for is applied
};

class VideoReader {
public:
    // aSampleRate: frames per second to hand out, 0 for every frame. Throws VideoError when the file is missing,
    // holds no video FFmpeg decodes, or its pictures are over the picture limit (before any frame is allocated).
    VideoReader(const std::string &aPath, double aSampleRate);
    // The same over data in memory, which must outlive the reader; aName stands for the data in messages.
    VideoReader(std::span<const uint8_t> aData, const std::string &aName, double aSampleRate);
    ~VideoReader();
    VideoReader(const VideoReader &) = delete;
    VideoReader &operator=(const VideoReader &) = delete;

    // The upright picture size.
    int Width() const;
    int Height() const;
    // Seconds; 0 when the file does not say.
    double Duration() const;
    // About how many frames Next hands out, for progress; 0 when unknown.
    size_t ExpectedFrames() const;

    // The next frame due at the sample rate; false at the end. Throws VideoError for data that breaks off or
    // cannot be decoded.
    bool Next(VideoFrame &aFrame);
    // Goes on from the first frame shown at or after aSeconds. Throws VideoError when the file cannot seek.
    void Seek(double aSeconds);

    // Time spent reading, decoding and converting so far.
    std::chrono::steady_clock::duration DecodingTime() const;

private:
    const VideoDecoderCalls &FCalls;  // of the decoder module, which stays loaded
    VideoStream *FStream;             // given back to the module when the reader goes
};

}  // namespace quorvex::video
