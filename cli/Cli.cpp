/*
 * Turns an argument list into one command's run and an exit status. Run parses the arguments,
 * answers help and version itself, sets the model folder and then hands over to the function
 * RunnerOf picks. Engines::Get starts the face engine on its first call, so arguments that do not
 * parse cost no engine start. A failed start is reported where it happens and travels up as
 * EngineStartError, which Run turns into a status without a second message.
 */
#include "Cli.h"

#include "AnalysisSettings.h"

#include "Commands.h"
#include "Json.h"
#include "Options.h"
#include "model_folder.h"

#include <cstdlib>

#ifndef QUORVEX_VERSION
#define QUORVEX_VERSION "unknown"
#endif

namespace quorvex::cli {

namespace {

using CommandRunner = int (*)(const Options &, std::ostream &, std::ostream &, const Verbose &);

CommandRunner RunnerOf(Command aCommand)
{
    switch (aCommand) {
    case Command::Compare: return RunCompare;
    case Command::Analyze: return RunAnalyze;
    case Command::Find: return RunFind;
    case Command::Index: return RunIndex;
    case Command::Track: return RunTrack;
    case Command::People: return RunPeople;
    case Command::None: break;
    }
    return nullptr;
}

}  // namespace

// FEngine is set only after StartEngines has succeeded, so a failed start leaves it empty and a
// later call tries again. The log sink and thread count are set before the start.
TFaceAnalyzer &Engines::Get()
{
    if (FEngine)
        return *FEngine;
    const Clock::time_point lStart = Clock::now();
    auto lEngine = std::make_unique<TFaceAnalyzer>();
    lEngine->SetOnLog(FVerbose.LogSink());
    lEngine->SetThreads(FThreads);
    const std::string lFailed = face::StartEngines(*lEngine, FWithTracking);
    if (!lFailed.empty()) {
        const char *lModels = std::getenv("QUORVEX_MODELS");
        // Only words the hint: --models wins, then QUORVEX_MODELS, where an empty value counts as
        // unset, else a general phrase.
        const std::string lFolder = FModelsDir            ? *FModelsDir
                                    : lModels && *lModels ? lModels
                                                          : "the models folder beside the program";
        Complain(FErr,
                 "the face engine could not start: " + lFailed + "; are the models in " + lFolder + "? (--models DIR)");
        throw EngineStartError(lFailed);
    }
    FVerbose.Line("face engines started in " + std::to_string(MillisecondsSince(lStart)) + " ms");
    FEngine = std::move(lEngine);
    return *FEngine;
}

void Complain(std::ostream &aErr, const std::string &aText)
{
    aErr << "quorvex-cli: " << TextSafe(aText) << "\n";
}

int Run(const std::vector<std::string> &aArgs, std::ostream &aOut, std::ostream &aErr)
{
    Options lOptions;
    try {
        lOptions = ParseArguments(aArgs);
    } catch (const UsageError &lError) {
        Complain(aErr, lError.what());
        aErr << "Try 'quorvex-cli --help'.\n";
        return kExitUsage;
    }
    if (lOptions.help) {
        aOut << UsageText();
        return kExitOk;
    }
    if (lOptions.version) {
        aOut << "quorvex-cli " << QUORVEX_VERSION << "\n";
        return kExitOk;
    }
    // Every run names its own folder (none: the engine's default), since Run may be called again in a process.
    if (FaceEngine_SetModelFolder(lOptions.modelsDir ? lOptions.modelsDir->c_str() : nullptr) != MERR_NONE) {
        Complain(aErr, "out of memory");
        return kExitEngineFailed;
    }
    const Verbose lVerbose(aErr, lOptions.verbose);
    try {
        // RunnerOf gives null for Command::None, so this call relies on ParseArguments naming a
        // command whenever neither help nor version is set.
        return RunnerOf(lOptions.command)(lOptions, aOut, aErr, lVerbose);
    } catch (const EngineStartError &) {
        return kExitEngineFailed;  // already said
    }
}

}  // namespace quorvex::cli
