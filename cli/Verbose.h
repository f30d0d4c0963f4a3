// Timing lines on standard error, for --verbose.
#pragma once

#include "FaceAnalyzer.h"

#include <chrono>
#include <ostream>
#include <string>

namespace quorvex::cli {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start);

class Verbose {
public:
    Verbose(std::ostream &err, bool enabled) : err_(enabled ? &err : nullptr) {}
    // "quorvex-cli: TEXT" when enabled.
    void Line(const std::string &text) const;
    // A sink for the wrapper's stage timing lines, written as they come; empty when disabled.
    TOnLogEvent LogSink() const;

private:
    std::ostream *err_;
};

}  // namespace quorvex::cli
