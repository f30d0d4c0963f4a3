// The command line's reading of the wrapper's analysis: its failures as exceptions with the words the reports
// show, and the similarity of two features held as bytes.
#pragma once

#include "FaceAnalyzer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace quorvex::cli {

// The face engine failed on a picture (it refused it, or ran out of memory); the message says what failed.
class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the file for the analysis the command line runs (the wrapper's default settings), at the size it needs
// (TFaceAnalyzer::AnalysisSide); throws PictureError as ReadPicture (Pictures.h) does.
platform::PictureRows ReadPictureForAnalysis(const std::string &aPath);

// Every face with its box (in the picture's pixels), orientation, age, gender and own feature, in detection
// order, from rows read for the analysis (ReadPictureForAnalysis), whose pixels it takes over. Throws EngineError
// when detection fails.
std::vector<TAnalysedFace> EveryFace(TFaceAnalyzer &aAnalyzer, platform::PictureRows &&aRows);
// The first face that yields a feature (nullopt: none), and how many faces were found. Throws EngineError when
// the analysis failed before any feature was taken.
std::optional<TAnalysedFace> FirstFace(TFaceAnalyzer &aAnalyzer, platform::PictureRows &&aRows, size_t &aFaceCount);
// The feature of FirstFace.
std::optional<std::vector<uint8_t>> FirstFeature(TFaceAnalyzer &aAnalyzer, platform::PictureRows &&aRows,
                                                 size_t &aFaceCount);
// The similarity of two features (0 to 100); nullopt when the recognition engine refuses them.
std::optional<float> Similarity(TFaceAnalyzer &aAnalyzer, std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace quorvex::cli
