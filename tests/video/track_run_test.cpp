// quorvex-cli track run in process: the JSON lines and their keys, the text, exit codes and failures of files
// that are not whole videos. The cases that analyse faces are skipped when the models are not installed.
#include "ClipPaths.h"
#include "RunCli.h"

#include "support/DemoPictures.h"
#include "support/InstalledModels.h"

#include <QJsonArray>
#include <QStringList>
#include <gtest/gtest.h>

#include <regex>

namespace {

using test_support::Clip;
using test_support::CliResult;
using test_support::Lines;
using test_support::ParseJson;
using test_support::RunCli;

// Only the tests that analyse faces use this fixture; the usage test at the end is a plain TEST
// and runs without models.
class TrackRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, so the bodies can take the
        // models for granted.
        if (const std::string lMissing = test_support::MissingModels(); !lMissing.empty())
            GTEST_SKIP() << lMissing;
    }
};

TEST_F(TrackRunTest, JsonLinePerTrackWithExactlyTheDocumentedKeys)
{
    const CliResult lResult = RunCli({"track", Clip("people.webm"), "--json"});
    EXPECT_EQ(lResult.code, quorvex::cli::kExitOk) << lResult.err;
    const std::vector<std::string> lLines = Lines(lResult.out);
    // This stops the test on a wrong count, because the loop reads kAppearances at the index of
    // each line. Person A counts twice: the tracks are A, B, A.
    ASSERT_EQ(lLines.size(), std::size(test_support::kAppearances)) << lResult.out;
    for (size_t i = 0; i < lLines.size(); ++i) {
        const QJsonObject lTrack = ParseJson(lLines[i]);
        QStringList lKeys = lTrack.keys();
        lKeys.sort();
        // The whole list is compared, so an added key fails just as a missing one does. Sorting
        // first keeps the check independent of the order of the keys.
        EXPECT_EQ(lKeys, QStringList({"age", "box", "end", "feature", "file", "frames", "gender", "start", "track"}));
        EXPECT_EQ(lTrack["file"].toString().toStdString(), Clip("people.webm"));
        EXPECT_EQ(lTrack["track"].toInt(), static_cast<int>(i + 1));
        EXPECT_NEAR(lTrack["start"].toDouble(), test_support::kAppearances[i].start, 0.5);
        EXPECT_NEAR(lTrack["end"].toDouble(), test_support::kAppearances[i].end, 0.5);
        // The last appearance lasts only one second, so this floor must hold for a short track as
        // well.
        EXPECT_GE(lTrack["frames"].toInt(), 4);
        EXPECT_EQ(lTrack["box"].toArray().size(), 4);
        EXPECT_FALSE(lTrack["feature"].toString().isEmpty());
    }
}

TEST_F(TrackRunTest, TextNamesTheVideoThenTwoLinesPerTrack)
{
    const CliResult lResult = RunCli({"track", Clip("people.mp4"), "--fps", "3"});
    EXPECT_EQ(lResult.code, quorvex::cli::kExitOk) << lResult.err;
    const std::vector<std::string> lLines = Lines(lResult.out);
    // One line for the video and two for each of the three tracks: 1 + 3 * 2 = 7.
    ASSERT_EQ(lLines.size(), 7u) << lResult.out;
    EXPECT_EQ(lLines[0], Clip("people.mp4") + "  640 x 480  6.00 s  3 tracks");
    // Person A leaves at 2 s. At 3 frames a second the last sample before that lies near 1.67 s,
    // so the end has to read 1.xx, not 2.00.
    EXPECT_TRUE(std::regex_match(lLines[1], std::regex(R"(  track 1  0\.\d\d - 1\.\d\d s  \d+ frames  box .*)")))
        << lLines[1];
    // rfind with position 0 tries only the start of the line, which makes this a test for the
    // prefix.
    EXPECT_EQ(lLines[2].rfind("    feature ", 0), 0u) << lLines[2];
}

TEST_F(TrackRunTest, BadVideosAreReportedAndTheOthersStillTracked)
{
    // The good video comes last on purpose: both bad files have to be passed over before it is
    // reached. The exit code still reports the bad files, even though tracks were found.
    const CliResult lResult =
        RunCli({"track", Clip("truncated.mp4"), test_support::DemoPicture(1), Clip("people.mp4"), "--json"});
    EXPECT_EQ(lResult.code, quorvex::cli::kExitBadFile);
    const std::vector<std::string> lLines = Lines(lResult.out);
    std::vector<std::string> lErrors;
    size_t lTracks = 0;
    for (const std::string &lLine : lLines) {
        const QJsonObject lObject = ParseJson(lLine);
        // With --json a failure is a line on standard output too, told from a track by its "error"
        // key.
        if (lObject.contains("error"))
            lErrors.push_back(lObject["file"].toString().toStdString() + ": " +
                              lObject["error"].toString().toStdString());
        else
            lTracks += lObject["file"].toString().toStdString() == Clip("people.mp4");
    }
    ASSERT_EQ(lErrors.size(), 2u) << lResult.out;
    // The order of the errors follows the order of the arguments. This one is matched by its
    // beginning, the next one as a whole.
    EXPECT_NE(lErrors[0].find(Clip("truncated.mp4") + ": its data breaks off"), std::string::npos) << lErrors[0];
    EXPECT_EQ(lErrors[1], test_support::DemoPicture(1) + ": not a video file (or its data is damaged)");
    EXPECT_EQ(lTracks, std::size(test_support::kAppearances));
}

struct UsageCase {
    std::vector<std::string> args;
    // A part of the text expected on standard error, not the whole output.
    std::string message;
};

TEST(TrackUsageTest, WrongCommandLinesExitWith64)
{
    // The cases cover a missing video, values of --fps that are negative or no number, and options
    // that belong to another command, in both directions.
    const UsageCase lCases[] = {
        {{"track"}, "track needs at least one video"},
        {{"track", "a.mp4", "--fps", "-1"}, "--fps needs a number"},
        {{"track", "a.mp4", "--fps", "fast"}, "--fps needs a number"},
        {{"track", "a.mp4", "--top", "3"}, "--top belongs to find, not track"},
        {{"track", "a.mp4", "--annotate", "out.png"}, "--annotate belongs to analyze, not track"},
        {{"analyze", "a.jpg", "--fps", "2"}, "--fps belongs to track"},
    };
    for (const UsageCase &lCase : lCases) {
        const CliResult lResult = RunCli(lCase.args);
        EXPECT_EQ(lResult.code, quorvex::cli::kExitUsage) << lCase.message;
        EXPECT_NE(lResult.err.find(lCase.message), std::string::npos) << lResult.err;
    }
}

}  // namespace
