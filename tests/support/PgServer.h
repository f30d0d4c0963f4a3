// A throwaway PostgreSQL server for the tests of the shared index: a cluster made by initdb in a temporary folder,
// reached only on a Unix socket in that folder, and gone when the test program ends, however it ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

class PgServer {
public:
    // Makes and starts the cluster (as the `postgres` user when the tests run as root: initdb refuses root).
    // Throws std::runtime_error with initdb's or the server's words when it cannot.
    PgServer();
    // Stops the server at once and removes the folder.
    ~PgServer();

    // A libpq connection string for `database` as `user` (the superuser, postgres, by default).
    std::string Connection(const std::string &aDatabase, const std::string &aUser = "postgres") const;
    // Runs `sql` as the superuser; returns the first value of its first row, as text (empty when there is none).
    // Throws std::runtime_error with the server's words when it fails.
    std::string Sql(const std::string &aSql, const std::string &aDatabase = "postgres") const;
    // A new empty database for one test; returns its name.
    std::string NewDatabase(const std::string &aName) const;

    // The role that logs in only with a password (scram-sha-256), and its password.
    static constexpr const char *kPasswordRole = "quorvex_secret";
    static constexpr const char *kPassword = "correct horse battery staple";
    // A role that may log in and do nothing else.
    static constexpr const char *kPlainRole = "quorvex_plain";

private:
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    std::string FFolder;  // the socket's folder; the cluster is in data/
    int FWatchdog = -1;   // closed when this process ends: the watchdog then stops the server
    int FWatchdogPid = 0;
};

// The one server of a test program: started before the first test, stopped after the last. When it cannot start,
// every test fails with the reason; none is skipped.
class PgServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// The running server of PgServerEnvironment.
PgServer &Server();

// A new empty database of the running test's own, on that server; returns its name.
std::string TestDatabase();

}  // namespace test_support
