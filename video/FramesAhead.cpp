/*
 * A worker thread moves frames from the reader into a short queue, and the caller takes them out
 * in order. Queue, end flag and stored exception are shared under one mutex, and one condition
 * variable wakes both sides.
 */
#include "FramesAhead.h"

namespace quorvex::video {

namespace {

// Frames decoded ahead of the analysis: enough to ride out one slow frame, few enough to keep memory small (a
// 4K frame is 25 MB).
constexpr size_t kFramesAhead = 2;

}  // namespace

FramesAhead::FramesAhead(VideoReader &aReader) : FReader(aReader), FThread([this] { Read(); }) {}

FramesAhead::~FramesAhead()
{
    {
        std::lock_guard lLock(FMutex);
        FStopping = true;
    }
    FChanged.notify_all();
    FThread.join();
}

void FramesAhead::Read()
{
    for (;;) {
        {
            std::unique_lock lLock(FMutex);
            FChanged.wait(lLock, [this] { return FStopping || FFrames.size() < kFramesAhead; });
            if (FStopping)
                return;
        }
        VideoFrame lFrame;
        bool lGot = false;
        std::exception_ptr lError;
        try {
            // Decoding runs without the lock, so Next can take queued frames meanwhile. Only this
            // thread adds frames, so the room found above is still there afterwards.
            lGot = FReader.Next(lFrame);
        } catch (...) {
            lError = std::current_exception();
        }
        {
            std::lock_guard lLock(FMutex);
            if (lGot)
                FFrames.push_back(std::move(lFrame));
            FEnded = !lGot;
            FError = lError;
        }
        FChanged.notify_all();
        if (!lGot)
            return;
    }
}

bool FramesAhead::Next(VideoFrame &aFrame)
{
    std::unique_lock lLock(FMutex);
    FChanged.wait(lLock, [this] { return !FFrames.empty() || FEnded; });
    // Queued frames go out before the end or an error shows. Neither is cleared, so a further call
    // returns false or throws again.
    if (FFrames.empty()) {
        if (FError)
            std::rethrow_exception(FError);
        return false;
    }
    aFrame = std::move(FFrames.front());
    FFrames.pop_front();
    lLock.unlock();
    FChanged.notify_all();
    return true;
}

}  // namespace quorvex::video
