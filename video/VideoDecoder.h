// The seam between the video reader and FFmpeg. The decoder on FFmpeg's libraries lives in a module of its own,
// loaded the first time a video is opened: FFmpeg pulls in 87 of the command line's 167 shared libraries, and
// linking them was a sixth of the start-up of every command, also of those that read no video.
//
// The module hands out plain functions over a handle, not objects with virtual functions: the module and the
// program each hold their own copy of a class's type information (the module is loaded privately), and a
// virtual call on an object made in the module would not pass the undefined-behaviour checker's test of its type.
#pragma once

#include <QImage>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvex::video {

// One opened video, the module's own.
struct VideoStream;

// What VideoReader does, done by the module (see there); each throws VideoError as the reader does. The caller
// owns what the two openings return and gives it back to close.
struct VideoDecoderCalls {
    // A video file; data in memory (which outlives the stream) that aName stands for in messages.
    VideoStream *(*openFile)(const std::string &aPath, double aSampleRate);
    VideoStream *(*openData)(std::span<const uint8_t> aData, const std::string &aName, double aSampleRate);
    void (*close)(VideoStream *aStream);
    int (*width)(const VideoStream *aStream);
    int (*height)(const VideoStream *aStream);
    double (*duration)(const VideoStream *aStream);
    size_t (*expectedFrames)(const VideoStream *aStream);
    // The next frame due, upright, and its presentation time; false at the end.
    bool (*next)(VideoStream *aStream, QImage &aPicture, double &aSeconds);
    void (*seek)(VideoStream *aStream, double aSeconds);
    std::chrono::steady_clock::duration (*decodingTime)(const VideoStream *aStream);
};

// The module's entry point, looked up by this name.
using DecoderCallsEntry = const VideoDecoderCalls *();
inline constexpr const char *kDecoderCallsEntry = "QuorvexVideoDecoderCalls";

}  // namespace quorvex::video
