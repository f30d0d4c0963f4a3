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

// Base64 of the feature without the line breaks the encoder puts after every 76 characters.
std::string FeatureText(const std::vector<uint8_t> &aFeature);
// "male", "female" or "unknown".
const char *GenderWord(int32_t aGender);
// A face box as a JSON array [left, top, right, bottom], and as text "left top right bottom".
std::string BoxJson(const IMG_RECT &aBox);
std::string BoxText(const IMG_RECT &aBox);
// A similarity with the two decimals the window shows ("61.43").
std::string SimilarityText(float aSimilarity);
// A time in a video, in seconds with two decimals ("3.40").
std::string SecondsText(double aSeconds);

// One line: the names, then the similarity with the verdict or the error.
std::string ComparisonLine(const Comparison &aRow, bool aJson);
// The picture's size and its faces (text: one line for the picture, two per face), or its error.
std::string AnalysisLines(const PictureReport &aReport, bool aJson);

}  // namespace quorvex::cli
