// The face collection's parts on their own, without the face engine: the SQLite store, the feature scan, the
// folder walk and the refresh of an index (with a scripted analyser).
#include "Collection.h"
#include "FeatureMatrix.h"
#include "IndexRefresh.h"
#include "PictureWalk.h"
#include "SqliteStore.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace {

using namespace quorvex::collection;
namespace fs = std::filesystem;

// A feature as the recognition library writes it, with `value` in every place but the first, which is `first`.
std::vector<uint8_t> Feature(float aFirst, float aValue = 0.0f, uint16_t aVersion = quorvex::face::kFeatureVersion)
{
    std::array<float, kDescriptorLength> lDescriptor;
    lDescriptor.fill(aValue);
    lDescriptor[0] = aFirst;
    std::vector<uint8_t> lBytes = quorvex::face::FeatureBytes(lDescriptor);
    lBytes[4] = static_cast<uint8_t>(aVersion);
    lBytes[5] = static_cast<uint8_t>(aVersion >> 8);
    return lBytes;
}

// The fault a store operation fails with; nullopt when it does not fail.
std::optional<IndexFault> FaultOf(const std::function<void()> &aOperation)
{
    try {
        aOperation();
    } catch (const IndexError &lError) {
        return lError.Fault();
    }
    return std::nullopt;
}

float FirstValue(std::span<const uint8_t> aFeature)
{
    float lValue = 0;
    std::memcpy(&lValue, aFeature.data() + kDescriptorOffset, 4);
    return lValue;
}

// A score that falls with the distance of the first values, as the library's does; counts its calls.
struct CountingScorer {
    int calls = 0;
    std::optional<float> operator()(std::span<const uint8_t> a, std::span<const uint8_t> b)
    {
        ++calls;
        const float d = std::fabs(FirstValue(a) - FirstValue(b));
        if (std::isnan(d))
            return std::nullopt;
        return 100.0f - d;
    }
};

class CollectionPartsTest : public ::testing::Test {
protected:
    std::string Path(const std::string &aName) const
    {
        return FDir.filePath(QString::fromStdString(aName)).toStdString();
    }
    void Write(const std::string &aName, const std::string &aBytes) const
    {
        fs::create_directories(fs::path(Path(aName)).parent_path());
        std::ofstream(Path(aName), std::ios::binary) << aBytes;
    }

    QTemporaryDir FDir;
};

// ---- the index --------------------------------------------------------------------------------------------

PictureEntry Entry(const std::string &aPath, std::vector<IndexedFace> aFaces, const std::string &aError = {})
{
    PictureEntry lEntry;
    lEntry.path = aPath;
    lEntry.stamp = {123, 456789};
    lEntry.hash = std::string("\0\x01hash", 6);
    lEntry.featureVersion = quorvex::face::kFeatureVersion;
    lEntry.error = aError;
    lEntry.faces = std::move(aFaces);
    return lEntry;
}

