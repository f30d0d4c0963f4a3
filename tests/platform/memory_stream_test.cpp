/*
 * Pins down how a MemoryStream's single position, shared by reads and writes, moves with its size,
 * and how whole streams travel to and from files. Each test builds its own streams, and Contents
 * compares the entire buffer without going through that position.
 */
#include "MemoryStream.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include "support/TempPath.h"

using platform::MemoryStream;

namespace {

std::string Contents(const MemoryStream &s)
{
    // The explicit length keeps embedded NUL bytes, which the file round trip relies on.
    return {reinterpret_cast<const char *>(s.Memory()), size_t(s.Size())};
}

TEST(MemoryStream, WritesOverAndBeyondTheEnd)
{
    MemoryStream s;
    s.Write("hello", 5);
    EXPECT_EQ(s.Position(), 5);
    s.SetPosition(3);
    s.Write("PING", 4);  // overwrites "lo" and grows
    EXPECT_EQ(Contents(s), "helPING");
    EXPECT_EQ(s.Position(), 7);
    // Zero and negative counts must leave the size at 7 instead of being converted to a huge
    // unsigned length.
    s.Write("x", 0);
    s.Write("x", -3);
    EXPECT_EQ(s.Size(), 7);
}

TEST(MemoryStream, ReadsWhatIsThereAndNoMore)
{
    MemoryStream s;
    s.Write("abcdef", 6);
    s.SetPosition(4);
    char lBuffer[8] = {};
    // From position 4 of 6 only two bytes remain, so a request for 8 returns 2.
    EXPECT_EQ(s.Read(lBuffer, 8), 2);
    EXPECT_EQ(std::string(lBuffer, 2), "ef");
    EXPECT_EQ(s.Read(lBuffer, 8), 0);
    s.SetPosition(0);
    EXPECT_EQ(s.Read(lBuffer, -1), 0);
    EXPECT_EQ(s.Position(), 0);
}

TEST(MemoryStream, PositionIsClampedAndFollowsSize)
{
    MemoryStream s;
    s.Write("abcdef", 6);
    s.SetPosition(100);
    EXPECT_EQ(s.Position(), 6);
    s.SetPosition(-5);
    EXPECT_EQ(s.Position(), 0);
    s.SetPosition(6);
    // Shrinking below the position pulls it back from 6 to the new end, 2.
    s.SetSize(2);
    EXPECT_EQ(s.Position(), 2);
    EXPECT_EQ(Contents(s), "ab");
    s.SetSize(4);
    EXPECT_EQ(s.Size(), 4);
    s.Clear();
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Position(), 0);
}

TEST(MemoryStream, FileRoundTripAndMissingFileNamed)
{
    const std::string lPath = test_support::UniqueTempPath("quorvex_stream_test.bin").string();
    MemoryStream lOut;
    lOut.Write("\0binary\xFF", 8);
    lOut.SaveToFile(lPath);
    MemoryStream lIn;
    // Leaves three old bytes and position 3, so the checks show that loading replaces the content
    // and rewinds.
    lIn.Write("old", 3);
    lIn.LoadFromFile(lPath);
    EXPECT_EQ(Contents(lIn), std::string("\0binary\xFF", 8));
    EXPECT_EQ(lIn.Position(), 0);
    std::filesystem::remove(lPath);
    try {
        lIn.LoadFromFile(lPath);
        FAIL() << "no exception";
    } catch (const std::runtime_error &lError) {
        EXPECT_NE(std::string(lError.what()).find(lPath), std::string::npos);
    }
    EXPECT_EQ(Contents(lIn), std::string("\0binary\xFF", 8));  // unchanged on failure
    EXPECT_THROW(lOut.SaveToFile("/nonexistent-dir/x.bin"), std::runtime_error);
}

}  // namespace
