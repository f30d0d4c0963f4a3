/*
 * Turns the arguments after the program name into an Options value, or throws UsageError with the
 * words to show. Two tables drive it: kCommands holds the command words, kOptions holds each
 * option's name, owners, help text and setter. ParseArguments walks the arguments once, filling
 * Options through the setters and remembering the rows it met. The checks that need the whole
 * line, of which options fit the command and how many operands it has, run after that walk,
 * because an option may stand before the command word. The help text and the command lists in the
 * messages come from the same tables.
 */
#include "Options.h"

#include "FaceAnalyzer.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace quorvex::cli {

namespace {

// A whole decimal number from aLeast up, the value of aOption.
size_t WholeNumber(const std::string &aValue, size_t aLeast, const char *aOption)
{
    // from_chars takes no leading space or plus sign, and for an unsigned type no minus sign, so
    // "-1" is refused instead of wrapping to a huge count. An overflowing number sets the error;
    // trailing text, as in "5x", leaves end short of the value's end.
    size_t lCount = 0;
    const auto [end, error] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), lCount);
    if (error != std::errc() || end != aValue.data() + aValue.size() || lCount < aLeast)
        throw UsageError(std::string(aOption) + " needs a whole number of " + std::to_string(aLeast) +
                         " or more, not \"" + aValue + "\"");
    return lCount;
}

// A similarity from 0 to 100.
float Similarity(const std::string &aValue)
{
    // from_chars also reads "nan" and "inf". The range test is therefore written as a negated
    // "inside": every comparison with NaN is false, so NaN is refused too, which "below 0 or above
    // 100" would let through.
    float lSimilarity = 0;
    const auto [end, error] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), lSimilarity);
    if (error != std::errc() || end != aValue.data() + aValue.size() || !(lSimilarity >= 0 && lSimilarity <= 100))
        throw UsageError("--min-similarity needs a number from 0 to 100, not \"" + aValue + "\"");
    return lSimilarity;
}

// Frames analysed per second of video: 0 (every frame) up to 1000.
double FrameRate(const std::string &aValue)
{
    // As in Similarity, the negated range test also refuses NaN, and infinity fails the upper
    // bound. Fractions are allowed: "0.5" means one frame every two seconds.
    double lRate = 0;
    const auto [end, error] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), lRate);
    if (error != std::errc() || end != aValue.data() + aValue.size() || !(lRate >= 0 && lRate <= 1000))
        throw UsageError("--fps needs a number of frames per second from 0 (every frame) to 1000, not \"" + aValue +
                         "\"");
    return lRate;
}

// The engine's thread count, by the engine's own rule (as for $QUORVEX_THREADS).
int ThreadCount(const std::string &aValue)
{
    // A result of 0 is taken as a refusal, so Options::threads holds a non-zero count whenever it
    // is set, and an absent --threads stays distinct from a bad one.
    const int lCount = TFaceAnalyzer::ReadThreads(aValue);
    if (lCount == 0)
        throw UsageError("--threads needs a whole number from 1 to 1024");
    return lCount;
}

// Ties the word typed on the command line to its enum value. Command::None has no row in the
// table, so no word selects it.
struct CommandWord {
    std::string_view word;
    Command command;
};

// A new command adds its word here, what it needs of its operands to CheckOperands, its bit to the rows of the
// options of its own and its runner to the dispatch.
constexpr CommandWord kCommands[] = {
    {"compare", Command::Compare}, {"analyze", Command::Analyze}, {"find", Command::Find},
    {"index", Command::Index},     {"track", Command::Track},     {"people", Command::People},
};

// Derived from kCommands at compile time, so the set cannot fall behind the table. With the six
// commands numbered 1 to 6 it is 2+4+8+16+32+64 = 126; bit 0, that of Command::None, stays clear.
constexpr CommandSet EveryCommand()
{
    CommandSet lSet = 0;
    for (const CommandWord &lCommand : kCommands)
        lSet |= CommandBit(lCommand.command);
    return lSet;
}

