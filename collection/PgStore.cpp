#include "PgStore.h"

#include <libpq-fe.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string_view>

namespace quorvex::collection {

namespace {

// Raised whenever the tables change; tables of another version are refused, never dropped: other machines may
// still be running that version against them. Tables of layout 1 lack only the videos' tracks, which are added
// (no video was indexed before); the runs of the earlier version then refuse the tables.
constexpr int kLayoutVersion = 2;
constexpr int kLayoutWithoutTracks = 1;
// The advisory lock under which the first run makes the tables, so that runs starting together do not collide.
constexpr int64_t kLayoutLock = 0x5156495831;  // "QVIX1"
// Rows read at a time by a read of the whole store: bounds the memory of the read, not its speed.
constexpr const char *kFetch = "FETCH FORWARD 10000 FROM quorvex_rows";
// The columns of a face as written, and the faces written by one statement (a statement takes at most 65535
// parameters).
constexpr int kFaceColumns = 9;
constexpr size_t kFacesPerInsert = 1000;

// Paths, content hashes, reasons and features are bytes: a name that is not UTF-8 is stored as it is. A face's
// age is NULL when unknown. Each face's person lies beside the faces, so that storing a picture again leaves no
// face of it in a person it may no longer belong to. A claim belongs to the session that holds the advisory lock
// of its owner's key; 0 is nobody's.
constexpr const char *kLayout = R"(
CREATE TABLE quorvex_schema(version integer NOT NULL);
CREATE TABLE quorvex_pictures(
    id bigserial PRIMARY KEY,
    path bytea NOT NULL UNIQUE,
    size bigint NOT NULL,
    mtime_ns bigint NOT NULL,
    content_hash bytea NOT NULL,
    feature_version integer NOT NULL,
    error bytea);
CREATE INDEX quorvex_pictures_by_content ON quorvex_pictures(content_hash, feature_version);
CREATE TABLE quorvex_faces(
    picture_id bigint NOT NULL REFERENCES quorvex_pictures(id) ON DELETE CASCADE,
    face integer NOT NULL,
    box_left integer NOT NULL,
    box_top integer NOT NULL,
    box_right integer NOT NULL,
    box_bottom integer NOT NULL,
    feature bytea NOT NULL,
    checksum bigint NOT NULL,
    age real);
CREATE INDEX quorvex_faces_by_picture ON quorvex_faces(picture_id);
CREATE TABLE quorvex_persons(
    picture_id bigint NOT NULL REFERENCES quorvex_pictures(id) ON DELETE CASCADE,
    face integer NOT NULL,
    person bigint NOT NULL,
    PRIMARY KEY(picture_id, face));
CREATE TABLE quorvex_claims(
    path bytea PRIMARY KEY,
    owner bigint NOT NULL,
    expires timestamptz NOT NULL);
)";

// The tracks of each video (IndexedTrack): its features one after the other in one block.
constexpr const char *kTracksLayout = R"(
CREATE TABLE quorvex_tracks(
    picture_id bigint NOT NULL REFERENCES quorvex_pictures(id) ON DELETE CASCADE,
    track integer NOT NULL,
    start_s double precision NOT NULL,
    end_s double precision NOT NULL,
    age real,
    feature_size integer NOT NULL,
    features bytea NOT NULL,
    checksum bigint NOT NULL,
    PRIMARY KEY(picture_id, track));
)";

// A query's values, sent beside the SQL and never written into it: numbers as text, bytes as they are.
class Params {
public:
    Params &Int(int64_t aValue) { return Add(std::to_string(aValue), 0); }
    Params &Bytes(std::string_view aBytes) { return Add(std::string(aBytes), 1); }
    Params &Text(std::string aText) { return Add(std::move(aText), 0); }
    // All the digits a double needs.
    Params &Real(double aValue)
    {
        char lText[32];
        std::snprintf(lText, sizeof lText, "%.17g", aValue);
        return Add(lText, 0);
    }
    // NULL for a value that is not a number; all the digits a float needs otherwise.
    Params &RealOrNull(float aValue)
    {
        char lText[32];
        std::snprintf(lText, sizeof lText, "%.9g", static_cast<double>(aValue));
        Add(lText, 0);
        FNull.back() = std::isnan(aValue);
        return *this;
    }

