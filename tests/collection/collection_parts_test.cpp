// The face collection's parts on their own, without the face engine: the SQLite store, the feature scan, the
// folder walk and the refresh of an index (with a scripted analyser).
#include "Collection.h"
#include "FeatureMatrix.h"
#include "IndexRefresh.h"
#include "PictureWalk.h"
#include "ReadAhead.h"
#include "SqliteStore.h"
#include "CollectionFixtures.h"

#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace {

using namespace quorvex::collection;
using namespace collection_fakes;
namespace fs = std::filesystem;

// ---- the index --------------------------------------------------------------------------------------------

PictureEntry Entry(const std::string &aPath, std::vector<IndexedFace> aFaces, const std::string &aError = {})
{
    PictureEntry lEntry;
    lEntry.path = aPath;
    lEntry.stamp = {123, 456789};
    // The length is given because the hash begins with a zero byte: built from the bare literal,
    // the string would be empty. It also makes the store prove that it keeps hashes as bytes, not
    // as text.
    lEntry.hash = std::string("\0\x01hash", 6);
    lEntry.featureVersion = quorvex::face::kFeatureVersion;
    lEntry.error = aError;
    lEntry.faces = std::move(aFaces);
    return lEntry;
}

// Writes through one store, closes it, and checks everything through a second one, so the values
// compared have been through the file.
TEST_F(CollectionPartsTest, IndexKeepsEntriesAndFacesAcrossOpenings)
{
    const std::string lFile = Path("index.sqlite");
    {
        SqliteStore lIndex(lFile);
        // The face numbers 1 and 3 leave a gap on purpose: the store has to keep the numbers it is
        // given, not count the faces anew.
        lIndex.Replace(
            Entry("/photos/a.jpg", {{1, {1, 2, 3, 4}, Feature(1), 8.5f}, {3, {5, 6, 7, 8}, Feature(3), 61}}));
        lIndex.Replace(Entry("/photos/broken.jpg", {}, "not a picture"));
        // Storing a path again replaces its entry and its faces.
        lIndex.Replace(Entry("/photos/b.jpg", {{1, {0, 0, 9, 9}, Feature(7)}}));
        lIndex.Replace(Entry("/photos/b.jpg", {{2, {0, 0, 8, 8}, Feature(8)}}));
    }
    SqliteStore lIndex(lFile);
    std::map<std::string, PictureEntry> lByPath;
    // Collected by path, so the checks do not depend on the order in which Pictures lists the
    // entries.
    for (const PictureEntry &lEntry : lIndex.Pictures())
        lByPath[lEntry.path] = lEntry;
    // Four calls of Replace but three entries, as b.jpg was stored twice.
    ASSERT_EQ(lByPath.size(), 3u);
    const PictureEntry &a = lByPath["/photos/a.jpg"];
    EXPECT_EQ(a.stamp, (FileStamp{123, 456789}));
    EXPECT_EQ(a.hash, std::string("\0\x01hash", 6));
    EXPECT_EQ(a.featureVersion, quorvex::face::kFeatureVersion);
    EXPECT_TRUE(a.error.empty());
    EXPECT_EQ(lByPath["/photos/broken.jpg"].error, "not a picture");

    // value() throws when the store gives no faces back, which ends the test at once.
    const std::vector<IndexedFace> lFaces = lIndex.FacesOf(a.id).value();
    ASSERT_EQ(lFaces.size(), 2u);
    EXPECT_EQ(lFaces[1].number, 3);
    EXPECT_EQ(lFaces[1].box.right, 7);
    EXPECT_EQ(lFaces[1].feature, Feature(3));
    EXPECT_EQ(lFaces[0].age, 8.5f);

    std::multiset<int32_t> lNumbers;  // the entry without faces gives one row with none
    lIndex.EachRow([&](const StoredRow &aRow) {
        lNumbers.insert(aRow.number);
        if (aRow.number == 3) {
            EXPECT_EQ(aRow.age, 61.0f);
        }
        EXPECT_TRUE(aRow.intact);
        // The row of an entry without faces carries number 0 and an empty feature; the others
        // carry a whole feature.
        EXPECT_EQ(aRow.feature.size(), aRow.number ? kFeatureBytes : 0u);
    });
    // 0 is broken.jpg, 1 and 3 are a.jpg, and 2 is the second storing of b.jpg. Had its first face
    // survived, 1 would be here twice.
    EXPECT_EQ(lNumbers, (std::multiset<int32_t>{0, 1, 2, 3}));
    // Storing a path again keeps its entry's id.
    const int64_t lId = lByPath["/photos/b.jpg"].id;
    EXPECT_EQ(lIndex.Replace(Entry("/photos/b.jpg", {})), lId);

    // Changes the stamp alone: the two rows counted at the end are a.jpg's faces, still there
    // after the restamp and after the removal of the other entries.
    lIndex.Restamp(a.id, {5, 6});
    lIndex.Remove({lByPath["/photos/b.jpg"].id, lByPath["/photos/broken.jpg"].id});
    const std::vector<PictureEntry> lLeft = lIndex.Pictures();
    ASSERT_EQ(lLeft.size(), 1u);
    EXPECT_EQ(lLeft[0].stamp, (FileStamp{5, 6}));
    size_t lRows = 0;
    lIndex.EachRow([&](const StoredRow &) { ++lRows; });
    EXPECT_EQ(lRows, 2u);
}

TEST_F(CollectionPartsTest, DamagedIndexFilesAreRecognised)
{
    std::string lDatabase;
    {
        SqliteStore lIndex(Path("good.sqlite"));
        // Two hundred entries make the file outgrow its first pages, so that there is something
        // behind the header to scramble; the size check below confirms it.
        for (int i = 0; i < 200; ++i)
            lIndex.Replace(Entry("/p/" + std::to_string(i) + ".jpg", {{1, {0, 0, 1, 1}, Feature(float(i))}}));
    }
    // Read only after the store is closed, when its content is in the main file and not partly in
    // a log beside it.
    std::ifstream lIn(Path("good.sqlite"), std::ios::binary);
    lDatabase.assign(std::istreambuf_iterator<char>(lIn), {});
    ASSERT_GT(lDatabase.size(), 8192u);

    std::string lScrambled = lDatabase;  // the header stays; the pages after the first are overwritten
    for (size_t i = 4096; i < lScrambled.size(); ++i)
        lScrambled[i] = static_cast<char>(i * 7);
    // Only a file that shows itself an SQLite database is taken for a damaged index; anything else is not an
    // index at all, and left alone.
    const std::tuple<const char *, std::string, IndexFault> lCases[] = {
        {"garbage", std::string(5000, 'x'), IndexFault::NotAnIndex},
        {"truncated header", lDatabase.substr(0, 50), IndexFault::NotAnIndex},
        {"scrambled pages", lScrambled, IndexFault::Damaged},
    };
    // The 50 byte case still begins with SQLite's signature but ends inside the 100 byte header,
    // and counts as no index.
    for (const auto &[what, bytes, fault] : lCases) {
        Write("damaged.sqlite", bytes);
        // Opening may succeed on a damaged file, so the pictures and the faces are read too;
        // FaultOf reports whichever step fails first.
        EXPECT_EQ(FaultOf([this] {
                      SqliteStore index(Path("damaged.sqlite"));
                      index.Pictures();
                      index.EachRow([](const StoredRow &) {});
                  }),
                  fault)
            << what;
    }
}

