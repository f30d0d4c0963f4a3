// The command line of quorvex-cli: commands, options and their checks.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::cli {

enum class Command { None, Compare, Analyze, Find, Index, Track, People };

struct Options {
    Command command = Command::None;
    std::vector<std::string> files;         // compare: the two pictures; analyze: the pictures; find: the query,
                                            // then the folders and pictures; index: the folders;
                                            // track: the videos; people: the folders and pictures
    std::optional<std::string> pairsFile;   // compare --pairs FILE
    std::optional<std::string> annotateTo;  // analyze --annotate OUT
    std::optional<std::string> modelsDir;   // --models DIR
    std::optional<std::string> indexFile;   // find, index, people: --index FILE
    std::optional<size_t> top;              // find --top N
    std::optional<float> minSimilarity;     // find --min-similarity S
    std::optional<int> threads;             // --threads N
    std::optional<double> fps;              // track --fps F
    std::optional<size_t> minFaces;         // people --min-faces N
    std::optional<std::string> sheetTo;     // people --sheet OUT.html
    bool recluster = false;                 // people --recluster
    bool json = false;
    bool verbose = false;
    bool help = false;
    bool version = false;

    bool operator==(const Options &) const = default;
};

// The commands an option belongs to, one bit per command.
using CommandSet = unsigned;

constexpr CommandSet CommandBit(Command aCommand)
{
    return 1u << static_cast<unsigned>(aCommand);
}

// One option: everything the parser, the "belongs to" checks and --help know of it. A new option is one row of
// OptionTable().
struct OptionRow {
    std::string_view name;       // "--models"
    std::string_view shortName;  // "-v"; "" when there is none
    std::string_view value;      // the value's name in --help ("DIR"); "" for an option that takes none
    CommandSet commands;         // the commands it belongs to
    std::string_view help;       // its line in --help; "" when --help describes it with its command
    void (*set)(Options &aOptions, const std::string &aValue);  // checks the value; throws UsageError
};

// Every option, in the order of --help.
std::span<const OptionRow> OptionTable();

// A command line that cannot be run; the message says what is wrong.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Options may stand anywhere, with their value as the next argument
// or after "=" (--models=DIR); "--" ends the options. Throws UsageError.
Options ParseArguments(const std::vector<std::string> &aArgs);

std::string UsageText();

}  // namespace quorvex::cli
