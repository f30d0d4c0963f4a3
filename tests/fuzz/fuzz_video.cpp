// libFuzzer: any bytes as a video file, read from memory through the demuxers and decoders a file would meet.
// The reader either hands out frames until the end or throws VideoError; nothing else may happen.
#include "VideoReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    // Enough frames to reach the decoders' later paths without letting one input run for long.
    constexpr int kMaxFrames = 32;
    try {
        quorvex::video::VideoReader lReader({aData, aSize}, "fuzz input", 0);
        quorvex::video::VideoFrame lFrame;
        for (int i = 0; i < kMaxFrames && lReader.Next(lFrame); ++i) {
        }
    } catch (const quorvex::video::VideoError &) {
    }
    return 0;
}
