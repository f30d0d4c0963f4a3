// The parts of find and index on their own, without the face engine: the SQLite index, the feature scan, the
// folder walk, the refresh of an index (with a scripted analyser), progress and Ctrl-C.
#include "FeatureIndex.h"
#include "FeatureMatrix.h"
#include "IndexRefresh.h"
#include "Interrupt.h"
#include "PictureWalk.h"
#include "Progress.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace {

using namespace quorvex::cli::find;
namespace fs = std::filesystem;

// A feature as the recognition library writes it, with `value` in every place but the first, which is `first`.
std::vector<uint8_t> Feature(float first, float value = 0.0f, uint16_t version = FACEREC_FEATURE_VERSION)
{
    std::array<float, kDescriptorLength> descriptor;
    descriptor.fill(value);
    descriptor[0] = first;
    std::vector<uint8_t> bytes = FeatureBytes(descriptor);
    bytes[4] = static_cast<uint8_t>(version);
    bytes[5] = static_cast<uint8_t>(version >> 8);
    return bytes;
}

float FirstValue(std::span<const uint8_t> feature)
{
    float value = 0;
    std::memcpy(&value, feature.data() + kDescriptorOffset, 4);
    return value;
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

class FindPartsTest : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }
    void Write(const std::string &name, const std::string &bytes) const
    {
        fs::create_directories(fs::path(Path(name)).parent_path());
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }

    QTemporaryDir dir;
};

// ---- the index --------------------------------------------------------------------------------------------

PictureEntry Entry(const std::string &path, std::vector<IndexedFace> faces, const std::string &error = {})
{
    PictureEntry entry;
    entry.path = path;
    entry.stamp = {123, 456789};
    entry.hash = std::string("\0\x01hash", 6);
    entry.featureVersion = FACEREC_FEATURE_VERSION;
    entry.error = error;
    entry.faces = std::move(faces);
    return entry;
}

TEST_F(FindPartsTest, IndexKeepsEntriesAndFacesAcrossOpenings)
{
    const std::string file = Path("index.sqlite");
    {
        FeatureIndex index(file);
        index.Store(Entry("/photos/a.jpg", {{1, {1, 2, 3, 4}, Feature(1)}, {3, {5, 6, 7, 8}, Feature(3)}}));
        index.Store(Entry("/photos/broken.jpg", {}, "not a picture"));
        // Storing a path again replaces its entry and its faces.
        index.Store(Entry("/photos/b.jpg", {{1, {0, 0, 9, 9}, Feature(7)}}));
        index.Store(Entry("/photos/b.jpg", {{2, {0, 0, 8, 8}, Feature(8)}}));
    }
    FeatureIndex index(file);
    std::map<std::string, PictureEntry> byPath;
    for (const PictureEntry &entry : index.Pictures())
        byPath[entry.path] = entry;
    ASSERT_EQ(byPath.size(), 3u);
    const PictureEntry &a = byPath["/photos/a.jpg"];
    EXPECT_EQ(a.stamp, (FileStamp{123, 456789}));
    EXPECT_EQ(a.hash, std::string("\0\x01hash", 6));
    EXPECT_EQ(a.featureVersion, FACEREC_FEATURE_VERSION);
    EXPECT_TRUE(a.error.empty());
    EXPECT_EQ(byPath["/photos/broken.jpg"].error, "not a picture");

    const std::vector<IndexedFace> faces = index.FacesOf(a.id);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[1].number, 3);
    EXPECT_EQ(faces[1].box.right, 7);
    EXPECT_EQ(faces[1].feature, Feature(3));

    std::multiset<int32_t> numbers;
    index.EachFace([&](const StoredFace &row) {
        numbers.insert(row.number);
        EXPECT_EQ(row.featureSize, kFeatureBytes);
    });
    EXPECT_EQ(numbers, (std::multiset<int32_t>{1, 2, 3}));

    index.Restamp(a.id, {5, 6});
    index.Remove({byPath["/photos/b.jpg"].id, byPath["/photos/broken.jpg"].id});
    const std::vector<PictureEntry> left = index.Pictures();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].stamp, (FileStamp{5, 6}));
    size_t rows = 0;
    index.EachFace([&](const StoredFace &) { ++rows; });
    EXPECT_EQ(rows, 2u);
}

