// The command line's parts that need no engine: argument parsing, JSON text, the pairs file.
#include "Json.h"
#include "Options.h"
#include "PairsFile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using quorvex::cli::Command;
using quorvex::cli::CommandBit;
using quorvex::cli::OptionRow;
using quorvex::cli::Options;
using quorvex::cli::OptionTable;
using quorvex::cli::ParseArguments;
using quorvex::cli::UsageError;

// Arguments that are neither an option nor an option's value become the files, in the order given,
// once the command is taken. Here --json stands before the command and --models between the two
// pictures, and the files still come out as a.jpg and b.bmp.
TEST(CliOptions, ParsesCommandsWithOptionsAnywhere)
{
    const Options lCompare = ParseArguments({"--json", "compare", "a.jpg", "--models=/m", "b.bmp", "-v"});
    EXPECT_EQ(lCompare.command, Command::Compare);
    EXPECT_EQ(lCompare.files, (std::vector<std::string>{"a.jpg", "b.bmp"}));
    EXPECT_TRUE(lCompare.json);
    EXPECT_TRUE(lCompare.verbose);
    EXPECT_EQ(lCompare.modelsDir, "/m");

    const Options lPairs = ParseArguments({"compare", "--pairs", "list.csv"});
    EXPECT_EQ(lPairs.pairsFile, "list.csv");
    EXPECT_TRUE(lPairs.files.empty());

    // The word after --annotate is taken as its value, so out.png must not turn up among the
    // files. The -- ends the options; without it -odd.jpg would be read as an option because of
    // its leading dash.
    const Options lAnalyze = ParseArguments({"analyze", "--annotate", "out.png", "--", "-odd.jpg"});
    EXPECT_EQ(lAnalyze.command, Command::Analyze);
    EXPECT_EQ(lAnalyze.files, (std::vector<std::string>{"-odd.jpg"}));
    EXPECT_EQ(lAnalyze.annotateTo, "out.png");

    const Options lMany = ParseArguments({"analyze", "1.jpg", "2.jpg", "3.bmp"});
    EXPECT_EQ(lMany.files.size(), 3u);
    // Without --threads the field stays unset instead of holding some number, so a run can tell
    // "not chosen" from a chosen count. The two lines below try both spellings, and 1024 is the
    // highest count accepted: 1025 is among the refused cases of a later test.
    EXPECT_FALSE(lMany.threads);

    EXPECT_EQ(ParseArguments({"analyze", "a.jpg", "--threads", "2"}).threads, 2);
    EXPECT_EQ(ParseArguments({"analyze", "a.jpg", "--threads=1024"}).threads, 1024);
}

// Help and version are let through before the checks for a command and its pictures: compare
// --help names no picture and would otherwise be refused for that.
TEST(CliOptions, HelpAndVersionNeedNoCommand)
{
    EXPECT_TRUE(ParseArguments({"--help"}).help);
    EXPECT_TRUE(ParseArguments({"-h"}).help);
    EXPECT_TRUE(ParseArguments({"--version"}).version);
    EXPECT_TRUE(ParseArguments({"compare", "--help"}).help);
}