    int Count() const { return static_cast<int>(FValues.size()); }
    const std::vector<const char *> &Values()
    {
        FPointers.clear();
        for (size_t i = 0; i < FValues.size(); ++i)
            FPointers.push_back(FNull[i] ? nullptr : FValues[i].c_str());
        return FPointers;
    }
    const std::vector<int> &Lengths() const { return FLengths; }
    const std::vector<int> &Formats() const { return FFormats; }

private:
    Params &Add(std::string aValue, int aFormat)
    {
        FNull.resize(FValues.size() + 1, false);
        FLengths.push_back(static_cast<int>(aValue.size()));
        FFormats.push_back(aFormat);
        FValues.push_back(std::move(aValue));
        return *this;
    }

    std::vector<std::string> FValues;
    std::vector<int> FLengths;
    std::vector<int> FFormats;
    std::vector<bool> FNull;
    std::vector<const char *> FPointers;
};

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The columns of a result in binary form: integers in network order, bytes as they are.
int64_t IntAt(const PGresult *aResult, int aRow, int aColumn)
{
    if (PQgetisnull(aResult, aRow, aColumn))
        return 0;
    const auto *lBytes = reinterpret_cast<const uint8_t *>(PQgetvalue(aResult, aRow, aColumn));
    const int lLength = PQgetlength(aResult, aRow, aColumn);
    uint64_t lValue = lLength > 0 && (lBytes[0] & 0x80) ? ~uint64_t{0} : 0;
    for (int i = 0; i < lLength; ++i)
        lValue = lValue << 8 | lBytes[i];
    return static_cast<int64_t>(lValue);
}

// A real (float4) column; not a number when NULL.
float RealAt(const PGresult *aResult, int aRow, int aColumn)
{
    if (PQgetisnull(aResult, aRow, aColumn))
        return NAN;
    return std::bit_cast<float>(static_cast<uint32_t>(IntAt(aResult, aRow, aColumn)));
}

// A double precision (float8) column.
double DoubleAt(const PGresult *aResult, int aRow, int aColumn)
{
    return std::bit_cast<double>(IntAt(aResult, aRow, aColumn));
}

std::string_view BytesAt(const PGresult *aResult, int aRow, int aColumn)
{
    return {PQgetvalue(aResult, aRow, aColumn), static_cast<size_t>(PQgetlength(aResult, aRow, aColumn))};
}

std::span<const uint8_t> FeatureAt(const PGresult *aResult, int aRow, int aColumn)
{
    const std::string_view lBytes = BytesAt(aResult, aRow, aColumn);
    return {reinterpret_cast<const uint8_t *>(lBytes.data()), lBytes.size()};
}

IMG_RECT BoxAt(const PGresult *aResult, int aRow, int aFirstColumn)
{
    return {static_cast<int32_t>(IntAt(aResult, aRow, aFirstColumn)),
            static_cast<int32_t>(IntAt(aResult, aRow, aFirstColumn + 1)),
            static_cast<int32_t>(IntAt(aResult, aRow, aFirstColumn + 2)),
            static_cast<int32_t>(IntAt(aResult, aRow, aFirstColumn + 3))};
}

// libpq's words on one line: they end with a line break, and a connection tried on several addresses gives one
// line for each.
std::string OneLine(std::string aWords)
{
    while (!aWords.empty() && (aWords.back() == '\n' || aWords.back() == ' '))
        aWords.pop_back();
    for (size_t lAt = aWords.find('\n'); lAt != std::string::npos; lAt = aWords.find('\n', lAt))
        aWords.replace(lAt, 1, "; ");
    return aWords;
}

// The fault of a failed statement, by the state the server gave (or by a connection that is gone).
IndexFault FaultOf(PGconn *aConnection, const PGresult *aResult, IndexFault aDefault)
{
    if (PQstatus(aConnection) == CONNECTION_BAD)
        return IndexFault::ConnectionLost;
    const char *lState = aResult ? PQresultErrorField(aResult, PG_DIAG_SQLSTATE) : nullptr;
    if (!lState)
        return aDefault;
    const std::string_view lCode(lState);
    if (lCode == "42501")
        return IndexFault::PermissionDenied;
    if (lCode.starts_with("08") || lCode.starts_with("57P"))  // connection exceptions; server shut down or ended us
        return IndexFault::ConnectionLost;
    if (lCode == "40001" || lCode == "40P01" || lCode == "55P03")  // serialisation, deadlock, lock not available
        return IndexFault::Busy;
    return aDefault;
}

