// find and index run in process on a small folder of face crops from the demo pictures: two people, a picture
// without faces, a damaged file, a PNG named .jpg, a hidden file and a text file. The cases that analyse faces
// use the real engine and are skipped when its models are not installed.
#include "DemoFaces.h"
#include "RunCli.h"
#include "support/InstalledModels.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;
using quorvex::cli::kExitBadFile;
using quorvex::cli::kExitNoFace;
using quorvex::cli::kExitOk;
using quorvex::cli::kExitUsage;
using test_support::CliResult;
using test_support::Lines;
using test_support::ParseJson;
using test_support::RunCli;

// A plain TEST without the folder fixture: none of the named pictures, folders or index files is
// created here, so the usage message has to come from the arguments alone, before a file is
// opened.
TEST(FindUsageTest, WrongCommandLinesExitWith64AndSayWhy)
{
    // Each message is a fragment searched for in the error output, so the wording around it may
    // change. The value 3x begins with a valid number and must still be refused as a whole, and
    // nan needs a case of its own because every ordered comparison with it is false.
    const std::pair<std::vector<std::string>, std::string> lCases[] = {
        {{"find", "q.jpg"}, "find needs a query picture and at least one folder"},
        {{"find", "q.jpg", "photos", "--top", "0"}, "--top needs a whole number of 1 or more"},
        {{"find", "q.jpg", "photos", "--top", "3x"}, "--top needs a whole number"},
        {{"find", "q.jpg", "photos", "--min-similarity", "101"}, "--min-similarity needs a number from 0 to 100"},
        {{"find", "q.jpg", "photos", "--min-similarity=nan"}, "--min-similarity needs a number from 0 to 100"},
        {{"find", "q.jpg", "photos", "--pairs", "p.csv"}, "--pairs belongs to compare, not find"},
        {{"index"}, "index needs at least one folder"},
        {{"index", "photos", "--top", "3"}, "--top belongs to find, not index"},
        {{"compare", "a.jpg", "b.jpg", "--index", "i.sqlite"},
         "--index belongs to find, index and people, not compare"},
        {{"index", "photos", "--root", "/mnt/archive"}, "--root goes with a shared index (--index postgresql://"},
        {{"index", "photos", "--index", "i.sqlite", "--root", "/mnt"}, "--root goes with a shared index"},
        {{"analyze", "a.jpg", "--min-similarity", "50"}, "--min-similarity belongs to find, not analyze"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after one fails. Standard output must
    // stay empty, so that a script reading it never takes an error for a result.
    for (const auto &[args, message] : lCases) {
        const CliResult lResult = RunCli(args);
        EXPECT_EQ(lResult.code, kExitUsage) << message;
        EXPECT_NE(lResult.err.find(message), std::string::npos) << lResult.err;
        EXPECT_TRUE(lResult.out.empty());
    }
}

using test_support::DemoFace;
using test_support::kAnna;
using test_support::kAnnaAgain;
using test_support::kBea;
using test_support::kBeaAgain;
using test_support::kStranger;

// Lays out the folder the tests search, with paths relative to the current directory. Of what lies
// below photos, six files count as pictures (the two of Anna, the two of Bea, the wall and the
// broken JPEG) and four of them give one face each; the totals expected in the tests rest on this,
// so a file added here changes them.
class FindRunTest : public test_support::CliFolderTest {
protected:
    void SetUp() override
    {
        CliFolderTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the
        // pictures would still be cropped for a test that does not run.
        if (IsSkipped())
            return;
        // The queries lie outside photos, so a search there does not meet the query file itself.
        Crop(kAnna, 1.0, "query/anna.jpg", "JPG");
        Crop(kStranger, 1.0, "query/stranger.jpg", "JPG");
        Crop(kAnnaAgain, 1.0, "photos/anna-again.jpg", "JPG");
        // PNG bytes under a .jpg name: the picture is found only if its format is read from the
        // content.
        Crop(kAnna, 0.6, "photos/family/anna-small.jpg", "PNG");
        Crop(kBea, 1.0, "photos/bea.bmp", "BMP");
        Crop(kBeaAgain, 1.0, "photos/family/bea-2.jpg", "JPG");
        // The same face as anna-again.jpg, so it would appear as an extra hit if hidden files were
        // searched.
        Crop(kAnnaAgain, 1.0, "photos/.hidden.jpg", "JPG");
        Faceless("photos/wall.jpg");
        // Takes the first 700 bytes of a real JPEG, so the query crop above must have been written
        // before this point.
        std::ifstream lJpeg("query/anna.jpg", std::ios::binary);
        std::string lHead(700, '\0');
        lJpeg.read(lHead.data(), static_cast<std::streamsize>(lHead.size()));
        Write("photos/broken.jpg", lHead);  // a JPEG cut short
        Write("photos/notes.txt", "not a picture, and not named as one");
    }
    static void Write(const std::string &aName, const std::string &aBytes)
    {
        // An output stream creates a missing file but not a missing folder. An existing file is
        // emptied first, which the damaged index test uses to overwrite the index.
        fs::create_directories(fs::path(aName).parent_path());
        std::ofstream(aName, std::ios::binary) << aBytes;
    }
    static void Crop(const DemoFace &aFace, double aScale, const std::string &aName, const char *aFormat)
    {
        // ASSERT needs a function returning void and leaves only this one: after a failed crop the
        // caller goes on, with the test already marked as failed.
        ASSERT_TRUE(test_support::CropDemoFace(aFace, aScale, aName, aFormat));
    }
    static void Faceless(const std::string &aName)
    {
        QImage lImage(320, 240, QImage::Format_RGB888);
        // A smooth gradient without edges: red and green run from 100 to 139 across the width,
        // blue from 100 to 129 down the height.
        for (int y = 0; y < lImage.height(); ++y)
            for (int x = 0; x < lImage.width(); ++x)
                lImage.setPixel(x, y, qRgb(100 + x / 8, 100 + x / 8, 100 + y / 8));
        ASSERT_TRUE(lImage.save(QString::fromStdString(aName), "JPG"));
    }
    // A file's new content with a modification time of its own, whatever the clock's resolution.
    static void Replace(const std::string &aName, const DemoFace &aFace)
    {
        Crop(aFace, 1.0, aName, "BMP");
        // Must follow the crop, since writing the file sets its time again. A BMP's size depends
        // on its dimensions, so a new crop of equal dimensions could otherwise look unchanged by
        // size and time.
        fs::last_write_time(aName, fs::file_time_type::clock::now() + std::chrono::seconds(5));
    }

    // The files and face numbers of the lines, in order; each line ranked one below the line before.
    static std::vector<std::string> Found(const CliResult &aResult)
    {
        std::vector<std::string> lFound;
        // The pattern has to match the whole line. Its groups are file, face number, similarity,
        // rank and verdict; a file name with a space would not match. The box's corner may be
        // negative, its width and height may not.
        const std::regex lLine(
            R"((\S+)  face (\d+)  box -?\d+ -?\d+ \d+ \d+  (\d+\.\d\d)  rank (\d+)  (same person|possible))");
        for (const std::string &lText : Lines(aResult.out)) {
            std::smatch lMatch;
            EXPECT_TRUE(std::regex_match(lText, lMatch, lLine)) << lText;
            // After a failed match the rank group is empty and std::stoul would throw, so the line
            // is left out; the failure is already recorded.
            if (lMatch.empty())
                continue;
            // With one hit collected, the next line must say rank 2. A line left out above
            // therefore makes the later ranks fail too.
            EXPECT_EQ(std::stoul(lMatch[4]), lFound.size() + 1) << aResult.out;
            lFound.push_back(lMatch[1].str() + " " + lMatch[2].str());
        }
        return lFound;
    }
};

// The smaller crop comes first because it is cut from the same face as the query, ahead of another
// picture of the same person. Skipped files are named in the error output but do not change the
// exit status.
TEST_F(FindRunTest, FindListsThePersonsFacesBestFirstAndSaysWhatItSkipped)
{
    const CliResult lResult = RunCli({"find", "query/anna.jpg", "photos"});
    ASSERT_EQ(lResult.code, kExitOk) << lResult.err;
    EXPECT_EQ(Found(lResult), (std::vector<std::string>{"photos/family/anna-small.jpg 1", "photos/anna-again.jpg 1"}));
    for (const char *lSkipped : {"photos/broken.jpg: skipped: ", "photos/.hidden.jpg: skipped: hidden"})
        EXPECT_NE(lResult.err.find(lSkipped), std::string::npos) << lResult.err;
    // A text file, a picture without faces and the index file itself are passed over without a
    // word.
    for (const char *lSilent : {"notes.txt", "wall.jpg", "sqlite"})
        EXPECT_EQ(lResult.err.find(lSilent), std::string::npos) << lResult.err;
    EXPECT_TRUE(fs::is_regular_file("photos/.quorvex-index.sqlite"));

    const CliResult lJson = RunCli({"find", "query/anna.jpg", "photos", "--json", "--top", "1"});
    ASSERT_EQ(lJson.code, kExitOk) << lJson.err;
    ASSERT_EQ(Lines(lJson.out).size(), 1u) << lJson.out;
    const QJsonObject lLine = ParseJson(lJson.out);
    // QJsonObject returns its keys sorted, so this checks which fields exist, not the order in
    // which they are printed.
    EXPECT_EQ(lLine.keys(), (QStringList{"box", "face", "file", "rank", "same_person", "similarity", "verdict"}));
    EXPECT_EQ(lLine["file"].toString(), "photos/family/anna-small.jpg");
    EXPECT_EQ(lLine["face"].toInt(), 1);
    EXPECT_EQ(lLine["box"].toArray().size(), 4);
    EXPECT_TRUE(lLine["same_person"].toBool());
    EXPECT_EQ(lLine["rank"].toInt(), 1);
    EXPECT_EQ(lLine["verdict"].toString(), "same person");
    EXPECT_GE(lLine["similarity"].toDouble(), 50.0);
    EXPECT_LE(lLine["similarity"].toDouble(), 100.0);
}

// A minimum similarity of 0 lets Bea's two faces through beside Anna's two, so both verdicts
// occur. Text and JSON are compared line by line, which needs both runs to rank the hits alike.
TEST_F(FindRunTest, EachHitSaysItsRankAndVerdictInTextAndJson)
{
    const std::vector<std::string> lArgs = {"find", "query/anna.jpg", "photos", "--min-similarity", "0"};
    const CliResult lText = RunCli(lArgs);
    ASSERT_EQ(lText.code, kExitOk) << lText.err;
    std::vector<std::string> lArgsJson = lArgs;
    lArgsJson.push_back("--json");
    const CliResult lJson = RunCli(lArgsJson);
    const std::vector<std::string> lTextLines = Lines(lText.out), lJsonLines = Lines(lJson.out);
    ASSERT_EQ(lTextLines.size(), 4u) << lText.out;
    // Has to be an ASSERT: the loop runs over the JSON lines and uses the same index for the text
    // lines.
    ASSERT_EQ(lJsonLines.size(), lTextLines.size()) << lJson.out;
    std::map<std::string, std::string> lVerdicts;
    for (size_t i = 0; i < lJsonLines.size(); ++i) {
        const QJsonObject lLine = ParseJson(lJsonLines[i]);
        const std::string lVerdict = lLine["verdict"].toString().toStdString();
        lVerdicts[lLine["file"].toString().toStdString()] = lVerdict;
        EXPECT_EQ(lLine["rank"].toInt(), static_cast<int>(i) + 1);
        EXPECT_EQ(lLine["same_person"].toBool(), lVerdict == "same person");
        const std::string lWords = "  rank " + std::to_string(i + 1) + "  " + lVerdict;
        EXPECT_TRUE(lTextLines[i].ends_with(lWords)) << lTextLines[i] << " against " << lJsonLines[i];
    }
    EXPECT_EQ(lVerdicts, (std::map<std::string, std::string>{{"photos/anna-again.jpg", "same person"},
                                                             {"photos/family/anna-small.jpg", "same person"},
                                                             {"photos/bea.bmp", "possible"},
                                                             {"photos/family/bea-2.jpg", "possible"}}));
}

TEST_F(FindRunTest, TerminalEscapesInFileNamesAreShownEscaped)
{
    fs::create_directories("named");
    // The copy of the query is a sure hit, so its name is printed. The hex escape ends at the
    // bracket, which is no hex digit, and leaves a single escape byte in the name.
    fs::copy_file("query/anna.jpg", "named/\x1b[31mred.jpg");
    const CliResult lResult = RunCli({"find", "query/anna.jpg", "named"});
    ASSERT_EQ(lResult.code, kExitOk) << lResult.err;
    EXPECT_EQ(lResult.out.find('\x1b'), std::string::npos) << "a file name cannot drive the terminal";
    EXPECT_NE(lResult.out.find("[31mred.jpg  face 1"), std::string::npos) << lResult.out;
}

TEST_F(FindRunTest, ExitStatusSaysWhetherAnythingMatched)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        size_t lines;
        std::string message;
    };
    // The cases share one folder, so later ones can use the index left by the first. The stranger
    // has no hit by default but two with --top 2, and a missing folder gives the bad file status
    // although the two hits from photos are still printed.
    const Case lCases[] = {
        {{"find", "photos/bea.bmp", "photos"}, kExitOk, 2, ""},  // the query itself, in the folder, and bea-2
        {{"find", "query/stranger.jpg", "photos"}, kExitNoFace, 0, ""},
        {{"find", "query/stranger.jpg", "photos", "--top", "2"}, kExitOk, 2, ""},  // the nearest, however far
        {{"find", "query/anna.jpg", "photos", "--min-similarity", "0"}, kExitOk, 4, ""},
        {{"find", "photos/wall.jpg", "photos"}, kExitNoFace, 0, "no face found in photos/wall.jpg"},
        {{"find", "query/absent.jpg", "photos"}, kExitBadFile, 0, "query/absent.jpg"},
        {{"find", "query/anna.jpg", "photos", "elsewhere"}, kExitBadFile, 2, "elsewhere: no such file"},
        {{"find", "query/anna.jpg", "photos/anna-again.jpg", "photos/bea.bmp"}, kExitOk, 1, ""},
    };
    for (const Case &c : lCases) {
        const CliResult lResult = RunCli(c.args);
        EXPECT_EQ(lResult.code, c.code) << c.args[1] << " " << lResult.err;
        EXPECT_EQ(Found(lResult).size(), c.lines) << c.args[1] << "\n" << lResult.out;
        EXPECT_NE(lResult.err.find(c.message), std::string::npos) << lResult.err;
    }
}