TEST(CliOptions, RejectsWrongCommandLinesWithAReason)
{
    struct Case {
        std::vector<std::string> args;
        // A piece of the expected message, looked for anywhere in it, so the wording around it may
        // change without touching the table.
        const char *reason;
    };
    // The value cases keep two failures apart: a missing value (--threads= or --models at the end)
    // and a value that is not a whole number in range (0, 1025, -1, or 2x, which must not be read
    // as 2). The lone --json shows that an option does not stand in for a command.
    const Case lCases[] = {
        {{}, "no command"},
        {{"--json"}, "no command"},
        {{"merge", "a", "b"}, "unknown command"},
        {{"compare", "a.jpg"}, "two pictures"},
        {{"compare", "a.jpg", "b.jpg", "c.jpg"}, "two pictures"},
        {{"compare", "--pairs", "p.csv", "a.jpg"}, "not both"},
        {{"compare", "a.jpg", "b.jpg", "--annotate", "o.png"}, "--annotate belongs to analyze"},
        {{"analyze"}, "at least one picture"},
        {{"analyze", "a.jpg", "--pairs", "p.csv"}, "--pairs belongs to compare"},
        {{"analyze", "a.jpg", "b.jpg", "--annotate", "o.png"}, "single picture"},
        {{"analyze", "a.jpg", "--models"}, "--models needs a value"},
        {{"analyze", "a.jpg", "--models="}, "--models needs a value"},
        {{"analyze", "a.jpg", "--json=yes"}, "takes no value"},
        {{"analyze", "a.jpg", "--threads", "0"}, "--threads needs a whole number"},
        {{"analyze", "a.jpg", "--threads=1025"}, "--threads needs a whole number"},
        {{"analyze", "a.jpg", "--threads=-1"}, "--threads needs a whole number"},
        {{"analyze", "a.jpg", "--threads=2x"}, "--threads needs a whole number"},
        {{"analyze", "a.jpg", "--threads="}, "--threads needs a value"},
        {{"analyze", "a.jpg", "--colour"}, "unknown option --colour"},
    };
    for (const Case &c : lCases) {
        try {
            ParseArguments(c.args);
            // Reached when the arguments are accepted without an exception. ADD_FAILURE does not
            // end the test, so the remaining cases still run, while an exception of another type
            // is not caught here and fails the test as a whole.
            ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.args);
        } catch (const UsageError &lError) {
            EXPECT_NE(std::string(lError.what()).find(c.reason), std::string::npos)
                << lError.what() << " for " << ::testing::PrintToString(c.args);
        }
    }
}

// ---- every option of the table against every command ----------------------------------------------------------

// A command line each command takes as it stands, to which the tests add one option.
struct PlainLine {
    Command command;
    // The command's name comes first and its files after it. Plain, the traces and the expected
    // refusal messages rely on that order.
    std::vector<std::string> args;
};
// The table tests loop over these rows, so a command without a row here is left out of them. A row
// has to parse with no option added, or a failure could not be put down to the option.
const PlainLine kPlainLines[] = {
    {Command::Compare, {"compare", "a.jpg", "b.jpg"}}, {Command::Analyze, {"analyze", "a.jpg"}},
    {Command::Find, {"find", "q.jpg", "photos"}},      {Command::Index, {"index", "photos"}},
    {Command::Track, {"track", "clip.mp4"}},
};

bool BelongsTo(const OptionRow &aRow, Command aCommand)
{
    // The commands of an option are a set of bits, so one row of the table can serve several
    // commands.
    return (aRow.commands & CommandBit(aCommand)) != 0;
}

// The plain line with the option added: its value as the next argument, or after "=".
std::vector<std::string> WithOption(const PlainLine &aLine, const OptionRow &aRow, bool aEquals)
{
    std::vector<std::string> lArgs = aLine.args;
    if (aRow.name == "--pairs")
        lArgs.resize(1);  // the pairs file stands for compare's two pictures
    // The placeholder in the table picks a value the parser can accept: N gives 3, S and F give
    // 60, and other placeholders a file name. For compare and --pairs the result is compare
    // --pairs some.file, or compare --pairs=some.file with aEquals. An option without a
    // placeholder is added by name alone, whatever aEquals says.
    const std::string lValue = aRow.value == "N" ? "3" : aRow.value == "S" || aRow.value == "F" ? "60" : "some.file";
    if (aRow.value.empty())
        lArgs.emplace_back(aRow.name);
    else if (aEquals)
        lArgs.push_back(std::string(aRow.name) + "=" + lValue);
    else
        lArgs.insert(lArgs.end(), {std::string(aRow.name), lValue});
    return lArgs;
}

// The options expected from a plain line, filled in by hand and not by ParseArguments, so that
// comparing with them really tests the parser. Fields not set here keep their defaults, and the
// first argument is skipped because it is the command.
Options Plain(const PlainLine &aLine)
{
    Options lOptions;
    lOptions.command = aLine.command;
    lOptions.files.assign(aLine.args.begin() + 1, aLine.args.end());
    return lOptions;
}

