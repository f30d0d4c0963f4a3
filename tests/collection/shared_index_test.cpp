// The shared index (PgStore) against a PostgreSQL server that these tests start: beside the SQLite store where both
// must give the same, and alone where only a server that many runs share can be shared, or fail.
#include "CollectionFixtures.h"
#include "PgStore.h"
#include "SqliteStore.h"
#include "support/PgServer.h"

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace collection_fakes;
using test_support::PgServer;
using test_support::Server;
using test_support::TestDatabase;

[[maybe_unused]] const auto *const kServer = ::testing::AddGlobalTestEnvironment(new test_support::PgServerEnvironment);

PictureEntry Stamped(const std::string &aPath, const FileStamp &aStamp, std::vector<IndexedFace> aFaces = {})
{
    PictureEntry lEntry;
    lEntry.path = aPath;
    lEntry.stamp = aStamp;
    lEntry.hash = std::string("\0\x02hash", 6);
    lEntry.featureVersion = quorvex::face::kFeatureVersion;
    lEntry.faces = std::move(aFaces);
    return lEntry;
}

// Rewrites a file with a modification time of its own, whatever the clock's resolution.
void Touch(const std::string &aPath, int aSecondsLater)
{
    fs::last_write_time(aPath, fs::file_time_type::clock::now() + std::chrono::seconds(aSecondsLater));
}

// ---- both stores ------------------------------------------------------------------------------------------

enum class StoreKind { Sqlite, Postgres };

class BothStoresTest : public CollectionTest, public ::testing::WithParamInterface<StoreKind> {
protected:
    OpenSettings Index()
    {
        if (FIndex.empty() && GetParam() == StoreKind::Postgres)
            FDatabase = TestDatabase();
        if (FIndex.empty())
            FIndex = GetParam() == StoreKind::Sqlite ? Path("index.sqlite") : Server().Connection(FDatabase);
        OpenSettings lSettings;
        lSettings.indexFile = FIndex;
        return lSettings;
    }
    // Every face a search finds for the values 0 to 5: file, face, box and similarity.
    std::vector<std::string> Everything()
    {
        std::vector<std::string> lLines;
        for (int lValue = 0; lValue <= 5; ++lValue)
            for (const Hit &lHit : FCollection.Search(Feature(static_cast<float>(lValue)), CountingScorer(), Near()))
                lLines.push_back(lHit.file.substr(Path("photos").size()) + " " + std::to_string(lHit.face) + " " +
                                 std::to_string(lHit.box.right) + " " + std::to_string(lHit.similarity));
        return lLines;
    }
    size_t Summary(size_t IndexSummary::*aCount) const { return FRecorder.summaries.at(0).*aCount; }
    std::unique_ptr<Store> OpenIndex()
    {
        const std::string lIndex = *Index().indexFile;
        if (GetParam() == StoreKind::Sqlite)
            return std::make_unique<SqliteStore>(lIndex);
        return std::make_unique<PgStore>(lIndex);
    }

    std::string FIndex;
    std::string FDatabase;  // PostgreSQL's
};

