#include "Options.h"

#include "FaceAnalyzer.h"

#include <charconv>
#include <iterator>
#include <string_view>

namespace quorvex::cli {

namespace {

bool IsValueOption(std::string_view aName)
{
    return aName == "--models" || aName == "--pairs" || aName == "--annotate" || aName == "--threads" ||
           aName == "--index" || aName == "--top" || aName == "--min-similarity";
}

void SetFlag(Options &aOptions, std::string_view aName)
{
    if (aName == "--json")
        aOptions.json = true;
    else if (aName == "--verbose" || aName == "-v")
        aOptions.verbose = true;
    else if (aName == "--help" || aName == "-h")
        aOptions.help = true;
    else if (aName == "--version")
        aOptions.version = true;
    else
        throw UsageError("unknown option " + std::string(aName));
}

// A whole decimal number from 1 up.
size_t TopCount(const std::string &aValue)
{
    size_t lCount = 0;
    const auto [end, error] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), lCount);
    if (error != std::errc() || end != aValue.data() + aValue.size() || lCount == 0)
        throw UsageError("--top needs a whole number of 1 or more, not \"" + aValue + "\"");
    return lCount;
}

// A similarity from 0 to 100.
float Similarity(const std::string &aValue)
{
    float lSimilarity = 0;
    const auto [end, error] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), lSimilarity);
    if (error != std::errc() || end != aValue.data() + aValue.size() || !(lSimilarity >= 0 && lSimilarity <= 100))
        throw UsageError("--min-similarity needs a number from 0 to 100, not \"" + aValue + "\"");
    return lSimilarity;
}

// The engine's thread count, by the engine's own rule (as for $QUORVEX_THREADS).
int ThreadCount(const std::string &aValue)
{
    const int lCount = TFaceAnalyzer::ReadThreads(aValue);
    if (lCount == 0)
        throw UsageError("--threads needs a whole number from 1 to 1024");
    return lCount;
}

void SetValue(Options &aOptions, std::string_view aName, const std::string &aValue)
{
    if (aValue.empty())
        throw UsageError(std::string(aName) + " needs a value");
    if (aName == "--models")
        aOptions.modelsDir = aValue;
    else if (aName == "--pairs")
        aOptions.pairsFile = aValue;
    else if (aName == "--index")
        aOptions.indexFile = aValue;
    else if (aName == "--top")
        aOptions.top = TopCount(aValue);
    else if (aName == "--min-similarity")
        aOptions.minSimilarity = Similarity(aValue);
    else if (aName == "--threads")
        aOptions.threads = ThreadCount(aValue);
    else
        aOptions.annotateTo = aValue;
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
    std::string lList;
    for (size_t i = 0; i < std::size(kCommands); ++i)
        lList += (i == 0 ? "" : i + 1 == std::size(kCommands) ? " or " : ", ") + std::string(kCommands[i].word);
    return lList;
}

void SetCommand(Options &aOptions, const std::string &aWord)
{
    for (const CommandWord &lCommand : kCommands) {
        if (aWord == lCommand.word) {
            aOptions.command = lCommand.command;
            return;
        }
    }
    throw UsageError("unknown command \"" + aWord + "\" (" + CommandList() + ")");
}

void CheckNoFindOptions(const Options &aOptions, const std::string &aCommand)
{
    if (aOptions.indexFile)
        throw UsageError("--index belongs to find and index, not " + aCommand);
    if (aOptions.top || aOptions.minSimilarity)
        throw UsageError(std::string(aOptions.top ? "--top" : "--min-similarity") + " belongs to find, not " +
                         aCommand);
}

void CheckFindOrIndex(const Options &aOptions)
{
    const bool lFind = aOptions.command == Command::Find;
    if (aOptions.pairsFile || aOptions.annotateTo)
        throw UsageError(std::string(aOptions.pairsFile ? "--pairs" : "--annotate") + " does not belong to " +
                         (lFind ? "find" : "index"));
    if (lFind && aOptions.files.size() < 2)
        throw UsageError("find needs a query picture and at least one folder or picture to search");
    if (!lFind && aOptions.files.empty())
        throw UsageError("index needs at least one folder");
    if (!lFind && (aOptions.top || aOptions.minSimilarity))
        throw UsageError(std::string(aOptions.top ? "--top" : "--min-similarity") + " belongs to find, not index");
}

void Check(const Options &aOptions)
{
    if (aOptions.help || aOptions.version)
        return;
    switch (aOptions.command) {
    case Command::None: throw UsageError("no command given (" + CommandList() + ")");
    case Command::Compare:
        CheckNoFindOptions(aOptions, "compare");
        if (aOptions.annotateTo)
            throw UsageError("--annotate belongs to analyze");
        if (aOptions.pairsFile && !aOptions.files.empty())
            throw UsageError("compare takes either two pictures or --pairs FILE, not both");
        if (!aOptions.pairsFile && aOptions.files.size() != 2)
            throw UsageError("compare needs two pictures (or --pairs FILE)");
        break;
    case Command::Analyze:
        CheckNoFindOptions(aOptions, "analyze");
        if (aOptions.pairsFile)
            throw UsageError("--pairs belongs to compare");
        if (aOptions.files.empty())
            throw UsageError("analyze needs at least one picture");
        if (aOptions.annotateTo && aOptions.files.size() != 1)
            throw UsageError("--annotate draws one picture: give analyze a single picture with it");
        break;
    case Command::Find:
    case Command::Index: CheckFindOrIndex(aOptions); break;
    }
}

}  // namespace

Options ParseArguments(const std::vector<std::string> &aArgs)
{
    Options lOptions;
    bool lOptionsEnded = false;
    bool lCommandSeen = false;
    for (size_t i = 0; i < aArgs.size(); ++i) {
        const std::string &lArg = aArgs[i];
        if (!lOptionsEnded && lArg == "--") {
            lOptionsEnded = true;
        } else if (!lOptionsEnded && lArg.size() > 1 && lArg[0] == '-') {
            const size_t lEquals = lArg.find('=');
            const std::string lName = lArg.substr(0, lEquals);
            if (IsValueOption(lName)) {
                if (lEquals != std::string::npos)
                    SetValue(lOptions, lName, lArg.substr(lEquals + 1));
                else if (i + 1 < aArgs.size())
                    SetValue(lOptions, lName, aArgs[++i]);
                else
                    throw UsageError(lName + " needs a value");
            } else if (lEquals != std::string::npos) {
                throw UsageError(lName + " takes no value");
            } else {
                SetFlag(lOptions, lName);
            }
        } else if (!lCommandSeen) {
            SetCommand(lOptions, lArg);
            lCommandSeen = true;
        } else {
            lOptions.files.push_back(lArg);
        }
    }
    Check(lOptions);
    return lOptions;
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