TEST_F(FindRunTest, IndexIsRefreshedForChangedAndRemovedPictures)
{
    CliResult lResult = RunCli({"index", "photos"});
    ASSERT_EQ(lResult.code, kExitOk) << lResult.err;
    EXPECT_EQ(lResult.out, "photos/.quorvex-index.sqlite  6 pictures  4 faces  (6 analysed, 0 known by content, "
                           "0 removed)\n");
    // Nothing changed, so nothing is analysed, not even the broken picture a second time.
    // Unchanged files do not count as reused; that number is for new files whose content is
    // already known.
    lResult = RunCli({"index", "photos", "--json"});
    EXPECT_EQ(lResult.out, "{\"index\":\"photos/.quorvex-index.sqlite\",\"pictures\":6,\"faces\":4,\"analysed\":0,"
                           "\"reused\":0,\"removed\":0}\n");

    // One change for each count: new bytes to analyse, a removed file, and a copy known by its
    // content. Totals stay the same: 6 - 1 + 1 pictures and 4 - 1 + 1 faces.
    Replace("photos/bea.bmp", kAnnaAgain);
    fs::remove("photos/anna-again.jpg");
    fs::copy_file("photos/family/bea-2.jpg", "photos/bea-copy.jpg");
    lResult = RunCli({"index", "photos"});
    EXPECT_EQ(lResult.out, "photos/.quorvex-index.sqlite  6 pictures  4 faces  (1 analysed, 1 known by content, "
                           "1 removed)\n");
    lResult = RunCli({"find", "query/anna.jpg", "photos"});
    // bea.bmp now holds the face that anna-again.jpg had, and takes its place in the ranking.
    EXPECT_EQ(Found(lResult), (std::vector<std::string>{"photos/family/anna-small.jpg 1", "photos/bea.bmp 1"}));

    // Another index file leaves the folder's own as it was.
    lResult = RunCli({"find", "query/anna.jpg", "photos/family", "--index", "elsewhere.sqlite"});
    EXPECT_EQ(Found(lResult), (std::vector<std::string>{"photos/family/anna-small.jpg 1"}));
    EXPECT_TRUE(fs::is_regular_file("elsewhere.sqlite"));
    EXPECT_FALSE(fs::exists("photos/family/.quorvex-index.sqlite"));
}