TEST_F(CollectionPartsTest, IndexKeepsEntriesAndFacesAcrossOpenings)
{
    const std::string lFile = Path("index.sqlite");
    {
        SqliteStore lIndex(lFile);
        lIndex.Replace(Entry("/photos/a.jpg", {{1, {1, 2, 3, 4}, Feature(1)}, {3, {5, 6, 7, 8}, Feature(3)}}));
        lIndex.Replace(Entry("/photos/broken.jpg", {}, "not a picture"));
        // Storing a path again replaces its entry and its faces.
        lIndex.Replace(Entry("/photos/b.jpg", {{1, {0, 0, 9, 9}, Feature(7)}}));
        lIndex.Replace(Entry("/photos/b.jpg", {{2, {0, 0, 8, 8}, Feature(8)}}));
    }
    SqliteStore lIndex(lFile);
    std::map<std::string, PictureEntry> lByPath;
    for (const PictureEntry &lEntry : lIndex.Pictures())
        lByPath[lEntry.path] = lEntry;
    ASSERT_EQ(lByPath.size(), 3u);
    const PictureEntry &a = lByPath["/photos/a.jpg"];
    EXPECT_EQ(a.stamp, (FileStamp{123, 456789}));
    EXPECT_EQ(a.hash, std::string("\0\x01hash", 6));
    EXPECT_EQ(a.featureVersion, quorvex::face::kFeatureVersion);
    EXPECT_TRUE(a.error.empty());
    EXPECT_EQ(lByPath["/photos/broken.jpg"].error, "not a picture");

    const std::vector<IndexedFace> lFaces = lIndex.FacesOf(a.id);
    ASSERT_EQ(lFaces.size(), 2u);
    EXPECT_EQ(lFaces[1].number, 3);
    EXPECT_EQ(lFaces[1].box.right, 7);
    EXPECT_EQ(lFaces[1].feature, Feature(3));

    std::multiset<int32_t> lNumbers;
    lIndex.EachFace([&](const StoredFace &aRow) {
        lNumbers.insert(aRow.number);
        EXPECT_EQ(aRow.featureSize, kFeatureBytes);
    });
    EXPECT_EQ(lNumbers, (std::multiset<int32_t>{1, 2, 3}));

    lIndex.Restamp(a.id, {5, 6});
    lIndex.Remove({lByPath["/photos/b.jpg"].id, lByPath["/photos/broken.jpg"].id});
    const std::vector<PictureEntry> lLeft = lIndex.Pictures();
    ASSERT_EQ(lLeft.size(), 1u);
    EXPECT_EQ(lLeft[0].stamp, (FileStamp{5, 6}));
    size_t lRows = 0;
    lIndex.EachFace([&](const StoredFace &) { ++lRows; });
    EXPECT_EQ(lRows, 2u);
}

