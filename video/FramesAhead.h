// A video's frames read ahead on a thread of their own: decoding and converting the next frames overlaps the
// analysis of the one before, so that the two use both cores.
#pragma once

#include "VideoReader.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace quorvex::video {

class FramesAhead {
public:
    // aReader outlives this and is used by nothing else meanwhile.
    explicit FramesAhead(VideoReader &aReader);
    // Stops the reading and waits for the frame in hand.
    ~FramesAhead();
    FramesAhead(const FramesAhead &) = delete;
    FramesAhead &operator=(const FramesAhead &) = delete;

    // As VideoReader::Next, whose exceptions it raises here, in their turn after the frames before them.
    bool Next(VideoFrame &aFrame);

private:
    void Read();

    VideoReader &FReader;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<VideoFrame> FFrames;
    bool FEnded = false;  // the reader said there are no more, or failed (FError)
    bool FStopping = false;
    std::exception_ptr FError;
    std::thread FThread;  // last: started once everything above exists
};

}  // namespace quorvex::video