TEST_F(FindPartsTest, DamagedIndexFilesAreRecognised)
{
    std::string database;
    {
        FeatureIndex index(Path("good.sqlite"));
        for (int i = 0; i < 200; ++i)
            index.Store(Entry("/p/" + std::to_string(i) + ".jpg", {{1, {0, 0, 1, 1}, Feature(float(i))}}));
    }
    std::ifstream in(Path("good.sqlite"), std::ios::binary);
    database.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(database.size(), 8192u);

    std::string scrambled = database;  // the header stays; the pages after the first are overwritten
    for (size_t i = 4096; i < scrambled.size(); ++i)
        scrambled[i] = static_cast<char>(i * 7);
    const std::pair<const char *, std::string> cases[] = {
        {"garbage", std::string(5000, 'x')},
        {"truncated header", database.substr(0, 50)},
        {"scrambled pages", scrambled},
    };
    for (const auto &[what, bytes] : cases) {
        Write("damaged.sqlite", bytes);
        EXPECT_THROW(
            {
                FeatureIndex index(Path("damaged.sqlite"));
                index.Pictures();
                index.EachFace([](const StoredFace &) {});
            },
            IndexDamaged)
            << what;
    }
}

TEST_F(FindPartsTest, AnotherProgramsDatabaseIsRefusedNotRebuilt)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(Path("theirs.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('keep me')", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    try {
        FeatureIndex index(Path("theirs.sqlite"));
        FAIL() << "opened another program's database";
    } catch (const IndexDamaged &) {
        FAIL() << "another program's database taken for a damaged index";
    } catch (const IndexError &error) {
        EXPECT_NE(std::string(error.what()).find("not a quorvex-cli index"), std::string::npos) << error.what();
    }
}

TEST_F(FindPartsTest, SecondWriterWaitsThenFailsClearly)
{
    const std::string file = Path("index.sqlite");
    FeatureIndex first(file);
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    FeatureIndex second(file, 200);
    EXPECT_NO_THROW(second.Pictures());  // readers never wait
    try {
        second.Store(Entry("/p/a.jpg", {}));
        FAIL() << "wrote while another writer held the index";
    } catch (const IndexDamaged &) {
        FAIL() << "a busy index taken for a damaged one";
    } catch (const IndexError &error) {
        EXPECT_NE(std::string(error.what()).find("busy"), std::string::npos) << error.what();
    }
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    second.Store(Entry("/p/a.jpg", {}));
    EXPECT_EQ(first.Pictures().size(), 1u);
}

// ---- the feature scan -------------------------------------------------------------------------------------

TEST_F(FindPartsTest, FeatureMatrixTakesOnlyCurrentFeatures)
{
    FeatureMatrix matrix;
    std::vector<uint8_t> badMagic = Feature(1);
    badMagic[0] = 'X';
    std::vector<uint8_t> badCount = Feature(1);
    badCount[6] = 127;
    const std::vector<uint8_t> good = Feature(1);
    const std::vector<uint8_t> refused[] = {
        {}, std::vector<uint8_t>(good.begin(), good.end() - 4), badMagic, badCount, Feature(1, 0, 99)};
    for (const std::vector<uint8_t> &feature : refused)
        EXPECT_FALSE(matrix.Add(feature));
    EXPECT_EQ(matrix.Rows(), 0u);
    ASSERT_TRUE(matrix.Add(Feature(2.5f)));
    EXPECT_EQ(matrix.Rows(), 1u);
    EXPECT_TRUE(std::equal(matrix.Feature(0).begin(), matrix.Feature(0).end(), Feature(2.5f).begin()));
    // The squared distance over all 128 values.
    EXPECT_FLOAT_EQ(matrix.SquaredDistances(Feature(0.5f, 1.0f))[0], 4.0f + 127.0f);
}

TEST_F(FindPartsTest, BestMatchesAreBestFirstAboveTheLineAndScoreOnlyWhatTheyNeed)
{
    FeatureMatrix matrix;
    // Rows at distances 7, 1, 30, 3, 0, 12 and one that is not a number from the query.
    for (const float value : {7.0f, 1.0f, 30.0f, 3.0f, 0.0f, 12.0f, std::numeric_limits<float>::quiet_NaN()})
        ASSERT_TRUE(matrix.Add(Feature(value)));
    const std::vector<uint8_t> query = Feature(0.0f);
    struct Case {
        float minSimilarity;
        size_t top;
        std::vector<size_t> rows;
        int maxCalls;  // the rows returned and the one below the line
    };
    const Case cases[] = {
        {90.0f, 0, {4, 1, 3, 0}, 5},      {0.0f, 2, {4, 1}, 2}, {95.0f, 10, {4, 1, 3}, 4}, {100.0f, 0, {4}, 2},
        {0.0f, 0, {4, 1, 3, 0, 5, 2}, 7},
    };
    for (const Case &c : cases) {
        CountingScorer counter;
        const Scorer score = [&counter](std::span<const uint8_t> a, std::span<const uint8_t> b) {
            return counter(a, b);
        };
        const std::vector<Match> matches = BestMatches(matrix, query, score, c.minSimilarity, c.top);
        std::vector<size_t> rows;
        for (const Match &match : matches) {
            rows.push_back(match.row);
            EXPECT_FLOAT_EQ(match.similarity, 100.0f - FirstValue(matrix.Feature(match.row)));
        }
        EXPECT_EQ(rows, c.rows) << c.minSimilarity << " " << c.top;
        EXPECT_LE(counter.calls, c.maxCalls) << c.minSimilarity << " " << c.top;
    }
    const Scorer never = [](std::span<const uint8_t>, std::span<const uint8_t>) { return std::optional<float>(); };
    EXPECT_TRUE(BestMatches(matrix, query, never, 0.0f, 0).empty());
    EXPECT_TRUE(BestMatches(matrix, Feature(0.0f, 0.0f, 2), CountingScorer(), 0.0f, 0).empty());
    EXPECT_TRUE(BestMatches(FeatureMatrix(), query, CountingScorer(), 0.0f, 0).empty());
}

// ---- the folder walk --------------------------------------------------------------------------------------

TEST_F(FindPartsTest, WalkListsFilesInOrderAndSaysWhatItSkipped)
{
    Write("photos/b.jpg", "b");
    Write("photos/a/z.png", "z");
    Write("photos/a/.thumbs/t.jpg", "t");
    Write("photos/.secret.jpg", "s");
    Write("photos/.index.sqlite", "i");
    Write("elsewhere/x.jpg", "x");
    fs::create_directory_symlink(Path("elsewhere"), Path("photos/link"));
    const WalkResult walk =
        WalkFolder(Path("photos"), [](const fs::path &p) { return p.filename() == ".index.sqlite"; });
    ASSERT_EQ(walk.files.size(), 2u);
    EXPECT_EQ(walk.files[0].shown, Path("photos") + "/a/z.png");
    EXPECT_EQ(walk.files[1].shown, Path("photos") + "/b.jpg");
    EXPECT_EQ(walk.files[1].stamp.size, 1);
    EXPECT_EQ(walk.files[1].key, fs::path(Path("photos/b.jpg")).lexically_normal().string());
    const std::string skipped = [&] {
        std::string all;
        for (const std::string &message : walk.skipped)
            all += message + "\n";
        return all;
    }();
    EXPECT_EQ(walk.skipped.size(), 3u) << skipped;
    for (const std::string text :
         {".thumbs: skipped: hidden", ".secret.jpg: skipped: hidden", "link: skipped: a link to a folder"})
        EXPECT_NE(skipped.find(text), std::string::npos) << skipped;

    const WalkResult missing = WalkFolder(Path("absent"), [](const fs::path &) { return false; });
    EXPECT_TRUE(missing.files.empty());
    ASSERT_EQ(missing.skipped.size(), 1u);
    std::string error;
    EXPECT_FALSE(StampOf(Path("photos"), error));
    EXPECT_EQ(error, "is a folder");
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
};

class ScriptedAnalyser : public PictureAnalyser {
public:
    explicit ScriptedAnalyser(Script &script) : script_(script) {}
    PictureAnalysis Analyse(const std::string &path) override
    {
        std::ifstream in(path);
        std::string word;
        int count = 0;
        in >> word >> count;
        {
            std::lock_guard lock(script_.mutex);
            script_.analysed.push_back(fs::path(path).filename().string());
            if (script_.analysed.size() == script_.stopAfter)
                script_.stop = true;
        }
        PictureAnalysis analysis;
        if (word == "broken")
            analysis.error = "a JPEG picture that could not be decoded";
        else if (word == "engine")
            analysis.engineError = "the face engine failed";
        for (int i = 1; i <= count; ++i)
            analysis.faces.push_back({i, {0, 0, 10 * i, 10 * i}, Feature(static_cast<float>(count))});
        return analysis;
    }

private:
    Script &script_;
};

class RefreshTest : public FindPartsTest {
protected:
    RefreshResult Run(size_t workers = 2, std::function<bool()> stop = {})
    {
        script.analysed.clear();
        const WalkResult walk = WalkFolder(Path("photos"), [](const fs::path &) { return false; });
        RefreshSettings settings;
        settings.isPicture = [](const std::string &path) { return fs::path(path).extension() == ".jpg"; };
        settings.makeAnalyser = [this] { return std::make_unique<ScriptedAnalyser>(script); };
        settings.workers = workers;
        settings.stop = std::move(stop);
        settings.progress = [this](size_t done, size_t total, size_t) { progress.emplace_back(done, total); };
        progress.clear();
        return Refresh(index, walk.files, {KeyOf(Path("photos"))}, settings);
    }
    std::set<std::string> Analysed() const { return {script.analysed.begin(), script.analysed.end()}; }
    std::set<std::string> Shown(const RefreshResult &result) const
    {
        std::set<std::string> names;
        for (const auto &[id, shown] : result.pictures)
            names.insert(fs::path(shown).filename().string());
        return names;
    }
    // Rewrites a file with a modification time of its own, whatever the clock's resolution.
    void Rewrite(const std::string &name, const std::string &text, int secondsLater)
    {
        Write(name, text);
        fs::last_write_time(Path(name), fs::file_time_type::clock::now() + std::chrono::seconds(secondsLater));
    }

    Script script;
    FeatureIndex index{":memory:"};
    std::vector<std::pair<size_t, size_t>> progress;
};

TEST_F(RefreshTest, AnalysesOnlyWhatIsNewOrChangedAndDropsWhatIsGone)
{
    Write("photos/one.jpg", "faces 1");
    Write("photos/two.jpg", "faces 2");
    Write("photos/sub/none.jpg", "faces 0");
    Write("photos/broken.jpg", "broken");
    Write("photos/notes.txt", "faces 5");
    RefreshResult result = Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"one.jpg", "two.jpg", "none.jpg", "broken.jpg"}));
    EXPECT_EQ(result.analysed, 4u);
    EXPECT_EQ(Shown(result), (std::set<std::string>{"one.jpg", "two.jpg", "none.jpg", "broken.jpg"}));
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0], Path("photos") + "/broken.jpg: skipped: a JPEG picture that could not be decoded");
    EXPECT_EQ(progress.back(), (std::pair<size_t, size_t>{4, 4}));

    // Unchanged: nothing read again; the damaged file is reported again from its entry.
    result = Run();
    EXPECT_TRUE(Analysed().empty());
    EXPECT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(Shown(result).size(), 4u);

    // Changed content, a touched file, a copy of known content, a file gone.
    Rewrite("photos/two.jpg", "faces 3", 10);
    Rewrite("photos/one.jpg", "faces 1", 20);
    Write("photos/copy.jpg", "faces 1");
    fs::remove(Path("photos/sub/none.jpg"));
    result = Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"two.jpg"}));
    EXPECT_EQ(result.analysed, 1u);
    EXPECT_EQ(result.reused, 1u);
    EXPECT_EQ(result.removed, 1u);
    EXPECT_EQ(Shown(result), (std::set<std::string>{"one.jpg", "two.jpg", "copy.jpg", "broken.jpg"}));
    std::multiset<int32_t> faceCounts;
    index.EachFace([&](const StoredFace &row) {
        faceCounts.insert(static_cast<int32_t>(FirstValue({row.feature, row.featureSize})));
    });
    EXPECT_EQ(faceCounts, (std::multiset<int32_t>{1, 1, 3, 3, 3}));
    EXPECT_TRUE(Run().pictures.size() == 4 && Analysed().empty());
}