TEST(CliOptionTable, EachOptionIsTakenByItsCommandsInEveryForm)
{
    for (const OptionRow &lRow : OptionTable()) {
        for (const PlainLine &lLine : kPlainLines) {
            if (!BelongsTo(lRow, lLine.command))
                continue;
            SCOPED_TRACE(std::string(lRow.name) + " with " + lLine.args[0]);
            const Options lSpaced = ParseArguments(WithOption(lLine, lRow, false));
            // The parsed options must differ from the plain ones, so a value chosen in WithOption
            // must not equal the default of the option it is used for, or the option would seem to
            // do nothing.
            EXPECT_NE(lSpaced, Plain(lLine)) << "the option sets nothing";
            if (!lRow.value.empty()) {
                EXPECT_EQ(ParseArguments(WithOption(lLine, lRow, true)), lSpaced) << "--opt=value and --opt value";
            }
            if (!lRow.shortName.empty()) {
                // The short form is added without a value, so this check fits rows whose short
                // name belongs to a switch. A short option that takes a value would need one
                // appended here as well.
                std::vector<std::string> lShort = lLine.args;
                lShort.emplace_back(lRow.shortName);
                EXPECT_EQ(ParseArguments(lShort), lSpaced) << lRow.shortName;
            }
        }
    }
}

TEST(CliOptionTable, EachOptionIsRefusedByTheOtherCommandsNamingItsOwn)
{
    for (const OptionRow &lRow : OptionTable()) {
        for (const PlainLine &lLine : kPlainLines) {
            if (BelongsTo(lRow, lLine.command))
                continue;
            SCOPED_TRACE(std::string(lRow.name) + " with " + lLine.args[0]);
            try {
                // With --pairs the line loses its pictures, so analyze is left with no file at
                // all. The message must still be about the option's owner, which means that check
                // has to come before the one for missing pictures.
                ParseArguments(WithOption(lLine, lRow, false));
                ADD_FAILURE() << "accepted";
            } catch (const UsageError &lError) {
                const std::string lMessage = lError.what();
                // Searching backwards from position 0 can match just at the start, so this asks
                // whether the message begins with the option's name. The next check takes the text
                // from the last comma on: for --annotate with compare it has to be ", not
                // compare".
                EXPECT_EQ(lMessage.rfind(std::string(lRow.name) + " belongs to ", 0), 0u) << lMessage;
                EXPECT_EQ(lMessage.substr(lMessage.rfind(',')), ", not " + lLine.args[0]) << lMessage;
                for (const PlainLine &lOwn : kPlainLines) {
                    if (BelongsTo(lRow, lOwn.command)) {
                        EXPECT_NE(lMessage.find(lOwn.args[0]), std::string::npos) << lMessage;
                    }
                }
            }
        }
    }
}

TEST(CliOptionTable, DoubleDashMakesEveryOptionAPicture)
{
    for (const OptionRow &lRow : OptionTable()) {
        for (const std::string_view lName : {lRow.name, lRow.shortName}) {
            if (lName.empty())
                continue;
            // The first -- ends the options and is dropped; the second comes after it and is a
            // file name like the rest. For --json the files are a.jpg, --json and --, and no
            // option is set.
            const Options lOptions = ParseArguments({"analyze", "a.jpg", "--", std::string(lName), "--"});
            EXPECT_EQ(lOptions, Plain({Command::Analyze, {"analyze", "a.jpg", std::string(lName), "--"}})) << lName;
        }
    }
}