// The file is a sound SQLite database with a table of its own. The constructor alone has to refuse
// it, before anything could be written.
TEST_F(CollectionPartsTest, AnotherProgramsDatabaseIsRefusedNotRebuilt)
{
    sqlite3 *lDb = nullptr;
    ASSERT_EQ(sqlite3_open(Path("theirs.sqlite").c_str(), &lDb), SQLITE_OK);
    sqlite3_exec(lDb, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('keep me')", nullptr, nullptr, nullptr);
    sqlite3_close(lDb);
    EXPECT_EQ(FaultOf([this] { SqliteStore lIndex(Path("theirs.sqlite")); }), IndexFault::Foreign);
}

TEST_F(CollectionPartsTest, SecondWriterWaitsThenFailsClearly)
{
    const std::string lFile = Path("index.sqlite");
    SqliteStore lFirst(lFile);
    sqlite3 *lHolder = nullptr;
    ASSERT_EQ(sqlite3_open(lFile.c_str(), &lHolder), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing. The plain connection
    // thus plays a writer that is in the middle of its work.
    ASSERT_EQ(sqlite3_exec(lHolder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Opened while the lock is held: opening an existing index must not need the write lock
    // either.
    SqliteStore lSecond(lFile, 200);
    EXPECT_NO_THROW(lSecond.Pictures());  // readers never wait
    EXPECT_EQ(FaultOf([&] { lSecond.Replace(Entry("/p/a.jpg", {})); }), IndexFault::Busy);
    sqlite3_exec(lHolder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(lHolder);
    // The same store object is used again after its Busy failure, so a failed write must leave no
    // open transaction or other state that blocks the next one.
    lSecond.Replace(Entry("/p/a.jpg", {}));
    // The first store was opened before this write and still sees it.
    EXPECT_EQ(lFirst.Pictures().size(), 1u);
}

// ---- the feature scan -------------------------------------------------------------------------------------

TEST_F(CollectionPartsTest, FeatureMatrixTakesOnlyCurrentFeatures)
{
    FeatureMatrix lMatrix;
    std::vector<uint8_t> lBadMagic = Feature(1);
    lBadMagic[0] = 'X';
    std::vector<uint8_t> lBadCount = Feature(1);
    // Byte 6 belongs to the count of values: 127 no longer agrees with the 128 values that follow.
    lBadCount[6] = 127;
    const std::vector<uint8_t> lGood = Feature(1);
    // One fault in each: nothing at all, one float short, a wrong first byte, a wrong count, and
    // version 99.
    const std::vector<uint8_t> lRefused[] = {
        {}, std::vector<uint8_t>(lGood.begin(), lGood.end() - 4), lBadMagic, lBadCount, Feature(1, 0, 99)};
    for (const std::vector<uint8_t> &lFeature : lRefused)
        EXPECT_FALSE(lMatrix.Add(lFeature));
    // A refused feature takes no row, so row numbers stay in step with the features that were
    // accepted.
    EXPECT_EQ(lMatrix.Rows(), 0u);
    ASSERT_TRUE(lMatrix.Add(Feature(2.5f)));
    EXPECT_EQ(lMatrix.Rows(), 1u);
    EXPECT_TRUE(std::equal(lMatrix.Feature(0).begin(), lMatrix.Feature(0).end(), Feature(2.5f).begin()));
    // The squared distance over all 128 values.
    EXPECT_FLOAT_EQ(lMatrix.SquaredDistances(Feature(0.5f, 1.0f))[0], 4.0f + 127.0f);
}

// Checks the rows, their order and the number of scorer calls. The calls matter because the matrix
// can order rows by distance itself, and the scorer should be asked only until the line or the
// limit is reached.
TEST_F(CollectionPartsTest, BestMatchesAreBestFirstAboveTheLineAndScoreOnlyWhatTheyNeed)
{
    FeatureMatrix lMatrix;
    // Rows at distances 7, 1, 30, 3, 0, 12 and one that is not a number from the query.
    for (const float lValue : {7.0f, 1.0f, 30.0f, 3.0f, 0.0f, 12.0f, std::numeric_limits<float>::quiet_NaN()})
        ASSERT_TRUE(lMatrix.Add(Feature(lValue)));
    const std::vector<uint8_t> lQuery = Feature(0.0f);
    struct Case {
        float minSimilarity;
        // 0 sets no limit.
        size_t top;
        std::vector<size_t> rows;
        int maxCalls;  // the rows returned and the one below the line
    };
    // In the first case rows 4, 1, 3 and 0 score 100, 99, 97 and 93; row 5 scores 88, falls below
    // 90 and ends the search, which makes five calls. With a limit of 2 the search ends after two
    // calls.
    const Case lCases[] = {
        {90.0f, 0, {4, 1, 3, 0}, 5},      {0.0f, 2, {4, 1}, 2}, {95.0f, 10, {4, 1, 3}, 4}, {100.0f, 0, {4}, 2},
        {0.0f, 0, {4, 1, 3, 0, 5, 2}, 7},
    };
    for (const Case &c : lCases) {
        CountingScorer lCounter;
        // The lambda refers to lCounter instead of holding a copy, so the calls are counted in the
        // object that is read below.
        const Scorer lScore = [&lCounter](std::span<const uint8_t> a, std::span<const uint8_t> b) {
            return lCounter(a, b);
        };
        const std::vector<Match> lMatches = BestMatches(lMatrix, lQuery, lScore, c.minSimilarity, c.top);
        std::vector<size_t> lRows;
        for (const Match &lMatch : lMatches) {
            lRows.push_back(lMatch.row);
            EXPECT_FLOAT_EQ(lMatch.similarity, 100.0f - FirstValue(lMatrix.Feature(lMatch.row)));
        }
        EXPECT_EQ(lRows, c.rows) << c.minSimilarity << " " << c.top;
        // An upper bound, not an exact count: asking the scorer less often is fine as long as the
        // rows are right.
        EXPECT_LE(lCounter.calls, c.maxCalls) << c.minSimilarity << " " << c.top;
    }
    // A scorer that gives no score matches nothing, even with the line at 0.
    const Scorer lNever = [](std::span<const uint8_t>, std::span<const uint8_t>) { return std::optional<float>(); };
    EXPECT_TRUE(BestMatches(lMatrix, lQuery, lNever, 0.0f, 0).empty());
    // A query of another feature version cannot be compared with the rows, and gives an empty
    // result instead of scores without meaning.
    EXPECT_TRUE(BestMatches(lMatrix, Feature(0.0f, 0.0f, quorvex::face::kFeatureVersion + 1), CountingScorer(), 0.0f, 0)
                    .empty());
    EXPECT_TRUE(BestMatches(FeatureMatrix(), lQuery, CountingScorer(), 0.0f, 0).empty());
}

// ---- the verdict --------------------------------------------------------------------------------------------

// A gallery of made-up faces, each a feature whose first value places it on a line: the similarity of two faces is
// 100 less their distance along it (CountingScorer). The query stands at 0.
class VerdictTest : public ::testing::Test {
protected:
    // The similarity to the query is 100 less the size of `at`, so 45 and -45 both score 55 while
    // scoring only 10 with each other.
    struct Face {
        float at;
        size_t picture;
        float age = 30;
    };
    // Judges the faces that score aLine or more; the gallery holds aFarFaces more that match nothing.
    std::vector<Judged> JudgeFaces(const std::vector<Face> &aFaces, const VerdictSettings &aSettings,
                                   size_t aFarFaces = 0, float aLine = 40.0f)
    {
        FeatureMatrix lMatrix;
        // The rows follow aFaces from 0, which lets a match's row serve as an index into aFaces
        // further down.
        for (const Face &lFace : aFaces)
            lMatrix.Add(Feature(lFace.at));
        // Added after the real faces and far below the line: the first scores 100 - 1000 = -900.
        // They never become candidates, so no row past the end of aFaces is looked up.
        for (size_t i = 0; i < aFarFaces; ++i)
            lMatrix.Add(Feature(1000.0f + static_cast<float>(i)));
        const Scorer lScore = CountingScorer();
        std::vector<Candidate> lCandidates;
        for (const Match &lMatch : BestMatches(lMatrix, Feature(0.0f), lScore, aLine, 0))
            lCandidates.push_back({lMatch.row, lMatch.similarity, aFaces[lMatch.row].picture, aFaces[lMatch.row].age});
        // Judge gets the whole matrix, not just the candidates, so the far faces still count
        // towards the size of the gallery.
        return Judge(lMatrix, Feature(0.0f), lCandidates, lScore, aSettings);
    }
    // The faces' places on the line, in rank order, with their verdicts ("s": same person, "p": possible).
    static std::vector<std::string> Verdicts(const std::vector<Judged> &aJudged, const std::vector<Face> &aFaces)
    {
        std::vector<std::string> lVerdicts;
        for (size_t i = 0; i < aJudged.size(); ++i) {
            // Ranks start at 1 and follow the order of the result without gaps.
            EXPECT_EQ(aJudged[i].rank, i + 1);
            lVerdicts.push_back(std::to_string(static_cast<int>(aFaces[aJudged[i].face.row].at)) +
                                (aJudged[i].verdict == Verdict::SamePerson ? "s" : "p"));
        }
        return lVerdicts;
    }
};

// Each case judges one face, so its verdict depends only on its score against the point that the
// gallery's size, the ages and the settings lead to.
TEST_F(VerdictTest, ThePointRisesWithTheFacesSearchedAndTheFacesAges)
{
    struct Case {
        const char *what;
        Face face;
        size_t farFaces;
        std::optional<float> samePerson;
        float queryAge;
        bool same;
    };
    // Score is 100 less the first number: 45 gives 55, 30 gives 70 and 20 gives 80. With 40 set by
    // hand, a face at 55 scores 45 and is still refused. The child's query scores 80, passes the
    // 60 set by hand, and fails the 85.
    const Case lCases[] = {
        {"a few faces: 50 holds", {45, 0}, 10, std::nullopt, 30, true},
        {"3,000 faces: 55 could be one of the strangers", {45, 0}, 3000, std::nullopt, 30, false},
        {"3,000 faces: 70 cannot", {30, 0}, 3000, std::nullopt, 30, true},
        {"the point set by hand, above", {45, 0}, 10, 58.0f, 30, false},
        {"the point set by hand, below the search's", {45, 0}, 3000, 52.0f, 30, true},
        {"never below 50", {55, 0}, 10, 40.0f, 30, false},
        {"a child's face needs 85", {20, 0, 8}, 10, std::nullopt, 30, false},
        {"so does a child's query", {20, 0}, 10, 60.0f, 9, false},
        {"a child at 90", {10, 0, 8}, 10, std::nullopt, 30, true},
        {"two old faces need 60", {45, 0, 70}, 10, std::nullopt, 65, false},
        {"one old face does not", {45, 0, 70}, 10, std::nullopt, 30, true},
    };
    for (const Case &c : lCases) {
        VerdictSettings lSettings;
        // nullopt leaves the point to be worked out from the gallery; a value replaces that,
        // within the limits the cases show.
        lSettings.samePerson = c.samePerson;
        lSettings.queryAge = c.queryAge;
        const std::vector<Judged> lJudged = JudgeFaces({c.face}, lSettings, c.farFaces);
        // The face has to be listed whatever its verdict: a face short of the point is reported as
        // possible, not dropped.
        ASSERT_EQ(lJudged.size(), 1u) << c.what;
        EXPECT_EQ(lJudged[0].verdict == Verdict::SamePerson, c.same) << c.what;
    }
}

TEST_F(VerdictTest, APictureShowsThePersonOnceAtMost)
{
    // Pictures 0 and 1 both hold two faces near the query; picture 2 one face.
    const std::vector<Face> lFaces = {{-8, 0}, {5, 0}, {20, 1}, {30, 1}, {-12, 2}};
    // The scores in order are 95, 92, 88, 80 and 70. In picture 0 the face at 5 beats the one at
    // -8, and in picture 1 the face at 20 beats the one at 30; the losers stay listed as possible
    // although they score well above 50.
    EXPECT_EQ(Verdicts(JudgeFaces(lFaces, {}), lFaces), (std::vector<std::string>{"5s", "-8p", "-12s", "20s", "30p"}));
}

TEST_F(VerdictTest, TheQuerysConfidentMatchesLiftTheirLikesAndSinkTheLookAlikes)
{
    // The query's other photos stand at 10 and 14; a face at 45 lies on their side, one at -45 on the other.
    const std::vector<Face> lFaces = {{10, 0}, {14, 1}, {45, 2}, {-45, 3}, {0, 4}};
    VerdictSettings lSettings;
    // Fixed by hand, so that the verdicts turn on the evidence and not on the size of the gallery.
    // The faces at 45 and -45 both score 55 with the query, which is short of it.
    lSettings.samePerson = 58.0f;
    // The face at 45 scores 55 with the query, 65 with the face at 10 and 69 with the one at 14, a
    // mean of 63, which passes 58. The one at -45 gets 55, 45 and 41, a mean of 47, and stays
    // possible.
    EXPECT_EQ(Verdicts(JudgeFaces(lFaces, lSettings), lFaces),
              (std::vector<std::string>{"10s", "0s", "14s", "45s", "-45p"}));
    const std::vector<Judged> lJudged = JudgeFaces(lFaces, lSettings);
    EXPECT_NEAR(lJudged[3].evidence, (55.0f + 65.0f + 69.0f) / 3, 1e-3) << "the query's own copy (at 0) adds nothing";

    // On the query's similarity alone the copy at 0 comes first with 100, and the faces at 45 and
    // -45 tie at 55, both below the point.
    lSettings.weighGallery = false;
    EXPECT_EQ(Verdicts(JudgeFaces(lFaces, lSettings), lFaces),
              (std::vector<std::string>{"0s", "10s", "14s", "45p", "-45p"}));
}

// ---- the folder walk --------------------------------------------------------------------------------------

TEST_F(CollectionPartsTest, WalkListsFilesInOrderAndSaysWhatItSkipped)
{
    Write("photos/b.jpg", "b");
    Write("photos/a/z.png", "z");
    // A hidden folder is skipped whole: it gives one notice for itself and none for the picture
    // inside.
    Write("photos/a/.thumbs/t.jpg", "t");
    Write("photos/.secret.jpg", "s");
    Write("photos/.index.sqlite", "i");
    Write("elsewhere/x.jpg", "x");
    // The link leads to a folder outside photos. Not following it keeps x.jpg out of the list, and
    // keeps a link that points back up from sending the walk round in circles.
    fs::create_directory_symlink(Path("elsewhere"), Path("photos/link"));
    // What the predicate names is left out without a notice: .index.sqlite is hidden too, yet it
    // is missing from the skipped names below.
    const WalkResult lWalk =
        WalkFolder(Path("photos"), [](const fs::path &p) { return p.filename() == ".index.sqlite"; });
    ASSERT_EQ(lWalk.files.size(), 2u);
    EXPECT_EQ(lWalk.files[0].shown, Path("photos") + "/a/z.png");
    EXPECT_EQ(lWalk.files[1].shown, Path("photos") + "/b.jpg");
    EXPECT_EQ(lWalk.files[1].stamp.size, 1);
    // The key is the normalised path under which a file is known, kept apart from the path shown
    // to the user.
    EXPECT_EQ(lWalk.files[1].key, fs::path(Path("photos/b.jpg")).lexically_normal().string());
    std::set<std::pair<std::string, Why>> lSkipped;
    for (const Notice &lNotice : lWalk.skipped) {
        EXPECT_EQ(lNotice.what, Event::Skipped);
        lSkipped.emplace(fs::path(lNotice.path).filename().string(), lNotice.why);
    }
    EXPECT_EQ(lSkipped, (std::set<std::pair<std::string, Why>>{
                            {".thumbs", Why::Hidden}, {".secret.jpg", Why::Hidden}, {"link", Why::LinkToFolder}}));

    // A folder that does not exist gives an empty list and one notice; it does not throw.
    const WalkResult lMissing = WalkFolder(Path("absent"), [](const fs::path &) { return false; });
    EXPECT_TRUE(lMissing.files.empty());
    ASSERT_EQ(lMissing.skipped.size(), 1u);
    FileProblem lProblem;
    // Asking for the stamp of a folder fails with a reason of its own, so a folder is not mistaken
    // for a file that cannot be read.
    EXPECT_FALSE(StampOf(Path("photos"), lProblem));
    EXPECT_EQ(lProblem.why, Why::IsFolder);
}

// ---- reading ahead ----------------------------------------------------------------------------------------

// Reads 60 items ahead with aReaders threads at most aDepth ahead, taken by aTakers threads: every fifth item
// fails to read; the readers take longer over some items than over others, so that they finish out of the
// listing's order.
void ReadAheadRun(size_t aReaders, size_t aDepth, size_t aTakers)
{
    constexpr size_t kItems = 60;
    // Counts the items a taker has finished with, so it can lag behind what was handed out but
    // never run ahead of it.
    std::atomic<size_t> lTaken{0};
    // Set by the reading threads when an item is read too early. With one taker, a depth of 2 and
    // nothing taken yet, items 0 to 2 may be read, and item 3 would set it.
    std::atomic<bool> lTooFarAhead{false};
    ReadAhead<size_t> lAhead(
        kItems,
        [&](size_t aItem) {
            // Handed out: at least lTaken; at most one more item per taker, whose Next is under way.
            if (aItem >= lTaken + aTakers + aDepth)
                lTooFarAhead = true;
            std::this_thread::sleep_for(std::chrono::microseconds(aItem % 3 == 0 ? 300 : 0));
            // Items 4, 9, 14 and so on fail. The number travels in the message, as an exception
            // brings no item with it.
            if (aItem % 5 == 4)
                throw std::runtime_error(std::to_string(aItem));
            // A value that follows from the item lets the taker check that the two belong
            // together.
            return aItem * 7;
        },
        aReaders, aDepth);
    // Each taker appends only to its own list, so the lists need no lock; they are read after the
    // threads are joined.
    std::vector<std::vector<std::pair<size_t, bool>>> lGot(aTakers);  // per taker: item, read well
    std::vector<std::thread> lTakers;
    for (size_t t = 0; t < aTakers; ++t)
        lTakers.emplace_back([&, t] {
            for (;;) {
                // The try is inside the loop because Next rethrows a failed read in the taker's
                // thread; the taker notes it and goes on with the next item.
                try {
                    const std::optional<std::pair<size_t, size_t>> lNext = lAhead.Next();
                    if (!lNext)
                        return;
                    EXPECT_EQ(lNext->second, lNext->first * 7);
                    lGot[t].emplace_back(lNext->first, true);
                } catch (const std::runtime_error &lError) {
                    lGot[t].emplace_back(std::stoul(lError.what()), false);
                }
                // Counted for failures too: they use up a place in the listing like any other
                // item.
                ++lTaken;
            }
        });
    for (std::thread &lTaker : lTakers)
        lTaker.join();

    std::vector<std::pair<size_t, bool>> lAll;
    for (const auto &lOne : lGot) {
        // One taker gets its items in rising order. Across takers the items interleave, so the
        // joined list is sorted before it is compared.
        EXPECT_TRUE(std::is_sorted(lOne.begin(), lOne.end()));
        lAll.insert(lAll.end(), lOne.begin(), lOne.end());
    }
    std::sort(lAll.begin(), lAll.end());
    // Has to stop the test on a mismatch, as the loop below indexes all 60 places.
    ASSERT_EQ(lAll.size(), kItems);
    for (size_t i = 0; i < kItems; ++i)
        EXPECT_EQ(lAll[i], std::make_pair(i, i % 5 != 4));
    EXPECT_FALSE(lTooFarAhead);
    // Asking again after the end gives nothing once more; it neither waits nor starts over.
    EXPECT_FALSE(lAhead.Next());
}

// Readers, depth and takers: none (the takers read), one, several.
TEST(ReadAhead, EachItemIsHandedOutOnceInTheListingsOrderFailuresIncluded)
{
    for (const auto [lReaders, lDepth, lTakers] :
         {std::array<size_t, 3>{0, 1, 1}, {1, 1, 1}, {3, 2, 1}, {1, 2, 2}, {2, 4, 3}}) {
        SCOPED_TRACE(testing::Message() << lReaders << " readers, depth " << lDepth << ", " << lTakers << " takers");
        ReadAheadRun(lReaders, lDepth, lTakers);
    }
}

// Stops with nearly all of the 100 items unread, which leaves the readers waiting for room that no
// taker will make.
TEST(ReadAhead, StoppedHandsOutNothingMoreAndEndsWithReadersWaiting)
{
    std::atomic<size_t> lRead{0};
    auto lAhead = std::make_unique<ReadAhead<int>>(
        100, [&](size_t) { return static_cast<int>(++lRead); }, 2, 3);
    ASSERT_TRUE(lAhead->Next());
    lAhead->Stop();
    EXPECT_FALSE(lAhead->Next());
    // Destroyed by hand, so that the readers have ended before the count is looked at. A reader
    // that missed the stop would hang the test here.
    lAhead.reset();  // the readers, held at the depth, end
    // The one item taken plus the depth of 3.
    EXPECT_LE(lRead.load(), 4u);
}

// ---- the refresh ------------------------------------------------------------------------------------------

class RefreshTest : public CollectionPartsTest {
protected:
    // One refresh of photos with a fresh walk. FIndex lives as long as the test, so a second call
    // meets what the first one stored.
    RefreshResult Run(size_t aWorkers = 2, std::function<bool()> aStop = {})
    {
        // Only the list of names starts anew: readAhead, stopAfter and stop keep their values from
        // run to run, and a test that needs them fresh resets them itself.
        FScript.analysed.clear();
        const WalkResult lWalk = WalkFolder(Path("photos"), [](const fs::path &) { return false; });
        RefreshSettings lSettings;
        lSettings.isPicture = [](const std::string &aPath) { return fs::path(aPath).extension() == ".jpg"; };
        lSettings.makeAnalyser = [this] { return std::make_unique<ScriptedAnalyser>(FScript); };
        // Left unset, the analyser reads each picture itself through Analyse; set, the text comes
        // in through AnalyseRead.
        if (FReadAhead)
            lSettings.readPicture = ReadScript;
        lSettings.workers = aWorkers;
        lSettings.stop = std::move(aStop);
        lSettings.progress = [this](size_t aDone, size_t aTotal, size_t) { FProgress.emplace_back(aDone, aTotal); };
        FProgress.clear();
        return Refresh(FIndex, lWalk.files, {KeyOf(Path("photos"))}, lSettings);
    }
    // A set hides a picture analysed twice; the test that cares about that compares the list
    // itself.
    std::set<std::string> Analysed() const { return {FScript.analysed.begin(), FScript.analysed.end()}; }
    std::set<std::string> Shown(const RefreshResult &aResult) const
    {
        std::set<std::string> lNames;
        for (const auto &[id, shown] : aResult.pictures)
            lNames.insert(fs::path(shown).filename().string());
        return lNames;
    }
    // Rewrites a file with a modification time of its own, whatever the clock's resolution.
    void Rewrite(const std::string &aName, const std::string &aText, int aSecondsLater)
    {
        Write(aName, aText);
        // The time is set after writing, which would otherwise put back the current one. Tests
        // that rewrite a file twice pass different seconds, so the stamps differ each time.
        fs::last_write_time(Path(aName), fs::file_time_type::clock::now() + std::chrono::seconds(aSecondsLater));
    }

    Script FScript;
    // SQLite keeps this database in memory and drops it with the connection, so no test sees
    // another's entries.
    SqliteStore FIndex{":memory:"};
    std::vector<std::pair<size_t, size_t>> FProgress;
    bool FReadAhead = false;  // the pictures read ahead of the workers (RefreshSettings::readPicture)
};

TEST_F(RefreshTest, AnalysesOnlyWhatIsNewOrChangedAndDropsWhatIsGone)
{
    Write("photos/one.jpg", "faces 1");
    Write("photos/two.jpg", "faces 2");
    Write("photos/sub/none.jpg", "faces 0");
    Write("photos/broken.jpg", "broken");
    // Would give five faces if it were analysed, but isPicture takes only names ending in .jpg.
    Write("photos/notes.txt", "faces 5");
    RefreshResult lResult = Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"one.jpg", "two.jpg", "none.jpg", "broken.jpg"}));
    EXPECT_EQ(lResult.analysed, 4u);
    // The broken picture is listed as well: it has an entry that holds its error, and that is why
    // the next run can report it without reading it.
    EXPECT_EQ(Shown(lResult), (std::set<std::string>{"one.jpg", "two.jpg", "none.jpg", "broken.jpg"}));
    ASSERT_EQ(lResult.notices.size(), 1u);
    EXPECT_EQ(lResult.notices[0].path, Path("photos") + "/broken.jpg");
    EXPECT_EQ(lResult.notices[0].why, Why::NotAPicture);
    EXPECT_EQ(lResult.notices[0].detail, "a JPEG picture that could not be decoded");
    EXPECT_EQ(FProgress.back(), (std::pair<size_t, size_t>{4, 4}));

    // Unchanged: nothing read again; the damaged file is reported again from its entry.
    lResult = Run();
    EXPECT_TRUE(Analysed().empty());
    EXPECT_EQ(lResult.notices.size(), 1u);
    EXPECT_EQ(Shown(lResult).size(), 4u);

    // Changed content, a touched file, a copy of known content, a file gone.
    Rewrite("photos/two.jpg", "faces 3", 10);
    // The same text with a new time: the stamp no longer fits, but the content does, so the
    // picture must not be analysed.
    Rewrite("photos/one.jpg", "faces 1", 20);
    Write("photos/copy.jpg", "faces 1");
    fs::remove(Path("photos/sub/none.jpg"));
    lResult = Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"two.jpg"}));
    EXPECT_EQ(lResult.analysed, 1u);
    // Only the copy counts as reused. The touched file kept its own entry and took over nothing.
    EXPECT_EQ(lResult.reused, 1u);
    EXPECT_EQ(lResult.removed, 1u);
    EXPECT_EQ(Shown(lResult), (std::set<std::string>{"one.jpg", "two.jpg", "copy.jpg", "broken.jpg"}));
    std::multiset<int32_t> lFaceCounts;
    FIndex.EachRow([&](const StoredRow &aRow) {
        if (aRow.number)
            lFaceCounts.insert(static_cast<int32_t>(FirstValue(aRow.feature)));
    });
    // Each face holds the number of faces in its picture: one.jpg and copy.jpg give a 1 each, and
    // the changed two.jpg gives three 3s. The old 2s are gone.
    EXPECT_EQ(lFaceCounts, (std::multiset<int32_t>{1, 1, 3, 3, 3}));
    // && works from left to right, so Analysed looks at the run just made.
    EXPECT_TRUE(Run().pictures.size() == 4 && Analysed().empty());
}

