// The face analysis the command line runs, on one TFaceAnalyzer whose engines start once.
#pragma once

#include "FaceAnalyzer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvex::cli {

struct FaceReport {
    TFaceBaseInfo info;
    std::optional<std::vector<uint8_t>> feature;  // nullopt: no feature could be extracted for this face
};

class FaceEngine {
public:
    // Timing lines of the analysis go to `log` when it is set.
    explicit FaceEngine(TOnLogEvent log);

    // Starts the detection, recognition, age and gender engines with the window's settings. Returns an empty
    // text when all started, else which did not, with their codes.
    std::string Start();

    // The window's analysis: the feature of the first face that yields one, and how many faces were found.
    std::optional<std::vector<uint8_t>> FirstFeature(const platform::Bitmap &bitmap, size_t &faceCount);
    // Every face with its box, orientation, age, gender and own feature, in detection order.
    std::vector<FaceReport> Analyze(const platform::Bitmap &bitmap);
    // The similarity of two features (0 to 100); nullopt when the recognition engine refuses them.
    std::optional<float> Match(std::span<const uint8_t> a, std::span<const uint8_t> b);

private:
    TFaceAnalyzer analyzer_;
};

} // namespace quorvex::cli
