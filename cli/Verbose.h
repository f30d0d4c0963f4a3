// Timing lines on standard error, for --verbose.
#pragma once

#include "FaceAnalyzer.h"

#include <chrono>
#include <ostream>
#include <string>

namespace quorvex::cli {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point aStart);

class Verbose {
public:
    Verbose(std::ostream &aErr, bool aEnabled) : FErr(aEnabled ? &aErr : nullptr) {}
    // "quorvex-cli: TEXT" when enabled.
    void Line(const std::string &aText) const;
    // A sink for the wrapper's stage timing lines, written as they come; empty when disabled.
    TOnLogEvent LogSink() const;

private:
    std::ostream *FErr;
};

}  // namespace quorvex::cli