TEST_F(RefreshTest, PicturesReadAheadAreEachAnalysedOnceFromWhatWasRead)
{
    FReadAhead = true;
    std::multiset<std::string> lNames;
    for (int i = 0; i < 12; ++i) {
        const std::string lName = "p" + std::to_string(i) + ".jpg";
        // The twelve pictures share four texts, yet each is expected to be analysed: content is
        // reused from earlier entries, not among new pictures of the same run.
        Write("photos/" + lName, i == 5 ? "broken" : "faces " + std::to_string(i % 3));
        lNames.insert(lName);
    }
    for (const size_t lWorkers : {2u, 3u}) {
        SCOPED_TRACE(lWorkers);
        std::vector<int64_t> lIds;
        for (const PictureEntry &lEntry : FIndex.Pictures())
            lIds.push_back(lEntry.id);
        // Empties the index between the rounds; otherwise the second one would find everything
        // known and analyse nothing.
        FIndex.Remove(lIds);
        FScript.readAhead = 0;
        const RefreshResult lResult = Run(lWorkers);
        // A multiset, so that a picture handed to two workers would show up as a name too many.
        EXPECT_EQ(std::multiset<std::string>(FScript.analysed.begin(), FScript.analysed.end()), lNames);
        // Every picture came through AnalyseRead; none was read by the worker itself.
        EXPECT_EQ(FScript.readAhead, lNames.size());
        EXPECT_EQ(lResult.pictures.size(), lNames.size());
        ASSERT_EQ(lResult.notices.size(), 1u);
        EXPECT_EQ(fs::path(lResult.notices[0].path).filename(), "p5.jpg");
        EXPECT_EQ(lResult.notices[0].why, Why::NotAPicture);
    }
    // Known content is not read, nor analysed; the one changed picture is, whether read ahead or by the only
    // worker itself.
    Write("photos/copy.jpg", "faces 2");
    // The copy has the text of a stored picture and is reused, while p1.jpg gets a text no entry
    // has.
    Rewrite("photos/p1.jpg", "faces 4", 10);
    FScript.readAhead = 0;
    RefreshResult lResult = Run(2);
    EXPECT_EQ(Analysed(), (std::set<std::string>{"p1.jpg"}));
    EXPECT_EQ(lResult.reused, 1u);
    Rewrite("photos/p1.jpg", "faces 5", 20);
    lResult = Run(1);
    EXPECT_EQ(Analysed(), (std::set<std::string>{"p1.jpg"}));
    // Covers both runs since the reset: p1.jpg was passed on already read each time, with one
    // worker as with two.
    EXPECT_EQ(FScript.readAhead, 2u);
}