TEST_F(CollectionPartsTest, DamagedIndexFilesAreRecognised)
{
    std::string lDatabase;
    {
        SqliteStore lIndex(Path("good.sqlite"));
        for (int i = 0; i < 200; ++i)
            lIndex.Replace(Entry("/p/" + std::to_string(i) + ".jpg", {{1, {0, 0, 1, 1}, Feature(float(i))}}));
    }
    std::ifstream lIn(Path("good.sqlite"), std::ios::binary);
    lDatabase.assign(std::istreambuf_iterator<char>(lIn), {});
    ASSERT_GT(lDatabase.size(), 8192u);

    std::string lScrambled = lDatabase;  // the header stays; the pages after the first are overwritten
    for (size_t i = 4096; i < lScrambled.size(); ++i)
        lScrambled[i] = static_cast<char>(i * 7);
    const std::pair<const char *, std::string> lCases[] = {
        {"garbage", std::string(5000, 'x')},
        {"truncated header", lDatabase.substr(0, 50)},
        {"scrambled pages", lScrambled},
    };
    for (const auto &[what, bytes] : lCases) {
        Write("damaged.sqlite", bytes);
        EXPECT_EQ(FaultOf([this] {
                      SqliteStore index(Path("damaged.sqlite"));
                      index.Pictures();
                      index.EachFace([](const StoredFace &) {});
                  }),
                  IndexFault::Damaged)
            << what;
    }
}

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
    ASSERT_EQ(sqlite3_exec(lHolder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    SqliteStore lSecond(lFile, 200);
    EXPECT_NO_THROW(lSecond.Pictures());  // readers never wait
    EXPECT_EQ(FaultOf([&] { lSecond.Replace(Entry("/p/a.jpg", {})); }), IndexFault::Busy);
    sqlite3_exec(lHolder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(lHolder);
    lSecond.Replace(Entry("/p/a.jpg", {}));
    EXPECT_EQ(lFirst.Pictures().size(), 1u);
}

// ---- the feature scan -------------------------------------------------------------------------------------

TEST_F(CollectionPartsTest, FeatureMatrixTakesOnlyCurrentFeatures)
{
    FeatureMatrix lMatrix;
    std::vector<uint8_t> lBadMagic = Feature(1);
    lBadMagic[0] = 'X';
    std::vector<uint8_t> lBadCount = Feature(1);
    lBadCount[6] = 127;
    const std::vector<uint8_t> lGood = Feature(1);
    const std::vector<uint8_t> lRefused[] = {
        {}, std::vector<uint8_t>(lGood.begin(), lGood.end() - 4), lBadMagic, lBadCount, Feature(1, 0, 99)};
    for (const std::vector<uint8_t> &lFeature : lRefused)
        EXPECT_FALSE(lMatrix.Add(lFeature));
    EXPECT_EQ(lMatrix.Rows(), 0u);
    ASSERT_TRUE(lMatrix.Add(Feature(2.5f)));
    EXPECT_EQ(lMatrix.Rows(), 1u);
    EXPECT_TRUE(std::equal(lMatrix.Feature(0).begin(), lMatrix.Feature(0).end(), Feature(2.5f).begin()));
    // The squared distance over all 128 values.
    EXPECT_FLOAT_EQ(lMatrix.SquaredDistances(Feature(0.5f, 1.0f))[0], 4.0f + 127.0f);
}

TEST_F(CollectionPartsTest, BestMatchesAreBestFirstAboveTheLineAndScoreOnlyWhatTheyNeed)
{
    FeatureMatrix lMatrix;
    // Rows at distances 7, 1, 30, 3, 0, 12 and one that is not a number from the query.
    for (const float lValue : {7.0f, 1.0f, 30.0f, 3.0f, 0.0f, 12.0f, std::numeric_limits<float>::quiet_NaN()})
        ASSERT_TRUE(lMatrix.Add(Feature(lValue)));
    const std::vector<uint8_t> lQuery = Feature(0.0f);
    struct Case {
        float minSimilarity;
        size_t top;
        std::vector<size_t> rows;
        int maxCalls;  // the rows returned and the one below the line
    };
    const Case lCases[] = {
        {90.0f, 0, {4, 1, 3, 0}, 5},      {0.0f, 2, {4, 1}, 2}, {95.0f, 10, {4, 1, 3}, 4}, {100.0f, 0, {4}, 2},
        {0.0f, 0, {4, 1, 3, 0, 5, 2}, 7},
    };
    for (const Case &c : lCases) {
        CountingScorer lCounter;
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
        EXPECT_LE(lCounter.calls, c.maxCalls) << c.minSimilarity << " " << c.top;
    }
    const Scorer lNever = [](std::span<const uint8_t>, std::span<const uint8_t>) { return std::optional<float>(); };
    EXPECT_TRUE(BestMatches(lMatrix, lQuery, lNever, 0.0f, 0).empty());
    EXPECT_TRUE(BestMatches(lMatrix, Feature(0.0f, 0.0f, 2), CountingScorer(), 0.0f, 0).empty());
    EXPECT_TRUE(BestMatches(FeatureMatrix(), lQuery, CountingScorer(), 0.0f, 0).empty());
}

// ---- the folder walk --------------------------------------------------------------------------------------

TEST_F(CollectionPartsTest, WalkListsFilesInOrderAndSaysWhatItSkipped)
{
    Write("photos/b.jpg", "b");
    Write("photos/a/z.png", "z");
    Write("photos/a/.thumbs/t.jpg", "t");
    Write("photos/.secret.jpg", "s");
    Write("photos/.index.sqlite", "i");
    Write("elsewhere/x.jpg", "x");
    fs::create_directory_symlink(Path("elsewhere"), Path("photos/link"));
    const WalkResult lWalk =
        WalkFolder(Path("photos"), [](const fs::path &p) { return p.filename() == ".index.sqlite"; });
    ASSERT_EQ(lWalk.files.size(), 2u);
    EXPECT_EQ(lWalk.files[0].shown, Path("photos") + "/a/z.png");
    EXPECT_EQ(lWalk.files[1].shown, Path("photos") + "/b.jpg");
    EXPECT_EQ(lWalk.files[1].stamp.size, 1);
    EXPECT_EQ(lWalk.files[1].key, fs::path(Path("photos/b.jpg")).lexically_normal().string());
    std::set<std::pair<std::string, Why>> lSkipped;
    for (const Notice &lNotice : lWalk.skipped) {
        EXPECT_EQ(lNotice.what, Event::Skipped);
        lSkipped.emplace(fs::path(lNotice.path).filename().string(), lNotice.why);
    }
    EXPECT_EQ(lSkipped, (std::set<std::pair<std::string, Why>>{
                            {".thumbs", Why::Hidden}, {".secret.jpg", Why::Hidden}, {"link", Why::LinkToFolder}}));

    const WalkResult lMissing = WalkFolder(Path("absent"), [](const fs::path &) { return false; });
    EXPECT_TRUE(lMissing.files.empty());
    ASSERT_EQ(lMissing.skipped.size(), 1u);
    FileProblem lProblem;
    EXPECT_FALSE(StampOf(Path("photos"), lProblem));
    EXPECT_EQ(lProblem.why, Why::IsFolder);
}

// ---- the refresh ------------------------------------------------------------------------------------------

// Analyses a "picture" by its text: "faces N" gives N faces whose feature holds N; "broken" cannot be read;
// "engine" makes the engine fail. Records what it analysed, across workers; raises `stop` once it has analysed
// `stopAfter` pictures.
struct Script {
    std::mutex mutex;
    std::vector<std::string> analysed;
    size_t stopAfter = 0;  // 0: never
    std::atomic<bool> stop{false};
    std::function<void(const std::string &aPath)> onAnalyse;  // called first, under the lock
};

class ScriptedAnalyser : public PictureAnalyser {
public:
    explicit ScriptedAnalyser(Script &aScript) : FScript(aScript) {}
    PictureAnalysis Analyse(const std::string &aPath) override
    {
        std::ifstream lIn(aPath);
        std::string lWord;
        int lCount = 0;
        lIn >> lWord >> lCount;
        {
            std::lock_guard lLock(FScript.mutex);
            if (FScript.onAnalyse)
                FScript.onAnalyse(aPath);
            FScript.analysed.push_back(fs::path(aPath).filename().string());
            if (FScript.analysed.size() == FScript.stopAfter)
                FScript.stop = true;
        }
        PictureAnalysis lAnalysis;
        if (lWord == "broken")
            lAnalysis.error = "a JPEG picture that could not be decoded";
        else if (lWord == "engine")
            lAnalysis.engineError = "the face engine failed";
        for (int i = 1; i <= lCount; ++i)
            lAnalysis.faces.push_back({i, {0, 0, 10 * i, 10 * i}, Feature(static_cast<float>(lCount))});
        return lAnalysis;
    }

private:
    Script &FScript;
};

class RefreshTest : public CollectionPartsTest {
protected:
    RefreshResult Run(size_t aWorkers = 2, std::function<bool()> aStop = {})
    {
        FScript.analysed.clear();
        const WalkResult lWalk = WalkFolder(Path("photos"), [](const fs::path &) { return false; });
        RefreshSettings lSettings;
        lSettings.isPicture = [](const std::string &aPath) { return fs::path(aPath).extension() == ".jpg"; };
        lSettings.makeAnalyser = [this] { return std::make_unique<ScriptedAnalyser>(FScript); };
        lSettings.workers = aWorkers;
        lSettings.stop = std::move(aStop);
        lSettings.progress = [this](size_t aDone, size_t aTotal, size_t) { FProgress.emplace_back(aDone, aTotal); };
        FProgress.clear();
        return Refresh(FIndex, lWalk.files, {KeyOf(Path("photos"))}, lSettings);
    }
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
        fs::last_write_time(Path(aName), fs::file_time_type::clock::now() + std::chrono::seconds(aSecondsLater));
    }

    Script FScript;
    SqliteStore FIndex{":memory:"};
    std::vector<std::pair<size_t, size_t>> FProgress;
};

TEST_F(RefreshTest, AnalysesOnlyWhatIsNewOrChangedAndDropsWhatIsGone)
{
    Write("photos/one.jpg", "faces 1");
    Write("photos/two.jpg", "faces 2");
    Write("photos/sub/none.jpg", "faces 0");
    Write("photos/broken.jpg", "broken");
    Write("photos/notes.txt", "faces 5");
    RefreshResult lResult = Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"one.jpg", "two.jpg", "none.jpg", "broken.jpg"}));
    EXPECT_EQ(lResult.analysed, 4u);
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
    Rewrite("photos/one.jpg", "faces 1", 20);
    Write("photos/copy.jpg", "faces 1");
    fs::remove(Path("photos/sub/none.jpg"));
    lResult = Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"two.jpg"}));
    EXPECT_EQ(lResult.analysed, 1u);
    EXPECT_EQ(lResult.reused, 1u);
    EXPECT_EQ(lResult.removed, 1u);
    EXPECT_EQ(Shown(lResult), (std::set<std::string>{"one.jpg", "two.jpg", "copy.jpg", "broken.jpg"}));
    std::multiset<int32_t> lFaceCounts;
    FIndex.EachFace([&](const StoredFace &aRow) {
        lFaceCounts.insert(static_cast<int32_t>(FirstValue({aRow.feature, aRow.featureSize})));
    });
    EXPECT_EQ(lFaceCounts, (std::multiset<int32_t>{1, 1, 3, 3, 3}));
    EXPECT_TRUE(Run().pictures.size() == 4 && Analysed().empty());
}