// The same folder, changed the same ways, gives the same faces from either store, with the same counts.
TEST_P(BothStoresTest, AFolderGivesTheSameFacesFromEitherStore)
{
    const std::string lLatin1 = "caf\xE9.jpg";  // not UTF-8: names are bytes in both stores
    Write("photos/a.jpg", "faces 1");
    Write("photos/b.jpg", "faces 2");
    Write("photos/sub/c.jpg", "faces 3");
    Write("photos/none.jpg", "faces 0");
    Write("photos/broken.jpg", "broken");
    std::ofstream(fs::path(Path("photos")) / lLatin1) << "faces 4";
    ASSERT_EQ(Run({Path("photos")}, Index()), Outcome::Done);
    EXPECT_EQ(Summary(&IndexSummary::analysed), 6u);
    EXPECT_EQ(Summary(&IndexSummary::faces), 10u);
    const std::vector<std::string> lFirst = {"/a.jpg 1 10 100.000000",           "/b.jpg 1 10 100.000000",
                                             "/b.jpg 2 20 100.000000",           "/sub/c.jpg 1 10 100.000000",
                                             "/sub/c.jpg 2 20 100.000000",       "/sub/c.jpg 3 30 100.000000",
                                             "/" + lLatin1 + " 1 10 100.000000", "/" + lLatin1 + " 2 20 100.000000",
                                             "/" + lLatin1 + " 3 30 100.000000", "/" + lLatin1 + " 4 40 100.000000"};
    EXPECT_EQ(Everything(), lFirst);
    ASSERT_EQ(FRecorder.notices.size(), 1u);
    EXPECT_EQ(FRecorder.notices[0].detail, "a JPEG picture that could not be decoded");

    ASSERT_EQ(Run({Path("photos")}, Index()), Outcome::Done);
    EXPECT_TRUE(FScript.analysed.empty());
    EXPECT_EQ(FRecorder.notices.size(), 1u) << "the unreadable picture is reported again from its entry";
    EXPECT_EQ(Everything(), lFirst);

    Write("photos/b.jpg", "faces 5");
    Touch(Path("photos/b.jpg"), 10);
    Write("photos/copy.jpg", "faces 1");
    fs::remove(Path("photos/sub/c.jpg"));
    ASSERT_EQ(Run({Path("photos")}, Index()), Outcome::Done);
    EXPECT_EQ(FScript.analysed, (std::vector<std::string>{"b.jpg"}));
    EXPECT_EQ(Summary(&IndexSummary::reused), 1u);
    EXPECT_EQ(Summary(&IndexSummary::removed), 1u);
    std::vector<std::string> lLast = {"/a.jpg 1 10 100.000000", "/copy.jpg 1 10 100.000000"};
    lLast.insert(lLast.end(), lFirst.end() - 4, lFirst.end());
    for (int lFace = 1; lFace <= 5; ++lFace)
        lLast.push_back("/b.jpg " + std::to_string(lFace) + " " + std::to_string(10 * lFace) + " 100.000000");
    EXPECT_EQ(Everything(), lLast);
    fs::remove_all(Path("photos"));  // a name that is not UTF-8 is more than the temporary folder can remove
}

// The persons that grouping gives the faces, and the faces' ages, are kept, and go with their faces.
TEST_P(BothStoresTest, PersonsAndAgesAreKeptAndGoWithTheirFaces)
{
    const std::unique_ptr<Store> lIndex = OpenIndex();
    const PictureEntry lEntry =
        Stamped("/p/a.jpg", {1, 2}, {{1, {0, 0, 9, 9}, Feature(1), 25.5f}, {2, {0, 0, 8, 8}, Feature(2)}});
    const int64_t lId = lIndex->Replace(lEntry);
    lIndex->Replace(Stamped("/p/none.jpg", {1, 2}));
    lIndex->SetPersons({{lId, 1, 7}, {lId, 2, 9}});
    EXPECT_EQ(lIndex->HighestPerson(), 9);
    const auto lRows = [&lIndex] {
        std::vector<std::string> lLines;
        lIndex->EachRow([&](const StoredRow &aRow) {
            lLines.push_back(std::string(aRow.path) + " " + std::to_string(aRow.number) + " person " +
                             std::to_string(aRow.person) + " age " + std::to_string(aRow.age));
        });
        std::sort(lLines.begin(), lLines.end());
        return lLines;
    };
    EXPECT_EQ(lRows(), (std::vector<std::string>{"/p/a.jpg 1 person 7 age 25.500000", "/p/a.jpg 2 person 9 age nan",
                                                 "/p/none.jpg 0 person 0 age nan"}));
    const std::vector<IndexedFace> lFaces = lIndex->FacesOf(lId).value();
    ASSERT_EQ(lFaces.size(), 2u);
    EXPECT_EQ(lFaces[0].age, 25.5f);
    EXPECT_TRUE(std::isnan(lFaces[1].age));

    lIndex->SetPersons({{lId, 2, 0}});
    EXPECT_EQ(lIndex->HighestPerson(), 7);
    lIndex->Replace(lEntry);  // stored again: its faces may no longer be the person's
    EXPECT_EQ(lIndex->HighestPerson(), 0);
    lIndex->SetPersons({{lId, 1, 3}});
    lIndex->Remove({lId});
    EXPECT_EQ(lIndex->HighestPerson(), 0);
}