TEST_F(RefreshTest, EntriesOfAnotherFeatureVersionAreAnalysedAgain)
{
    Write("photos/one.jpg", "faces 1");
    Run();
    PictureEntry lOld = FIndex.Pictures().at(0);
    // The file and its stamp stay as they were, so the version is the only thing that can cause a
    // new analysis.
    lOld.featureVersion = quorvex::face::kFeatureVersion + 1;
    FIndex.Replace(lOld);
    Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"one.jpg"}));
    EXPECT_EQ(FIndex.Pictures().at(0).featureVersion, quorvex::face::kFeatureVersion);
}

TEST_F(RefreshTest, StoppingKeepsWhatWasStoredAndTheNextRunGoesOn)
{
    for (int i = 0; i < 6; ++i)
        Write("photos/p" + std::to_string(i) + ".jpg", "faces " + std::to_string(i + 1));
    // Raises the stop while the second picture is being analysed. With a single worker the count
    // is exact: that picture is finished and stored, and no third one is begun.
    FScript.stopAfter = 2;
    RefreshResult lResult = Run(1, [this] { return FScript.stop.load(); });
    EXPECT_TRUE(lResult.stopped);
    EXPECT_EQ(lResult.analysed, 2u);
    EXPECT_EQ(FIndex.Pictures().size(), 2u);

    // This run passes no stop function, so the flag still set in FScript has no effect.
    lResult = Run(2);
    EXPECT_FALSE(lResult.stopped);
    // The two stored pictures are recognised and only the other four analysed: a stop costs no
    // finished work.
    EXPECT_EQ(lResult.analysed, 4u);
    EXPECT_EQ(FIndex.Pictures().size(), 6u);
}