TEST_F(RefreshTest, EntriesOfAnotherFeatureVersionAreAnalysedAgain)
{
    Write("photos/one.jpg", "faces 1");
    Run();
    PictureEntry lOld = FIndex.Pictures().at(0);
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
    FScript.stopAfter = 2;
    RefreshResult lResult = Run(1, [this] { return FScript.stop.load(); });
    EXPECT_TRUE(lResult.stopped);
    EXPECT_EQ(lResult.analysed, 2u);
    EXPECT_EQ(FIndex.Pictures().size(), 2u);

    lResult = Run(2);
    EXPECT_FALSE(lResult.stopped);
    EXPECT_EQ(lResult.analysed, 4u);
    EXPECT_EQ(FIndex.Pictures().size(), 6u);
}

TEST_F(RefreshTest, EngineFailuresAreReportedAndNotStored)
{
    Write("photos/good.jpg", "faces 1");
    Write("photos/bad.jpg", "engine");
    RefreshResult lResult = Run();
    EXPECT_EQ(lResult.engineError, "the face engine failed");
    EXPECT_EQ(Shown(lResult), (std::set<std::string>{"good.jpg"}));
    Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"bad.jpg"}));  // tried again

    RefreshSettings lSettings;
    lSettings.isPicture = [](const std::string &) { return true; };
    lSettings.makeAnalyser = []() -> std::unique_ptr<PictureAnalyser> { throw std::runtime_error("no models"); };
    lSettings.workers = 2;
    Rewrite("photos/good.jpg", "faces 2", 30);
    lResult = Refresh(FIndex, WalkFolder(Path("photos"), [](const fs::path &) { return false; }).files,
                      {KeyOf(Path("photos"))}, lSettings);
    EXPECT_EQ(lResult.engineError, "no models");
    EXPECT_EQ(FIndex.Pictures().size(), 1u);  // the old entry of good.jpg stays for the next run
}

