// Debugger output, tick counter and file test.
#include "DebugOutput.h"
#include "FileSystem.h"
#include "TickCount.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include "support/TempPath.h"

namespace fs = std::filesystem;

namespace {

// Runs aWrite with stderr redirected and returns the bytes that reached it. The capture is global
// to the process, so each start needs its matching read before another begins.
std::string Captured(const std::function<void()> &aWrite)
{
    testing::internal::CaptureStderr();
    aWrite();
    return testing::internal::GetCapturedStderr();
}

// Compares exact bytes, so a lost or doubled line end fails as surely as a wrong character. Both
// the UTF-16 and the byte-string forms of the call are covered.
TEST(DebugOutput, EachMessageIsOneUtf8Line)
{
    EXPECT_EQ(Captured([] { platform::OutputDebugString(u"GDI+转换格式错误"); }), "GDI+转换格式错误\n");
    EXPECT_EQ(Captured([] { platform::OutputDebugString(std::string_view("检测耗时：15")); }), "检测耗时：15\n");
    // A character outside the BMP (a surrogate pair) becomes four bytes; a lone surrogate becomes U+FFFD.
    EXPECT_EQ(Captured([] { platform::OutputDebugString(u"a\U0001F600b"); }), "a\xF0\x9F\x98\x80"
                                                                              "b\n");
    // The lone surrogate is built from its number, because a string literal cannot hold one.
    EXPECT_EQ(Captured([] { platform::OutputDebugString(std::u16string(1, char16_t(0xD800)) + u"x"); }),
              "\xEF\xBF\xBDx\n");
    // CR and LF each become a space, hence two spaces here, and the message stays on one line.
    EXPECT_EQ(Captured([] { platform::OutputDebugString(u"two\r\nlines"); }), "two  lines\n");
    EXPECT_EQ(Captured([] { platform::OutputDebugString(u""); }), "\n");
}

// The tick source is shared by the whole process. Clearing it after each test keeps a lambda that
// refers to a finished test's locals from being called by a later one.
class TickCountTest : public testing::Test {
protected:
    void TearDown() override { platform::SetTickCountSource({}); }
};

TEST_F(TickCountTest, ReplacedSourceWrapsAndDifferencesStayRight)
{
    uint32_t lNow = 0xFFFFFFF0u;
    // Captured by reference, so that changing lNow moves the clock.
    platform::SetTickCountSource([&] { return lNow; });
    const uint32_t lStart = platform::GetTickCount();
    // 0xFFFFFFF0 + 0x25 is 0x100000015, of which 32 bits keep 0x15.
    lNow += 0x25;  // passes zero
    const uint32_t lEnd = platform::GetTickCount();
    EXPECT_EQ(lEnd, 0x15u);
    // Unsigned subtraction is modulo 2^32, so 0x15 - 0xFFFFFFF0 gives 0x25 again.
    EXPECT_EQ(static_cast<uint32_t>(lEnd - lStart), 0x25u);
}

TEST_F(TickCountTest, RestoredClockCountsMilliseconds)
{
    platform::SetTickCountSource([] { return 7u; });
    EXPECT_EQ(platform::GetTickCount(), 7u);
    platform::SetTickCountSource({});
    const uint32_t lStart = platform::GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint32_t lElapsed = platform::GetTickCount() - lStart;
    // A source stuck at 7 would give 0 here. The wide upper bound allows for a busy machine, yet
    // catches a clock that ran backwards, whose difference wraps to a huge value.
    EXPECT_GE(lElapsed, 20u);
    EXPECT_LT(lElapsed, 60000u);
}

TEST(FileExists, TrueOnlyForRegularFilesFollowingLinks)
{
    const fs::path lDir = test_support::UniqueTempPath("quorvex_file_exists_test");
    // Clears what an interrupted run may have left, since create_symlink fails on an existing
    // name.
    fs::remove_all(lDir);
    fs::create_directories(lDir / "folder");
    std::ofstream(lDir / "file.bmp") << "x";
    fs::create_symlink(lDir / "file.bmp", lDir / "link.bmp");
    fs::create_symlink(lDir / "missing.bmp", lDir / "dangling.bmp");
    fs::create_symlink(lDir / "folder", lDir / "folder-link");

    EXPECT_TRUE(platform::FileExists((lDir / "file.bmp").string()));
    EXPECT_TRUE(platform::FileExists((lDir / "link.bmp").string()));
    EXPECT_FALSE(platform::FileExists((lDir / "dangling.bmp").string()));
    EXPECT_FALSE(platform::FileExists((lDir / "missing.bmp").string()));
    EXPECT_FALSE(platform::FileExists((lDir / "folder").string()));
    EXPECT_FALSE(platform::FileExists((lDir / "folder-link").string()));
    EXPECT_FALSE(platform::FileExists(""));
    // The checks above are EXPECT, not ASSERT, so this cleanup is reached even when one fails.
    fs::remove_all(lDir);
}

}  // namespace