// The options that mean the same to every command (a new command takes them without a change here).
constexpr CommandSet kEveryCommand = EveryCommand();

// The order of the rows is the order of --help. The lambdas capture nothing, which lets them
// convert to the plain function pointer of OptionRow::set. Each setter overwrites its field, so
// when an option is repeated the last value wins. A row with an empty value name gets an empty
// string, which its setter ignores.
constexpr OptionRow kOptions[] = {
    {"--json", "", "", kEveryCommand, "one JSON object per line",
     [](Options &o, const std::string &) { o.json = true; }},
    {"--pairs", "", "FILE", CommandBit(Command::Compare), "",
     [](Options &o, const std::string &aValue) { o.pairsFile = aValue; }},
    {"--annotate", "", "OUT", CommandBit(Command::Analyze),
     "write the picture with numbered, labelled face boxes to OUT (analyze, one picture)",
     [](Options &o, const std::string &aValue) { o.annotateTo = aValue; }},
    {"--top", "", "N", CommandBit(Command::Find),
     "find: at most the N most similar faces (alone: the N nearest, whatever their similarity)",
     [](Options &o, const std::string &aValue) { o.top = WholeNumber(aValue, 1, "--top"); }},
    {"--min-similarity", "", "S", CommandBit(Command::Find),
     "find: faces of similarity S (0-100) or more (default 50: the same person)",
     [](Options &o, const std::string &aValue) { o.minSimilarity = Similarity(aValue); }},
    {"--index", "", "FILE", CommandBit(Command::Find) | CommandBit(Command::Index) | CommandBit(Command::People),
     "find, index, people: the index file (default: .quorvex-index.sqlite in each folder searched), or "
     "postgresql://HOST/DB",
     [](Options &o, const std::string &aValue) { o.indexFile = aValue; }},
    {"--root", "", "DIR", CommandBit(Command::Find) | CommandBit(Command::Index) | CommandBit(Command::People),
     "find, index, people: with postgresql://..., where this machine sees the archive (paths are kept below DIR)",
     [](Options &o, const std::string &aValue) { o.sharedRoot = aValue; }},
    {"--fps", "", "F", CommandBit(Command::Track),
     "track: frames analysed per second of video (default 5; 0: every frame)",
     [](Options &o, const std::string &aValue) { o.fps = FrameRate(aValue); }},
    {"--models", "", "DIR", kEveryCommand,
     "the folder of the face models (default: $QUORVEX_MODELS, else models beside the program)",
     [](Options &o, const std::string &aValue) { o.modelsDir = aValue; }},
    {"--min-faces", "", "N", CommandBit(Command::People),
     "people: a person needs N faces or more; the others are listed as unsorted (default 2)",
     [](Options &o, const std::string &aValue) { o.minFaces = WholeNumber(aValue, 2, "--min-faces"); }},
    {"--sheet", "", "OUT.html", CommandBit(Command::People),
     "people: also writes a page showing each person's faces (one self-contained HTML file)",
     [](Options &o, const std::string &aValue) { o.sheetTo = aValue; }},
    {"--recluster", "", "", CommandBit(Command::People),
     "people: groups every face afresh instead of keeping the persons of earlier runs",
     [](Options &o, const std::string &) { o.recluster = true; }},
    {"--threads", "", "N", kEveryCommand, "the face engine's threads (default: $QUORVEX_THREADS, else every core)",
     [](Options &o, const std::string &aValue) { o.threads = ThreadCount(aValue); }},
    {"--verbose", "-v", "", kEveryCommand, "timing lines on standard error",
     [](Options &o, const std::string &) { o.verbose = true; }},
    {"--help", "-h", "", kEveryCommand, "this text", [](Options &o, const std::string &) { o.help = true; }},
    {"--version", "", "", kEveryCommand, "the version", [](Options &o, const std::string &) { o.version = true; }},
};

