// The face analysis the command line runs, on one TFaceAnalyzer whose engines start once.
#pragma once

#include "FaceAnalyzer.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex::cli {

// The face engine failed on a picture (it refused it, or ran out of memory); the message says what failed.
class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FaceReport {
    TFaceBaseInfo info;
    std::optional<std::vector<uint8_t>> feature;  // nullopt: no feature could be extracted for this face
};

class FaceEngine {
public:
    // Timing lines of the analysis go to `log` when it is set. aThreads: the engines' threads, 0 for the
    // engine's default.
    explicit FaceEngine(TOnLogEvent aLog, int32_t aThreads = 0);

    // Starts the detection, recognition, age and gender engines with the window's settings. Returns an empty
    // text when all started, else which did not, with their codes.
    std::string Start();

    // The window's analysis: the feature of the first face that yields one, and how many faces were found.
    // Throws EngineError when the analysis failed before any feature was taken.
    std::optional<std::vector<uint8_t>> FirstFeature(const platform::Bitmap &aBitmap, size_t &aFaceCount);
    // Every face with its box, orientation, age, gender and own feature, in detection order; the stage timing
    // lines go to the log. Throws EngineError when detection fails.
    std::vector<FaceReport> Analyze(const platform::Bitmap &aBitmap);
    // The similarity of two features (0 to 100); nullopt when the recognition engine refuses them.
    std::optional<float> Match(std::span<const uint8_t> a, std::span<const uint8_t> b);

private:
    void LogStage(const char16_t *aPrefix, std::chrono::steady_clock::time_point aStart) const;

    TFaceAnalyzer FAnalyzer;
};

}  // namespace quorvex::cli