// --help lists each option as the parser takes it, and each command's synopsis only options of that command.
TEST(CliOptionTable, HelpAgreesWithTheTable)
{
    const std::string lHelp = quorvex::cli::UsageText();
    for (const OptionRow &lRow : OptionTable()) {
        // A row with an empty help text is one that --help need not list.
        if (lRow.help.empty())
            continue;
        std::string lLabel = "  " + std::string(lRow.name);
        if (!lRow.shortName.empty())
            lLabel += ", " + std::string(lRow.shortName);
        if (!lRow.value.empty())
            lLabel += " " + std::string(lRow.value);
        // The line break before and the space after the label make it match a whole entry, so a
        // name that is the beginning of a longer one is not found inside it. The match starts at
        // the line break, hence the lAt + 1 below.
        const size_t lAt = lHelp.find("\n" + lLabel + " ");
        // This has to stop the test: npos + 1 wraps round to 0, and the check below would then
        // look at the first line of the help.
        ASSERT_NE(lAt, std::string::npos) << lLabel;
        EXPECT_NE(lHelp.substr(lAt + 1, lHelp.find('\n', lAt + 1) - lAt - 1).find(lRow.help), std::string::npos)
            << lLabel;
    }
    for (const PlainLine &lLine : kPlainLines) {
        const std::string lStart = "\n  quorvex-cli " + lLine.args[0] + " ";
        // A command may have several synopsis lines, as compare has for two pictures and for a
        // pairs file, so the search goes on after each match.
        for (size_t lAt = lHelp.find(lStart); lAt != std::string::npos; lAt = lHelp.find(lStart, lAt + 1)) {
            const std::string lSynopsis = lHelp.substr(lAt + 1, lHelp.find('\n', lAt + 1) - lAt - 1);
            for (size_t lOpen = lSynopsis.find("[--"); lOpen != std::string::npos;
                 lOpen = lSynopsis.find("[--", lOpen + 1)) {
                // The name runs from behind the bracket to the next space or closing bracket. In
                // "[--threads N]" the bracket is at 0 and the space at 10, so 10 - 0 - 1 = 9
                // characters give --threads; in "[--json]" the closing bracket at 7 gives 6
                // characters.
                const std::string lName = lSynopsis.substr(lOpen + 1, lSynopsis.find_first_of(" ]", lOpen) - lOpen - 1);
                const auto lRow = std::find_if(OptionTable().begin(), OptionTable().end(),
                                               [&lName](const OptionRow &aRow) { return aRow.name == lName; });
                ASSERT_NE(lRow, OptionTable().end()) << lName << " in " << lSynopsis;
                EXPECT_TRUE(BelongsTo(*lRow, lLine.command)) << lName << " in " << lSynopsis;
            }
        }
    }
}

TEST(CliJson, EscapesEveryStringIntoValidJson)
{
    using quorvex::cli::JsonString;
    EXPECT_EQ(JsonString("plain.jpg"), "\"plain.jpg\"");
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonString("tab\there\nline\r"), "\"tab\\there\\nline\\r\"");
    // The length is passed because a string built from the bare literal would end at the zero
    // byte. The 9 counts nul, the zero, bell and the last control byte.
    EXPECT_EQ(JsonString(std::string("nul\0bell\x07", 9)), "\"nul\\u0000bell\\u0007\"");
    EXPECT_EQ(JsonString("相片/照片.jpg"), "\"相片/照片.jpg\"");
    EXPECT_EQ(JsonString("emoji \xF0\x9F\x98\x80"), "\"emoji \xF0\x9F\x98\x80\"");
    // Broken UTF-8: a lone continuation byte, a truncated sequence, an overlong slash, an encoded surrogate.
    EXPECT_EQ(JsonString("a\x80z"), "\"a\\ufffdz\"");
    // Each byte of a broken sequence is replaced on its own: two bytes give two U+FFFD here, and
    // the surrogate's three bytes give three below.
    EXPECT_EQ(JsonString("\xE4\xB8"), "\"\\ufffd\\ufffd\"");
    EXPECT_EQ(JsonString("\xC0\xAF"), "\"\\ufffd\\ufffd\"");
    EXPECT_EQ(JsonString("\xED\xA0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");

    // Whatever the bytes, a JSON parser reads the text back.
    std::string lEvery;
    // Starts at 1, since the zero byte has its own check above. The bytes from 0x80 up do not form
    // valid UTF-8 in this order, so the replacement is exercised too.
    for (int c = 1; c < 256; ++c)
        lEvery += static_cast<char>(c);
    const std::string lJson = "{\"k\":" + JsonString(lEvery) + "}";
    QJsonParseError lError;
    QJsonDocument::fromJson(QByteArray::fromStdString(lJson), &lError);
    EXPECT_EQ(lError.error, QJsonParseError::NoError) << lError.errorString().toStdString();
}

