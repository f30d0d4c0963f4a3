#include "Cli.h"

#include "Commands.h"
#include "Options.h"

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
    case Command::Compare:
        return RunCompare;
    case Command::Analyze:
        return RunAnalyze;
    case Command::None:
        break;
    }
    return nullptr;
}

} // namespace

bool StartEngine(FaceEngine &engine, const Verbose &verbose, std::ostream &err)
{
    const Clock::time_point start = Clock::now();
    const std::string failed = engine.Start();
    if (!failed.empty()) {
        const char *models = std::getenv("QUORVEX_MODELS");
        err << "quorvex-cli: the face engine could not start: " << failed << "; are the models in "
            << (models && *models ? models : "the models folder beside the program") << "? (--models DIR)\n";
        return false;
    }
    verbose.Line("face engines started in " + std::to_string(MillisecondsSince(start)) + " ms");
    return true;
}

int Run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    Options options;
    try {
        options = ParseArguments(args);
    } catch (const UsageError &error) {
        err << "quorvex-cli: " << error.what() << "\nTry 'quorvex-cli --help'.\n";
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
    if (options.modelsDir)
        setenv("QUORVEX_MODELS", options.modelsDir->c_str(), 1);
    if (options.threads)
        setenv("QUORVEX_THREADS", std::to_string(*options.threads).c_str(), 1);
    const Verbose verbose(err, options.verbose);
    return RunnerOf(options.command)(options, out, err, verbose);
}

} // namespace quorvex::cli