TEST_F(RefreshTest, EntriesOfAnotherFeatureVersionAreAnalysedAgain)
{
    Write("photos/one.jpg", "faces 1");
    Run();
    PictureEntry old = index.Pictures().at(0);
    old.featureVersion = FACEREC_FEATURE_VERSION + 1;
    index.Store(old);
    Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"one.jpg"}));
    EXPECT_EQ(index.Pictures().at(0).featureVersion, FACEREC_FEATURE_VERSION);
}

TEST_F(RefreshTest, StoppingKeepsWhatWasStoredAndTheNextRunGoesOn)
{
    for (int i = 0; i < 6; ++i)
        Write("photos/p" + std::to_string(i) + ".jpg", "faces " + std::to_string(i + 1));
    script.stopAfter = 2;
    RefreshResult result = Run(1, [this] { return script.stop.load(); });
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.analysed, 2u);
    EXPECT_EQ(index.Pictures().size(), 2u);

    result = Run(2);
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.analysed, 4u);
    EXPECT_EQ(index.Pictures().size(), 6u);
}

TEST_F(RefreshTest, EngineFailuresAreReportedAndNotStored)
{
    Write("photos/good.jpg", "faces 1");
    Write("photos/bad.jpg", "engine");
    RefreshResult result = Run();
    EXPECT_EQ(result.engineError, "the face engine failed");
    EXPECT_EQ(Shown(result), (std::set<std::string>{"good.jpg"}));
    Run();
    EXPECT_EQ(Analysed(), (std::set<std::string>{"bad.jpg"}));  // tried again

    RefreshSettings settings;
    settings.isPicture = [](const std::string &) { return true; };
    settings.makeAnalyser = []() -> std::unique_ptr<PictureAnalyser> { throw std::runtime_error("no models"); };
    settings.workers = 2;
    Rewrite("photos/good.jpg", "faces 2", 30);
    result = Refresh(index, WalkFolder(Path("photos"), [](const fs::path &) { return false; }).files,
                     {KeyOf(Path("photos"))}, settings);
    EXPECT_EQ(result.engineError, "no models");
    EXPECT_EQ(index.Pictures().size(), 1u);  // the old entry of good.jpg stays for the next run
}

// ---- progress and Ctrl-C ----------------------------------------------------------------------------------

TEST(FindProgressTest, LineShowsCountsElapsedAndRemainingTime)
{
    using std::chrono::seconds;
    EXPECT_EQ(Progress::Line(12, 340, 25, seconds(14)), "12/340 pictures, 25 faces, 0:14 elapsed, about 6:22 left");
    EXPECT_EQ(Progress::Line(0, 3, 1, seconds(0)), "0/3 pictures, 1 face, 0:00 elapsed");
    EXPECT_EQ(Progress::Line(3, 3, 4, seconds(75)), "3/3 pictures, 4 faces, 1:15 elapsed");

    std::ostringstream notTerminal;
    Progress quiet(notTerminal, false);
    quiet.Update(1, 2, 3);
    quiet.Finish();
    EXPECT_TRUE(notTerminal.str().empty());
}

TEST(FindInterruptTest, CtrlCIsCaughtWhileTheGuardLives)
{
    {
        const InterruptGuard guard;
        EXPECT_FALSE(InterruptGuard::Requested());
        std::raise(SIGINT);
        EXPECT_TRUE(InterruptGuard::Requested());
    }
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