TEST(CliJson, NumbersHaveTheirDecimalsAsTheTextOutputAndNonFiniteBecomesNull)
{
    using quorvex::cli::JsonNumber;
    const float lValues[] = {87.125f, 50.0f, 0.1f, 99.995f, 0.0f, 100.0f, 83.41234f};
    for (const float lValue : lValues) {
        char lPrinted[32];
        // The expected text comes from printf because rounding decides some of the values: 87.125
        // is exact in binary and lies halfway between 87.12 and 87.13, and 99.995f is stored
        // slightly above 99.995 and becomes 100.00.
        std::snprintf(lPrinted, sizeof lPrinted, "%.2f", static_cast<double>(lValue));
        EXPECT_EQ(JsonNumber(lValue, 2), lPrinted) << lValue;
    }
    EXPECT_EQ(JsonNumber(50.0f, 2), "50.00");
    // JSON has no spelling for NaN or infinity, so writing them as numbers would make the whole
    // line unreadable to a parser.
    EXPECT_EQ(JsonNumber(std::numeric_limits<float>::quiet_NaN(), 2), "null");
    EXPECT_EQ(JsonNumber(std::numeric_limits<float>::infinity(), 2), "null");
}

TEST(CliJson, ObjectKeepsMemberOrder)
{
    quorvex::cli::JsonObject lObject;
    lObject.String("a", "x.jpg")
        .Number("similarity", 12.5f, 2)
        .Boolean("same_person", false)
        .Null("feature")
        .Integer("age", -3)
        .Raw("box", "[1,2,3,4]");
    // The text is compared as a whole because a parsed QJsonObject sorts its keys and would hide a
    // changed order.
    EXPECT_EQ(
        lObject.Text(),
        "{\"a\":\"x.jpg\",\"similarity\":12.50,\"same_person\":false,\"feature\":null,\"age\":-3,\"box\":[1,2,3,4]}");
    EXPECT_EQ(quorvex::cli::JsonObject().Text(), "{}");
}

std::vector<quorvex::cli::PairRow> Pairs(const std::string &aText)
{
    return quorvex::cli::ReadPairs(aText);
}

TEST(CliPairsFile, SkipsAHeaderOnlyWhenItNamesNoPictures)
{
    const auto lWithHeader = Pairs("a,b,same\nimg/1.jpg,img/2.JPG,1\n");
    ASSERT_EQ(lWithHeader.size(), 1u);
    EXPECT_EQ(lWithHeader[0].a, "img/1.jpg");
    EXPECT_EQ(lWithHeader[0].b, "img/2.JPG");
    EXPECT_EQ(lWithHeader[0].line, 2);

    const auto lWithoutHeader = Pairs("1.bmp,2.png\n3.jpeg,4.jpg\n");
    ASSERT_EQ(lWithoutHeader.size(), 2u);
    EXPECT_EQ(lWithoutHeader[0].a, "1.bmp");
    EXPECT_EQ(lWithoutHeader[1].b, "4.jpg");

    // Only the first row can be a header: a later row without pictures is a row like any other.
    const auto lLater = Pairs("1.jpg,2.jpg\nfirst,second\n");
    ASSERT_EQ(lLater.size(), 2u);
    EXPECT_EQ(lLater[1].a, "first");
}

TEST(CliPairsFile, ReadsQuotedFieldsLineEndsAndBlankLines)
{
    const auto lRows =
        Pairs("\xEF\xBB\xBF\"my, pictures/a.jpg\" , \"say \"\"cheese\"\".jpg\"\r\n\r\n  b.jpg ,  c.jpg  ,x\n");
    ASSERT_EQ(lRows.size(), 2u);
    EXPECT_EQ(lRows[0].a, "my, pictures/a.jpg");
    EXPECT_EQ(lRows[0].b, "say \"cheese\".jpg");
    EXPECT_TRUE(lRows[0].error.empty());
    EXPECT_EQ(lRows[1].a, "b.jpg");
    EXPECT_EQ(lRows[1].b, "c.jpg");
    EXPECT_EQ(lRows[1].line, 3);
}

TEST(CliPairsFile, BadRowsAreKeptInOrderWithTheirReason)
{
    const auto lRows = Pairs("a,b\n1.jpg,2.jpg\nonly-one.jpg\n\"open.jpg,2.jpg\n,2.jpg\n3.jpg,4.jpg\n");
    ASSERT_EQ(lRows.size(), 5u);
    EXPECT_TRUE(lRows[0].error.empty());
    EXPECT_NE(lRows[1].error.find("line 3"), std::string::npos) << lRows[1].error;
    EXPECT_NE(lRows[1].error.find("two picture names"), std::string::npos);
    EXPECT_NE(lRows[2].error.find("not closed"), std::string::npos) << lRows[2].error;
    EXPECT_NE(lRows[3].error.find("line 5"), std::string::npos) << lRows[3].error;
    EXPECT_TRUE(lRows[4].error.empty());
    EXPECT_EQ(lRows[4].a, "3.jpg");
}