// The connection string with the settings every connection of ours adds: its name among the server's sessions,
// and keepalives, so that a server that vanished from the network is noticed instead of waited on.
struct ConnectParams {
    explicit ConnectParams(const std::string &aConnection) : values{aConnection.c_str(), "quorvex", "1", nullptr} {}
    const char *const keys[4] = {"dbname", "fallback_application_name", "keepalives", nullptr};
    const char *const values[4];
};

// Why a connection was refused. libpq names no state for it, so the server's words tell a missing database from a
// refused login; a server that does not answer a ping is unreachable.
IndexFault ConnectFault(PGconn *aConnection, const ConnectParams &aParams, const std::string &aWords)
{
    if (PQconnectionNeedsPassword(aConnection))
        return IndexFault::LoginRefused;
    const PGPing lPing = PQpingParams(aParams.keys, aParams.values, 1);
    if (lPing == PQPING_NO_RESPONSE || lPing == PQPING_REJECT)
        return IndexFault::Unreachable;
    if (aWords.find("database \"") != std::string::npos && aWords.find("does not exist") != std::string::npos)
        return IndexFault::NoDatabase;
    for (const char *lLogin : {"authentication", "pg_hba.conf", "role \"", "password"})
        if (aWords.find(lLogin) != std::string::npos)
            return IndexFault::LoginRefused;
    if (aWords.find("permission denied") != std::string::npos)
        return IndexFault::PermissionDenied;
    return IndexFault::CannotOpen;
}

// The value of one keyword of libpq's options; empty when unset.
std::string OptionOf(const PQconninfoOption *aOptions, std::string_view aKeyword)
{
    for (const PQconninfoOption *lOption = aOptions; lOption && lOption->keyword; ++lOption)
        if (aKeyword == lOption->keyword)
            return lOption->val ? lOption->val : "";
    return {};
}

// A key for this run's claims, positive so that it reads back the same from the lock table's two halves.
int64_t NewToken()
{
    std::random_device lRandom;
    const uint64_t lBits = (static_cast<uint64_t>(lRandom()) << 32) | lRandom();
    return static_cast<int64_t>(lBits >> 2) | 1;
}

}  // namespace

bool IsSharedIndex(const std::string &aIndex)
{
    if (aIndex.starts_with("postgresql://") || aIndex.starts_with("postgres://"))
        return true;
    if (aIndex.find('=') == std::string::npos)
        return false;
    char *lError = nullptr;
    PQconninfoOption *lOptions = PQconninfoParse(aIndex.c_str(), &lError);
    PQfreemem(lError);
    PQconninfoFree(lOptions);
    return lOptions != nullptr;
}

std::string SharedIndexName(const std::string &aConnection)
{
    char *lError = nullptr;
    PQconninfoOption *lGiven = PQconninfoParse(aConnection.c_str(), &lError);
    PQfreemem(lError);
    PQconninfoOption *lDefaults = PQconndefaults();
    const auto lValue = [&](std::string_view aKeyword) {
        const std::string lOwn = OptionOf(lGiven, aKeyword);
        return lOwn.empty() ? OptionOf(lDefaults, aKeyword) : lOwn;
    };
    const std::string lUser = lValue("user");
    const std::string lDatabase = lValue("dbname");
    std::string lName = "postgresql://" + lUser + "@" + lValue("host") + ":" + lValue("port") + "/" +
                        (lDatabase.empty() ? lUser : lDatabase);
    PQconninfoFree(lGiven);
    PQconninfoFree(lDefaults);
    return lName;
}

