// The analysis of one picture for the face collection's index, on the command line's face engine: every face
// whose feature could be taken, with its box.
#pragma once

#include "FaceEngine.h"
#include "IndexRefresh.h"

#include <string>

namespace quorvex::cli {

// One per worker thread, with engines of its own. Throws std::runtime_error when they cannot start.
class EngineAnalyser : public collection::PictureAnalyser {
public:
    // aThreads: the engines' threads, 0 for the engine's default.
    explicit EngineAnalyser(int32_t aThreads);
    collection::PictureAnalysis Analyse(const std::string &aPath) override;

private:
    TFaceAnalyzer FEngine;
};

}  // namespace quorvex::cli
