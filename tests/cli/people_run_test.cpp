// people runs in process on a small folder of face crops from the demo pictures: two people and a stranger. It
// uses the real engine and is skipped when its models are not installed; the sheet is looked at in headless
// Chromium when it is installed.
#include "DemoFaces.h"
#include "RunCli.h"
#include "support/InstalledModels.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;
using quorvex::cli::kExitOk;
using quorvex::cli::kExitUsage;
using test_support::CliResult;
using test_support::CropDemoFace;
using test_support::Lines;
using test_support::ParseJson;
using test_support::RunCli;

// No folder named photos is made here, so the refusals have to come from the command line alone,
// and the cases run whether or not the models are installed.
TEST(PeopleUsageTest, WrongCommandLinesExitWith64AndSayWhy)
{
    const std::pair<std::vector<std::string>, std::string> lCases[] = {
        {{"people"}, "people needs at least one folder or picture"},
        {{"people", "photos", "--min-faces", "1"}, "--min-faces needs a whole number of 2 or more"},
        {{"people", "photos", "--top", "3"}, "--top belongs to find, not people"},
        {{"find", "q.jpg", "photos", "--sheet", "s.html"}, "--sheet belongs to people, not find"},
        {{"index", "photos", "--recluster"}, "--recluster belongs to people, not index"},
    };
    for (const auto &[args, message] : lCases) {
        const CliResult lResult = RunCli(args);
        EXPECT_EQ(lResult.code, kExitUsage) << message;
        // Looks for the message anywhere in the error output, so text around it may change without
        // breaking the case.
        EXPECT_NE(lResult.err.find(message), std::string::npos) << lResult.err;
    }
}

// Each test gets a fresh folder as its current directory. The commands are given relative paths,
// and the expected file names are relative in the same way.
class PeopleRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown still runs; it then goes
        // back to the directory the process never left.
        if (const std::string lMissing = test_support::MissingModels(); !lMissing.empty())
            GTEST_SKIP() << lMissing;
        // Has to come before the crops, whose relative paths are meant to land in the temporary
        // folder.
        QDir::setCurrent(FDir.path());
        ASSERT_TRUE(CropDemoFace(test_support::kAnna, 1.0, "photos/anna.jpg", "JPG"));
        ASSERT_TRUE(CropDemoFace(test_support::kAnnaAgain, 1.0, "photos/anna-again.jpg", "JPG"));
        ASSERT_TRUE(CropDemoFace(test_support::kBea, 1.0, "photos/bea.bmp", "BMP"));
        ASSERT_TRUE(CropDemoFace(test_support::kBeaAgain, 1.0, "photos/family/bea-2.jpg", "JPG"));
        ASSERT_TRUE(CropDemoFace(test_support::kStranger, 1.0, "photos/stranger.jpg", "JPG"));
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time FDir deletes it.
    void TearDown() override { QDir::setCurrent(FPrevious); }

    // Person number (0: unsorted) -> the files of its faces, from the JSON lines; checks their form.
    static std::map<int, std::set<std::string>> Persons(const CliResult &aResult)
    {
        std::map<int, std::set<std::string>> lPersons;
        for (const std::string &lLine : Lines(aResult.out)) {
            const QJsonObject lPerson = ParseJson(lLine);
            // "unsorted" becomes 0. Any other string, or a missing key, becomes 0 as well and is
            // caught by the next check.
            const int lNumber = lPerson["person"].isString() ? 0 : lPerson["person"].toInt();
            EXPECT_TRUE(lNumber > 0 || lPerson["person"].toString() == "unsorted") << lLine;
            for (const QJsonValue &lValue : lPerson["faces"].toArray()) {
                const QJsonObject lFace = lValue.toObject();
                EXPECT_EQ(lFace["box"].toArray().size(), 4) << lLine;
                // A face in a person has a similarity and an unsorted one an explicit null: a key
                // left out reads as undefined in Qt, not as null, and fails here.
                EXPECT_EQ(lFace["similarity"].isNull(), lNumber == 0) << lLine;
                lPersons[lNumber].insert(lFace["file"].toString().toStdString());
            }
        }
        return lPersons;
    }
    // Gives -1 for a file in no group, which keeps "not listed" apart from 0, "unsorted".
    static int NumberOf(const std::map<int, std::set<std::string>> &aPersons, const std::string &aFile)
    {
        for (const auto &[lNumber, lFiles] : aPersons)
            if (lFiles.count(aFile))
                return lNumber;
        return -1;
    }

    QTemporaryDir FDir;
    QString FPrevious = QDir::currentPath();
};