// One connection, and the statements on it; every failure becomes an IndexError named by the server's name.
class PgStore::Session {
public:
    Session(const std::string &aConnection, const std::string &aName) : FName(aName)
    {
        char *lError = nullptr;
        PQconninfoOption *lOptions = PQconninfoParse(aConnection.c_str(), &lError);
        PQfreemem(lError);  // it quotes the string, which may hold a password
        if (!lOptions)
            throw IndexError(FName, IndexFault::CannotOpen, "not a connection string that libpq can read");
        PQconninfoFree(lOptions);
        const ConnectParams lParams(aConnection);
        FConnection = PQconnectdbParams(lParams.keys, lParams.values, 1);
        if (!FConnection)
            throw IndexError(FName, IndexFault::CannotOpen, "out of memory");
        if (PQstatus(FConnection) != CONNECTION_OK) {
            const std::string lWords = OneLine(PQerrorMessage(FConnection));
            const IndexFault lFault = ConnectFault(FConnection, lParams, lWords);
            PQfinish(FConnection);
            throw IndexError(FName, lFault, lWords);
        }
    }
    ~Session() { PQfinish(FConnection); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // One statement with its values; the rows in binary form.
    Result Run(const char *aSql, Params aParams = {}, IndexFault aFault = IndexFault::CannotUse)
    {
        Result lResult(PQexecParams(FConnection, aSql, aParams.Count(), nullptr, aParams.Values().data(),
                                    aParams.Lengths().data(), aParams.Formats().data(), 1),
                       &PQclear);
        const ExecStatusType lStatus = PQresultStatus(lResult.get());
        if (lStatus != PGRES_COMMAND_OK && lStatus != PGRES_TUPLES_OK)
            Fail(lResult.get(), aFault);
        return lResult;
    }
    // Statements without values (the layout, the transactions' own).
    void Script(const char *aSql, IndexFault aFault = IndexFault::CannotUse)
    {
        const Result lResult(PQexec(FConnection, aSql), &PQclear);
        if (PQresultStatus(lResult.get()) != PGRES_COMMAND_OK)
            Fail(lResult.get(), aFault);
    }
    bool Open() const { return PQstatus(FConnection) == CONNECTION_OK; }
    int ServerProcess() const { return PQbackendPID(FConnection); }

private:
    [[noreturn]] void Fail(const PGresult *aResult, IndexFault aFault)
    {
        const char *lPrimary = aResult ? PQresultErrorField(aResult, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        const IndexFault lFault = FaultOf(FConnection, aResult, aFault);
        throw IndexError(FName, lFault,
                         lPrimary && lFault != IndexFault::ConnectionLost ? lPrimary
                                                                          : OneLine(PQerrorMessage(FConnection)));
    }

    std::string FName;
    PGconn *FConnection = nullptr;
};

namespace {

// A transaction that rolls back unless committed (when the connection still stands to be told).
template <class TSession> class Transaction {
public:
    explicit Transaction(TSession &aSession, const char *aBegin = "BEGIN") : FSession(aSession)
    {
        FSession.Script(aBegin);
    }
    ~Transaction()
    {
        if (FOpen && FSession.Open()) {
            try {
                FSession.Script("ROLLBACK");
            } catch (const IndexError &) {
                // The connection broke on the way: the server rolls back what it never saw committed.
            }
        }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    void Commit()
    {
        FSession.Script("COMMIT");
        FOpen = false;
    }

private:
    TSession &FSession;
    bool FOpen = true;
};

}  // namespace

PgStore::PgStore(const std::string &aConnection, const std::string &aRoot, std::chrono::seconds aLease)
    : FName(SharedIndexName(aConnection)), FRoot(aRoot == "/" ? "" : aRoot), FLease(aLease), FToken(NewToken()),
      FSession(std::make_unique<Session>(aConnection, FName))
{
    Prepare();
}

PgStore::~PgStore() = default;

void PgStore::Prepare()
{
    Transaction lTransaction(*FSession);
    FSession->Run("SELECT pg_advisory_xact_lock($1)", Params().Int(kLayoutLock), IndexFault::CannotPrepare);
    const Result lFound = FSession->Run("SELECT to_regclass('quorvex_schema') IS NOT NULL", {}, IndexFault::CannotOpen);
    if (IntAt(lFound.get(), 0, 0)) {
        const Result lVersion = FSession->Run("SELECT max(version) FROM quorvex_schema", {}, IndexFault::CannotOpen);
        const int64_t lHas = IntAt(lVersion.get(), 0, 0);
        if (lHas == kLayoutWithoutTracks) {
            FSession->Script(kTracksLayout, IndexFault::CannotPrepare);
            FSession->Run("UPDATE quorvex_schema SET version = $1", Params().Int(kLayoutVersion),
                          IndexFault::CannotPrepare);
        } else if (lHas != kLayoutVersion) {
            throw IndexError(FName, IndexFault::OtherLayout,
                             "its tables are of layout " + std::to_string(lHas) + ", this program's are of layout " +
                                 std::to_string(kLayoutVersion));
        }
    } else {
        FSession->Script(kLayout, IndexFault::CannotPrepare);
        FSession->Script(kTracksLayout, IndexFault::CannotPrepare);
        FSession->Run("INSERT INTO quorvex_schema(version) VALUES($1)", Params().Int(kLayoutVersion),
                      IndexFault::CannotPrepare);
    }
    lTransaction.Commit();
    // Held while the session lives: whoever finds this run's claims can see whether it still runs.
    FSession->Run("SELECT pg_advisory_lock($1)", Params().Int(FToken), IndexFault::CannotPrepare);
}

std::string PgStore::Stored(const std::string &aPath) const
{
    if (!aPath.starts_with(FRoot) || (aPath.size() > FRoot.size() && aPath[FRoot.size()] != '/'))
        throw IndexError(FName, IndexFault::CannotWrite, aPath + " lies outside the index's root " + FRoot);
    return aPath.substr(FRoot.size());
}

std::string PgStore::Local(std::string_view aStored) const
{
    return FRoot + std::string(aStored);
}

std::vector<PictureEntry> PgStore::Pictures()
{
    std::lock_guard lLock(FMutex);
    const Result lRows =
        FSession->Run("SELECT id, path, size, mtime_ns, content_hash, feature_version, error FROM quorvex_pictures", {},
                      IndexFault::CannotRead);
    std::vector<PictureEntry> lEntries(static_cast<size_t>(PQntuples(lRows.get())));
    for (int i = 0; i < PQntuples(lRows.get()); ++i) {
        PictureEntry &lEntry = lEntries[static_cast<size_t>(i)];
        lEntry.id = IntAt(lRows.get(), i, 0);
        lEntry.path = Local(BytesAt(lRows.get(), i, 1));
        lEntry.stamp = {IntAt(lRows.get(), i, 2), IntAt(lRows.get(), i, 3)};
        lEntry.hash = BytesAt(lRows.get(), i, 4);
        lEntry.featureVersion = static_cast<int32_t>(IntAt(lRows.get(), i, 5));
        lEntry.error = BytesAt(lRows.get(), i, 6);
    }
    return lEntries;
}

Result PgStore::EntryRows(const char *aSql, int64_t aPictureId)
{
    std::lock_guard lLock(FMutex);
    return FSession->Run(aSql, Params().Int(aPictureId), IndexFault::CannotRead);
}

std::optional<std::vector<IndexedFace>> PgStore::FacesOf(int64_t aPictureId)
{
    const Result lRows = EntryRows("SELECT face, box_left, box_top, box_right, box_bottom, feature, checksum, age "
                                   "FROM quorvex_faces WHERE picture_id = $1 ORDER BY face",
                                   aPictureId);
    std::vector<IndexedFace> lFaces;
    for (int i = 0; i < PQntuples(lRows.get()); ++i) {
        const std::span<const uint8_t> lFeature = FeatureAt(lRows.get(), i, 5);
        IndexedFace &lFace =
            lFaces.emplace_back(static_cast<int32_t>(IntAt(lRows.get(), i, 0)), BoxAt(lRows.get(), i, 1),
                                std::vector<uint8_t>(lFeature.begin(), lFeature.end()));
        if (FaceChecksum(lFace.number, lFace.box, lFeature) != static_cast<uint64_t>(IntAt(lRows.get(), i, 6)))
            return std::nullopt;
        lFace.age = RealAt(lRows.get(), i, 7);
    }
    return lFaces;
}

int64_t PgStore::Replace(const PictureEntry &aEntry)
{
    const std::string lPath = Stored(aEntry.path);
    std::lock_guard lLock(FMutex);
    Transaction lTransaction(*FSession);
    // An update in place keeps the entry's id, so that a reader elsewhere never sees it vanish and come back.
    const Result lId =
        FSession->Run("INSERT INTO quorvex_pictures(path, size, mtime_ns, content_hash, feature_version, error) "
                      "VALUES($1, $2, $3, $4, $5, $6) ON CONFLICT(path) DO UPDATE SET size = excluded.size, "
                      "mtime_ns = excluded.mtime_ns, content_hash = excluded.content_hash, "
                      "feature_version = excluded.feature_version, error = excluded.error RETURNING id",
                      Params()
                          .Bytes(lPath)
                          .Int(aEntry.stamp.size)
                          .Int(aEntry.stamp.mtimeNs)
                          .Bytes(aEntry.hash)
                          .Int(aEntry.featureVersion)
                          .Bytes(aEntry.error),
                      IndexFault::CannotWrite);
    const int64_t lEntry = IntAt(lId.get(), 0, 0);
    FSession->Run("DELETE FROM quorvex_faces WHERE picture_id = $1", Params().Int(lEntry), IndexFault::CannotWrite);
    FSession->Run("DELETE FROM quorvex_persons WHERE picture_id = $1", Params().Int(lEntry), IndexFault::CannotWrite);
    FSession->Run("DELETE FROM quorvex_tracks WHERE picture_id = $1", Params().Int(lEntry), IndexFault::CannotWrite);
    for (size_t lFirst = 0; lFirst < aEntry.faces.size(); lFirst += kFacesPerInsert) {
        const size_t lEnd = std::min(aEntry.faces.size(), lFirst + kFacesPerInsert);
        std::string lSql = "INSERT INTO quorvex_faces(picture_id, face, box_left, box_top, box_right, box_bottom, "
                           "feature, checksum, age) VALUES";
        Params lValues;
        for (size_t i = lFirst; i < lEnd; ++i) {
            const IndexedFace &lFace = aEntry.faces[i];
            const int lBase = lValues.Count();
            lSql += i == lFirst ? "(" : ",(";
            for (int lColumn = 1; lColumn <= kFaceColumns; ++lColumn)
                lSql += "$" + std::to_string(lBase + lColumn) + (lColumn < kFaceColumns ? "," : ")");
            lValues.Int(lEntry).Int(lFace.number).Int(lFace.box.left).Int(lFace.box.top).Int(lFace.box.right);
            lValues.Int(lFace.box.bottom)
                .Bytes({reinterpret_cast<const char *>(lFace.feature.data()), lFace.feature.size()})
                .Int(static_cast<int64_t>(FaceChecksum(lFace.number, lFace.box, lFace.feature)))
                .RealOrNull(lFace.age);
        }
        FSession->Run(lSql.c_str(), std::move(lValues), IndexFault::CannotWrite);
    }
    // A video has a few tracks of a few features each: one statement per track stays far below the limits.
    for (const IndexedTrack &lTrack : aEntry.tracks) {
        const std::vector<uint8_t> lFeatures = JoinFeatures(lTrack.features);
        FSession->Run("INSERT INTO quorvex_tracks(picture_id, track, start_s, end_s, age, feature_size, features, "
                      "checksum) VALUES($1, $2, $3, $4, $5, $6, $7, $8)",
                      Params()
                          .Int(lEntry)
                          .Int(lTrack.number)
                          .Real(lTrack.start)
                          .Real(lTrack.end)
                          .RealOrNull(lTrack.age)
                          .Int(static_cast<int64_t>(lTrack.features.empty() ? 0 : lTrack.features.front().size()))
                          .Bytes({reinterpret_cast<const char *>(lFeatures.data()), lFeatures.size()})
                          .Int(static_cast<int64_t>(TrackChecksum(lTrack))),
                      IndexFault::CannotWrite);
    }
    FSession->Run("UPDATE quorvex_claims SET owner = 0, expires = '-infinity' WHERE path = $1 AND owner = $2",
                  Params().Bytes(lPath).Int(FToken), IndexFault::CannotWrite);
    lTransaction.Commit();
    return lEntry;
}

void PgStore::Restamp(int64_t aPictureId, const FileStamp &aStamp)
{
    std::lock_guard lLock(FMutex);
    FSession->Run("UPDATE quorvex_pictures SET size = $1, mtime_ns = $2 WHERE id = $3",
                  Params().Int(aStamp.size).Int(aStamp.mtimeNs).Int(aPictureId), IndexFault::CannotWrite);
}

void PgStore::Remove(const std::vector<int64_t> &aPictureIds)
{
    if (aPictureIds.empty())
        return;
    std::string lIds;
    for (const int64_t lId : aPictureIds)
        lIds += (lIds.empty() ? "{" : ",") + std::to_string(lId);
    std::lock_guard lLock(FMutex);
    // The faces go with their entries (the foreign key cascades), and the claims with them: the work list keeps
    // only pictures that are there.
    FSession->Run("WITH gone AS (DELETE FROM quorvex_pictures WHERE id = ANY($1::bigint[]) RETURNING path) "
                  "DELETE FROM quorvex_claims WHERE path IN (SELECT path FROM gone)",
                  Params().Text(lIds + "}"), IndexFault::CannotWrite);
}

void PgStore::EachRow(const std::function<void(const StoredRow &)> &aRow)
{
    std::lock_guard lLock(FMutex);
    Transaction lTransaction(*FSession, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    FSession->Script("DECLARE quorvex_rows NO SCROLL CURSOR FOR "
                     "SELECT p.id, p.path, f.face, f.box_left, f.box_top, f.box_right, f.box_bottom, f.feature, "
                     "f.checksum, s.person, f.age FROM quorvex_pictures p "
                     "LEFT JOIN quorvex_faces f ON f.picture_id = p.id "
                     "LEFT JOIN quorvex_persons s ON s.picture_id = p.id AND s.face = f.face "
                     "ORDER BY p.id, f.face",
                     IndexFault::CannotRead);
    std::string lPath;
    for (;;) {
        const Result lRows = FSession->Run(kFetch, {}, IndexFault::CannotRead);
        if (PQntuples(lRows.get()) == 0)
            break;
        for (int i = 0; i < PQntuples(lRows.get()); ++i) {
            StoredRow lRow;
            lRow.pictureId = IntAt(lRows.get(), i, 0);
            lPath = Local(BytesAt(lRows.get(), i, 1));
            lRow.path = lPath;
            lRow.number = static_cast<int32_t>(IntAt(lRows.get(), i, 2));
            lRow.box = BoxAt(lRows.get(), i, 3);
            lRow.feature = FeatureAt(lRows.get(), i, 7);
            lRow.intact = lRow.number == 0 || FaceChecksum(lRow.number, lRow.box, lRow.feature) ==
                                                  static_cast<uint64_t>(IntAt(lRows.get(), i, 8));
            lRow.person = IntAt(lRows.get(), i, 9);
            lRow.age = RealAt(lRows.get(), i, 10);
            aRow(lRow);
        }
    }
    lTransaction.Commit();
}

namespace {

// The track of a result's row from column aFirst on: number, start, end, age, feature size, features, checksum.
// False when the features do not split or the checksum does not hold.
bool TrackAt(const PGresult *aResult, int aRow, int aFirst, IndexedTrack &aTrack)
{
    aTrack.number = static_cast<int32_t>(IntAt(aResult, aRow, aFirst));
    aTrack.start = DoubleAt(aResult, aRow, aFirst + 1);
    aTrack.end = DoubleAt(aResult, aRow, aFirst + 2);
    aTrack.age = RealAt(aResult, aRow, aFirst + 3);
    auto lFeatures =
        SplitFeatures(FeatureAt(aResult, aRow, aFirst + 5), static_cast<size_t>(IntAt(aResult, aRow, aFirst + 4)));
    if (!lFeatures)
        return false;
    aTrack.features = std::move(*lFeatures);
    return TrackChecksum(aTrack) == static_cast<uint64_t>(IntAt(aResult, aRow, aFirst + 6));
}

}  // namespace

std::optional<std::vector<IndexedTrack>> PgStore::TracksOf(int64_t aPictureId)
{
    const Result lRows = EntryRows("SELECT track, start_s, end_s, age, feature_size, features, checksum "
                                   "FROM quorvex_tracks WHERE picture_id = $1 ORDER BY track",
                                   aPictureId);
    std::vector<IndexedTrack> lTracks;
    for (int i = 0; i < PQntuples(lRows.get()); ++i)
        if (!TrackAt(lRows.get(), i, 0, lTracks.emplace_back()))
            return std::nullopt;
    return lTracks;
}

// A video has a few tracks: they are read in one go, not through a cursor.
void PgStore::EachTrack(const std::function<void(const StoredTrack &)> &aTrack)
{
    std::lock_guard lLock(FMutex);
    const Result lRows =
        FSession->Run("SELECT p.id, p.path, t.track, t.start_s, t.end_s, t.age, t.feature_size, t.features, t.checksum "
                      "FROM quorvex_tracks t JOIN quorvex_pictures p ON p.id = t.picture_id ORDER BY p.id, t.track",
                      {}, IndexFault::CannotRead);
    std::string lPath;
    for (int i = 0; i < PQntuples(lRows.get()); ++i) {
        StoredTrack lTrack;
        lTrack.pictureId = IntAt(lRows.get(), i, 0);
        lPath = Local(BytesAt(lRows.get(), i, 1));
        lTrack.path = lPath;
        lTrack.intact = TrackAt(lRows.get(), i, 2, lTrack.track);
        aTrack(lTrack);
    }
}

void PgStore::SetPersons(const std::vector<FacePerson> &aFaces)
{
    std::lock_guard lLock(FMutex);
    Transaction lTransaction(*FSession);
    for (const FacePerson &lFace : aFaces) {
        const Params lWhich = Params().Int(lFace.pictureId).Int(lFace.face);
        if (lFace.person > 0)
            FSession->Run("INSERT INTO quorvex_persons(picture_id, face, person) VALUES($1, $2, $3) "
                          "ON CONFLICT(picture_id, face) DO UPDATE SET person = excluded.person",
                          Params(lWhich).Int(lFace.person), IndexFault::CannotWrite);
        else
            FSession->Run("DELETE FROM quorvex_persons WHERE picture_id = $1 AND face = $2", lWhich,
                          IndexFault::CannotWrite);
    }
    lTransaction.Commit();
}

int64_t PgStore::HighestPerson()
{
    std::lock_guard lLock(FMutex);
    const Result lHighest =
        FSession->Run("SELECT coalesce(max(person), 0) FROM quorvex_persons", {}, IndexFault::CannotRead);
    return IntAt(lHighest.get(), 0, 0);
}

Claim PgStore::ClaimPicture(const std::string &aPath, const FileStamp &aStamp, int32_t aFeatureVersion)
{
    const std::string lPath = Stored(aPath);
    std::lock_guard lLock(FMutex);
    Transaction lTransaction(*FSession);
    FSession->Run("INSERT INTO quorvex_claims(path, owner, expires) VALUES($1, 0, '-infinity') "
                  "ON CONFLICT(path) DO NOTHING",
                  Params().Bytes(lPath), IndexFault::CannotWrite);
    // A claim holds while its lease runs and its run's session still holds the lock of its key. The row lock
    // makes the claims of one picture take turns; the statements after it see what the turn before committed.
    const Result lClaim = FSession->Run(
        "SELECT owner, expires > now() AND EXISTS(SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND "
        "l.granted AND l.objsubid = 1 AND l.classid::bigint * 4294967296 + l.objid::bigint = c.owner) "
        "FROM quorvex_claims c WHERE path = $1 FOR UPDATE OF c",
        Params().Bytes(lPath), IndexFault::CannotWrite);
    if (IntAt(lClaim.get(), 0, 0) != FToken && IntAt(lClaim.get(), 0, 1)) {
        lTransaction.Commit();
        return Claim::Taken;
    }
    const Result lStored = FSession->Run(
        "SELECT 1 FROM quorvex_pictures WHERE path = $1 AND size = $2 AND mtime_ns = $3 AND feature_version = $4",
        Params().Bytes(lPath).Int(aStamp.size).Int(aStamp.mtimeNs).Int(aFeatureVersion), IndexFault::CannotRead);
    const bool lDone = PQntuples(lStored.get()) > 0;
    if (!lDone)
        FSession->Run("UPDATE quorvex_claims SET owner = $2, expires = now() + make_interval(secs => $3) "
                      "WHERE path = $1",
                      Params().Bytes(lPath).Int(FToken).Int(FLease.count()), IndexFault::CannotWrite);
    lTransaction.Commit();
    return lDone ? Claim::Done : Claim::Mine;
}

void PgStore::Unclaim(const std::string &aPath)
{
    const std::string lPath = Stored(aPath);
    std::lock_guard lLock(FMutex);
    FSession->Run("UPDATE quorvex_claims SET owner = 0, expires = '-infinity' WHERE path = $1 AND owner = $2",
                  Params().Bytes(lPath).Int(FToken), IndexFault::CannotWrite);
}

int PgStore::ServerProcess() const
{
    return FSession->ServerProcess();
}

}  // namespace quorvex::collection