TEST_F(RefreshTest, EngineFailuresAreReportedAndNotStored)
{
    Write("photos/good.jpg", "faces 1");
    Write("photos/bad.jpg", "engine");
    RefreshResult lResult = Run();
    EXPECT_EQ(lResult.engineError, "the face engine failed");
    // An engine failure says nothing about the picture, so bad.jpg gets no entry, unlike a broken
    // picture, whose error is stored.
    EXPECT_EQ(Shown(lResult), (std::set<std::string>{"good.jpg"}));
    Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"bad.jpg"}));  // tried again

    RefreshSettings lSettings;
    lSettings.isPicture = [](const std::string &) { return true; };
    // Here the failure comes before any picture, while a worker's analyser is made; the exception
    // has to end up in the result and not escape from the worker's thread.
    lSettings.makeAnalyser = []() -> std::unique_ptr<PictureAnalyser> { throw std::runtime_error("no models"); };
    lSettings.workers = 2;
    // Changed, so that there is work to do and its entry is out of date when the run fails.
    Rewrite("photos/good.jpg", "faces 2", 30);
    lResult = Refresh(FIndex, WalkFolder(Path("photos"), [](const fs::path &) { return false; }).files,
                      {KeyOf(Path("photos"))}, lSettings);
    EXPECT_EQ(lResult.engineError, "no models");
    EXPECT_EQ(FIndex.Pictures().size(), 1u);  // the old entry of good.jpg stays for the next run
}

TEST_F(RefreshTest, AVideoStoppedHalfwayIsNotStoredAndKeepsItsOldEntry)
{
    Write("photos/clip.jpg", "tracks 1");
    Write("photos/still.jpg", "faces 1");
    Run();
    // The new text makes the script raise the stop and return an analysis marked as stopped, as a
    // video cut short would.
    Rewrite("photos/clip.jpg", "stopped", 10);
    const RefreshResult lResult = Run(1, [this] { return FScript.stop.load(); });
    EXPECT_TRUE(lResult.stopped);
    // The unfinished analysis is not counted, and the old entry is not removed although the file
    // has changed.
    EXPECT_EQ(lResult.analysed, 0u);
    EXPECT_EQ(lResult.removed, 0u);
    const std::vector<PictureEntry> lEntries = FIndex.Pictures();
    ASSERT_EQ(lEntries.size(), 2u);
    // Picks the clip by name, because the order of the entries is not part of the check.
    const PictureEntry &lClip = lEntries[0].path.ends_with("clip.jpg") ? lEntries[0] : lEntries[1];
    // Still the one track of the first run.
    EXPECT_EQ(FIndex.TracksOf(lClip.id).value().size(), 1u);
    Rewrite("photos/clip.jpg", "tracks 2", 20);
    Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"clip.jpg"}));  // the stopped one is taken up again
}

// ---- the collection ---------------------------------------------------------------------------------------

TEST_F(CollectionTest, FoldersAndPicturesAreSearchedThroughTheirIndexes)
{
    Write("photos/two.jpg", "faces 2");
    Write("photos/sub/one.jpg", "faces 1");
    Write("lone.jpg", "faces 1");
    // The folder gets an index file inside it and the single picture one in memory, which is why
    // two summaries follow.
    EXPECT_EQ(Run({Path("photos"), Path("lone.jpg")}), Outcome::Done);
    // Near asks for 99.5, so only features within 0.5 of the query are found: the two faces that
    // hold 2, and not those that hold 1.
    EXPECT_EQ(Found(2), (std::vector<std::string>{"two.jpg 1", "two.jpg 2"}));
    EXPECT_EQ(Found(1), (std::vector<std::string>{"lone.jpg 1", "one.jpg 1"}));
    ASSERT_EQ(FRecorder.summaries.size(), 2u);
    EXPECT_EQ(FRecorder.summaries[0].file, Path("photos") + "/" + kDefaultIndexName);
    EXPECT_EQ(FRecorder.summaries[0].faces, 3u);
    EXPECT_EQ(FRecorder.summaries[1].file, kMemoryIndex);
    EXPECT_TRUE(fs::is_regular_file(Path("photos/.quorvex-index.sqlite")));

    // One missing place makes the outcome Unusable, but photos is still loaded from its index and
    // can be searched, as the last check shows.
    EXPECT_EQ(Run({Path("photos"), Path("absent.jpg")}), Outcome::Unusable);
    ASSERT_EQ(FRecorder.notices.size(), 1u);
    EXPECT_EQ(FRecorder.notices[0].what, Event::PlaceUnusable);
    EXPECT_EQ(FRecorder.notices[0].path, Path("absent.jpg"));
    EXPECT_TRUE(FScript.analysed.empty());
    EXPECT_EQ(Found(2).size(), 2u);
}

