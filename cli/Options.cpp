#include "Options.h"

#include <charconv>
#include <iterator>
#include <string_view>

namespace quorvex::cli {

namespace {

bool IsValueOption(std::string_view name)
{
    return name == "--models" || name == "--pairs" || name == "--annotate" || name == "--threads" ||
           name == "--index" || name == "--top" || name == "--min-similarity";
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

// A whole decimal number from 1 up.
size_t TopCount(const std::string &value)
{
    size_t count = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (error != std::errc() || end != value.data() + value.size() || count == 0)
        throw UsageError("--top needs a whole number of 1 or more, not \"" + value + "\"");
    return count;
}

// A similarity from 0 to 100.
float Similarity(const std::string &value)
{
    float similarity = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), similarity);
    if (error != std::errc() || end != value.data() + value.size() || !(similarity >= 0 && similarity <= 100))
        throw UsageError("--min-similarity needs a number from 0 to 100, not \"" + value + "\"");
    return similarity;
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
    else if (name == "--index")
        options.indexFile = value;
    else if (name == "--top")
        options.top = TopCount(value);
    else if (name == "--min-similarity")
        options.minSimilarity = Similarity(value);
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
    {"find", Command::Find},
    {"index", Command::Index},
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

void CheckNoFindOptions(const Options &options, const std::string &command)
{
    if (options.indexFile)
        throw UsageError("--index belongs to find and index, not " + command);
    if (options.top || options.minSimilarity)
        throw UsageError(std::string(options.top ? "--top" : "--min-similarity") + " belongs to find, not " + command);
}

void CheckFindOrIndex(const Options &options)
{
    const bool find = options.command == Command::Find;
    if (options.pairsFile || options.annotateTo)
        throw UsageError(std::string(options.pairsFile ? "--pairs" : "--annotate") + " does not belong to " +
                         (find ? "find" : "index"));
    if (find && options.files.size() < 2)
        throw UsageError("find needs a query picture and at least one folder or picture to search");
    if (!find && options.files.empty())
        throw UsageError("index needs at least one folder");
    if (!find && (options.top || options.minSimilarity))
        throw UsageError(std::string(options.top ? "--top" : "--min-similarity") + " belongs to find, not index");
}

void Check(const Options &options)
{
    if (options.help || options.version)
        return;
    switch (options.command) {
    case Command::None: throw UsageError("no command given (" + CommandList() + ")");
    case Command::Compare:
        CheckNoFindOptions(options, "compare");
        if (options.annotateTo)
            throw UsageError("--annotate belongs to analyze");
        if (options.pairsFile && !options.files.empty())
            throw UsageError("compare takes either two pictures or --pairs FILE, not both");
        if (!options.pairsFile && options.files.size() != 2)
            throw UsageError("compare needs two pictures (or --pairs FILE)");
        break;
    case Command::Analyze:
        CheckNoFindOptions(options, "analyze");
        if (options.pairsFile)
            throw UsageError("--pairs belongs to compare");
        if (options.files.empty())
            throw UsageError("analyze needs at least one picture");
        if (options.annotateTo && options.files.size() != 1)
            throw UsageError("--annotate draws one picture: give analyze a single picture with it");
        break;
    case Command::Find:
    case Command::Index: CheckFindOrIndex(options); break;
    }
}

}  // namespace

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
  quorvex-cli find QUERY FOLDER_OR_PICTURE... [--json] [--top N] [--min-similarity S] [--index FILE]
  quorvex-cli index FOLDER... [--json] [--index FILE]

Compares the faces in pictures (JPEG, BMP, PNG, GIF, TIFF or WebP, read by their content whatever their name)
and lists the faces with their age, gender and feature.

Commands:
  compare A B          similarity (0-100) of the first face of A and the first face of B, and whether
                       they show the same person (similarity of 50 or more)
  compare --pairs FILE one line per row of the CSV file FILE, whose first two columns name the pictures
                       (relative to FILE's folder); a first row without picture names is a header
  analyze IMAGE...     every face of each picture: box, orientation, age, gender, feature (Base64)
  find QUERY PLACE...  every face under the folders (recursively) and pictures that shows the person of the
                       first face of QUERY, best first; the features are kept in an index so that the next
                       search analyses only new and changed pictures
  index FOLDER...      builds or refreshes the folders' indexes without a query

Options:
  --json               one JSON object per line
  --annotate OUT       write the picture with numbered, labelled face boxes to OUT (analyze, one picture)
  --top N              find: at most the N most similar faces (alone: the N nearest, whatever their similarity)
  --min-similarity S   find: faces of similarity S (0-100) or more (default 50: the same person)
  --index FILE         find, index: the index file (default: .quorvex-index.sqlite in each folder searched)
  --models DIR         the folder of the face models (default: $QUORVEX_MODELS, else models beside the program)
  --threads N          the face engine's threads (default: $QUORVEX_THREADS, else every core)
  --verbose, -v        timing lines on standard error
  --help, -h           this text
  --version            the version

Exit status: 0 done (find: a face matched); 1 a picture has no face (find: nothing matched); 2 a file cannot
be used (the message says why), or the pairs file has nothing to compare; 3 the face engine could not start or
failed on a picture; 64 a usage error; 130 stopped by Ctrl-C.
)";
}

}  // namespace quorvex::cli