TEST(CliPairsFile, EmptyFileHasNoRows)
{
    EXPECT_TRUE(Pairs("").empty());
    EXPECT_TRUE(Pairs("a,b\n").empty());
    EXPECT_TRUE(Pairs("\xEF\xBB\xBF a , b \r\n\r\n  \n").empty());
}

// Quoted fields may hold line breaks (RFC 4180); the row keeps the line it starts on.
TEST(CliPairsFile, QuotedFieldsMayHoldLineBreaks)
{
    const auto lRows = Pairs("a,b\n\"two\nlines.jpg\",\"x.jpg\"\r\n\"c\r\nd.jpg\",e.jpg\nf.jpg,g.jpg");
    ASSERT_EQ(lRows.size(), 3u);
    EXPECT_EQ(lRows[0].a, "two\nlines.jpg");
    EXPECT_EQ(lRows[0].b, "x.jpg");
    EXPECT_EQ(lRows[0].line, 2);
    EXPECT_EQ(lRows[1].a, "c\r\nd.jpg");
    EXPECT_EQ(lRows[1].line, 4);
    EXPECT_EQ(lRows[2].a, "f.jpg");
    EXPECT_EQ(lRows[2].b, "g.jpg") << "last row without a line end";
    EXPECT_EQ(lRows[2].line, 6);
    for (const auto &lRow : lRows)
        EXPECT_TRUE(lRow.error.empty()) << lRow.error;
}

TEST(CliPairsFile, ARowWithOneNameKeepsIt)
{
    // A bad row keeps its name on the side where it stood, so a report can show it: only.jpg stays
    // in a, and second.jpg stays in b behind an empty first field.
    const auto lRows = Pairs("1.jpg,2.jpg\nonly.jpg\n,second.jpg\n");
    ASSERT_EQ(lRows.size(), 3u);
    EXPECT_EQ(lRows[1].a, "only.jpg");
    EXPECT_FALSE(lRows[1].error.empty());
    EXPECT_EQ(lRows[2].b, "second.jpg");
    EXPECT_FALSE(lRows[2].error.empty());
}

TEST(CliText, ControlCharactersAreEscapedForTheTerminal)
{
    using quorvex::cli::TextSafe;
    EXPECT_EQ(TextSafe("plain \"name\" 照片.jpg"), "plain \"name\" 照片.jpg");
    // A backslash is escaped too, so that an escape always stands for what it says: a name holding the two
    // characters \n and a name holding a line break look different.
    EXPECT_EQ(TextSafe("a\\nb"), "a\\\\nb");
    EXPECT_EQ(TextSafe("a\nb"), "a\\nb");
    // Escaping the ESC and BEL bytes is enough: the rest of a terminal sequence is printable and
    // harmless without them, so it stays readable.
    EXPECT_EQ(TextSafe("evil\x1b]0;title\x07\x1b[2J.jpg"), "evil\\u001b]0;title\\u0007\\u001b[2J.jpg");
    EXPECT_EQ(TextSafe("tab\tline\nend\r\x7f"), "tab\\tline\\nend\\r\\u007f");
    EXPECT_EQ(TextSafe("c1 \xC2\x9B"
                       "2J"),
              "c1 \\u009b2J")
        << "the 8-bit CSI, as UTF-8";
    EXPECT_EQ(TextSafe("raw \x9B"
                       "2J"),
              "raw \\x9B2J")
        << "the 8-bit CSI, as a raw byte";
    // A name in Latin-1: its byte shown as it is in text; JSON, which holds only text, gets U+FFFD.
    EXPECT_EQ(TextSafe("caf\xE9.jpg"), "caf\\xE9.jpg");
    EXPECT_EQ(quorvex::cli::JsonString("caf\xE9.jpg"), "\"caf\\ufffd.jpg\"");
}

}  // namespace