TEST_F(CollectionTest, SearchTakesOneFaceOfAPictureForThePersonAndRanksTheHits)
{
    Write("photos/one.jpg", "faces 2");
    Write("photos/two.jpg", "faces 2");
    ASSERT_EQ(Run({Path("photos")}), Outcome::Done);
    std::vector<std::string> lHits;
    for (const Hit &lHit : FCollection.Search(Feature(2.0f), CountingScorer(), Near()))
        lHits.push_back(fs::path(lHit.file).filename().string() + " " + std::to_string(lHit.face) + " rank " +
                        std::to_string(lHit.rank) + (lHit.verdict == Verdict::SamePerson ? " same" : " possible"));
    // All four faces hold 2 and score 100. Only the first face of each picture is taken for the
    // person, and the ranks run on through the possible ones.
    EXPECT_EQ(lHits, (std::vector<std::string>{"one.jpg 1 rank 1 same", "one.jpg 2 rank 2 possible",
                                               "two.jpg 1 rank 3 same", "two.jpg 2 rank 4 possible"}));
}

TEST_F(CollectionTest, DamagedIndexIsSetAsideAndRebuilt)
{
    Write("photos/one.jpg", "faces 1");
    // In the index's own place inside the folder, even a file without an SQLite header is set
    // aside and rebuilt. A file the user names as the index is treated otherwise, as
    // AnIndexFileThatIsNotOursIsNeverTouched shows.
    Write("photos/.quorvex-index.sqlite", std::string(4096, 'Z'));
    EXPECT_EQ(Run({Path("photos")}), Outcome::Done);
    ASSERT_EQ(FRecorder.notices.size(), 2u);
    EXPECT_EQ(FRecorder.notices[0].what, Event::IndexDamaged);
    EXPECT_EQ(FRecorder.notices[1].what, Event::IndexSetAside);
    EXPECT_EQ(FRecorder.notices[1].detail, Path("photos/.quorvex-index.sqlite.damaged"));
    EXPECT_EQ(Found(1), (std::vector<std::string>{"one.jpg 1"}));
}

// A picture named alone is checked when the places are opened, but read only when its index's turn comes, after
// the folders' indexes: when it is gone by then, it is reported as a place that cannot be used, and never read.
TEST_F(CollectionTest, APictureThatVanishesBeforeItsTurnIsReportedGoneNotRead)
{
    Write("photos/one.jpg", "faces 1");
    Write("lone.jpg", "faces 2");
    // Deletes the lone picture while the folder's picture is being analysed, which is after the
    // places were checked and before the lone picture's turn.
    FScript.onAnalyse = [this](const std::string &) { fs::remove(Path("lone.jpg")); };
    EXPECT_EQ(Run({Path("photos"), Path("lone.jpg")}), Outcome::Unusable);
    EXPECT_EQ(FScript.analysed, (std::vector<std::string>{"one.jpg"}));
    ASSERT_EQ(FRecorder.notices.size(), 1u);
    EXPECT_EQ(FRecorder.notices[0].what, Event::PlaceUnusable);
    EXPECT_EQ(FRecorder.notices[0].path, Path("lone.jpg"));
    EXPECT_EQ(FRecorder.notices[0].why, Why::Unreadable);
    // The folder that came before is searched all the same.
    EXPECT_EQ(Found(1), (std::vector<std::string>{"one.jpg 1"}));
}

// ---- the index's promises ---------------------------------------------------------------------------------
// Each case is a way a careless, hostile or unlucky user broke an earlier index.

// Another process writing the same index while this run searches: a second store on the same file stores every
// picture again (as an `index` of the same folder does) while this run analyses a new one.
TEST_F(CollectionTest, ARunBesideAnotherWriterGetsEveryFaceAndTheTrueCount)
{
    for (int i = 1; i <= 4; ++i)
        Write("photos/p" + std::to_string(i) + ".jpg", "faces " + std::to_string(i));
    ASSERT_EQ(Run({Path("photos")}), Outcome::Done);
    Write("photos/p5.jpg", "faces 5");
    // Only p5.jpg is new in the second run, so the hook runs once, in the middle of the refresh.
    FScript.onAnalyse = [this](const std::string &) {
        SqliteStore lOther(Path("photos/.quorvex-index.sqlite"));
        for (PictureEntry lEntry : lOther.Pictures()) {
            // Replace stores an entry with exactly the faces it is given; without this line the
            // other writer would wipe them out.
            lEntry.faces = lOther.FacesOf(lEntry.id).value();
            lOther.Replace(lEntry);
        }
    };
    EXPECT_EQ(Run({Path("photos")}), Outcome::Done);
    ASSERT_EQ(FRecorder.summaries.size(), 1u);
    // 1 + 2 + 3 + 4 + 5. Entries replaced during the run must be neither lost nor counted twice.
    EXPECT_EQ(FRecorder.summaries[0].faces, 15u);
    EXPECT_EQ(FCollection.Faces(), 15u);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(Found(static_cast<float>(i)).size(), static_cast<size_t>(i)) << i;
}