// ---- the collection ---------------------------------------------------------------------------------------

// Keeps what the collection reports.
struct Recorder : Observer {
    std::vector<Notice> notices;
    std::vector<IndexSummary> summaries;
    void Noticed(const Notice &aNotice) override { notices.push_back(aNotice); }
    void Progressed(size_t, size_t, size_t) override {}
    void Refreshed(const IndexSummary &aSummary) override { summaries.push_back(aSummary); }
};

class CollectionTest : public CollectionPartsTest {
protected:
    RefreshSettings Settings()
    {
        RefreshSettings lSettings;
        lSettings.isPicture = [](const std::string &aPath) { return fs::path(aPath).extension() == ".jpg"; };
        lSettings.makeAnalyser = [this] { return std::make_unique<ScriptedAnalyser>(FScript); };
        lSettings.workers = 2;
        return lSettings;
    }
    Outcome Run(const std::vector<std::string> &aPlaces, const OpenSettings &aOpen = {})
    {
        FScript.analysed.clear();
        FRecorder = {};
        FCollection = Collection::Open(aPlaces, aOpen, FRecorder);
        return FCollection.Refresh(Settings(), FRecorder);
    }
    std::vector<std::string> Found(float aFeature)
    {
        std::vector<std::string> lFound;
        for (const Hit &lHit : FCollection.Search(Feature(aFeature), CountingScorer(), 99.5f, 0))
            lFound.push_back(fs::path(lHit.file).filename().string() + " " + std::to_string(lHit.face));
        return lFound;
    }