// A video's tracks as stored, read back one entry at a time and all at once; they go with their entry.
std::vector<std::string> TrackLines(Store &aIndex)
{
    std::vector<std::string> lLines;
    aIndex.EachTrack([&](const StoredTrack &aTrack) {
        std::string lLine = std::string(aTrack.path) + " " + std::to_string(aTrack.track.number) + " " +
                            std::to_string(aTrack.track.start) + "-" + std::to_string(aTrack.track.end) + " age " +
                            std::to_string(aTrack.track.age) + (aTrack.intact ? "" : " damaged");
        for (const std::vector<uint8_t> &lFeature : aTrack.track.features)
            lLine += " " + std::to_string(FirstValue(lFeature));
        lLines.push_back(lLine);
    });
    return lLines;
}

PictureEntry Video(const std::string &aPath)
{
    PictureEntry lEntry = Stamped(aPath, {1, 2});
    lEntry.tracks = {{1, 0.2, 1.8, 31.0f, {Feature(1), Feature(2), Feature(3)}}, {2, 3.04, 5.0, NAN, {Feature(4)}}};
    return lEntry;
}

TEST_P(BothStoresTest, AVideosTracksAreKeptAndGoWithTheirEntry)
{
    const std::unique_ptr<Store> lIndex = OpenIndex();
    const int64_t lId = lIndex->Replace(Video("/p/clip.mp4"));
    lIndex->Replace(Stamped("/p/a.jpg", {1, 2}, {{1, {0, 0, 9, 9}, Feature(1), 25.5f}}));
    const std::vector<std::string> lStored = {
        "/p/clip.mp4 1 0.200000-1.800000 age 31.000000 1.000000 2.000000 3.000000",
        "/p/clip.mp4 2 3.040000-5.000000 age nan 4.000000"};
    EXPECT_EQ(TrackLines(*lIndex), lStored);
    const std::vector<IndexedTrack> lTracks = lIndex->TracksOf(lId).value();
    ASSERT_EQ(lTracks.size(), 2u);
    EXPECT_EQ(lTracks[1].start, 3.04);  // times to the last bit
    EXPECT_EQ(lTracks[0].features, (std::vector<std::vector<uint8_t>>{Feature(1), Feature(2), Feature(3)}));
    EXPECT_TRUE(lIndex->FacesOf(lId).value().empty());

    PictureEntry lFewer = Video("/p/clip.mp4");
    lFewer.tracks.pop_back();
    EXPECT_EQ(lIndex->Replace(lFewer), lId);
    EXPECT_EQ(TrackLines(*lIndex).size(), 1u);
    lIndex->Remove({lId});
    EXPECT_TRUE(TrackLines(*lIndex).empty());
    EXPECT_TRUE(lIndex->TracksOf(lId).value().empty());
}

