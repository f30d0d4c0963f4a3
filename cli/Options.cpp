#include "Options.h"

#include <iterator>
#include <string_view>

namespace quorvex::cli {

namespace {

bool IsValueOption(std::string_view name)
{
    return name == "--models" || name == "--pairs" || name == "--annotate" || name == "--threads";
}

void SetFlag(Options &options, std::string_view name)
{
    if (name == "--json")
        options.json = true;
    else if (name == "--verbose" || name == "-v")
        options.verbose = true;
    else if (name == "--help" || name == "-h")
        options.help = true;
    else if (name == "--version")
        options.version = true;
    else
        throw UsageError("unknown option " + std::string(name));
}

// The engine's thread count: a whole number from 1 to 1024.
int ThreadCount(const std::string &value)
{
    const bool digits = value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
    const int count = digits ? std::stoi(value) : 0;
    if (count < 1 || count > 1024)
        throw UsageError("--threads needs a whole number from 1 to 1024");
    return count;
}

void SetValue(Options &options, std::string_view name, const std::string &value)
{
    if (value.empty())
        throw UsageError(std::string(name) + " needs a value");
    if (name == "--models")
        options.modelsDir = value;
    else if (name == "--pairs")
        options.pairsFile = value;
    else if (name == "--threads")
        options.threads = ThreadCount(value);
    else
        options.annotateTo = value;
}

struct CommandWord {
    std::string_view word;
    Command command;
};

// A new command adds its word here, its checks to Check and its runner to the dispatch.
constexpr CommandWord kCommands[] = {
    {"compare", Command::Compare},
    {"analyze", Command::Analyze},
};

// "compare or analyze", for the messages.
std::string CommandList()
{
    std::string list;
    for (size_t i = 0; i < std::size(kCommands); ++i)
        list += (i == 0 ? "" : i + 1 == std::size(kCommands) ? " or " : ", ") + std::string(kCommands[i].word);
    return list;
}

void SetCommand(Options &options, const std::string &word)
{
    for (const CommandWord &command : kCommands) {
        if (word == command.word) {
            options.command = command.command;
            return;
        }
    }
    throw UsageError("unknown command \"" + word + "\" (" + CommandList() + ")");
}

void Check(const Options &options)
{
    if (options.help || options.version)
        return;
    switch (options.command) {
    case Command::None:
        throw UsageError("no command given (" + CommandList() + ")");
    case Command::Compare:
        if (options.annotateTo)
            throw UsageError("--annotate belongs to analyze");
        if (options.pairsFile && !options.files.empty())
            throw UsageError("compare takes either two pictures or --pairs FILE, not both");
        if (!options.pairsFile && options.files.size() != 2)
            throw UsageError("compare needs two pictures (or --pairs FILE)");
        break;
    case Command::Analyze:
        if (options.pairsFile)
            throw UsageError("--pairs belongs to compare");
        if (options.files.empty())
            throw UsageError("analyze needs at least one picture");
        if (options.annotateTo && options.files.size() != 1)
            throw UsageError("--annotate draws one picture: give analyze a single picture with it");
        break;
    }
}

} // namespace

Options ParseArguments(const std::vector<std::string> &args)
{
    Options options;
    bool optionsEnded = false;
    bool commandSeen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            const size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            if (IsValueOption(name)) {
                if (equals != std::string::npos)
                    SetValue(options, name, arg.substr(equals + 1));
                else if (i + 1 < args.size())
                    SetValue(options, name, args[++i]);
                else
                    throw UsageError(name + " needs a value");
            } else if (equals != std::string::npos) {
                throw UsageError(name + " takes no value");
            } else {
                SetFlag(options, name);
            }
        } else if (!commandSeen) {
            SetCommand(options, arg);
            commandSeen = true;
        } else {
            options.files.push_back(arg);
        }
    }
    Check(options);
    return options;
}

std::string UsageText()
{
    return R"(Usage:
  quorvex-cli compare A B [--json]
  quorvex-cli compare --pairs FILE [--json]
  quorvex-cli analyze IMAGE... [--json] [--annotate OUT.png]

Compares the faces in pictures (JPEG, BMP or PNG) and lists the faces with their age, gender and feature.

Commands:
  compare A B          similarity (0-100) of the first face of A and the first face of B, and whether
                       they show the same person (similarity of 50 or more)
  compare --pairs FILE one line per row of the CSV file FILE, whose first two columns name the pictures
                       (relative to FILE's folder); a first row without picture names is a header
  analyze IMAGE...     every face of each picture: box, orientation, age, gender, feature (Base64)

Options:
  --json               one JSON object per line
  --annotate OUT       write the picture with numbered, labelled face boxes to OUT (analyze, one picture)
  --models DIR         the folder of the face models (default: models beside the program, or $QUORVEX_MODELS)
  --threads N          the face engine's threads (default: $QUORVEX_THREADS, else every core)
  --verbose, -v        timing lines on standard error
  --help, -h           this text
  --version            the version

Exit status: 0 done; 1 a picture has no face; 2 a file is unreadable or unsupported; 3 the face engine
could not start; 64 a usage error.
)";
}

} // namespace quorvex::cli
