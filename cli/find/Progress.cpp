#include "Progress.h"

#include <unistd.h>

#include <algorithm>

namespace quorvex::cli::find {

namespace {

// Short runs stay silent; a drawn line is refreshed at most this often.
constexpr Progress::Clock::duration kQuietStart = std::chrono::seconds(1);
constexpr Progress::Clock::duration kRedrawEvery = std::chrono::milliseconds(250);

std::string MinutesAndSeconds(Progress::Clock::duration duration)
{
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    const std::string rest = std::to_string(seconds % 60);
    return std::to_string(seconds / 60) + ":" + (rest.size() < 2 ? "0" : "") + rest;
}

}  // namespace

Progress::Progress(std::ostream &err, bool terminal) : err_(err), terminal_(terminal) {}

std::string Progress::Line(size_t done, size_t total, size_t faces, Clock::duration elapsed)
{
    std::string line = std::to_string(done) + "/" + std::to_string(total) + " pictures, " + std::to_string(faces) +
                       (faces == 1 ? " face, " : " faces, ") + MinutesAndSeconds(elapsed) + " elapsed";
    if (done > 0 && done < total)
        line += ", about " + MinutesAndSeconds(elapsed * static_cast<long>(total - done) / static_cast<long>(done)) +
                " left";
    return line;
}

void Progress::Update(size_t done, size_t total, size_t faces)
{
    const Clock::time_point now = Clock::now();
    if (!terminal_ || now - start_ < kQuietStart || now - drawn_ < kRedrawEvery)
        return;
    drawn_ = now;
    const std::string line = "quorvex-cli: " + Line(done, total, faces, now - start_);
    err_ << "\r" << line << std::string(width_ > line.size() ? width_ - line.size() : 0, ' ') << std::flush;
    width_ = std::max(width_, line.size());
}

void Progress::Finish()
{
    if (width_ > 0)
        err_ << "\r" << std::string(width_, ' ') << "\r" << std::flush;
    width_ = 0;
}

bool StandardErrorIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace quorvex::cli::find