// The words of the commands of aSet in the order of kCommands: "compare, analyze or find" with "or",
// "find and index" with "and".
std::string CommandWords(CommandSet aSet, const char *aLast)
{
    // Collected first because the separator depends on how many words there are. For find, index
    // and people with "and": the first gets no separator, the second a comma, the last " and ",
    // giving "find, index and people". A single word comes out alone.
    std::vector<std::string_view> lWords;
    for (const CommandWord &lCommand : kCommands)
        if (aSet & CommandBit(lCommand.command))
            lWords.push_back(lCommand.word);
    std::string lList;
    for (size_t i = 0; i < lWords.size(); ++i)
        lList += (i == 0                   ? ""
                  : i + 1 == lWords.size() ? std::string(" ") + aLast + " "
                                           : ", ") +
                 std::string(lWords[i]);
    return lList;
}

// Gives an empty view for Command::None. Check refuses a line without a command before
// CheckBelonging asks for the word, so no message shows a blank.
std::string_view WordOf(Command aCommand)
{
    for (const CommandWord &lCommand : kCommands)
        if (lCommand.command == aCommand)
            return lCommand.word;
    return {};
}

// The match is exact, case included. On failure the message lists every word of kCommands, so a
// new command appears in it without a change here.
void SetCommand(Options &aOptions, const std::string &aWord)
{
    for (const CommandWord &lCommand : kCommands) {
        if (aWord == lCommand.word) {
            aOptions.command = lCommand.command;
            return;
        }
    }
    throw UsageError("unknown command \"" + aWord + "\" (" + CommandWords(kEveryCommand, "or") + ")");
}

// Accepts the long or the short name. The test for an empty shortName keeps an empty aName from
// matching the rows that have none. The pointer goes into the static table and stays valid for the
// whole run, which lets ParseArguments collect such pointers.
const OptionRow *FindOption(std::string_view aName)
{
    for (const OptionRow &lRow : kOptions)
        if (aName == lRow.name || (!lRow.shortName.empty() && aName == lRow.shortName))
            return &lRow;
    return nullptr;
}

// The first option, in the order given, that does not belong to the command.
void CheckBelonging(Command aCommand, const std::vector<const OptionRow *> &aGiven)
{
    // One common bit is enough. For "index DIR --top 5" the row of --top has only the bit of Find
    // (8) and the command's bit is 16, so the result is 0 and the message reads "--top belongs to
    // find, not index".
    for (const OptionRow *lRow : aGiven)
        if (!(lRow->commands & CommandBit(aCommand)))
            throw UsageError(std::string(lRow->name) + " belongs to " + CommandWords(lRow->commands, "and") + ", not " +
                             std::string(WordOf(aCommand)));
}

// What each command needs of its pictures, folders and files.
void CheckOperands(const Options &aOptions)
{
    // Only the number of operands and their combination with options are tested; no file is
    // opened, so a missing picture shows up later, when the command runs. Check has already
    // refused None.
    switch (aOptions.command) {
    case Command::None: break;
    case Command::Compare:
        // Both ways of naming pictures are refused together first. The next test can then ask for
        // exactly two pictures without having to consider --pairs.
        if (aOptions.pairsFile && !aOptions.files.empty())
            throw UsageError("compare takes either two pictures or --pairs FILE, not both");
        if (!aOptions.pairsFile && aOptions.files.size() != 2)
            throw UsageError("compare needs two pictures (or --pairs FILE)");
        break;
    case Command::Analyze:
        if (aOptions.files.empty())
            throw UsageError("analyze needs at least one picture");
        // Zero pictures were refused just above, so this message is given only for two or more:
        // one output file cannot hold several annotated pictures.
        if (aOptions.annotateTo && aOptions.files.size() != 1)
            throw UsageError("--annotate draws one picture: give analyze a single picture with it");
        break;
    case Command::Find:
        // The first operand is the query and the rest are the places to search, hence the minimum
        // of two.
        if (aOptions.files.size() < 2)
            throw UsageError("find needs a query picture and at least one folder or picture to search");
        break;
    case Command::Index:
        if (aOptions.files.empty())
            throw UsageError("index needs at least one folder");
        break;
    case Command::Track:
        if (aOptions.files.empty())
            throw UsageError("track needs at least one video");
        break;
    case Command::People:
        if (aOptions.files.empty())
            throw UsageError("people needs at least one folder or picture");
        break;
    }
}

