/*
 * Draws a single progress line and rewrites it in place. Update decides whether to draw at all,
 * Line builds the text and the estimate from the counts and the elapsed time, and FWidth carries
 * the widest line drawn so far from one call to the next, so that leftovers are covered and Finish
 * can wipe the line.
 */
#include "Progress.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace quorvex::cli::find {

namespace {

// Short runs stay silent; a drawn line is refreshed at most this often.
constexpr Progress::Clock::duration kQuietStart = std::chrono::seconds(1);
constexpr Progress::Clock::duration kRedrawEvery = std::chrono::milliseconds(250);

std::string MinutesAndSeconds(Progress::Clock::duration aDuration)
{
    // 65 s gives 1:05; there are no hours, so 3600 s gives 60:00.
    const long long lSeconds = std::chrono::duration_cast<std::chrono::seconds>(aDuration).count();
    const std::string lRest = std::to_string(lSeconds % 60);
    return std::to_string(lSeconds / 60) + ":" + (lRest.size() < 2 ? "0" : "") + lRest;
}

}  // namespace

Progress::Progress(std::ostream &aErr, bool aTerminal, std::string aItems)
    : FErr(aErr), FTerminal(aTerminal), FItems(std::move(aItems))
{
}

std::string Progress::Line(size_t aDone, size_t aTotal, size_t aFaces, Clock::duration aElapsed,
                           const std::string &aItems, Frames aFrames)
{
    const bool lVideos = aFrames.total > 0;
    std::string lLine =
        std::to_string(aDone) + "/" + std::to_string(aTotal) + " " + (lVideos ? "files" : aItems) + ", " +
        (lVideos ? std::to_string(aFrames.done) + "/" + std::to_string(aFrames.total) + " frames, " : "") +
        std::to_string(aFaces) + (aFaces == 1 ? " face, " : " faces, ") + MinutesAndSeconds(aElapsed) + " elapsed";
    const size_t lDone = aDone + aFrames.done;
    const size_t lTotal = aTotal + aFrames.total;
    // With 2/5 files and 118/895 frames after 60 s, 120 of 900 are done and 60 * 780 / 120 gives
    // 6:30 left. The test also keeps a zero count out of the division.
    if (lDone > 0 && lDone < lTotal)
        lLine += ", about " +
                 MinutesAndSeconds(aElapsed * static_cast<long>(lTotal - lDone) / static_cast<long>(lDone)) + " left";
    return lLine;
}

void Progress::Update(size_t aDone, size_t aTotal, size_t aFaces, Frames aFrames)
{
    const Clock::time_point lNow = Clock::now();
    if (!FTerminal || lNow - FStart < kQuietStart || lNow - FDrawn < kRedrawEvery)
        return;
    FDrawn = lNow;
    const std::string lLine = "quorvex-cli: " + Line(aDone, aTotal, aFaces, lNow - FStart, FItems, aFrames);
    // After a 60-character line, one of 55 gets 5 spaces.
    FErr << "\r" << lLine << std::string(FWidth > lLine.size() ? FWidth - lLine.size() : 0, ' ') << std::flush;
    FWidth = std::max(FWidth, lLine.size());
}

void Progress::Finish()
{
    // Without a drawn line nothing is written, so a second call or one off a terminal has no
    // effect.
    if (FWidth > 0)
        FErr << "\r" << std::string(FWidth, ' ') << "\r" << std::flush;
    FWidth = 0;
}

bool StandardErrorIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace quorvex::cli::find
