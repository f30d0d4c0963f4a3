/*
 * Lets the search's tuning values be read and changed by name at run time. A single table ties
 * each name to a function that finds the matching field in a given SearchRules, and setting,
 * reading and listing all go through it. Text of the form "name=value" is split and parsed first,
 * then handed to the numeric SetRule, so both forms meet the same checks. The field's own type
 * decides how strictly a value is checked. The table is constant, so the only state changed is the
 * caller's SearchRules.
 */
#include "detect/SearchRules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <type_traits>
#include <variant>

namespace quorvex::engine {
namespace {

// A rule's place: a real number, or a side or count (a positive whole number).
using RuleField = std::variant<double *, int *, size_t *>;

// The field is held as a function and not as an address because each SearchRules object has its
// own fields. The pointer it returns is good only as long as the object passed in. The step
// matters only for int and size_t fields; SetRule ignores it for real numbers.
struct NamedRule {
    const char *name;
    RuleField (*field)(SearchRules &);
    // A whole number's step: the tiny detector's input sides are multiples of 32 (its output cells).
    int step = 1;
};

// A field can be set by name only if it has a row here. Names must stay unique, since the lookup
// stops at the first match, and the row order is the order RuleNames reports.
const NamedRule kRules[] = {
    {"reportScore", [](SearchRules &aR) -> RuleField { return &aR.reportScore; }},
    {"sameFace.minIou", [](SearchRules &aR) -> RuleField { return &aR.sameFace.minIou; }},
    {"sameFace.minCovered", [](SearchRules &aR) -> RuleField { return &aR.sameFace.minCovered; }},
    {"quickSide", [](SearchRules &aR) -> RuleField { return &aR.quickSide; }, 32},
    {"gateScore", [](SearchRules &aR) -> RuleField { return &aR.gateScore; }},
    {"turnedMinScore", [](SearchRules &aR) -> RuleField { return &aR.turnedMinScore; }},
    {"orientTieMargin", [](SearchRules &aR) -> RuleField { return &aR.orientTieMargin; }},
    {"minOnPicture", [](SearchRules &aR) -> RuleField { return &aR.minOnPicture; }},
    {"canvases.0", [](SearchRules &aR) -> RuleField { return &aR.canvases[0]; }},
    {"canvases.1", [](SearchRules &aR) -> RuleField { return &aR.canvases[1]; }},
    {"canvases.2", [](SearchRules &aR) -> RuleField { return &aR.canvases[2]; }},
    {"lastMosaicCanvas", [](SearchRules &aR) -> RuleField { return &aR.lastMosaicCanvas; }},
    {"maxConfirmed", [](SearchRules &aR) -> RuleField { return &aR.maxConfirmed; }},
    {"fittingScore", [](SearchRules &aR) -> RuleField { return &aR.fittingScore; }},
    {"bigFace.smallShare", [](SearchRules &aR) -> RuleField { return &aR.bigFace.smallShare; }},
    {"bigFace.canvas", [](SearchRules &aR) -> RuleField { return &aR.bigFace.canvas; }},
    {"tiles.smallestFaceAtInput", [](SearchRules &aR) -> RuleField { return &aR.tiles.smallestFaceAtInput; }},
    {"tiles.reliableFaceAtInput", [](SearchRules &aR) -> RuleField { return &aR.tiles.reliableFaceAtInput; }},
    {"tiles.maxPerAxis", [](SearchRules &aR) -> RuleField { return &aR.tiles.maxPerAxis; }},
    {"tiles.hintShare", [](SearchRules &aR) -> RuleField { return &aR.tiles.hintShare; }},
    {"check.side", [](SearchRules &aR) -> RuleField { return &aR.check.side; }, 32},
    {"check.surround", [](SearchRules &aR) -> RuleField { return &aR.check.surround; }},
    {"check.floorScore", [](SearchRules &aR) -> RuleField { return &aR.check.floorScore; }},
    {"check.doubt", [](SearchRules &aR) -> RuleField { return &aR.check.doubt; }},
    {"check.weakDoubt", [](SearchRules &aR) -> RuleField { return &aR.check.weakDoubt; }},
    {"check.wideFace", [](SearchRules &aR) -> RuleField { return &aR.check.wideFace; }},
    {"check.margin", [](SearchRules &aR) -> RuleField { return &aR.check.margin; }},
    {"check.minScore", [](SearchRules &aR) -> RuleField { return &aR.check.minScore; }},
    {"check.shapeSurround", [](SearchRules &aR) -> RuleField { return &aR.check.shapeSurround; }},
    {"check.shapeRatio", [](SearchRules &aR) -> RuleField { return &aR.check.shapeRatio; }},
    {"check.maxMisfit", [](SearchRules &aR) -> RuleField { return &aR.check.maxMisfit; }},
    {"check.shapeWeight", [](SearchRules &aR) -> RuleField { return &aR.check.shapeWeight; }},
    {"check.voteMargin", [](SearchRules &aR) -> RuleField { return &aR.check.voteMargin; }},
    {"check.mirrorKeep", [](SearchRules &aR) -> RuleField { return &aR.check.mirrorKeep; }},
    {"check.mirrorRatio", [](SearchRules &aR) -> RuleField { return &aR.check.mirrorRatio; }},
    {"check.mirrorMaxGap", [](SearchRules &aR) -> RuleField { return &aR.check.mirrorMaxGap; }},
};

// A count or side: a positive whole number that fits an int, a multiple of aStep.
bool PositiveWhole(double aValue, int aStep)
{
    // The upper bound keeps the later cast to int in range. The remainder test rejects fractions
    // as well as wrong multiples: with step 32, 320 leaves 0 and passes, while 300 leaves 12 and
    // fails; with step 1, 2.5 leaves 0.5 and fails.
    return aValue >= 1 && aValue <= 1e9 && std::fmod(aValue, aStep) == 0;
}

// The match is exact, case included. The result points into the static table, so it stays valid
// after the call; null means an unknown name.
const NamedRule *RuleNamed(std::string_view aName)
{
    const auto lRule =
        std::find_if(std::begin(kRules), std::end(kRules), [&](const NamedRule &aRule) { return aName == aRule.name; });
    return lRule == std::end(kRules) ? nullptr : lRule;
}

}  // namespace

bool SetRule(SearchRules &aRules, std::string_view aName, double aValue)
{
    const NamedRule *lRule = RuleNamed(aName);
    // Real-number fields get no other check than this one: zero, negative or very large finite
    // values are stored as given.
    if (!lRule || !std::isfinite(aValue))
        return false;
    return std::visit(
        [&](auto *aField) {
            using Field = std::remove_pointer_t<decltype(aField)>;
            // The test is made at compile time for each pointer type, so only int and size_t
            // fields need a whole number. It comes before the assignment, which leaves the old
            // value in place on failure.
            if constexpr (!std::is_same_v<Field, double>)
                if (!PositiveWhole(aValue, lRule->step))
                    return false;
            *aField = static_cast<Field>(aValue);
            return true;
        },
        lRule->field(aRules));
}

std::optional<double> RuleValue(const SearchRules &aRules, std::string_view aName)
{
    const NamedRule *lRule = RuleNamed(aName);
    if (!lRule)
        return std::nullopt;
    SearchRules lCopy = aRules;  // the table's places are writable ones
    // The pointer leads into the local copy, so the value is read out before the copy goes away.
    // Whole numbers come back as doubles, the same form SetRule takes.
    return std::visit([](auto *aField) { return static_cast<double>(*aField); }, lRule->field(lCopy));
}

bool SetRule(SearchRules &aRules, std::string_view aAssignment)
{
    // The split is at the first equals sign and nothing is trimmed, so "check.margin=1.5" works
    // but a space before the sign becomes part of the name and the lookup fails.
    const size_t lEquals = aAssignment.find('=');
    if (lEquals == std::string_view::npos)
        return false;
    const std::string_view lText = aAssignment.substr(lEquals + 1);
    double lValue = 0;
    const auto [lEnd, lError] = std::from_chars(lText.data(), lText.data() + lText.size(), lValue);
    // Parsing must use up the whole text: "0.5x" stops at the x and is refused. from_chars also
    // refuses leading spaces and a plus sign, and ignores the locale, so the decimal mark is
    // always a point.
    if (lError != std::errc() || lEnd != lText.data() + lText.size() || lText.empty())
        return false;
    return SetRule(aRules, aAssignment.substr(0, lEquals), lValue);
}

std::vector<std::string> RuleNames()
{
    std::vector<std::string> lNames;
    for (const NamedRule &lRule : kRules)
        lNames.emplace_back(lRule.name);
    return lNames;
}

}  // namespace quorvex::engine
