#include "Cli.h"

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

CommandRunner RunnerOf(Command command)
{
    switch (command) {
    case Command::Compare: return RunCompare;
    case Command::Analyze: return RunAnalyze;
    case Command::Find: return RunFind;
    case Command::Index: return RunIndex;
    case Command::None: break;
    }
    return nullptr;
}

}  // namespace

FaceEngine &Engines::Get()
{
    if (engine_)
        return *engine_;
    const Clock::time_point start = Clock::now();
    auto engine = std::make_unique<FaceEngine>(verbose_.LogSink());
    const std::string failed = engine->Start();
    if (!failed.empty()) {
        const char *models = std::getenv("QUORVEX_MODELS");
        const std::string folder = modelsDir_          ? *modelsDir_
                                   : models && *models ? models
                                                       : "the models folder beside the program";
        Complain(err_,
                 "the face engine could not start: " + failed + "; are the models in " + folder + "? (--models DIR)");
        throw EngineStartError(failed);
    }
    verbose_.Line("face engines started in " + std::to_string(MillisecondsSince(start)) + " ms");
    engine_ = std::move(engine);
    return *engine_;
}

void Complain(std::ostream &err, const std::string &text)
{
    err << "quorvex-cli: " << TextSafe(text) << "\n";
}

int Run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    Options options;
    try {
        options = ParseArguments(args);
    } catch (const UsageError &error) {
        Complain(err, error.what());
        err << "Try 'quorvex-cli --help'.\n";
        return kExitUsage;
    }
    if (options.help) {
        out << UsageText();
        return kExitOk;
    }
    if (options.version) {
        out << "quorvex-cli " << QUORVEX_VERSION << "\n";
        return kExitOk;
    }
    // Every run names its own folder (none: the engine's default), since Run may be called again in a process.
    if (FaceEngine_SetModelFolder(options.modelsDir ? options.modelsDir->c_str() : nullptr) != MERR_NONE) {
        Complain(err, "out of memory");
        return kExitEngineFailed;
    }
    if (options.threads)
        setenv("QUORVEX_THREADS", std::to_string(*options.threads).c_str(), 1);
    const Verbose verbose(err, options.verbose);
    try {
        return RunnerOf(options.command)(options, out, err, verbose);
    } catch (const EngineStartError &) {
        return kExitEngineFailed;  // already said
    }
}

}  // namespace quorvex::cli
