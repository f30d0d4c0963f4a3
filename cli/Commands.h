// The commands of quorvex-cli. Each runs with its checked options, writes results to `out` and messages to
// `err`, and returns the exit status (the largest of its failures).
#pragma once

#include "FaceEngine.h"
#include "Options.h"
#include "Verbose.h"

#include <ostream>

namespace quorvex::cli {

// compare A B, and compare --pairs FILE.
int RunCompare(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose);
// analyze IMAGE... [--annotate OUT].
int RunAnalyze(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose);
// find QUERY FOLDER_OR_PICTURE... [--top N] [--min-similarity S] [--index FILE].
int RunFind(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose);
// index FOLDER... [--index FILE].
int RunIndex(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose);

// Starts the engines once for the whole run; false, with the reason on err, when they cannot start.
bool StartEngine(FaceEngine &engine, const Verbose &verbose, std::ostream &err);

} // namespace quorvex::cli