TEST_F(FindRunTest, DamagedIndexIsReportedAndRebuilt)
{
    // This first run also creates the index that is overwritten next; its hits are what the
    // rebuilt index must give again.
    const std::vector<std::string> lExpected = Found(RunCli({"find", "query/anna.jpg", "photos"}));
    // 4096 equal bytes lack the header that a SQLite database starts with.
    Write("photos/.quorvex-index.sqlite", std::string(4096, '\x5A'));
    CliResult lResult = RunCli({"find", "query/anna.jpg", "photos"});
    EXPECT_EQ(lResult.code, kExitOk) << lResult.err;
    EXPECT_EQ(Found(lResult), lExpected);
    EXPECT_NE(lResult.err.find("photos/.quorvex-index.sqlite: the index is damaged"), std::string::npos) << lResult.err;
    EXPECT_NE(lResult.err.find("rebuilding"), std::string::npos) << lResult.err;
    EXPECT_TRUE(fs::is_regular_file("photos/.quorvex-index.sqlite.damaged"));

    // No analysis in this run shows that the rebuilt index was saved, not just used for the one
    // search.
    lResult = RunCli({"index", "photos"});
    EXPECT_EQ(lResult.err.find("damaged"), std::string::npos) << lResult.err;
    EXPECT_NE(lResult.out.find("(0 analysed"), std::string::npos) << lResult.out;
}

}  // namespace
