#include "support/PgServer.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace {

// The server listens on no TCP port; this is only the number in its socket's name.
constexpr int kPort = 5432;
// Seconds initdb and the server's start may take before the tests give up on them.
constexpr const char *kTimeout = "120";

// Debian keeps the server's programs out of PATH, under its major version: the newest one installed.
std::string BinFolder()
{
    glob_t lFound{};
    std::string lFolder;
    if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &lFound) == 0 && lFound.gl_pathc > 0)
        lFolder = std::string(lFound.gl_pathv[lFound.gl_pathc - 1]);
    ::globfree(&lFound);
    if (lFolder.empty())
        throw std::runtime_error(
            "no PostgreSQL server programs under /usr/lib/postgresql/*/bin: scripts/install-deps.sh "
            "installs the postgresql package");
    return lFolder.substr(0, lFolder.size() - std::string("/initdb").size());
}

// Whom the server runs as: the postgres user when the tests run as root (who may not run initdb), else the tests'
// own user (nullopt: no change).
std::optional<passwd> ServerUser()
{
    if (::geteuid() != 0)
        return std::nullopt;
    const passwd *lUser = ::getpwnam("postgres");
    if (!lUser)
        throw std::runtime_error("the tests run as root, and initdb refuses root, but there is no postgres user to run "
                                 "the server as (the postgresql package makes it)");
    return *lUser;
}

// The child's side of a run: becomes the server's user, then runs the program.
[[noreturn]] void Become(const std::optional<passwd> &aUser, const std::vector<std::string> &aArgs)
{
    if (aUser && (::setgid(aUser->pw_gid) != 0 || ::setuid(aUser->pw_uid) != 0))
        ::_exit(126);
    std::vector<char *> lArgv;
    for (const std::string &lArg : aArgs)
        lArgv.push_back(const_cast<char *>(lArg.c_str()));
    lArgv.push_back(nullptr);
    ::execvp(lArgv[0], lArgv.data());
    ::_exit(127);
}

// Runs a program as the server's user and waits for it; throws with its output when it fails.
void Run(const std::optional<passwd> &aUser, const std::vector<std::string> &aArgs)
{
    int lPipe[2];
    if (::pipe(lPipe) != 0)
        throw std::runtime_error("cannot make a pipe");
    const pid_t lChild = ::fork();
    if (lChild == 0) {
        ::dup2(lPipe[1], 1);
        ::dup2(lPipe[1], 2);
        ::close(lPipe[0]);
        ::close(lPipe[1]);
        Become(aUser, aArgs);
    }
    ::close(lPipe[1]);
    std::string lOutput;
    char lBuffer[4096];
    for (ssize_t lGot; (lGot = ::read(lPipe[0], lBuffer, sizeof lBuffer)) > 0;)
        lOutput.append(lBuffer, static_cast<size_t>(lGot));
    ::close(lPipe[0]);
    int lStatus = 0;
    ::waitpid(lChild, &lStatus, 0);
    if (!WIFEXITED(lStatus) || WEXITSTATUS(lStatus) != 0)
        throw std::runtime_error(aArgs[0] + " " + aArgs[1] + " failed (status " + std::to_string(lStatus) +
                                 "): " + lOutput);
}

void WriteFile(const std::string &aPath, const std::string &aText, const std::optional<passwd> &aUser)
{
    std::ofstream(aPath) << aText;
    if (aUser && ::chown(aPath.c_str(), aUser->pw_uid, aUser->pw_gid) != 0)
        throw std::runtime_error("cannot give " + aPath + " to the postgres user");
}

std::unique_ptr<PgServer> gServer;
std::string gStartError;

}  // namespace

