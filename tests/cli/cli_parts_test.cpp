// The command line's parts that need no engine: argument parsing, JSON text, the pairs file.
#include "Json.h"
#include "Options.h"
#include "PairsFile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using quorvex::cli::Command;
using quorvex::cli::Options;
using quorvex::cli::ParseArguments;
using quorvex::cli::UsageError;

TEST(CliOptions, ParsesCommandsWithOptionsAnywhere)
{
    const Options compare = ParseArguments({"--json", "compare", "a.jpg", "--models=/m", "b.bmp", "-v"});
    EXPECT_EQ(compare.command, Command::Compare);
    EXPECT_EQ(compare.files, (std::vector<std::string>{"a.jpg", "b.bmp"}));
    EXPECT_TRUE(compare.json);
    EXPECT_TRUE(compare.verbose);
    EXPECT_EQ(compare.modelsDir, "/m");

    const Options pairs = ParseArguments({"compare", "--pairs", "list.csv"});
    EXPECT_EQ(pairs.pairsFile, "list.csv");
    EXPECT_TRUE(pairs.files.empty());

    const Options analyze = ParseArguments({"analyze", "--annotate", "out.png", "--", "-odd.jpg"});
    EXPECT_EQ(analyze.command, Command::Analyze);
    EXPECT_EQ(analyze.files, (std::vector<std::string>{"-odd.jpg"}));
    EXPECT_EQ(analyze.annotateTo, "out.png");

    const Options many = ParseArguments({"analyze", "1.jpg", "2.jpg", "3.bmp"});
    EXPECT_EQ(many.files.size(), 3u);
    EXPECT_FALSE(many.threads);

    EXPECT_EQ(ParseArguments({"analyze", "a.jpg", "--threads", "2"}).threads, 2);
    EXPECT_EQ(ParseArguments({"analyze", "a.jpg", "--threads=1024"}).threads, 1024);
}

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
        const char *reason;
    };
    const Case cases[] = {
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
    for (const Case &c : cases) {
        try {
            ParseArguments(c.args);
            ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.args);
        } catch (const UsageError &error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
                << error.what() << " for " << ::testing::PrintToString(c.args);
        }
    }
}

TEST(CliJson, EscapesEveryStringIntoValidJson)
{
    using quorvex::cli::JsonString;
    EXPECT_EQ(JsonString("plain.jpg"), "\"plain.jpg\"");
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonString("tab\there\nline\r"), "\"tab\\there\\nline\\r\"");
    EXPECT_EQ(JsonString(std::string("nul\0bell\x07", 9)), "\"nul\\u0000bell\\u0007\"");
    EXPECT_EQ(JsonString("相片/照片.jpg"), "\"相片/照片.jpg\"");
    EXPECT_EQ(JsonString("emoji \xF0\x9F\x98\x80"), "\"emoji \xF0\x9F\x98\x80\"");
    // Broken UTF-8: a lone continuation byte, a truncated sequence, an overlong slash, an encoded surrogate.
    EXPECT_EQ(JsonString("a\x80z"), "\"a\\ufffdz\"");
    EXPECT_EQ(JsonString("\xE4\xB8"), "\"\\ufffd\\ufffd\"");
    EXPECT_EQ(JsonString("\xC0\xAF"), "\"\\ufffd\\ufffd\"");
    EXPECT_EQ(JsonString("\xED\xA0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");

    // Whatever the bytes, a JSON parser reads the text back.
    std::string every;
    for (int c = 1; c < 256; ++c)
        every += static_cast<char>(c);
    const std::string json = "{\"k\":" + JsonString(every) + "}";
    QJsonParseError error;
    QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
}

TEST(CliJson, NumbersHaveTheirDecimalsAsTheTextOutputAndNonFiniteBecomesNull)
{
    using quorvex::cli::JsonNumber;
    const float values[] = {87.125f, 50.0f, 0.1f, 99.995f, 0.0f, 100.0f, 83.41234f};
    for (const float value : values) {
        char printed[32];
        std::snprintf(printed, sizeof printed, "%.2f", static_cast<double>(value));
        EXPECT_EQ(JsonNumber(value, 2), printed) << value;
    }
    EXPECT_EQ(JsonNumber(50.0f, 2), "50.00");
    EXPECT_EQ(JsonNumber(std::numeric_limits<float>::quiet_NaN(), 2), "null");
    EXPECT_EQ(JsonNumber(std::numeric_limits<float>::infinity(), 2), "null");
}

TEST(CliJson, ObjectKeepsMemberOrder)
{
    quorvex::cli::JsonObject object;
    object.String("a", "x.jpg")
        .Number("similarity", 12.5f, 2)
        .Boolean("same_person", false)
        .Null("feature")
        .Integer("age", -3)
        .Raw("box", "[1,2,3,4]");
    EXPECT_EQ(
        object.Text(),
        "{\"a\":\"x.jpg\",\"similarity\":12.50,\"same_person\":false,\"feature\":null,\"age\":-3,\"box\":[1,2,3,4]}");
    EXPECT_EQ(quorvex::cli::JsonObject().Text(), "{}");
}

