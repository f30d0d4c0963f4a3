// The collection's store in a PostgreSQL database: one index that several machines fill and search at once (an
// archive on shared storage). The entries are those of the SQLite store; what it adds is the work list, so that
// runs beside each other never analyse one picture twice.
#pragma once

#include "Store.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct pg_conn;
struct pg_result;

namespace quorvex::collection {

// True for what libpq takes as a connection string: a postgresql:// or postgres:// URI, or keyword=value pairs
// that libpq knows ("host=db dbname=faces"); anything else names an index file.
bool IsSharedIndex(const std::string &aIndex);

// The server and database of a connection string as messages show them: user, host, port and database (with
// what the PG* variables and libpq's defaults fill in), never a password or any other part of the string.
std::string SharedIndexName(const std::string &aConnection);

// How long a claim holds when its run can no longer be asked whether it lives (its machine vanished from the
// network): after that, another run takes the picture. A run that ends, however it ends, frees its claims at once.
constexpr std::chrono::seconds kClaimLease{600};

class PgStore : public Store {
public:
    // Connects (libpq reads the PG* variables and ~/.pgpass) and makes the tables on first use; several runs may
    // do so at once. Stored paths lie below `root`, this machine's place of the archive ("/": absolute paths), so
    // that machines mounting the archive at different places share entries. Throws IndexError, named by
    // SharedIndexName: Unreachable, LoginRefused, NoDatabase, PermissionDenied, OtherLayout, CannotOpen.
    explicit PgStore(const std::string &aConnection, const std::string &aRoot = "/",
                     std::chrono::seconds aLease = kClaimLease);
    ~PgStore() override;
    PgStore(const PgStore &) = delete;
    PgStore &operator=(const PgStore &) = delete;

    // What indexers write, on any number of machines at once.
    Claim ClaimPicture(const std::string &aPath, const FileStamp &aStamp, int32_t aFeatureVersion) override;
    void Unclaim(const std::string &aPath) override;
    int64_t Replace(const PictureEntry &aEntry) override;
    void Restamp(int64_t aPictureId, const FileStamp &aStamp) override;
    void Remove(const std::vector<int64_t> &aPictureIds) override;
    // What they and searches read.
    std::vector<PictureEntry> Pictures() override;
    std::optional<std::vector<IndexedFace>> FacesOf(int64_t aPictureId) override;
    std::optional<std::vector<IndexedTrack>> TracksOf(int64_t aPictureId) override;
    void EachRow(const std::function<void(const StoredRow &)> &aRow) override;
    void EachTrack(const std::function<void(const StoredTrack &)> &aTrack) override;
    int64_t HighestPerson() override;
    // What grouping into persons writes.
    void SetPersons(const std::vector<FacePerson> &aFaces) override;

    // The server's process that serves this store (for tests that break the connection).
    int ServerProcess() const;

private:
    class Session;

    void Prepare();
    // The rows of a query of one entry's faces or tracks ($1: the entry's id).
    std::unique_ptr<pg_result, void (*)(pg_result *)> EntryRows(const char *aSql, int64_t aPictureId);
    std::string Stored(const std::string &aPath) const;
    std::string Local(std::string_view aStored) const;

    std::string FName;
    std::string FRoot;  // "" for "/": a stored path is the absolute one
    std::chrono::seconds FLease;
    int64_t FToken = 0;  // this run's claims: its session holds an advisory lock of this key while it lives
    std::mutex FMutex;   // one connection: the workers' claims and the refresh's writes take turns
    std::unique_ptr<Session> FSession;
};

}  // namespace quorvex::collection
