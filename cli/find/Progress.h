// A progress line on standard error for long runs: pictures (or video frames) done / total, faces found, elapsed
// and remaining time. It is drawn only on a terminal, only once the work has lasted a moment, and at most a few times a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

namespace quorvex::cli::find {

// The frames of the videos among the files counted, done of total; none when there are no videos.
struct Frames {
    size_t done = 0;
    size_t total = 0;
};

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // `terminal`: whether err is a terminal; nothing is drawn otherwise. `items` names what is counted.
    Progress(std::ostream &aErr, bool aTerminal, std::string aItems = "pictures");
    void Update(size_t aDone, size_t aTotal, size_t aFaces, Frames aFrames = {});
    // Clears the line, so that later messages start on a clean line.
    void Finish();

    // The line for these figures, e.g. "12/340 pictures, 25 faces, 0:14 elapsed, about 6:20 left". With videos
    // among them, "2/5 files, 120/900 frames, ..."; the time left counts a frame as much as a picture, since
    // each is analysed as one.
    static std::string Line(size_t aDone, size_t aTotal, size_t aFaces, Clock::duration aElapsed,
                            const std::string &aItems = "pictures", Frames aFrames = {});

private:
    std::ostream &FErr;
    bool FTerminal;
    std::string FItems;
    Clock::time_point FStart = Clock::now();
    Clock::time_point FDrawn{};
    size_t FWidth = 0;  // of the line on screen
};

// True when standard error is a terminal.
bool StandardErrorIsTerminal();

}  // namespace quorvex::cli::find