// Help and version come first, so that they work with no command, with missing operands or beside
// an option of another command. An unknown option or a bad value still fails, because ReadOption
// throws before this is reached. CheckBelonging goes before CheckOperands, so a misplaced option
// is reported ahead of a wrong operand count.
void Check(const Options &aOptions, const std::vector<const OptionRow *> &aGiven)
{
    if (aOptions.help || aOptions.version)
        return;
    if (aOptions.command == Command::None)
        throw UsageError("no command given (" + CommandWords(kEveryCommand, "or") + ")");
    CheckBelonging(aOptions.command, aGiven);
    CheckOperands(aOptions);
}

// An option's value: after "=" in its argument, else the next argument. Returns the option's row.
const OptionRow &ReadOption(const std::vector<std::string> &aArgs, size_t &i, Options &aOptions)
{
    // Splits at the first "=" only, so a value may contain more of them: "--index=a=b" gives the
    // name "--index" and the value "a=b". Without "=", lEquals is npos and substr takes the whole
    // argument. Short names go the same way, one per argument: "-vh" is looked up as a single name
    // and not found.
    const std::string &lArg = aArgs[i];
    const size_t lEquals = lArg.find('=');
    const std::string lName = lArg.substr(0, lEquals);
    const OptionRow *lRow = FindOption(lName);
    if (!lRow)
        throw UsageError("unknown option " + lName);
    if (lRow->value.empty()) {
        if (lEquals != std::string::npos)
            throw UsageError(lName + " takes no value");
        lRow->set(aOptions, {});
        return *lRow;
    }
    // Must come before the line below, which steps to the next argument without looking at the
    // bound.
    if (lEquals == std::string::npos && i + 1 >= aArgs.size())
        throw UsageError(lName + " needs a value");
    // The next argument is taken whatever it looks like, even one that starts with "-". Advancing
    // i, which is the caller's loop index, keeps the value from being read again as an operand.
    const std::string lValue = lEquals != std::string::npos ? lArg.substr(lEquals + 1) : aArgs[++i];
    // Catches both "--models=" and an empty next argument, so the setter of an option with a value
    // never sees an empty string.
    if (lValue.empty())
        throw UsageError(lName + " needs a value");
    lRow->set(aOptions, lValue);
    return *lRow;
}

// The options part of --help: one line per option that is not described with its command.
std::string OptionLines()
{
    constexpr size_t kHelpColumn = 21;  // where the help text starts, after the two-space indent
    std::string lText;
    for (const OptionRow &lRow : kOptions) {
        if (lRow.help.empty())
            continue;
        std::string lLabel(lRow.name);
        if (!lRow.shortName.empty())
            lLabel += ", " + std::string(lRow.shortName);
        if (!lRow.value.empty())
            lLabel += " " + std::string(lRow.value);
        // Taking the larger of the two keeps resize from cutting a long label and leaves at least
        // one space before the help text. "--min-similarity S" has 18 characters and is padded to
        // 21; a label of 21 would grow to 22 and push its own text one column right.
        lLabel.resize(std::max(kHelpColumn, lLabel.size() + 1), ' ');
        lText += "  " + lLabel + std::string(lRow.help) + "\n";
    }
    return lText;
}

}  // namespace

// The span views the static table, so callers may keep it or pointers to its rows.
std::span<const OptionRow> OptionTable()
{
    return kOptions;
}

