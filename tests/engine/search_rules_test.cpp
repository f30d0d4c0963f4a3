// The search's rules: the same-face test at its thresholds, and every rule reachable by name for the
// evaluation commands that fit them.
#include "CommonDefs.h"
#include "detect/FaceSet.h"
#include "detect/SearchRules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace quorvex::engine;

namespace {

Detection Box(double aLeft, double aTop, double aRight, double aBottom)
{
    return {aLeft, aTop, aRight, aBottom, 0.9, FACE_ORIENT_0};
}

// The default test: IoU at least 0.3, or the smaller box at least 0.6 inside the other; and a stricter one,
// which shows that the thresholds are the test's own.
TEST(SameFaceTest, JoinsBoxesAtEitherThreshold)
{
    const SameFaceTest lDefault = SearchRules().sameFace;
    const SameFaceTest lStrict{0.5, 0.9};
    const struct {
        const char *name;
        Detection a, b;
        bool same, strictSame;
    } lCases[] = {
        // 10 × 10 boxes shifted sideways: IoU 60/140 = 0.43, the overlap 0.6 of each.
        {"shifted by 4", Box(0, 0, 10, 10), Box(4, 0, 14, 10), true, false},
        // IoU 50/150 = 0.33, overlap 0.5 of each.
        {"shifted by 5", Box(0, 0, 10, 10), Box(5, 0, 15, 10), true, false},
        // IoU 46/154 = 0.299, just under; overlap 0.46.
        {"shifted by 5.4", Box(0, 0, 10, 10), Box(5.4, 0, 15.4, 10), false, false},
        // A small box 0.6 inside a large one: IoU 15/(100 + 25 - 15) = 0.14.
        {"small box 0.6 inside", Box(0, 0, 10, 10), Box(7, 0, 12, 5), true, false},
        {"small box 0.58 inside", Box(0, 0, 10, 10), Box(7.1, 0, 12.1, 5), false, false},
        {"small box whole inside", Box(0, 0, 10, 10), Box(2, 2, 7, 7), true, true},
        {"identical", Box(0, 0, 10, 10), Box(0, 0, 10, 10), true, true},
        {"apart", Box(0, 0, 10, 10), Box(20, 0, 30, 10), false, false},
        // An empty box inside another is no face of it (no division by its zero area).
        {"empty box inside", Box(0, 0, 10, 10), Box(5, 5, 5, 5), false, false},
    };
    for (const auto &lCase : lCases) {
        EXPECT_EQ(lDefault(lCase.a, lCase.b), lCase.same) << lCase.name;
        EXPECT_EQ(lDefault(lCase.b, lCase.a), lCase.same) << lCase.name << ", swapped";
        EXPECT_EQ(lStrict(lCase.a, lCase.b), lCase.strictSame) << lCase.name << ", strict";
    }
}

// Adding what is new keeps the earlier find of a face unless the replacement rule says otherwise, and a face
// that two new finds share is added once.
TEST(AddNew, KeepsTheEarlierFindOfAFaceUnlessReplaced)
{
    const SameFaceTest lSame = SearchRules().sameFace;
    Detection lEarlier = Box(0, 0, 10, 10), lAgain = Box(1, 0, 11, 10), lOther = Box(50, 50, 60, 60);
    lEarlier.score = 0.6;
    lAgain.score = 0.99;
    std::vector<Detection> lKept{lEarlier};
    AddNew(lKept, {lAgain, lOther, Box(51, 50, 61, 60)}, lSame);
    ASSERT_EQ(lKept.size(), 2u);
    EXPECT_EQ(lKept[0].score, 0.6);
    EXPECT_EQ(lKept[1].left, lOther.left);

    std::vector<Detection> lReplaced{lEarlier};
    AddNew(lReplaced, {lAgain}, lSame,
           [](const Detection &aFound, const Detection &aKnown) { return aFound.score > aKnown.score; });
    ASSERT_EQ(lReplaced.size(), 1u);
    EXPECT_EQ(lReplaced[0].score, 0.99);
}

// Each rule set by name is the one read back by that name, and no other rule moves: the table cannot mix
// two rules up.
TEST(SearchRules, EveryRuleIsSetAndReadByItsNameAlone)
{
    const SearchRules lDefaults;
    const std::vector<std::string> lNames = RuleNames();
    ASSERT_FALSE(lNames.empty());
    for (const std::string &lName : lNames) {
        SCOPED_TRACE(lName);
        SearchRules lRules;
        const double lValue = *RuleValue(lDefaults, lName) + 32;  // a valid side as well
        ASSERT_TRUE(SetRule(lRules, lName, lValue));
        EXPECT_EQ(RuleValue(lRules, lName), lValue);
        for (const std::string &lOther : lNames) {
            if (lOther != lName) {
                EXPECT_EQ(RuleValue(lRules, lOther), RuleValue(lDefaults, lOther)) << lOther;
            }
        }
    }
    // The names reach the struct's members (a few by their meaning).
    EXPECT_EQ(RuleValue(lDefaults, "turnedMinScore"), lDefaults.turnedMinScore);
    EXPECT_EQ(RuleValue(lDefaults, "check.margin"), lDefaults.check.margin);
    EXPECT_EQ(RuleValue(lDefaults, "canvases.2"), lDefaults.canvases[2]);
    EXPECT_EQ(RuleValue(lDefaults, "sameFace.minCovered"), lDefaults.sameFace.minCovered);
}

TEST(SearchRules, TakesNameEqualsValueAndRefusesWhatItCannotSet)
{
    const struct {
        const char *text;
        bool taken;
    } lCases[] = {
        {"check.margin=1.25", true},  {"tiles.maxPerAxis=7", true},    {"check.margin=", false},
        {"check.margin=1.2x", false}, {"check.margin", false},         {"=1", false},
        {"no.such.rule=1", false},    {"tiles.maxPerAxis=2.5", false},  // a count is a whole number
        {"check.side=0", false},                                        // a side is positive
        {"quickSide=-320", false},    {"check.side=200", false},        // and a multiple of the tiny detector's cell
        {"check.side=224", true},     {"check.margin=nan", false},     {"check.margin=inf", false},
    };
    for (const auto &lCase : lCases) {
        SCOPED_TRACE(lCase.text);
        SearchRules lRules;
        EXPECT_EQ(SetRule(lRules, lCase.text), lCase.taken);
        if (!lCase.taken) {
            for (const std::string &lName : RuleNames())
                EXPECT_EQ(RuleValue(lRules, lName), RuleValue(SearchRules(), lName)) << lName;
        }
    }
    SearchRules lRules;
    ASSERT_TRUE(SetRule(lRules, "check.margin=1.25"));
    EXPECT_EQ(lRules.check.margin, 1.25);
    ASSERT_TRUE(SetRule(lRules, "tiles.maxPerAxis=7"));
    EXPECT_EQ(lRules.tiles.maxPerAxis, 7);
}

}  // namespace
