// The commands of quorvex-cli. Each runs with its checked options, writes results to `out` and messages to
// `err`, and returns the exit status (the largest of its failures).
#pragma once

#include "FaceEngine.h"
#include "Options.h"
#include "Verbose.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <stdexcept>

namespace quorvex::cli {

// compare A B, and compare --pairs FILE.
int RunCompare(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose);
// analyze IMAGE... [--annotate OUT].
int RunAnalyze(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose);
// find QUERY FOLDER_OR_PICTURE... [--top N] [--min-similarity S] [--index FILE].
int RunFind(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose);
// index FOLDER... [--index FILE].
int RunIndex(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose);
// track VIDEO... [--fps F].
int RunTrack(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose);
// people PLACE... [--index FILE] [--min-faces N] [--sheet OUT.html] [--recluster].
int RunPeople(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose);

// The engines could not start; the reason has been written to the error stream already.
class EngineStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The face engines of a run: started when the first picture needs them, so that a run whose files all fail
// never waits for the models, and once for the whole run.
class Engines {
public:
    Engines(const Options &aOptions, const Verbose &aVerbose, std::ostream &aErr)
        : Engines(aOptions, aVerbose, aErr, aOptions.threads.value_or(0))
    {
    }
    // aThreads: the engines' threads, 0 for the engine's default.
    Engines(const Options &aOptions, const Verbose &aVerbose, std::ostream &aErr, int32_t aThreads)
        : FModelsDir(aOptions.modelsDir), FThreads(aThreads), FVerbose(aVerbose), FErr(aErr)
    {
    }
    // The tracking engine starts too (videos need it); call before the first Get.
    void AddTracking() { FWithTracking = true; }
    // Throws EngineStartError when they cannot start.
    TFaceAnalyzer &Get();

private:
    std::optional<std::string> FModelsDir;  // --models, already handed to the engine
    int32_t FThreads;
    const Verbose &FVerbose;
    std::ostream &FErr;
    bool FWithTracking = false;
    std::unique_ptr<TFaceAnalyzer> FEngine;
};

// The first line of a message on standard error: "quorvex-cli: " and the text, control characters escaped.
void Complain(std::ostream &aErr, const std::string &aText);

}  // namespace quorvex::cli