// Anna's number is read from the first run, and the two later runs must repeat it after a third
// picture of her is added.
TEST_F(PeopleRunTest, GroupsThePeopleKeepsTheirNumbersAndNewPicturesJoinThem)
{
    const CliResult lFirst = RunCli({"people", "photos", "--json"});
    ASSERT_EQ(lFirst.code, kExitOk) << lFirst.err;
    const auto lPersons = Persons(lFirst);
    const int lAnna = NumberOf(lPersons, "photos/anna.jpg");
    // Stops here for -1 or 0: the lookup below would throw on the first and compare the unsorted
    // faces on the second.
    ASSERT_GT(lAnna, 0) << lFirst.out;
    EXPECT_EQ(lPersons.at(lAnna), (std::set<std::string>{"photos/anna.jpg", "photos/anna-again.jpg"}));
    // Bea's two photos score 51, just above the line of so small a collection: with no look-alikes about them,
    // that starts a person.
    const int lBea = NumberOf(lPersons, "photos/bea.bmp");
    ASSERT_GT(lBea, 0) << lFirst.out;
    EXPECT_NE(lBea, lAnna);
    EXPECT_EQ(lPersons.at(lBea), (std::set<std::string>{"photos/bea.bmp", "photos/family/bea-2.jpg"}));
    EXPECT_EQ(lPersons.at(0), (std::set<std::string>{"photos/stranger.jpg"}));
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    EXPECT_EQ(Lines(lFirst.out).back().rfind("{\"person\":\"unsorted\"", 0), 0u) << "unsorted faces come last";

    ASSERT_TRUE(CropDemoFace(test_support::kAnna, 0.6, "photos/family/anna-small.png", "PNG"));
    const CliResult lText = RunCli({"people", "photos"});
    ASSERT_EQ(lText.code, kExitOk) << lText.err;
    const std::regex lHeading(R"((person \d+|unsorted)  \d+ faces?)");
    // The first two box numbers may be negative, the last two not. The similarity at the end is
    // optional because unsorted faces have none.
    const std::regex lFace(R"(  \S+  face \d+  box -?\d+ -?\d+ \d+ \d+(  \d+\.\d\d)?)");
    // Three faces: the two of the first run and the small one just added.
    std::string lAnnaHeading = "person " + std::to_string(lAnna) + "  3 faces";
    bool lSawAnna = false;
    for (const std::string &lLine : Lines(lText.out)) {
        EXPECT_TRUE(std::regex_match(lLine, lHeading) || std::regex_match(lLine, lFace)) << lLine;
        lSawAnna = lSawAnna || lLine == lAnnaHeading;
    }
    EXPECT_TRUE(lSawAnna) << lText.out;

    // The exit code is not checked here, but a run without output gives an empty map, so both
    // lookups return -1 and fail.
    const auto lRegrouped = Persons(RunCli({"people", "photos", "--json", "--recluster"}));
    EXPECT_EQ(NumberOf(lRegrouped, "photos/family/anna-small.png"), lAnna);
    EXPECT_EQ(NumberOf(lRegrouped, "photos/anna-again.jpg"), lAnna);
}

// Pixels far from grey: the page itself is grey and white, so they come from the thumbnails.
int ColouredPixels(const QImage &aImage)
{
    int lCount = 0;
    for (int y = 0; y < aImage.height(); ++y)
        for (int x = 0; x < aImage.width(); ++x) {
            const QColor c = aImage.pixelColor(x, y);
            // Adds 1 when the two channel differences together pass 30: (200, 150, 120) gives 50 +
            // 30 = 80 and counts, (110, 100, 90) gives 20 and does not.
            lCount += std::abs(c.red() - c.green()) + std::abs(c.green() - c.blue()) > 30;
        }
    return lCount;
}

TEST_F(PeopleRunTest, TheSheetShowsEveryFaceInABrowser)
{
    const CliResult lResult = RunCli({"people", "photos", "--sheet", "sheet.html"});
    ASSERT_EQ(lResult.code, kExitOk) << lResult.err;
    std::ifstream lIn("sheet.html");
    const std::string lPage{std::istreambuf_iterator<char>(lIn), {}};
    size_t lImages = 0;
    // Each search starts one character past the last match, so no image is counted twice.
    for (size_t lAt = 0; (lAt = lPage.find("<img src=\"data:image/jpeg;base64,", lAt)) != std::string::npos; ++lAt)
        ++lImages;
    // One image for each crop made in SetUp, the stranger's included.
    EXPECT_EQ(lImages, 5u);
    EXPECT_LT(lPage.find("Person "), lPage.find("Unsorted"));
    EXPECT_NE(lPage.find("title=\"photos/stranger.jpg"), std::string::npos);

    const QString lChromium = QStandardPaths::findExecutable("chromium");
    // The checks on the page's text have run by now; without the browser only the rendering is
    // left out.
    if (lChromium.isEmpty())
        GTEST_SKIP() << "headless Chromium is not installed (scripts/install-deps.sh installs it)";
    QProcess lBrowser;
    lBrowser.start(lChromium,
                   {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--window-size=900,700",
                    "--screenshot=" + FDir.filePath("sheet.png"), "file://" + FDir.filePath("sheet.html")});
    ASSERT_TRUE(lBrowser.waitForFinished(90000)) << "Chromium did not finish";
    const QImage lShot(FDir.filePath("sheet.png"));
    // The image is null when the browser wrote no readable file, so its error output is shown as
    // the likely reason.
    ASSERT_FALSE(lShot.isNull()) << lBrowser.readAllStandardError().toStdString();
    // Five thumbnails of up to 112 x 112 pixels, each mostly a face in colour.
    EXPECT_GT(ColouredPixels(lShot), 5 * 2000);
}

}  // namespace
