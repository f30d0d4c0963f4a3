// quorvex-cli find and index over videos, run in process on the made-up clips: the segments in which each person
// appears, the videos' tracks kept in the index, and damaged videos among good ones. Skipped when the models are
// not installed.
#include "ClipPaths.h"
#include "DemoFaces.h"
#include "RunCli.h"

#include "support/InstalledModels.h"

#include <QImage>
#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace test_support;

class FindVideoTest : public CliFolderTest {
protected:
    void SetUp() override
    {
        CliFolderTest::SetUp();
        if (IsSkipped())
            return;
        fs::create_directories("videos");
        fs::copy_file(Clip("people.mp4"), "videos/people.mp4");
        // A: another photo of the woman the clip shows first and last; B: the face the clip shows between.
        ASSERT_TRUE(CropDemoFace(kAnnaAgain, 1.0, "query/a.jpg", "JPG"));
        ASSERT_TRUE(CropDemoFace(kStranger, 1.0, "query/stranger.jpg", "JPG"));
        const QImage lSample(QString(QUORVEX_DEMO_DIR) + "/sample5.jpg");
        ASSERT_TRUE(lSample.copy(1240, 220, 600, 600).save("query/b.jpg", "JPG"));
    }
    // The segments of a JSON run: the keys each line has, its file and times.
    static std::vector<Appearance> Segments(const CliResult &aResult, const std::string &aFile)
    {
        std::vector<Appearance> lSegments;
        for (const std::string &lLine : Lines(aResult.out)) {
            const QJsonObject lObject = ParseJson(lLine);
            QStringList lKeys = lObject.keys();
            lKeys.sort();
            EXPECT_EQ(lKeys, QStringList({"end", "file", "similarity", "start", "verdict"})) << lLine;
            EXPECT_EQ(lObject["file"].toString().toStdString(), aFile);
            EXPECT_EQ(lObject["verdict"].toString(), "same person") << lLine;
            lSegments.push_back({'?', lObject["start"].toDouble(), lObject["end"].toDouble()});
        }
        return lSegments;
    }
    // The counts of the index line of `index --json`: analysed and reused.
    static std::pair<int, int> Indexed(const std::string &aPlace)
    {
        const CliResult lResult = RunCli({"index", aPlace, "--json"});
        const QJsonObject lLine = ParseJson(lResult.out);
        return {lLine["analysed"].toInt(), lLine["reused"].toInt()};
    }
};

TEST_F(FindVideoTest, EachAppearanceOfThePersonIsASegmentAtItsTimes)
{
    struct Case {
        std::string query;
        std::vector<Appearance> expected;
    };
    const Case lCases[] = {
        {"query/a.jpg", {kAppearances[0], kAppearances[2]}},  // twice
        {"query/b.jpg", {kAppearances[1]}},
        {"query/stranger.jpg", {}},
    };
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(lCase.query);
        const CliResult lResult = RunCli({"find", lCase.query, "videos", "--json"});
        EXPECT_EQ(lResult.code, lCase.expected.empty() ? quorvex::cli::kExitNoFace : quorvex::cli::kExitOk)
            << lResult.err;
        const std::vector<Appearance> lFound = Segments(lResult, "videos/people.mp4");
        ASSERT_EQ(lFound.size(), lCase.expected.size()) << lResult.out;
        for (size_t i = 0; i < lFound.size(); ++i) {
            EXPECT_NEAR(lFound[i].start, lCase.expected[i].start, 0.5);
            EXPECT_NEAR(lFound[i].end, lCase.expected[i].end, 0.5);
        }
    }
    const CliResult lText = RunCli({"find", "query/b.jpg", "videos"});
    const std::regex lLine(R"(videos/people\.mp4  \d\.\d\d - \d\.\d\d s  \d+\.\d\d  same person)");
    ASSERT_EQ(Lines(lText.out).size(), 1u) << lText.out;
    EXPECT_TRUE(std::regex_match(Lines(lText.out)[0], lLine)) << lText.out;
}

TEST_F(FindVideoTest, AVideoIsDecodedOnceUntilItChanges)
{
    EXPECT_EQ(Indexed("videos"), (std::pair<int, int>{1, 0}));
    EXPECT_EQ(Indexed("videos"), (std::pair<int, int>{0, 0}));
    const CliResult lCached = RunCli({"find", "query/b.jpg", "videos", "--json"});
    EXPECT_EQ(Segments(lCached, "videos/people.mp4").size(), 1u) << lCached.out;

    fs::copy_file(Clip("people.webm"), "videos/people.mp4", fs::copy_options::overwrite_existing);
    fs::last_write_time("videos/people.mp4", fs::file_time_type::clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(Indexed("videos"), (std::pair<int, int>{1, 0}));
    fs::copy_file("videos/people.mp4", "videos/copy.mkv");
    EXPECT_EQ(Indexed("videos"), (std::pair<int, int>{0, 1}));  // the copy is known by its content
    const CliResult lChanged = RunCli({"find", "query/b.jpg", "videos", "--json"});
    EXPECT_EQ(lChanged.code, quorvex::cli::kExitOk) << lChanged.err;
    EXPECT_EQ(Lines(lChanged.out).size(), 2u) << lChanged.out;
}

TEST_F(FindVideoTest, ADamagedVideoIsReportedAndTheRestSearched)
{
    fs::copy_file(Clip("truncated.mp4"), "videos/truncated.mp4");
    ASSERT_TRUE(CropDemoFace(kBea, 1.0, "videos/still.jpg", "JPG"));
    for (int lRun = 0; lRun < 2; ++lRun) {  // the second from the index, without decoding
        const CliResult lResult = RunCli({"find", "query/a.jpg", "videos"});
        EXPECT_EQ(lResult.code, quorvex::cli::kExitOk) << lResult.err;
        EXPECT_NE(lResult.err.find("videos/truncated.mp4: skipped: its data breaks off"), std::string::npos)
            << lResult.err;
        EXPECT_EQ(Lines(lResult.out).size(), 2u) << lResult.out;
    }
}

}  // namespace