// An index of the layout before videos (SQLite's schema 3, PostgreSQL's layout 1) gets the tracks' table in place:
// its entries stay, and videos can be stored at once.
TEST_P(BothStoresTest, AnIndexOfTheLayoutBeforeVideosIsUpgradedNotRebuilt)
{
    OpenIndex()->Replace(Stamped("/p/a.jpg", {1, 2}, {{1, {0, 0, 9, 9}, Feature(1), 25.5f}}));
    if (GetParam() == StoreKind::Sqlite) {
        sqlite3 *lDb = nullptr;
        ASSERT_EQ(sqlite3_open(FIndex.c_str(), &lDb), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(lDb, "DROP TABLE tracks; PRAGMA user_version=3;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(lDb);
        EXPECT_FALSE(SqliteStore(FIndex).Rebuilt());
    } else {
        Server().Sql("DROP TABLE quorvex_tracks; UPDATE quorvex_schema SET version = 1", FDatabase);
    }
    const std::unique_ptr<Store> lIndex = OpenIndex();
    ASSERT_EQ(lIndex->Pictures().size(), 1u);
    EXPECT_EQ(lIndex->FacesOf(lIndex->Pictures()[0].id).value().size(), 1u);
    lIndex->Replace(Video("/p/clip.mp4"));
    EXPECT_EQ(TrackLines(*lIndex).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, BothStoresTest, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         [](const ::testing::TestParamInfo<StoreKind> &aInfo) {
                             return aInfo.param == StoreKind::Sqlite ? std::string("Sqlite") : "Postgres";
                         });

// ---- the shared index alone -------------------------------------------------------------------------------

class SharedIndexTest : public CollectionTest {
protected:
    OpenSettings Index(const std::string &aRoot = "/") const
    {
        OpenSettings lSettings;
        lSettings.indexFile = FConnection;
        lSettings.sharedRoot = aRoot;
        return lSettings;
    }
    std::vector<PictureEntry> Entries() const { return PgStore(FConnection).Pictures(); }

    const std::string FDatabase = TestDatabase();
    const std::string FConnection = Server().Connection(FDatabase);
};

TEST_F(SharedIndexTest, ClaimsTakeTurnsAndEndWithTheirRun)
{
    const int32_t lVersion = quorvex::face::kFeatureVersion;
    PgStore lFirst(FConnection);
    PgStore lSecond(FConnection);
    EXPECT_EQ(lFirst.ClaimPicture("/p/a.jpg", {1, 2}, lVersion), Claim::Mine);
    EXPECT_EQ(lSecond.ClaimPicture("/p/a.jpg", {1, 2}, lVersion), Claim::Taken);
    lFirst.Replace(Stamped("/p/a.jpg", {1, 2}));
    EXPECT_EQ(lSecond.ClaimPicture("/p/a.jpg", {1, 2}, lVersion), Claim::Done);
    EXPECT_EQ(lSecond.ClaimPicture("/p/a.jpg", {1, 2}, lVersion + 1), Claim::Mine) << "another feature version";
    lSecond.Unclaim("/p/a.jpg");
    EXPECT_EQ(lFirst.ClaimPicture("/p/a.jpg", {3, 4}, lVersion), Claim::Mine) << "changed since it was stored";

    // A run that ends without storing what it claimed (killed: the server ends its session) frees its claims at
    // once.
    PgStore lKilled(FConnection);
    EXPECT_EQ(lKilled.ClaimPicture("/p/b.jpg", {1, 2}, lVersion), Claim::Mine);
    EXPECT_EQ(lSecond.ClaimPicture("/p/b.jpg", {1, 2}, lVersion), Claim::Taken);
    Server().Sql("SELECT pg_terminate_backend(" + std::to_string(lKilled.ServerProcess()) + ", 10000)");
    EXPECT_EQ(lSecond.ClaimPicture("/p/b.jpg", {1, 2}, lVersion), Claim::Mine);

    // One that lives on past its lease (its machine vanished without the server noticing) loses them after it.
    PgStore lStuck(FConnection, "/", std::chrono::seconds(1));
    EXPECT_EQ(lStuck.ClaimPicture("/p/c.jpg", {1, 2}, lVersion), Claim::Mine);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(lSecond.ClaimPicture("/p/c.jpg", {1, 2}, lVersion), Claim::Mine);
}

TEST_F(SharedIndexTest, IndexersAtOnceAnalyseEachPictureOnce)
{
    constexpr int kPictures = 30;
    for (int i = 0; i < kPictures; ++i)  // contents of their own: none is known by another's
        Write("photos/p" + std::to_string(i) + ".jpg", "faces " + std::to_string(i % 4) + " " + std::to_string(i));
    // Slow enough that the indexers overlap all along.
    FScript.onAnalyse = [](const std::string &) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    std::vector<std::thread> lIndexers;
    std::vector<Recorder> lRecorders(3);
    std::vector<Outcome> lOutcomes(3, Outcome::Stopped);
    for (size_t i = 0; i < lRecorders.size(); ++i)
        lIndexers.emplace_back([&, i] {
            Collection lCollection = Collection::Open({Path("photos")}, Index(), lRecorders[i]);
            lOutcomes[i] = lCollection.Refresh(Settings(), lRecorders[i], false);
        });
    for (std::thread &lIndexer : lIndexers)
        lIndexer.join();
    EXPECT_EQ(lOutcomes, std::vector<Outcome>(3, Outcome::Done));
    EXPECT_EQ(FScript.analysed.size(), static_cast<size_t>(kPictures));
    EXPECT_EQ(std::set<std::string>(FScript.analysed.begin(), FScript.analysed.end()).size(),
              static_cast<size_t>(kPictures))
        << "a picture analysed twice";
    size_t lAnalysed = 0;
    for (const Recorder &lRecorder : lRecorders)
        lAnalysed += lRecorder.summaries.at(0).analysed;
    EXPECT_EQ(lAnalysed, static_cast<size_t>(kPictures));
    EXPECT_EQ(Entries().size(), static_cast<size_t>(kPictures));
}

// A picture that another run holds when this one reaches it is waited for: its entry comes from the other run, or,
// when that run ends without storing it, from this one.
TEST_F(SharedIndexTest, APictureAnotherRunHoldsIsWaitedForAndTakenOverWhenThatRunDies)
{
    for (const bool lOtherStores : {true, false}) {
        SCOPED_TRACE(lOtherStores ? "the other run stores it" : "the other run is killed");
        Write("photos/a.jpg", "faces 2");  // the first job: claimed before the others are analysed
        for (int i = 0; i < 4; ++i)
            Write("photos/p" + std::to_string(i) + ".jpg", "faces 1 " + std::to_string(i));
        const std::string lHeld = KeyOf(Path("photos/a.jpg"));
        FileProblem lProblem;
        const FileStamp lStamp = StampOf(lHeld, lProblem).value();
        PgStore lOther(FConnection);
        Server().Sql("TRUNCATE quorvex_pictures, quorvex_claims CASCADE", FDatabase);
        ASSERT_EQ(lOther.ClaimPicture(lHeld, lStamp, quorvex::face::kFeatureVersion), Claim::Mine);

        std::promise<void> lOthersDone;
        FScript.onAnalyse = [&](const std::string &) {
            if (FScript.analysed.size() == 3)  // the fourth of the others is being analysed
                lOthersDone.set_value();
        };
        auto lRun = std::async(std::launch::async, [&] { return Run({Path("photos")}, Index()); });
        lOthersDone.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the run is waiting for a.jpg by now
        if (lOtherStores)
            lOther.Replace(Stamped(lHeld, lStamp, {{7, {1, 2, 3, 4}, Feature(2)}}));
        else
            Server().Sql("SELECT pg_terminate_backend(" + std::to_string(lOther.ServerProcess()) + ", 10000)");
        ASSERT_EQ(lRun.get(), Outcome::Done);
        EXPECT_EQ(std::count(FScript.analysed.begin(), FScript.analysed.end(), "a.jpg"), lOtherStores ? 0 : 1);
        EXPECT_EQ(FScript.analysed.size(), lOtherStores ? 4u : 5u);
        const std::vector<std::string> lFromOther = {"a.jpg 7"};
        const std::vector<std::string> lFromThisRun = {"a.jpg 1", "a.jpg 2"};
        EXPECT_EQ(Found(2), lOtherStores ? lFromOther : lFromThisRun);
        FScript.onAnalyse = nullptr;
    }
}

TEST_F(SharedIndexTest, ALostConnectionEndsTheRunAndTheNextGoesOn)
{
    constexpr size_t kPictures = 8;
    for (size_t i = 0; i < kPictures; ++i)
        Write("photos/p" + std::to_string(i) + ".jpg", "faces 1 " + std::to_string(i));
    FScript.onAnalyse = [this](const std::string &) {
        if (FScript.analysed.size() != 3)
            return;
        // The first two pictures' entries are stored by the run's own thread, which a loaded machine may leave
        // behind the worker: the connection breaks once they are in.
        for (int lWait = 0; lWait < 3000 && Entries().size() < 2; ++lWait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Server().Sql(
            "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE application_name = 'quorvex'");
    };
    FCollection = Collection::Open({Path("photos")}, Index(), FRecorder);
    RefreshSettings lOneWorker = Settings();
    lOneWorker.workers = 1;
    EXPECT_EQ(FCollection.Refresh(lOneWorker, FRecorder), Outcome::ConnectionLost);
    ASSERT_EQ(FRecorder.notices.size(), 1u);
    EXPECT_EQ(FRecorder.notices[0].what, Event::IndexUnusable);
    EXPECT_EQ(FRecorder.notices[0].fault, IndexFault::ConnectionLost);
    EXPECT_EQ(FRecorder.notices[0].path, SharedIndexName(FConnection));
    const size_t lKept = Entries().size();
    EXPECT_GE(lKept, 2u) << "what was committed before the connection broke";

    FScript.onAnalyse = nullptr;
    ASSERT_EQ(Run({Path("photos")}, Index()), Outcome::Done);
    EXPECT_EQ(FScript.analysed.size(), kPictures - lKept);
    EXPECT_EQ(Entries().size(), kPictures);
    EXPECT_EQ(FCollection.Faces(), kPictures);
}

// The archive at /mnt/a on one machine and at /mnt/b on another: the second finds every entry of the first.
TEST_F(SharedIndexTest, MachinesMountingTheArchiveElsewhereShareItsEntries)
{
    Write("a/archive/one.jpg", "faces 1");
    Write("a/archive/2019/two.jpg", "faces 2");
    fs::copy(Path("a"), Path("b"), fs::copy_options::recursive);
    for (const char *lName : {"archive/one.jpg", "archive/2019/two.jpg"})
        fs::last_write_time(Path(std::string("b/") + lName), fs::last_write_time(Path(std::string("a/") + lName)));
    ASSERT_EQ(Run({Path("a/archive")}, Index(KeyOf(Path("a")))), Outcome::Done);
    EXPECT_EQ(FScript.analysed.size(), 2u);
    std::set<std::string> lStored;
    for (const PictureEntry &lEntry : Entries())
        lStored.insert(lEntry.path);
    EXPECT_EQ(lStored, (std::set<std::string>{"/archive/one.jpg", "/archive/2019/two.jpg"}));

    ASSERT_EQ(Run({Path("b/archive/2019"), Path("b/archive")}, Index(KeyOf(Path("b")))), Outcome::Done);
    EXPECT_TRUE(FScript.analysed.empty());
    EXPECT_EQ(Found(2), (std::vector<std::string>{"two.jpg 1", "two.jpg 2"}));
    EXPECT_EQ(FCollection.Search(Feature(1), CountingScorer(), Near()).at(0).file, Path("b/archive") + "/one.jpg");

    EXPECT_EQ(Run({Path("a/archive")}, Index(KeyOf(Path("b")))), Outcome::Unusable);
    ASSERT_EQ(FRecorder.notices.size(), 1u);
    EXPECT_EQ(FRecorder.notices[0].why, Why::OutsideRoot);
    EXPECT_EQ(Entries().size(), 2u) << "a place outside the root dropped entries";
}

TEST_F(SharedIndexTest, RunsStartingTogetherOnAnEmptyDatabaseAllFindTheTables)
{
    std::vector<std::thread> lRuns;
    std::vector<std::optional<IndexFault>> lFaults(6);
    for (size_t i = 0; i < lFaults.size(); ++i)
        lRuns.emplace_back([&, i] {
            lFaults[i] = FaultOf([&] { PgStore(FConnection).Replace(Stamped("/p/" + std::to_string(i), {1, 1})); });
        });
    for (std::thread &lRun : lRuns)
        lRun.join();
    EXPECT_EQ(lFaults, std::vector<std::optional<IndexFault>>(6, std::nullopt));
    EXPECT_EQ(Entries().size(), 6u);
}

TEST_F(SharedIndexTest, TablesOfAnotherVersionAreRefusedAndLeftAsTheyAre)
{
    PgStore(FConnection).Replace(Stamped("/p/a.jpg", {1, 1}));
    Server().Sql("UPDATE quorvex_schema SET version = 99", FDatabase);
    try {
        PgStore lStore(FConnection);
        FAIL() << "tables of another version were taken";
    } catch (const IndexError &lError) {
        EXPECT_EQ(lError.Fault(), IndexFault::OtherLayout);
        EXPECT_EQ(lError.Reason(), "its tables are of layout 99, this program's are of layout 2");
    }
    Server().Sql("UPDATE quorvex_schema SET version = 2", FDatabase);
    EXPECT_EQ(Entries().size(), 1u);
}

// What a user meets who names the server, the login or the database wrongly, or lacks the rights: each is told
// apart, and the password given is in no message.
TEST_F(SharedIndexTest, FailuresAreNamedAndNeverShowThePassword)
{
    const std::string lOwned = FDatabase + "_owned";
    Server().Sql("CREATE DATABASE " + lOwned + " OWNER " + PgServer::kPasswordRole);
    PgStore(FConnection).Replace(Stamped("/p/a.jpg", {1, 1}));  // tables the plain role may not read
    const std::string lWrong = "wrong-horse-staple";
    const std::string lPassword = std::string(" password='") + PgServer::kPassword + "'";
    const std::string lFresh = FDatabase + "_fresh";
    const std::string lPasswordFile = Path("pgpass");  // as ~/.pgpass: host:port:database:user:password
    Write("pgpass", std::string("*:*:*:") + PgServer::kPasswordRole + ":" + PgServer::kPassword + "\n");
    fs::permissions(lPasswordFile, fs::perms::owner_read | fs::perms::owner_write);
    Server().Sql("CREATE DATABASE " + lFresh);
    const std::tuple<const char *, std::string, std::optional<IndexFault>> lCases[] = {
        {"no server at the socket", "host=/nonexistent port=5432 dbname=x user=postgres password=" + lWrong,
         IndexFault::Unreachable},
        {"no server at the port", "postgresql://postgres:" + lWrong + "@127.0.0.1:1/x", IndexFault::Unreachable},
        {"a wrong password", Server().Connection(lOwned, PgServer::kPasswordRole) + " password=" + lWrong,
         IndexFault::LoginRefused},
        {"no password", Server().Connection(lOwned, PgServer::kPasswordRole) + " passfile=/nonexistent",
         IndexFault::LoginRefused},
        {"an unknown user", Server().Connection(lOwned, "nobody_known"), IndexFault::LoginRefused},
        {"no such database", Server().Connection("absent_database") + " password=" + lWrong, IndexFault::NoDatabase},
        {"no right to make the tables", Server().Connection(lFresh, PgServer::kPlainRole),
         IndexFault::PermissionDenied},
        {"no right to read them", Server().Connection(FDatabase, PgServer::kPlainRole), IndexFault::PermissionDenied},
        {"the right password", Server().Connection(lOwned, PgServer::kPasswordRole) + lPassword, std::nullopt},
        {"the right password from a password file",
         Server().Connection(lOwned, PgServer::kPasswordRole) + " passfile=" + lPasswordFile, std::nullopt},
    };
    for (const auto &[what, connection, fault] : lCases) {
        try {
            PgStore lStore(connection);
            EXPECT_FALSE(fault) << what;
        } catch (const IndexError &lError) {
            EXPECT_EQ(lError.Fault(), fault) << what << ": " << lError.Reason();
            EXPECT_EQ(lError.File(), SharedIndexName(connection)) << what;
            const std::string lMessage = lError.File() + " " + lError.Reason();
            EXPECT_EQ(lMessage.find(lWrong), std::string::npos) << what << ": " << lMessage;
            EXPECT_EQ(lMessage.find(PgServer::kPassword), std::string::npos) << what << ": " << lMessage;
        }
    }
}

TEST(SharedIndexNames, ConnectionStringsAreToldFromFilesAndNamedWithoutTheirPasswords)
{
    const std::pair<const char *, bool> lIndexes[] = {
        {"postgresql://db.example/faces", true},
        {"postgres://u:p@db/faces", true},
        {"host=db dbname=faces", true},
        {"index.sqlite", false},
        {"a=b.sqlite", false},  // no keyword libpq knows
        {"photos/.quorvex-index.sqlite", false},
    };
    for (const auto &[index, shared] : lIndexes)
        EXPECT_EQ(IsSharedIndex(index), shared) << index;
    EXPECT_EQ(SharedIndexName("postgresql://anna:s3cret@db.example:6543/faces?sslmode=require"),
              "postgresql://anna@db.example:6543/faces");
    EXPECT_EQ(SharedIndexName("host=db port=7000 user=bo password=s3cret dbname=faces"),
              "postgresql://bo@db:7000/faces");
}

}  // namespace