PgServer::PgServer()
{
    const std::string lBin = BinFolder();
    const std::optional<passwd> lUser = ServerUser();
    // In /tmp whatever TMPDIR says: the postgres user must reach it, and a socket's path may not be long.
    std::string lTemplate = "/tmp/quorvex-pg-XXXXXX";
    if (!::mkdtemp(lTemplate.data()))
        throw std::runtime_error("cannot make a temporary folder for the server");
    FFolder = lTemplate;
    if (lUser && ::chown(FFolder.c_str(), lUser->pw_uid, lUser->pw_gid) != 0)
        throw std::runtime_error("cannot give " + FFolder + " to the postgres user");
    const std::string lData = FFolder + "/data";

    // The watchdog waits on a pipe that only this process writes to: when the process ends, however it ends, the
    // pipe closes and the watchdog stops the server and removes its folder. Started before the server, so that
    // no server is ever left without one.
    int lPipe[2];
    if (::pipe2(lPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    const std::vector<std::string> lWatch = {
        "/bin/sh", "-c",  "read _; \"$0\"/pg_ctl -D \"$1\" -m immediate stop >/dev/null 2>&1; rm -rf \"$2\"",
        lBin,      lData, FFolder};
    FWatchdogPid = ::fork();
    if (FWatchdogPid == 0) {
        ::dup2(lPipe[0], 0);
        ::setsid();  // a Ctrl-C meant for the tests reaches the watchdog only through the pipe
        Become(lUser, lWatch);
    }
    ::close(lPipe[0]);
    FWatchdog = lPipe[1];

    Run(lUser, {"timeout", kTimeout, lBin + "/initdb", "-D", lData, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                "--no-locale", "--no-sync"});
    // The password role must give its password; everyone else is trusted on the private socket.
    WriteFile(lData + "/pg_hba.conf",
              std::string("local all ") + kPasswordRole + " scram-sha-256\nlocal all all trust\n", lUser);
    Run(lUser, {lBin + "/pg_ctl", "-D", lData, "-l", FFolder + "/server.log", "-w", "-t", kTimeout, "-o",
                "-c listen_addresses='' -c unix_socket_directories=" + FFolder + " -c port=" + std::to_string(kPort) +
                    " -c fsync=off -c shared_buffers=16MB -c max_connections=40",
                "start"});
    Sql(std::string("CREATE ROLE ") + kPasswordRole + " LOGIN PASSWORD '" + kPassword + "'");
    Sql(std::string("CREATE ROLE ") + kPlainRole + " LOGIN");
}

PgServer::~PgServer()
{
    ::close(FWatchdog);
    int lStatus = 0;
    ::waitpid(FWatchdogPid, &lStatus, 0);
}

std::string PgServer::Connection(const std::string &aDatabase, const std::string &aUser) const
{
    return "host=" + FFolder + " port=" + std::to_string(kPort) + " dbname=" + aDatabase + " user=" + aUser;
}

std::string PgServer::Sql(const std::string &aSql, const std::string &aDatabase) const
{
    PGconn *lConnection = PQconnectdb((Connection(aDatabase) + " application_name=quorvex-test").c_str());
    // The server's notices ("database … does not exist, skipping") are no news to the tests.
    PQsetNoticeProcessor(
        lConnection, [](void *, const char *) {}, nullptr);
    std::string lError;
    std::string lValue;
    if (PQstatus(lConnection) != CONNECTION_OK) {
        lError = PQerrorMessage(lConnection);
    } else {
        PGresult *lResult = PQexec(lConnection, aSql.c_str());
        const ExecStatusType lStatus = PQresultStatus(lResult);
        if (lStatus != PGRES_COMMAND_OK && lStatus != PGRES_TUPLES_OK)
            lError = PQresultErrorMessage(lResult);
        else if (PQntuples(lResult) > 0 && PQnfields(lResult) > 0)
            lValue = PQgetvalue(lResult, 0, 0);
        PQclear(lResult);
    }
    PQfinish(lConnection);
    if (!lError.empty())
        throw std::runtime_error(aSql + ": " + lError);
    return lValue;
}

std::string PgServer::NewDatabase(const std::string &aName) const
{
    std::string lName;
    for (const char c : aName)
        lName += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    lName = lName.substr(0, 50);  // room for a suffix within the 63 bytes of a name
    Sql("DROP DATABASE IF EXISTS " + lName);
    Sql("CREATE DATABASE " + lName);
    return lName;
}

void PgServerEnvironment::SetUp()
{
    try {
        gServer = std::make_unique<PgServer>();
    } catch (const std::exception &lError) {
        gStartError = lError.what();
        FAIL() << "the PostgreSQL server for the tests cannot start: " << gStartError;
    }
}

void PgServerEnvironment::TearDown()
{
    gServer.reset();
}

PgServer &Server()
{
    if (!gServer)
        throw std::runtime_error("no PostgreSQL server: " + gStartError);
    return *gServer;
}

std::string TestDatabase()
{
    const ::testing::TestInfo *lTest = ::testing::UnitTest::GetInstance()->current_test_info();
    return Server().NewDatabase(std::string(lTest->test_suite_name()) + "_" + lTest->name());
}

}  // namespace test_support