std::vector<quorvex::cli::PairRow> Pairs(const std::string &text)
{
    return quorvex::cli::ReadPairs(text);
}

TEST(CliPairsFile, SkipsAHeaderOnlyWhenItNamesNoPictures)
{
    const auto withHeader = Pairs("a,b,same\nimg/1.jpg,img/2.JPG,1\n");
    ASSERT_EQ(withHeader.size(), 1u);
    EXPECT_EQ(withHeader[0].a, "img/1.jpg");
    EXPECT_EQ(withHeader[0].b, "img/2.JPG");
    EXPECT_EQ(withHeader[0].line, 2);

    const auto withoutHeader = Pairs("1.bmp,2.png\n3.jpeg,4.jpg\n");
    ASSERT_EQ(withoutHeader.size(), 2u);
    EXPECT_EQ(withoutHeader[0].a, "1.bmp");
    EXPECT_EQ(withoutHeader[1].b, "4.jpg");

    // Only the first row can be a header: a later row without pictures is a row like any other.
    const auto later = Pairs("1.jpg,2.jpg\nfirst,second\n");
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[1].a, "first");
}

TEST(CliPairsFile, ReadsQuotedFieldsLineEndsAndBlankLines)
{
    const auto rows =
        Pairs("\xEF\xBB\xBF\"my, pictures/a.jpg\" , \"say \"\"cheese\"\".jpg\"\r\n\r\n  b.jpg ,  c.jpg  ,x\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].a, "my, pictures/a.jpg");
    EXPECT_EQ(rows[0].b, "say \"cheese\".jpg");
    EXPECT_TRUE(rows[0].error.empty());
    EXPECT_EQ(rows[1].a, "b.jpg");
    EXPECT_EQ(rows[1].b, "c.jpg");
    EXPECT_EQ(rows[1].line, 3);
}

TEST(CliPairsFile, BadRowsAreKeptInOrderWithTheirReason)
{
    const auto rows = Pairs("a,b\n1.jpg,2.jpg\nonly-one.jpg\n\"open.jpg,2.jpg\n,2.jpg\n3.jpg,4.jpg\n");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(rows[0].error.empty());
    EXPECT_NE(rows[1].error.find("line 3"), std::string::npos) << rows[1].error;
    EXPECT_NE(rows[1].error.find("two picture names"), std::string::npos);
    EXPECT_NE(rows[2].error.find("not closed"), std::string::npos) << rows[2].error;
    EXPECT_NE(rows[3].error.find("line 5"), std::string::npos) << rows[3].error;
    EXPECT_TRUE(rows[4].error.empty());
    EXPECT_EQ(rows[4].a, "3.jpg");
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
    const auto rows = Pairs("a,b\n\"two\nlines.jpg\",\"x.jpg\"\r\n\"c\r\nd.jpg\",e.jpg\nf.jpg,g.jpg");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].a, "two\nlines.jpg");
    EXPECT_EQ(rows[0].b, "x.jpg");
    EXPECT_EQ(rows[0].line, 2);
    EXPECT_EQ(rows[1].a, "c\r\nd.jpg");
    EXPECT_EQ(rows[1].line, 4);
    EXPECT_EQ(rows[2].a, "f.jpg");
    EXPECT_EQ(rows[2].b, "g.jpg") << "last row without a line end";
    EXPECT_EQ(rows[2].line, 6);
    for (const auto &row : rows)
        EXPECT_TRUE(row.error.empty()) << row.error;
}

TEST(CliPairsFile, ARowWithOneNameKeepsIt)
{
    const auto rows = Pairs("1.jpg,2.jpg\nonly.jpg\n,second.jpg\n");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].a, "only.jpg");
    EXPECT_FALSE(rows[1].error.empty());
    EXPECT_EQ(rows[2].b, "second.jpg");
    EXPECT_FALSE(rows[2].error.empty());
}

TEST(CliText, ControlCharactersAreEscapedForTheTerminal)
{
    using quorvex::cli::TextSafe;
    EXPECT_EQ(TextSafe("plain \"name\" \\ 照片.jpg"), "plain \"name\" \\ 照片.jpg");
    EXPECT_EQ(TextSafe("evil\x1b]0;title\x07\x1b[2J.jpg"), "evil\\u001b]0;title\\u0007\\u001b[2J.jpg");
    EXPECT_EQ(TextSafe("tab\tline\nend\r\x7f"), "tab\\tline\\nend\\r\\u007f");
    EXPECT_EQ(TextSafe("c1 \xC2\x9B"
                       "2J"),
              "c1 \\u009b2J")
        << "the 8-bit CSI, as UTF-8";
    EXPECT_EQ(TextSafe("raw \x9B"
                       "2J"),
              "raw \\ufffd2J")
        << "the 8-bit CSI, as a raw byte";
}

}  // namespace
