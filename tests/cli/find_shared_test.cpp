// find and index with a shared index: quorvex-cli run in process against a PostgreSQL server that the tests
// start, on the demo pictures. The cases that analyse faces use the real engine and are skipped when its models
// are not installed.
#include "PgStore.h"
#include "RunCli.h"
#include "support/DemoPictures.h"
#include "support/InstalledModels.h"
#include "support/PgServer.h"

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using quorvex::cli::kExitBadFile;
using quorvex::cli::kExitIndexLost;
using quorvex::cli::kExitOk;
using namespace test_support;

[[maybe_unused]] const auto *const kServer = ::testing::AddGlobalTestEnvironment(new test_support::PgServerEnvironment);

class SharedIndexCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir::setCurrent(FDir.path());  // the paths shown are the folder as named, joined with what is below
        fs::create_directories("photos");
        for (int i = 1; i <= 6; ++i)
            fs::copy_file(test_support::DemoPicture(i), "photos/sample" + std::to_string(i) + ".jpg");
    }
    void TearDown() override { QDir::setCurrent(FPrevious); }
    static void SkipWithoutModels()
    {
        if (const std::string lMissing = test_support::MissingModels(); !lMissing.empty())
            GTEST_SKIP() << lMissing;
    }
    std::string Entries() const { return Server().Sql("SELECT count(*) FROM quorvex_pictures", FDatabase); }

    const QString FPrevious = QDir::currentPath();
    QTemporaryDir FDir;
    const std::string FDatabase = test_support::TestDatabase();
    const std::string FIndex = Server().Connection(FDatabase);
};

TEST_F(SharedIndexCliTest, FindGivesTheSameLinesFromTheServerAsFromAFile)
{
    SkipWithoutModels();
    const CliResult lIndexed = RunCli({"index", "photos", "--index", FIndex, "--threads", "2", "--json"});
    ASSERT_EQ(lIndexed.code, kExitOk) << lIndexed.err;
    EXPECT_EQ(Lines(lIndexed.out),
              std::vector<std::string>{"{\"index\":\"" + quorvex::collection::SharedIndexName(FIndex) +
                                       "\",\"pictures\":6,\"faces\":22,\"analysed\":6,\"reused\":0,\"removed\":0}"});
    for (const char *lFormat : {"--json", "--verbose"}) {
        const std::vector<std::string> lQuery = {"find", test_support::DemoPicture(1), "photos", "--top", "30",
                                                 lFormat};
        std::vector<std::string> lShared = lQuery;
        lShared.insert(lShared.end(), {"--index", FIndex});
        std::vector<std::string> lFile = lQuery;
        lFile.insert(lFile.end(), {"--index", "index.sqlite"});
        const CliResult lFromServer = RunCli(lShared);
        const CliResult lFromFile = RunCli(lFile);
        ASSERT_EQ(lFromServer.code, kExitOk) << lFromServer.err;
        EXPECT_EQ(lFromFile.code, kExitOk) << lFromFile.err;
        EXPECT_EQ(Lines(lFromServer.out).size(), 22u);
        EXPECT_EQ(lFromServer.out, lFromFile.out) << lFormat;
    }
}

TEST_F(SharedIndexCliTest, PeopleGivesTheSameLinesFromTheServerAsFromAFile)
{
    SkipWithoutModels();
    // One worker: the pictures are stored in the same order in both, and people lists faces of equal similarity
    // in the order the index gives them.
    const CliResult lFromServer = RunCli({"people", "photos", "--index", FIndex, "--threads", "1", "--json"});
    const CliResult lFromFile = RunCli({"people", "photos", "--index", "index.sqlite", "--threads", "1", "--json"});
    EXPECT_EQ(lFromServer.code, lFromFile.code) << lFromServer.err;
    EXPECT_FALSE(lFromServer.out.empty());
    EXPECT_EQ(lFromServer.out, lFromFile.out);
    // The persons are kept: the next run names them the same.
    EXPECT_EQ(RunCli({"people", "photos", "--index", FIndex, "--json"}).out, lFromServer.out);
}

TEST_F(SharedIndexCliTest, ARefusedLoginExits2AndShowsNoPassword)
{
    Server().Sql("ALTER DATABASE " + FDatabase + " OWNER TO " + PgServer::kPasswordRole);
    const std::string lWrong = "s3cret-but-wrong";
    const std::string lIndex = Server().Connection(FDatabase, PgServer::kPasswordRole) + " password=" + lWrong;
    const CliResult lResult = RunCli({"index", "photos", "--index", lIndex});
    EXPECT_EQ(lResult.code, kExitBadFile);
    EXPECT_NE(lResult.err.find("postgresql://quorvex_secret@"), std::string::npos) << lResult.err;
    EXPECT_NE(lResult.err.find(": the index's server refused the login: "), std::string::npos) << lResult.err;
    EXPECT_EQ(lResult.err.find(lWrong), std::string::npos) << lResult.err;
    EXPECT_TRUE(lResult.out.empty());
}

// The server ends the indexer's session halfway (as when it restarts): exit 3 and a message; what was stored
// stays, and the next run analyses only the rest.
TEST_F(SharedIndexCliTest, ALostConnectionExits3AndTheNextRunGoesOn)
{
    SkipWithoutModels();
    auto lRun = std::async(std::launch::async, [this] {
        return RunCli({"index", "photos", "--index", FIndex, "--threads", "1"});
    });
    // Once a picture is stored (the tables exist from the run's start on), the run's session is ended.
    const auto lStored = [this] {
        try {
            return Entries() != "0";
        } catch (const std::runtime_error &) {
            return false;
        }
    };
    while (!lStored() && lRun.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    Server().Sql("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE application_name = 'quorvex'");
    const CliResult lLost = lRun.get();
    ASSERT_EQ(lLost.code, kExitIndexLost) << lLost.err;
    EXPECT_NE(lLost.err.find(": the connection to the index's server was lost ("), std::string::npos) << lLost.err;
    const int lKept = std::stoi(Entries());
    EXPECT_GE(lKept, 1);
    EXPECT_LT(lKept, 6);

    const CliResult lNext = RunCli({"index", "photos", "--index", FIndex, "--json"});
    ASSERT_EQ(lNext.code, kExitOk) << lNext.err;
    EXPECT_NE(lNext.out.find("\"pictures\":6,\"faces\":22,\"analysed\":" + std::to_string(6 - lKept) + ","),
              std::string::npos)
        << lNext.out;
}

}  // namespace