// The last leaf of the faces table overwritten: the entries read well, and the faces fail halfway through.
TEST_F(CollectionTest, TheRunThatRebuildsADamagedIndexListsEachFaceOnce)
{
    // The script reads only the word and the first number. The second number makes the bytes
    // differ, so no picture passes for a copy of another.
    for (int i = 0; i < 40; ++i)
        Write("photos/p" + std::to_string(i) + ".jpg", "faces 3 " + std::to_string(i));
    ASSERT_EQ(Run({Path("photos")}), Outcome::Done);
    const std::string lFile = Path("photos/.quorvex-index.sqlite");
    int64_t lPage = 0;
    int64_t lPageSize = 0;
    {
        sqlite3 *lDb = nullptr;
        ASSERT_EQ(sqlite3_open(lFile.c_str(), &lDb), SQLITE_OK);
        sqlite3_stmt *lStatement = nullptr;
        // dbstat is SQLite's table of its own pages; it tells where the faces lie, so the test
        // does not depend on the file's layout.
        ASSERT_EQ(sqlite3_prepare_v2(lDb,
                                     "SELECT max(pageno), (SELECT page_size FROM pragma_page_size) FROM dbstat "
                                     "WHERE name = 'faces' AND pagetype = 'leaf'",
                                     -1, &lStatement, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(lStatement), SQLITE_ROW);
        lPage = sqlite3_column_int64(lStatement, 0);
        lPageSize = sqlite3_column_int64(lStatement, 1);
        // SQLite refuses to close a connection that still has a statement, so the statement goes
        // first.
        sqlite3_finalize(lStatement);
        sqlite3_close(lDb);
    }
    // Makes sure the page hit lies beyond the first two, as damage at the start of the file would
    // make opening fail instead.
    ASSERT_GT(lPage, 2);
    std::fstream lIndex(lFile, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1: with pages of 4096 bytes, page 5 begins at 4 * 4096 = 16384.
    lIndex.seekp((lPage - 1) * lPageSize);
    lIndex << std::string(static_cast<size_t>(lPageSize), '\x5A');
    lIndex.close();

    EXPECT_EQ(Run({Path("photos")}), Outcome::Done);
    EXPECT_TRUE(Noticed(Event::IndexSetAside));
    const std::vector<std::string> lFound = Found(3);
    // 40 pictures with 3 faces each. Faces read before the damage was met must not be added to
    // those of the rebuilt index.
    EXPECT_EQ(lFound.size(), 120u);
    EXPECT_EQ(std::set<std::string>(lFound.begin(), lFound.end()).size(), lFound.size()) << "a face listed twice";
}

TEST_F(CollectionTest, AFlippedByteInAStoredFeatureIsNoticedAndThePictureAnalysedAgain)
{
    Write("photos/a.jpg", "faces 1");
    Write("photos/none.jpg", "faces 0");
    ASSERT_EQ(Run({Path("photos")}), Outcome::Done);
    std::vector<uint8_t> lFlipped = Feature(1);
    lFlipped[kDescriptorOffset + 2] ^= 0x10;  // the first value: 1 becomes 4
    {
        sqlite3 *lDb = nullptr;
        ASSERT_EQ(sqlite3_open(Path("photos/.quorvex-index.sqlite").c_str(), &lDb), SQLITE_OK);
        sqlite3_stmt *lStatement = nullptr;
        // Writes past the store and changes the feature alone, so whatever the store keeps to
        // check it by no longer fits.
        ASSERT_EQ(sqlite3_prepare_v2(lDb, "UPDATE faces SET feature = ?", -1, &lStatement, nullptr), SQLITE_OK);
        sqlite3_bind_blob(lStatement, 1, lFlipped.data(), static_cast<int>(lFlipped.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(lStatement), SQLITE_DONE);
        // One row only: the picture without faces has none in this table.
        EXPECT_EQ(sqlite3_changes(lDb), 1);
        sqlite3_finalize(lStatement);
        sqlite3_close(lDb);
    }
    EXPECT_EQ(Run({Path("photos")}), Outcome::Done);
    // Only the picture with the damaged feature is analysed again; the rest of the index is kept,
    // not rebuilt.
    EXPECT_EQ(FScript.analysed, (std::vector<std::string>{"a.jpg"}));
    ASSERT_TRUE(Noticed(Event::FeatureDamaged));
    EXPECT_EQ(FRecorder.notices[0].path, Path("photos") + "/a.jpg");
    EXPECT_EQ(Found(1), (std::vector<std::string>{"a.jpg 1"}));
    EXPECT_TRUE(Found(4).empty());
}

// A video's tracks: searched as segments on the best of their features, kept for the next run, copied for a copy
// of the file, and analysed again when a stored track fails its checksum.
TEST_F(CollectionTest, AVideosTracksAreSearchedAsSegmentsAndKeptInTheIndex)
{
    Write("photos/clip.jpg", "tracks 2");
    Write("photos/face.jpg", "faces 2");
    ASSERT_EQ(Run({Path("photos")}), Outcome::Done);
    const auto lSegments = [this](float aQuery) {
        std::vector<std::string> lFound;
        for (const Segment &lSegment : FCollection.SearchVideos(Feature(aQuery), CountingScorer(), Near()))
            lFound.push_back(fs::path(lSegment.file).filename().string() + " " + std::to_string(lSegment.start) + "-" +
                             std::to_string(lSegment.end) + " " + std::to_string(lSegment.similarity) +
                             (lSegment.verdict == Verdict::SamePerson ? " same" : " possible"));
        return lFound;
    };
    // Each track holds 2 and 2.25. The query at 2.1 is 0.1 from the first and 0.15 from the
    // second, so the better score is 99.9, printed as the nearest float. Both tracks of the one
    // video count as the same person.
    const std::vector<std::string> lClip = {"clip.jpg 1.000000-1.500000 99.900002 same",
                                            "clip.jpg 2.000000-2.500000 99.900002 same"};
    EXPECT_EQ(lSegments(2.1f), lClip);  // the nearer of each track's two features
    // The nearest feature, 2.25, is 0.75 away and scores 99.25, just under the line of 99.5.
    EXPECT_TRUE(lSegments(3.0f).empty());
    EXPECT_EQ(Found(2), (std::vector<std::string>{"face.jpg 1", "face.jpg 2"}));  // faces stay faces

    Write("photos/copy.jpg", "tracks 2");
    ASSERT_EQ(Run({Path("photos")}), Outcome::Done);
    EXPECT_TRUE(FScript.analysed.empty());
    // Two tracks in each of the two files.
    EXPECT_EQ(lSegments(2.1f).size(), 4u);

    {
        sqlite3 *lDb = nullptr;
        ASSERT_EQ(sqlite3_open(Path("photos/.quorvex-index.sqlite").c_str(), &lDb), SQLITE_OK);
        // Changes a time and leaves the features as they are, so the check of a stored track has
        // to cover its times too.
        ASSERT_EQ(sqlite3_exec(lDb, "UPDATE tracks SET end_s = 9 WHERE track = 2", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Track 2 of the clip and track 2 of its copy.
        EXPECT_EQ(sqlite3_changes(lDb), 2);
        sqlite3_close(lDb);
    }
    ASSERT_EQ(Run({Path("photos")}), Outcome::Done);
    // Two workers share the pictures, so the order of the names varies between runs.
    std::sort(FScript.analysed.begin(), FScript.analysed.end());
    EXPECT_EQ(FScript.analysed, (std::vector<std::string>{"clip.jpg", "copy.jpg"}));
    EXPECT_TRUE(Noticed(Event::FeatureDamaged));
    EXPECT_EQ(lSegments(2.1f).size(), 4u);
}

TEST_F(CollectionTest, AnIndexFileThatIsNotOursIsNeverTouched)
{
    Write("photos/a.jpg", "faces 1");
    // Begins like a JPEG file. The length is given with the bytes, and the tail makes the file
    // larger than a bare header.
    const std::string lPhoto = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, 'j');
    Write("q.jpg", lPhoto);
    // The second argument names the index file, here by mistake a photo. The run has to stop
    // instead of building an index over it.
    EXPECT_EQ(Run({Path("photos")}, {Path("q.jpg")}), Outcome::Unusable);
    EXPECT_EQ(Read("q.jpg"), lPhoto);
    // Not even moved aside, as would happen to a damaged index.
    EXPECT_FALSE(fs::exists(Path("q.jpg.damaged")));
    ASSERT_EQ(FRecorder.notices.size(), 1u);
    EXPECT_EQ(FRecorder.notices[0].what, Event::IndexUnusable);
    EXPECT_EQ(FRecorder.notices[0].fault, IndexFault::NotAnIndex);

    Write("empty.sqlite", "");  // an empty file is taken, as an absent one
    EXPECT_EQ(Run({Path("photos")}, {Path("empty.sqlite")}), Outcome::Done);
    EXPECT_EQ(Found(1), (std::vector<std::string>{"a.jpg 1"}));
}

TEST_F(CollectionTest, ADamagedIndexIsSetAsideWithoutOverwritingAnything)
{
    for (int i = 0; i < 40; ++i)
        Write("photos/p" + std::to_string(i) + ".jpg", "faces 1 " + std::to_string(i));
    // The index lies outside the folder, at a path given by the caller.
    ASSERT_EQ(Run({Path("photos")}, {Path("index.sqlite")}), Outcome::Done);
    std::string lIndex = Read("index.sqlite");
    for (size_t i = 4096; i < lIndex.size(); ++i)  // the header stays: it is still one of ours
        lIndex[i] = static_cast<char>(i * 7);
    Write("index.sqlite", lIndex);
    // Takes the name a damaged index is normally moved to.
    Write("index.sqlite.damaged", "an earlier damaged index");
    EXPECT_EQ(Run({Path("photos")}, {Path("index.sqlite")}), Outcome::Done);
    EXPECT_EQ(Read("index.sqlite.damaged"), "an earlier damaged index");
    // The next free name gets a number, and the damaged file arrives there byte for byte.
    EXPECT_EQ(Read("index.sqlite.damaged.1"), lIndex);
    EXPECT_EQ(Found(1).size(), 40u);
}

TEST_F(CollectionTest, FileNamesAreBytes)
{
    const std::string lLatin1 = "caf\xE9";  // "café" in Latin-1: not UTF-8
    fs::create_directories(fs::path(Path("photos")) / lLatin1);
    // Written with filesystem paths, because Write goes through QString, which does not keep bytes
    // that are not UTF-8.
    std::ofstream(fs::path(Path("photos")) / lLatin1 / (lLatin1 + ".jpg")) << "faces 1";
    EXPECT_EQ(Run({Path("photos") + "/" + lLatin1}), Outcome::Done);
    EXPECT_TRUE(FRecorder.notices.empty());
    EXPECT_EQ(Found(1), (std::vector<std::string>{lLatin1 + ".jpg 1"}));
    // The same picture reached from the folder above, so the odd name now comes out of the walk
    // and not from the command line.
    EXPECT_EQ(Run({Path("photos")}), Outcome::Done);
    EXPECT_EQ(Found(1), (std::vector<std::string>{lLatin1 + ".jpg 1"}));
    EXPECT_EQ(Run({Path("photos")}), Outcome::Done);
    EXPECT_TRUE(FScript.analysed.empty()) << "the stored name did not match the file's";
}

TEST_F(CollectionTest, OverlappingPlacesGiveEachFaceOnce)
{
    Write("photos/a.jpg", "faces 1");
    Write("photos/2019/b.jpg", "faces 2");
    fs::create_directory_symlink(Path("photos"), Path("link"));
    // The same two files five times over: by the folder, by a folder inside it, by another
    // spelling, by a link and by name.
    EXPECT_EQ(
        Run({Path("photos"), Path("photos/2019"), Path("photos") + "/./", Path("link"), Path("photos/2019/b.jpg")}),
        Outcome::Done);
    EXPECT_EQ(Found(1), (std::vector<std::string>{"a.jpg 1"}));
    EXPECT_EQ(Found(2), (std::vector<std::string>{"b.jpg 1", "b.jpg 2"}));
    // 1 + 2, however many places lead to a picture.
    EXPECT_EQ(FCollection.Faces(), 3u);
}

// A folder moved with its index inside: the entries under its old name are taken over by content, then dropped.
TEST_F(CollectionTest, AMovedFolderLeavesNoEntriesUnderItsOldName)
{
    Write("photos/a.jpg", "faces 1");
    Write("photos/sub/b.jpg", "faces 2");
    ASSERT_EQ(Run({Path("photos")}), Outcome::Done);
    // Takes the index along, so every path stored in it is now out of date while the contents
    // still match.
    fs::rename(Path("photos"), Path("moved"));
    EXPECT_EQ(Run({Path("moved")}), Outcome::Done);
    EXPECT_TRUE(FScript.analysed.empty());
    ASSERT_EQ(FRecorder.summaries.size(), 1u);
    EXPECT_EQ(FRecorder.summaries[0].reused, 2u);
    // The entries under the old paths go only after their faces have been taken over; the other
    // way round, both pictures would have to be analysed again.
    EXPECT_EQ(FRecorder.summaries[0].removed, 2u);
    std::set<std::string> lPaths;
    for (const PictureEntry &lEntry : SqliteStore(Path("moved/.quorvex-index.sqlite")).Pictures())
        lPaths.insert(lEntry.path);
    EXPECT_EQ(lPaths, (std::set<std::string>{KeyOf(Path("moved/a.jpg")), KeyOf(Path("moved/sub/b.jpg"))}));
}

// Runs `aCheck` where files made read-only cannot be written: as root (who may write anything) in a child process
// that has become nobody. Returns what the check returned.
int AsAnOrdinaryUser(const std::function<int()> &aCheck)
{
    if (::geteuid() != 0)
        return aCheck();
    const pid_t lChild = ::fork();
    // The child leaves through _exit, so it runs none of the parent's exit handlers and does not
    // delete the temporary folder. Nothing it changes in memory reaches the parent; the exit code
    // is all that comes back.
    if (lChild == 0) {
        // The group has to change first, as a process that has given up root may no longer do so.
        // 100 reports that the change failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(aCheck());
    }
    int lStatus = 0;
    ::waitpid(lChild, &lStatus, 0);
    // 101 stands for a child that was ended by a signal, so a crash does not pass for success.
    return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 101;
}

// A copy of an index taken while a writer still had pages in its write-ahead log, on read-only media.
TEST_F(CollectionTest, AReadOnlyCopyWithALeftoverLogIsSearched)
{
    Write("photos/a.jpg", "faces 1");
    Write("photos/b.jpg", "faces 2");
    ASSERT_EQ(Run({Path("photos")}), Outcome::Done);
    fs::copy(Path("photos"), Path("copy"), fs::copy_options::recursive);
    {
        SqliteStore lWriter(Path("photos/.quorvex-index.sqlite"));
        sqlite3 *lHolder = nullptr;  // keeps the log from being folded back when the writer closes
        ASSERT_EQ(sqlite3_open(Path("photos/.quorvex-index.sqlite").c_str(), &lHolder), SQLITE_OK);
        // The open read transaction holds on to its view of the database, which stops SQLite from
        // emptying the log while the entries are rewritten.
        sqlite3_exec(lHolder, "PRAGMA wal_autocheckpoint=0; BEGIN; SELECT count(*) FROM pictures;", nullptr, nullptr,
                     nullptr);
        // Storing each entry again changes nothing in content but puts pages into the log.
        for (PictureEntry lEntry : lWriter.Pictures()) {
            lEntry.faces = lWriter.FacesOf(lEntry.id).value();
            lWriter.Replace(lEntry);
        }
        // The database, its log and the log's shared memory file are copied while both connections
        // are open, before a close could fold the log away.
        for (const char *lSuffix : {"", "-wal", "-shm"})
            fs::copy_file(Path(std::string("photos/.quorvex-index.sqlite") + lSuffix),
                          Path(std::string("copy/.quorvex-index.sqlite") + lSuffix),
                          fs::copy_options::overwrite_existing);
        sqlite3_exec(lHolder, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(lHolder);
    }
    // Makes sure the copy really has a log with something in it; without one the test would prove
    // nothing.
    ASSERT_GT(fs::file_size(Path("copy/.quorvex-index.sqlite-wal")), 0u);
    for (const auto &lEntry : fs::directory_iterator(Path("copy")))
        fs::permissions(lEntry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Without write permission on the folder SQLite cannot create files beside the index either.
    fs::permissions(Path("copy"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // QTemporaryDir makes a folder only its owner may enter; the user the child becomes has to get
    // through it.
    fs::permissions(FDir.path().toStdString(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);

    // Returns numbers instead of using EXPECT, because a failure recorded in the child process
    // would never reach the parent's report.
    const int lFailed = AsAnOrdinaryUser([this] {
        if (Run({Path("copy")}) != Outcome::Done)
            return 1;
        if (!FScript.analysed.empty())
            return 2;  // the index was not read
        if (Found(1).size() != 1 || Found(2).size() != 2)
            return 3;
        if (!Noticed(Event::IndexReadOnly))
            return 4;
        return 0;
    });
    // The folder has to be writable again, or its files could not be deleted at the end by a user
    // who is not root.
    fs::permissions(Path("copy"), fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(lFailed, 0) << "1: the run failed, 2: pictures analysed again, 3: faces missing, 4: not said";
}

// Between the walk and the read, a picture is swapped for a FIFO: opening it for reading would wait for a writer.
TEST_F(RefreshTest, AFifoSwappedInAfterTheWalkIsSkippedNotWaitedOn)
{
    Write("photos/a.jpg", "faces 1");
    Write("photos/b.jpg", "faces 2");
    // Walked before the swap, so the list still describes a.jpg as an ordinary file.
    const WalkResult lWalk = WalkFolder(Path("photos"), [](const fs::path &) { return false; });
    const std::string lFifo = Path("photos/a.jpg");
    fs::remove(lFifo);
    ASSERT_EQ(::mkfifo(lFifo.c_str(), 0600), 0);
    RefreshSettings lSettings;
    // The scripted pictures are plain text, so the extension lets them in where LooksLikePicture
    // says no.
    lSettings.isPicture = [](const std::string &aPath) {
        return LooksLikePicture(aPath) || fs::path(aPath).extension() == ".jpg";
    };
    lSettings.makeAnalyser = [this] { return std::make_unique<ScriptedAnalyser>(FScript); };
    // On a thread of its own, so that the test can notice when the refresh does not come back.
    auto lRefresh = std::async(std::launch::async,
                               [&] { return Refresh(FIndex, lWalk.files, {KeyOf(Path("photos"))}, lSettings); });
    // The test's own timeout: a reader stuck on the FIFO is let go by a writer, so that the test ends either way.
    bool lWaited = false;
    // Allows 30 seconds at first; after that it tries once a second to free the reader, until the
    // run ends.
    while (lRefresh.wait_for(std::chrono::seconds(lWaited ? 1 : 30)) != std::future_status::ready) {
        lWaited = true;
        // Opened without blocking, this fails at once when nobody is reading, so the test cannot
        // get stuck itself. When it succeeds, closing it gives the waiting reader an end of file.
        if (const int lFd = ::open(lFifo.c_str(), O_WRONLY | O_NONBLOCK); lFd >= 0)
            ::close(lFd);
    }
    const RefreshResult lResult = lRefresh.get();
    EXPECT_FALSE(lWaited) << "the run waited on a FIFO";
    // The other picture is still analysed: one bad file does not end the run.
    EXPECT_EQ(Analysed(), (std::set<std::string>{"b.jpg"}));
    ASSERT_EQ(lResult.notices.size(), 1u);
    EXPECT_EQ(lResult.notices[0].path, lFifo);
    EXPECT_EQ(lResult.notices[0].detail, "not a regular file");
}

}  // namespace

// Pictures are keyed by the SHA-256 of their bytes: indexes written by earlier builds keep matching their
// pictures only while the digest stays exactly that (the standard's test vectors, the second longer than the
// read buffer), and an empty file has its digest too.
TEST_F(RefreshTest, ContentHashIsTheSha256OfTheBytes)
{
    const struct {
        std::string bytes;
        const char *digest;
    } kCases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto &lCase : kCases) {
        Write("photos/hashed.jpg", lCase.bytes);
        std::string lError;
        const std::string lHash = ContentHash(Path("photos/hashed.jpg"), lError);
        EXPECT_TRUE(lError.empty()) << lError;
        std::string lHex;
        // ContentHash gives raw bytes. As unsigned char, 0xBA splits into 11 and 10 and prints as
        // "ba"; a signed char would be negative and index outside the digits.
        for (const unsigned char lByte : lHash) {
            constexpr char kDigits[] = "0123456789abcdef";
            lHex += kDigits[lByte >> 4];
            lHex += kDigits[lByte & 15];
        }
        EXPECT_EQ(lHex, lCase.digest) << lCase.bytes.size() << " bytes";
    }
}
