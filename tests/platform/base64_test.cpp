/*
 * Checks the Base64 encoder and decoder against fixed vectors, line-break rules, round trips and
 * damaged text. Small tables drive most tests: each row holds an input and its expected result,
 * and the loop puts the row's size or name into the failure message where the values alone would
 * not identify it. Longer inputs come from a deterministic byte generator, so a failure repeats
 * exactly. For damaged text the exception type and part of its message are both checked, which
 * ties a refusal to its cause.
 */
#include "Base64.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using platform::Base64;
using platform::Base64Error;

namespace {

std::vector<uint8_t> Bytes(std::string_view aText)
{
    return {aText.begin(), aText.end()};
}

// Since 37 is odd, the low byte runs through all 256 values before it repeats: 11, 48, 85 and so
// on, wrapping at 256. Swapped or lost groups therefore change the result.
std::vector<uint8_t> Counting(size_t aSize)
{
    std::vector<uint8_t> lBytes(aSize);
    for (size_t i = 0; i < aSize; ++i)
        lBytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return lBytes;
}

struct Known {
    const char *plain;
    const char *encoded;
};

// RFC 4648, section 10.
const Known kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsBothWays)
{
    for (const Known &k : kRfcVectors) {
        EXPECT_EQ(Base64::Encode(Bytes(k.plain)), k.encoded);
        EXPECT_EQ(Base64::Decode(k.encoded), Bytes(k.plain));
    }
}

TEST(Base64, UsesTheStandardAlphabetNotTheUrlOne)
{
    // The bits of FB FF BF split into 62, 63, 62, 63, the two values on which the standard and URL
    // alphabets differ.
    EXPECT_EQ(Base64::Encode(std::vector<uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(Base64::Decode("+/+/"), (std::vector<uint8_t>{0xFB, 0xFF, 0xBF}));
}

struct LineCase {
    size_t bytes;
    std::vector<size_t> lineLengths;  // characters of each line, CR LF not counted
    bool endsWithCrLf;
};

// 57 bytes fill one 76-character line exactly; a final padded group never gets CR LF.
const LineCase kLineCases[] = {
    {56, {76}, false},     // 18 groups and one padded: 76 characters ending in "="
    {57, {76}, true},      // 19 whole groups: the pair follows even at the end
    {58, {76, 4}, false},  // then one byte: "xx=="
    {114, {76, 76}, true}, {115, {76, 76, 4}, false}, {1, {4}, false}, {0, {}, false},
};

TEST(Base64, BreaksLinesAfter76Characters)
{
    for (const LineCase &c : kLineCases) {
        // The expected text is rebuilt by cutting the unbroken characters at the listed lengths,
        // so this test judges the position of the breaks and leaves the characters to the vectors.
        const std::string lText = Base64::Encode(Counting(c.bytes));
        std::string lExpected;
        std::string lPlain = lText;
        std::erase(lPlain, '\r');
        std::erase(lPlain, '\n');
        size_t lAt = 0;
        for (size_t i = 0; i < c.lineLengths.size(); ++i) {
            lExpected += lPlain.substr(lAt, c.lineLengths[i]);
            lAt += c.lineLengths[i];
            if (i + 1 < c.lineLengths.size() || c.endsWithCrLf)
                lExpected += "\r\n";
        }
        // Guards the table itself: the listed lengths must use up the whole text, or characters
        // would go uncompared.
        EXPECT_EQ(lAt, lPlain.size()) << c.bytes << " bytes";
        EXPECT_EQ(lText, lExpected) << c.bytes << " bytes";
    }
    EXPECT_EQ(Base64::Encode(Counting(56)).back(), '=');
    // The first line takes 76 characters and CR LF, 78 in all; two more characters skip the data
    // of the last group and leave its padding.
    EXPECT_EQ(Base64::Encode(Counting(58)).substr(78 + 2), "==");
}

TEST(Base64, EverySizeRoundTrips)
{
    for (size_t lSize = 0; lSize <= 300; ++lSize)
        EXPECT_EQ(Base64::Decode(Base64::Encode(Counting(lSize))), Counting(lSize)) << lSize << " bytes";
}

TEST(Base64, DecoderSkipsAnyLineBreaks)
{
    EXPECT_EQ(Base64::Decode("Zm9v\nYmFy"), Bytes("foobar"));
    EXPECT_EQ(Base64::Decode("Zm\r9vYm\r\nE=\r\n"), Bytes("fooba"));
    EXPECT_EQ(Base64::Decode("\r\n"), std::vector<uint8_t>{});
}

struct Rejected {
    const char *name;
    // A std::string, because one case holds a NUL that would end a C string early.
    std::string text;
    const char *messageWords;
};

// Stray bits are ones that padding says to drop: "Zg==" ends in 32, binary 100000, whose low four
// bits are zero, while the "h" of "Zh==" is 33 and leaves a 1 there.
const Rejected kRejected[] = {
    {"space", "Zm9v YmFy", "outside the alphabet"},
    {"tab", "Zm9v\tYmFy", "outside the alphabet"},
    {"url_alphabet", "Zm9v-_Fy", "outside the alphabet"},
    {"non_ascii", "Zm9v\xC3\xA9mFy", "outside the alphabet"},
    {"nul", std::string("Zm9v\0mFy", 8), "outside the alphabet"},
    {"one_character_short", "Zm9vYmF", "whole number"},
    {"single_character", "Z", "whole number"},
    {"padding_first", "=m9v", "padding"},
    {"padding_second", "Z===", "padding"},
    {"data_after_padding", "Zg==Zm9v", "after its padding"},
    {"padding_inside_group", "Zg=v", "after its padding"},
    {"stray_bits_under_one_pad", "Zm9=", "stray bits"},
    {"stray_bits_under_two_pads", "Zh==", "stray bits"},
    {"missing_padding", "Zg", "whole number"},
};

TEST(Base64, DecoderRejectsDamagedText)
{
    for (const Rejected &r : kRejected) {
        try {
            Base64::Decode(r.text);
            ADD_FAILURE() << r.name << ": decoded";
        } catch (const Base64Error &lError) {
            EXPECT_NE(std::string(lError.what()).find(r.messageWords), std::string::npos)
                << r.name << ": " << lError.what();
        }
    }
}

// A feature text with one character changed or lost must not come back as a different feature.
TEST(Base64, DamagedFeatureTextNeverDecodesSilently)
{
    // 1032 is a multiple of three, so the text is 1376 characters without padding; losing one
    // leaves an incomplete group. Positions 100 and 200 fall on data characters, not on line
    // breaks.
    const std::vector<uint8_t> lFeature = Counting(1032);
    const std::string lText = Base64::Encode(lFeature);
    std::string lLost = lText;
    lLost.erase(100, 1);
    EXPECT_THROW(Base64::Decode(lLost), Base64Error);
    std::string lCut = lText.substr(0, lText.size() - 1);
    EXPECT_THROW(Base64::Decode(lCut), Base64Error);
    std::string lForeign = lText;
    lForeign[200] = '.';
    EXPECT_THROW(Base64::Decode(lForeign), Base64Error);
}

}  // namespace