    Script FScript;
    Recorder FRecorder;
    Collection FCollection;
};

TEST_F(CollectionTest, FoldersAndPicturesAreSearchedThroughTheirIndexes)
{
    Write("photos/two.jpg", "faces 2");
    Write("photos/sub/one.jpg", "faces 1");
    Write("lone.jpg", "faces 1");
    EXPECT_EQ(Run({Path("photos"), Path("lone.jpg")}), Outcome::Done);
    EXPECT_EQ(Found(2), (std::vector<std::string>{"two.jpg 1", "two.jpg 2"}));
    EXPECT_EQ(Found(1), (std::vector<std::string>{"lone.jpg 1", "one.jpg 1"}));
    ASSERT_EQ(FRecorder.summaries.size(), 2u);
    EXPECT_EQ(FRecorder.summaries[0].file, Path("photos") + "/" + kDefaultIndexName);
    EXPECT_EQ(FRecorder.summaries[0].faces, 3u);
    EXPECT_EQ(FRecorder.summaries[1].file, kMemoryIndex);
    EXPECT_TRUE(fs::is_regular_file(Path("photos/.quorvex-index.sqlite")));

    EXPECT_EQ(Run({Path("photos"), Path("absent.jpg")}), Outcome::Unusable);
    ASSERT_EQ(FRecorder.notices.size(), 1u);
    EXPECT_EQ(FRecorder.notices[0].what, Event::PlaceUnusable);
    EXPECT_EQ(FRecorder.notices[0].path, Path("absent.jpg"));
    EXPECT_TRUE(FScript.analysed.empty());
    EXPECT_EQ(Found(2).size(), 2u);
}

TEST_F(CollectionTest, DamagedIndexIsSetAsideAndRebuilt)
{
    Write("photos/one.jpg", "faces 1");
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
    FScript.onAnalyse = [this](const std::string &) { fs::remove(Path("lone.jpg")); };
    EXPECT_EQ(Run({Path("photos"), Path("lone.jpg")}), Outcome::Unusable);
    EXPECT_EQ(FScript.analysed, (std::vector<std::string>{"one.jpg"}));
    ASSERT_EQ(FRecorder.notices.size(), 1u);
    EXPECT_EQ(FRecorder.notices[0].what, Event::PlaceUnusable);
    EXPECT_EQ(FRecorder.notices[0].path, Path("lone.jpg"));
    EXPECT_EQ(FRecorder.notices[0].why, Why::Unreadable);
    EXPECT_EQ(Found(1), (std::vector<std::string>{"one.jpg 1"}));
}

}  // namespace