// For "find q.jpg --top 5 dir" the first word sets the command, q.jpg becomes the first file,
// ReadOption consumes both "--top" and "5", and dir becomes the second file. Operands thus keep
// their order wherever options stand between them.
Options ParseArguments(const std::vector<std::string> &aArgs)
{
    Options lOptions;
    std::vector<const OptionRow *> lGiven;
    bool lOptionsEnded = false;
    bool lCommandSeen = false;
    for (size_t i = 0; i < aArgs.size(); ++i) {
        const std::string &lArg = aArgs[i];
        // Only the first "--" is swallowed; a later one is an operand like any other. After it,
        // names that begin with "-" can be given as files, and if no command was seen yet, the
        // next argument is still taken as the command.
        if (!lOptionsEnded && lArg == "--") {
            lOptionsEnded = true;
        } else if (!lOptionsEnded && lArg.size() > 1 && lArg[0] == '-') {
            lGiven.push_back(&ReadOption(aArgs, i, lOptions));
        } else if (!lCommandSeen) {
            SetCommand(lOptions, lArg);
            lCommandSeen = true;
        } else {
            lOptions.files.push_back(lArg);
        }
    }
    // Runs only here because the command may come after its options, as in "--top 5 find q.jpg
    // dir".
    Check(lOptions, lGiven);
    return lOptions;
}

std::string UsageText()
{
    // The commands are described by hand and the options come from the table. An option whose row
    // has no help text, such as --pairs, is explained only in this part, and a new command needs
    // its lines added here.
    return R"(Usage:
  quorvex-cli compare A B [--json]
  quorvex-cli compare --pairs FILE [--json]
  quorvex-cli analyze IMAGE... [--json] [--annotate OUT.png]
  quorvex-cli find QUERY PLACE... [--json] [--top N] [--min-similarity S] [--index FILE] [--root DIR]
  quorvex-cli index FOLDER... [--json] [--index FILE] [--root DIR]
  quorvex-cli track VIDEO... [--json] [--fps F]
  quorvex-cli people PLACE... [--json] [--index FILE] [--root DIR] [--min-faces N] [--sheet OUT.html] [--recluster]

Compares the faces in pictures (JPEG, BMP, PNG, GIF, TIFF or WebP, read by their content whatever their name)
and lists the faces with their age, gender and feature.

Commands:
  compare A B          similarity (0-100) of the first face of A and the first face of B, and whether
                       they show the same person (similarity of 50 or more)
  compare --pairs FILE one line per row of the CSV file FILE, whose first two columns name the pictures
                       (relative to FILE's folder); a first row without picture names is a header
  analyze IMAGE...     every face of each picture: box, orientation, age, gender, feature (Base64)
  find QUERY PLACE...  every face under the folders (recursively) and pictures that shows the person of the
                       first face of QUERY, best first, then the stretches of the videos among them in which
                       the person appears; the features are kept in an index so that the next search
                       analyses only new and changed pictures and videos
  index FOLDER...      builds or refreshes the folders' indexes without a query
  track VIDEO...       follows the faces through each video (MP4, MKV, WebM, AVI, MOV, ...): one track per
                       stretch in which a person stays on screen, with its first and last time, its frame
                       count and its best face (box, age, gender, feature)
  people PLACE...      groups the faces under the folders and pictures into persons: each person's faces,
                       the one most like the others first, then the faces like no other ("unsorted"); the
                       persons are kept in the index, so that new pictures join them and numbers stay

Options:
)" + OptionLines() +
           R"(
Exit status: 0 done (find: a face matched); 1 a picture or video has no face (find: nothing matched; people: no
person found); 2 a file cannot be used (the message says why), or the pairs file has nothing to compare; 3 the
face engine could not start or failed on a picture, or the connection to a shared index broke; 64 a usage error;
130 stopped by Ctrl-C.
)";
}

}  // namespace quorvex::cli
