// The results of the commands as text lines or as one JSON object per line.
#pragma once

#include "FaceAnalyzer.h"
#include "Cli.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvex::cli {

// The recognition engine's similarity runs from 0 to 100; from 50 on, two faces show the same person.
constexpr float kSamePersonThreshold = 50.0f;

struct Comparison {
    std::string a;  // as the user named them
    std::string b;
    std::optional<float> similarity;
    ExitCode code = kExitOk;
    std::string error;
};

struct PictureReport {
    std::string file;
    int width = 0;
    int height = 0;
    std::vector<TAnalysedFace> faces;
    ExitCode code = kExitOk;
    std::string error;
};

// One line: the names, then the similarity with the verdict or the error.
std::string ComparisonLine(const Comparison &aRow, bool aJson);
// The picture's size and its faces (text: one line for the picture, two per face), or its error.
std::string AnalysisLines(const PictureReport &aReport, bool aJson);

}  // namespace quorvex::cli
