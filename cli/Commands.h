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
int RunCompare(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose);
// analyze IMAGE... [--annotate OUT].
int RunAnalyze(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose);
// find QUERY FOLDER_OR_PICTURE... [--top N] [--min-similarity S] [--index FILE].
int RunFind(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose);
// index FOLDER... [--index FILE].
int RunIndex(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose);

// The engines could not start; the reason has been written to the error stream already.
class EngineStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The face engines of a run: started when the first picture needs them, so that a run whose files all fail
// never waits for the models, and once for the whole run.
class Engines {
public:
    Engines(const Options &options, const Verbose &verbose, std::ostream &err)
        : modelsDir_(options.modelsDir), verbose_(verbose), err_(err)
    {
    }
    // Throws EngineStartError when they cannot start.
    FaceEngine &Get();

private:
    std::optional<std::string> modelsDir_;  // --models, already handed to the engine
    const Verbose &verbose_;
    std::ostream &err_;
    std::unique_ptr<FaceEngine> engine_;
};

// The first line of a message on standard error: "quorvex-cli: " and the text, control characters escaped.
void Complain(std::ostream &err, const std::string &text);

}  // namespace quorvex::cli
