// The analysis of one picture for the index, through the wrapper: the picture read by its content at the size the
// analysis needs (platform::ReadPictureRows), then the analysis every program runs (TFaceAnalyzer::AnalyseFaces),
// of which the index keeps every face that yields a feature, with its box in the picture's pixels and its
// estimated age.
#pragma once

#include "FaceAnalyzer.h"
#include "IndexRefresh.h"

#include <memory>
#include <string>

namespace quorvex::collection {

// One per worker thread, with engines of its own; the program links the engine behind the wrapper.
class FaceAnalyser : public PictureAnalyser {
public:
    // Starts the engines on aThreads threads (0: the engine's default); throws std::runtime_error, saying which
    // did not start, when they cannot.
    explicit FaceAnalyser(int32_t aThreads = 0);
    // The picture's rows at the size the analysis needs (the engine's default scale, which the analysers keep),
    // or why it cannot be read: for AnalyseRead. Needs no engine, so it may run on any thread.
    static std::unique_ptr<ReadPicture> Read(const std::string &aPath);
    // A picture that cannot be read gives `error` (the reader's words, without the path); an analysis that
    // fails gives `engineError` (the engine's words).
    PictureAnalysis Analyse(const std::string &aPath) override;
    PictureAnalysis AnalyseRead(const std::string &aPath, std::unique_ptr<ReadPicture> aPicture) override;
    // The engines, for the other analyses of a worker (a video's), which need no second set.
    TFaceAnalyzer &Engine() { return FAnalyzer; }

private:
    TFaceAnalyzer FAnalyzer;
};

}  // namespace quorvex::collection
