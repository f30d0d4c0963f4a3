#include "SqliteStore.h"

#include "FileSystem.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvex::collection {

namespace {

// "QVIX": marks the file as ours, so that another program's database named by --index is never rebuilt.
constexpr int kApplicationId = 0x51564958;
// Raised whenever the tables change; an index of another layout is rebuilt (2: paths as bytes, face checksums),
// except one that only lacks what later layouts added, which gets it: the faces' ages and the persons table (3,
// ages unknown), the videos' tracks (4: no video was indexed before).
constexpr int kSchemaVersion = 4;
constexpr int kSchemaWithoutPersons = 2;
constexpr int kSchemaWithoutTracks = 3;

// Paths are the file system's bytes, not text: a name that is not UTF-8 is stored and compared as it is.
constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS pictures(
    id INTEGER PRIMARY KEY,
    path BLOB NOT NULL UNIQUE,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    content_hash BLOB NOT NULL,
    feature_version INTEGER NOT NULL,
    error TEXT);
CREATE INDEX IF NOT EXISTS pictures_by_content ON pictures(content_hash, feature_version);
CREATE TABLE IF NOT EXISTS faces(
    picture_id INTEGER NOT NULL,
    face INTEGER NOT NULL,
    left INTEGER NOT NULL,
    top INTEGER NOT NULL,
    right INTEGER NOT NULL,
    bottom INTEGER NOT NULL,
    feature BLOB NOT NULL,
    checksum INTEGER NOT NULL,
    age REAL);
CREATE INDEX IF NOT EXISTS faces_by_picture ON faces(picture_id);
)";

// Each face's person (PersonGrouping.h), beside the faces so that storing a picture again leaves no face of it in
// a person it may no longer belong to.
constexpr const char *kPersonsSchema = R"(
CREATE TABLE IF NOT EXISTS persons(
    picture_id INTEGER NOT NULL,
    face INTEGER NOT NULL,
    person INTEGER NOT NULL,
    PRIMARY KEY(picture_id, face)) WITHOUT ROWID;
)";

// The tracks of each video (IndexedTrack): its features one after the other in one block.
constexpr const char *kTracksSchema = R"(
CREATE TABLE IF NOT EXISTS tracks(
    picture_id INTEGER NOT NULL,
    track INTEGER NOT NULL,
    start_s REAL NOT NULL,
    end_s REAL NOT NULL,
    age REAL,
    feature_size INTEGER NOT NULL,
    features BLOB NOT NULL,
    checksum INTEGER NOT NULL,
    PRIMARY KEY(picture_id, track)) WITHOUT ROWID;
)";

[[noreturn]] void Throw(sqlite3 *aDb, const std::string &aFile, int aCode, IndexFault aWhat)
{
    const std::string lReason = aDb ? sqlite3_errmsg(aDb) : sqlite3_errstr(aCode);
    switch (aCode & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: throw IndexError(aFile, IndexFault::Damaged, lReason);
    case SQLITE_BUSY:
    case SQLITE_LOCKED: throw IndexError(aFile, IndexFault::Busy, lReason);
    default: throw IndexError(aFile, aWhat, lReason);
    }
}

// One prepared statement; errors become IndexError.
class Statement {
public:
    Statement(sqlite3 *aDb, const std::string &aFile, const char *aSql) : FDb(aDb), FFile(aFile)
    {
        if (const int lCode = sqlite3_prepare_v2(aDb, aSql, -1, &FStatement, nullptr); lCode != SQLITE_OK)
            Throw(FDb, FFile, lCode, IndexFault::CannotRead);
    }
    ~Statement() { sqlite3_finalize(FStatement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &Bind(int aColumn, int64_t aValue) { return Check(sqlite3_bind_int64(FStatement, aColumn, aValue)); }
    Statement &Bind(int aColumn, const std::string &aText)
    {
        return Check(
            sqlite3_bind_text(FStatement, aColumn, aText.data(), static_cast<int>(aText.size()), SQLITE_TRANSIENT));
    }
    Statement &BindBlob(int aColumn, const void *aBytes, size_t aSize)
    {
        // A zero-length blob, not NULL, for an empty buffer.
        return Check(aBytes ? sqlite3_bind_blob64(FStatement, aColumn, aBytes, aSize, SQLITE_TRANSIENT)
                            : sqlite3_bind_zeroblob(FStatement, aColumn, 0));
    }
    Statement &BindBytes(int aColumn, const std::string &aBytes)
    {
        return BindBlob(aColumn, aBytes.empty() ? nullptr : aBytes.data(), aBytes.size());
    }
    Statement &BindRealOrNull(int aColumn, float aValue)
    {
        return Check(std::isnan(aValue) ? sqlite3_bind_null(FStatement, aColumn)
                                        : sqlite3_bind_double(FStatement, aColumn, aValue));
    }
    Statement &BindTextOrNull(int aColumn, const std::string &aText)
    {
        return aText.empty() ? Check(sqlite3_bind_null(FStatement, aColumn)) : Bind(aColumn, aText);
    }

    // True while there is a row to read.
    bool Step()
    {
        const int lCode = sqlite3_step(FStatement);
        if (lCode == SQLITE_ROW)
            return true;
        if (lCode != SQLITE_DONE)
            Throw(FDb, FFile, lCode, IndexFault::CannotUse);
        return false;
    }
    void Run()
    {
        while (Step()) {
        }
        sqlite3_reset(FStatement);
    }

    Statement &BindReal(int aColumn, double aValue) { return Check(sqlite3_bind_double(FStatement, aColumn, aValue)); }

    int64_t Int(int aColumn) const { return sqlite3_column_int64(FStatement, aColumn); }
    double Real(int aColumn) const { return sqlite3_column_double(FStatement, aColumn); }
    float RealOrNan(int aColumn) const
    {
        return sqlite3_column_type(FStatement, aColumn) == SQLITE_NULL
                   ? NAN
                   : static_cast<float>(sqlite3_column_double(FStatement, aColumn));
    }
    std::string Text(int aColumn) const
    {
        const auto *lText = reinterpret_cast<const char *>(sqlite3_column_text(FStatement, aColumn));
        return lText ? std::string(lText, static_cast<size_t>(sqlite3_column_bytes(FStatement, aColumn)))
                     : std::string();
    }
    const uint8_t *Blob(int aColumn, size_t &aSize) const
    {
        const auto *lBytes = static_cast<const uint8_t *>(sqlite3_column_blob(FStatement, aColumn));
        aSize = static_cast<size_t>(sqlite3_column_bytes(FStatement, aColumn));
        return lBytes;
    }
    std::string BlobText(int aColumn) const
    {
        size_t lSize = 0;
        const uint8_t *lBytes = Blob(aColumn, lSize);
        return lBytes ? std::string(reinterpret_cast<const char *>(lBytes), lSize) : std::string();
    }
    // A path stored as bytes, valid until the next step.
    std::string_view PathAt(int aColumn) const
    {
        const std::span<const uint8_t> lPath = Bytes(aColumn);
        return {reinterpret_cast<const char *>(lPath.data()), lPath.size()};
    }
    std::span<const uint8_t> Bytes(int aColumn) const
    {
        size_t lSize = 0;
        const uint8_t *lBytes = Blob(aColumn, lSize);
        return lBytes ? std::span<const uint8_t>(lBytes, lSize) : std::span<const uint8_t>();
    }
    IMG_RECT Box(int aFirstColumn) const
    {
        return {static_cast<int32_t>(Int(aFirstColumn)), static_cast<int32_t>(Int(aFirstColumn + 1)),
                static_cast<int32_t>(Int(aFirstColumn + 2)), static_cast<int32_t>(Int(aFirstColumn + 3))};
    }

private:
    Statement &Check(int aCode)
    {
        if (aCode != SQLITE_OK)
            Throw(FDb, FFile, aCode, IndexFault::CannotWrite);
        return *this;
    }

    sqlite3 *FDb;
    const std::string &FFile;
    sqlite3_stmt *FStatement = nullptr;
};

// A transaction that rolls back unless committed. Writers begin IMMEDIATE so that a second writer waits for the
// lock up front instead of failing halfway.
class Transaction {
public:
    Transaction(sqlite3 *aDb, const std::string &aFile, const char *aBegin) : FDb(aDb), FFile(aFile) { Exec(aBegin); }
    ~Transaction()
    {
        if (FOpen)
            sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    void Commit()
    {
        Exec("COMMIT");
        FOpen = false;
    }

private:
    void Exec(const char *aSql)
    {
        if (const int lCode = sqlite3_exec(FDb, aSql, nullptr, nullptr, nullptr); lCode != SQLITE_OK)
            Throw(FDb, FFile, lCode, IndexFault::CannotUse);
    }

    sqlite3 *FDb;
    const std::string &FFile;
    bool FOpen = true;
};

int64_t QueryInt(sqlite3 *aDb, const std::string &aFile, const char *aSql)
{
    Statement lStatement(aDb, aFile, aSql);
    return lStatement.Step() ? lStatement.Int(0) : 0;
}

// A file that is there and not empty must look like an SQLite database of ours, or of nobody yet, before SQLite may
// touch it: a picture named by mistake is refused and left as it is, never taken for a damaged index. Opened
// without waiting and checked to be a regular file, so that a FIFO named here cannot hold the run.
void CheckHeader(const std::string &aFile)
{
    struct stat lStatus {};
    if (::stat(aFile.c_str(), &lStatus) != 0 && errno == ENOENT)
        return;
    int lFd = -1;
    try {
        lFd = platform::OpenRegularFile(aFile);
    } catch (const platform::FileError &lError) {
        throw IndexError(aFile, IndexFault::NotAnIndex, lError.what());
    }
    uint8_t lHeader[100] = {};
    const ssize_t lGot = ::read(lFd, lHeader, sizeof lHeader);
    ::close(lFd);
    if (lGot == 0)
        return;
    if (lGot != static_cast<ssize_t>(sizeof lHeader) || std::memcmp(lHeader, "SQLite format 3", 16) != 0)
        throw IndexError(aFile, IndexFault::NotAnIndex, sqlite3_errstr(SQLITE_NOTADB));
    const uint32_t lApplicationId =
        static_cast<uint32_t>(lHeader[68]) << 24 | lHeader[69] << 16 | lHeader[70] << 8 | lHeader[71];
    if (lApplicationId != 0 && lApplicationId != static_cast<uint32_t>(kApplicationId))
        throw IndexError(aFile, IndexFault::Foreign, "");
}

// The file as an SQLite URI with `aQuery`: every byte but the plainest written as %HH, so that any name (bytes
// included) is passed through as it is.
std::string UriOf(const std::string &aFile, const char *aQuery)
{
    std::string lUri = "file:";
    for (const char c : aFile) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '/' || c == '.' || c == '_' || c == '-') {
            lUri += c;
        } else {
            char lEscape[4];
            std::snprintf(lEscape, sizeof lEscape, "%%%02X", b);
            lUri += lEscape;
        }
    }
    return lUri + "?" + aQuery;
}

// True for the codes that say the file can be read but not written.
bool CannotWrite(int aCode)
{
    return (aCode & 0xFF) == SQLITE_READONLY || (aCode & 0xFF) == SQLITE_CANTOPEN || (aCode & 0xFF) == SQLITE_PERM;
}

}  // namespace

SqliteStore::SqliteStore(const std::string &aFile, int aBusyTimeoutMs) : FFile(aFile)
{
    if (aFile != ":memory:")
        CheckHeader(aFile);
    const int lCode = sqlite3_open_v2(aFile.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    try {
        if (lCode != SQLITE_OK)
            Throw(FDb, FFile, lCode, IndexFault::CannotOpen);
        if (sqlite3_db_readonly(FDb, "main") == 1)
            throw IndexError(FFile, IndexFault::ReadOnly, "the file cannot be written");
        Prepare(aBusyTimeoutMs);
    } catch (...) {
        sqlite3_close(FDb);
        throw;
    }
}

std::unique_ptr<SqliteStore> SqliteStore::CopyOf(const std::string &aFile)
{
    CheckHeader(aFile);
    auto lCopy = std::make_unique<SqliteStore>(":memory:");
    lCopy->FFile = aFile;
    // Read-only first, which also reads what a log left beside the file holds; where not even that can be done
    // (the log's shared memory cannot be made on read-only media), the file alone, taken as never changing.
    std::string lReason;
    for (const char *lQuery : {"mode=ro", "immutable=1"}) {
        sqlite3 *lSource = nullptr;
        int lCode =
            sqlite3_open_v2(UriOf(aFile, lQuery).c_str(), &lSource, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        if (lCode == SQLITE_OK) {
            sqlite3_backup *lBackup = sqlite3_backup_init(lCopy->FDb, "main", lSource, "main");
            lCode = lBackup ? sqlite3_backup_step(lBackup, -1) : sqlite3_errcode(lCopy->FDb);
            sqlite3_backup_finish(lBackup);
        }
        lReason = lSource ? sqlite3_errmsg(lSource) : sqlite3_errstr(lCode);
        sqlite3_close(lSource);
        if (lCode == SQLITE_DONE) {
            lCopy->Prepare(0);
            return lCopy;
        }
        if ((lCode & 0xFF) == SQLITE_CORRUPT || (lCode & 0xFF) == SQLITE_NOTADB)
            Throw(nullptr, aFile, lCode, IndexFault::CannotRead);
    }
    throw IndexError(aFile, IndexFault::CannotRead, lReason);
}

SqliteStore::~SqliteStore()
{
    sqlite3_close(FDb);
}

void SqliteStore::Prepare(int aBusyTimeoutMs)
{
    sqlite3_busy_timeout(FDb, aBusyTimeoutMs);
    // Reading the header finds a file that is no database at all.
    const int64_t lApplicationId = QueryInt(FDb, FFile, "PRAGMA application_id");
    const int64_t lSchemaVersion = QueryInt(FDb, FFile, "PRAGMA user_version");
    const int64_t lTables = QueryInt(FDb, FFile, "SELECT count(*) FROM sqlite_master");
    if (lTables > 0 && lApplicationId != kApplicationId)
        throw IndexError(FFile, IndexFault::Foreign, "");
    // Readers never wait for the writer; a commit needs no sync of the database file. The log is made beside the
    // file: where it cannot be, the index can be read but not written.
    if (const int lCode = sqlite3_exec(FDb, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr); lCode != SQLITE_OK)
        Throw(FDb, FFile, lCode, CannotWrite(lCode) ? IndexFault::ReadOnly : IndexFault::CannotPrepare);
    Execute("PRAGMA synchronous=NORMAL");
    if (lTables > 0 && lSchemaVersion == kSchemaVersion)
        return;
    Transaction lTransaction(FDb, FFile, "BEGIN IMMEDIATE");
    if (const int64_t lVersion = QueryInt(FDb, FFile, "PRAGMA user_version"); lVersion != kSchemaVersion) {
        const bool lUpgraded = lVersion == kSchemaWithoutPersons || lVersion == kSchemaWithoutTracks;
        FRebuilt = lVersion != 0 && !lUpgraded;
        if (lVersion == kSchemaWithoutPersons) {
            Execute("ALTER TABLE faces ADD COLUMN age REAL");
        } else if (!lUpgraded) {
            Execute("DROP TABLE IF EXISTS tracks; DROP TABLE IF EXISTS persons; DROP TABLE IF EXISTS faces; "
                    "DROP TABLE IF EXISTS pictures;");
            Execute(kSchema);
        }
        Execute(kPersonsSchema);
        Execute(kTracksSchema);
        Execute(("PRAGMA application_id=" + std::to_string(kApplicationId) +
                 "; PRAGMA user_version=" + std::to_string(kSchemaVersion))
                    .c_str());
    }
    lTransaction.Commit();
}

void SqliteStore::Execute(const char *aSql)
{
    if (const int lCode = sqlite3_exec(FDb, aSql, nullptr, nullptr, nullptr); lCode != SQLITE_OK)
        Throw(FDb, FFile, lCode, IndexFault::CannotPrepare);
}

std::vector<PictureEntry> SqliteStore::Pictures()
{
    Statement lSelect(FDb, FFile,
                      "SELECT id, path, size, mtime_ns, content_hash, feature_version, error FROM pictures");
    std::vector<PictureEntry> lEntries;
    while (lSelect.Step()) {
        PictureEntry &lEntry = lEntries.emplace_back();
        lEntry.id = lSelect.Int(0);
        lEntry.path = lSelect.BlobText(1);
        lEntry.stamp = {lSelect.Int(2), lSelect.Int(3)};
        lEntry.hash = lSelect.BlobText(4);
        lEntry.featureVersion = static_cast<int32_t>(lSelect.Int(5));
        lEntry.error = lSelect.Text(6);
    }
    return lEntries;
}

std::optional<std::vector<IndexedFace>> SqliteStore::FacesOf(int64_t aPictureId)
{
    Statement lSelect(
        FDb, FFile,
        "SELECT face, left, top, right, bottom, feature, checksum, age FROM faces WHERE picture_id = ? ORDER BY face");
    lSelect.Bind(1, aPictureId);
    std::vector<IndexedFace> lFaces;
    while (lSelect.Step()) {
        const std::span<const uint8_t> lFeature = lSelect.Bytes(5);
        IndexedFace &lFace = lFaces.emplace_back(static_cast<int32_t>(lSelect.Int(0)), lSelect.Box(1),
                                                 std::vector<uint8_t>(lFeature.begin(), lFeature.end()));
        if (FaceChecksum(lFace.number, lFace.box, lFeature) != static_cast<uint64_t>(lSelect.Int(6)))
            return std::nullopt;
        lFace.age = lSelect.RealOrNan(7);
    }
    return lFaces;
}

int64_t SqliteStore::Replace(const PictureEntry &aEntry)
{
    Transaction lTransaction(FDb, FFile, "BEGIN IMMEDIATE");
    // An update in place keeps the entry's id, so that a reader elsewhere never sees it vanish and come back.
    Statement lUpsert(FDb, FFile,
                      "INSERT INTO pictures(path, size, mtime_ns, content_hash, feature_version, error) "
                      "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET size = excluded.size, "
                      "mtime_ns = excluded.mtime_ns, content_hash = excluded.content_hash, "
                      "feature_version = excluded.feature_version, error = excluded.error RETURNING id");
    lUpsert.BindBytes(1, aEntry.path).Bind(2, aEntry.stamp.size).Bind(3, aEntry.stamp.mtimeNs);
    lUpsert.BindBytes(4, aEntry.hash).Bind(5, aEntry.featureVersion).BindTextOrNull(6, aEntry.error);
    if (!lUpsert.Step())
        throw IndexError(FFile, IndexFault::CannotWrite, "no entry was written");
    const int64_t lId = lUpsert.Int(0);
    lUpsert.Run();
    Statement(FDb, FFile, "DELETE FROM faces WHERE picture_id = ?").Bind(1, lId).Run();
    Statement(FDb, FFile, "DELETE FROM persons WHERE picture_id = ?").Bind(1, lId).Run();
    Statement(FDb, FFile, "DELETE FROM tracks WHERE picture_id = ?").Bind(1, lId).Run();
    Statement lFace(FDb, FFile,
                    "INSERT INTO faces(picture_id, face, left, top, right, bottom, feature, checksum, age) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const IndexedFace &lRow : aEntry.faces) {
        lFace.Bind(1, lId).Bind(2, lRow.number).Bind(3, lRow.box.left).Bind(4, lRow.box.top).Bind(5, lRow.box.right);
        lFace.Bind(6, lRow.box.bottom)
            .BindBlob(7, lRow.feature.empty() ? nullptr : lRow.feature.data(), lRow.feature.size());
        lFace.Bind(8, static_cast<int64_t>(FaceChecksum(lRow.number, lRow.box, lRow.feature)));
        lFace.BindRealOrNull(9, lRow.age).Run();
    }
    Statement lTrack(FDb, FFile,
                     "INSERT INTO tracks(picture_id, track, start_s, end_s, age, feature_size, features, checksum) "
                     "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    for (const IndexedTrack &lRow : aEntry.tracks) {
        const std::vector<uint8_t> lFeatures = JoinFeatures(lRow.features);
        lTrack.Bind(1, lId)
            .Bind(2, lRow.number)
            .BindReal(3, lRow.start)
            .BindReal(4, lRow.end)
            .BindRealOrNull(5, lRow.age);
        lTrack.Bind(6, static_cast<int64_t>(lRow.features.empty() ? 0 : lRow.features.front().size()));
        lTrack.BindBlob(7, lFeatures.empty() ? nullptr : lFeatures.data(), lFeatures.size());
        lTrack.Bind(8, static_cast<int64_t>(TrackChecksum(lRow))).Run();
    }
    lTransaction.Commit();
    return lId;
}

void SqliteStore::Restamp(int64_t aPictureId, const FileStamp &aStamp)
{
    Statement(FDb, FFile, "UPDATE pictures SET size = ?, mtime_ns = ? WHERE id = ?")
        .Bind(1, aStamp.size)
        .Bind(2, aStamp.mtimeNs)
        .Bind(3, aPictureId)
        .Run();
}

void SqliteStore::Remove(const std::vector<int64_t> &aPictureIds)
{
    if (aPictureIds.empty())
        return;
    Transaction lTransaction(FDb, FFile, "BEGIN IMMEDIATE");
    Statement lFaces(FDb, FFile, "DELETE FROM faces WHERE picture_id = ?");
    Statement lPersons(FDb, FFile, "DELETE FROM persons WHERE picture_id = ?");
    Statement lTracks(FDb, FFile, "DELETE FROM tracks WHERE picture_id = ?");
    Statement lPictures(FDb, FFile, "DELETE FROM pictures WHERE id = ?");
    for (const int64_t lId : aPictureIds) {
        lFaces.Bind(1, lId).Run();
        lPersons.Bind(1, lId).Run();
        lTracks.Bind(1, lId).Run();
        lPictures.Bind(1, lId).Run();
    }
    lTransaction.Commit();
}

namespace {

// Hands each row of a read of the whole store to aRow, in one read transaction.
void ReadAll(sqlite3 *aDb, const std::string &aFile, const char *aSql,
             const std::function<void(const Statement &)> &aRow)
{
    Transaction lTransaction(aDb, aFile, "BEGIN");
    Statement lSelect(aDb, aFile, aSql);
    while (lSelect.Step())
        aRow(lSelect);
    lTransaction.Commit();
}

}  // namespace

void SqliteStore::EachRow(const std::function<void(const StoredRow &)> &aRow)
{
    ReadAll(FDb, FFile,
            "SELECT p.id, p.path, f.face, f.left, f.top, f.right, f.bottom, f.feature, f.checksum, s.person, f.age "
            "FROM pictures p LEFT JOIN faces f ON f.picture_id = p.id "
            "LEFT JOIN persons s ON s.picture_id = p.id AND s.face = f.face ORDER BY p.id",
            [&aRow](const Statement &aSelect) {
                StoredRow lRow;
                lRow.pictureId = aSelect.Int(0);
                lRow.path = aSelect.PathAt(1);
                lRow.number = static_cast<int32_t>(aSelect.Int(2));
                lRow.box = aSelect.Box(3);
                lRow.feature = aSelect.Bytes(7);
                lRow.intact = lRow.number == 0 || FaceChecksum(lRow.number, lRow.box, lRow.feature) ==
                                                      static_cast<uint64_t>(aSelect.Int(8));
                lRow.person = aSelect.Int(9);
                lRow.age = aSelect.RealOrNan(10);
                aRow(lRow);
            });
}

namespace {

// The track of the statement's row from column aFirst on: number, start, end, age, feature size, features,
// checksum. False when the features do not split or the checksum does not hold.
bool ReadTrack(const Statement &aRow, int aFirst, IndexedTrack &aTrack)
{
    aTrack.number = static_cast<int32_t>(aRow.Int(aFirst));
    aTrack.start = aRow.Real(aFirst + 1);
    aTrack.end = aRow.Real(aFirst + 2);
    aTrack.age = aRow.RealOrNan(aFirst + 3);
    auto lFeatures = SplitFeatures(aRow.Bytes(aFirst + 5), static_cast<size_t>(aRow.Int(aFirst + 4)));
    if (!lFeatures)
        return false;
    aTrack.features = std::move(*lFeatures);
    return TrackChecksum(aTrack) == static_cast<uint64_t>(aRow.Int(aFirst + 6));
}

}  // namespace

std::optional<std::vector<IndexedTrack>> SqliteStore::TracksOf(int64_t aPictureId)
{
    Statement lSelect(FDb, FFile,
                      "SELECT track, start_s, end_s, age, feature_size, features, checksum FROM tracks "
                      "WHERE picture_id = ? ORDER BY track");
    lSelect.Bind(1, aPictureId);
    std::vector<IndexedTrack> lTracks;
    while (lSelect.Step())
        if (!ReadTrack(lSelect, 0, lTracks.emplace_back()))
            return std::nullopt;
    return lTracks;
}

void SqliteStore::EachTrack(const std::function<void(const StoredTrack &)> &aTrack)
{
    ReadAll(FDb, FFile,
            "SELECT p.id, p.path, t.track, t.start_s, t.end_s, t.age, t.feature_size, t.features, t.checksum "
            "FROM tracks t JOIN pictures p ON p.id = t.picture_id ORDER BY p.id, t.track",
            [&aTrack](const Statement &aSelect) {
                StoredTrack lTrack{aSelect.Int(0), aSelect.PathAt(1), {}, true};
                lTrack.intact = ReadTrack(aSelect, 2, lTrack.track);
                aTrack(lTrack);
            });
}

void SqliteStore::SetPersons(const std::vector<FacePerson> &aFaces)
{
    Transaction lTransaction(FDb, FFile, "BEGIN IMMEDIATE");
    Statement lSet(FDb, FFile, "INSERT OR REPLACE INTO persons(picture_id, face, person) VALUES(?, ?, ?)");
    Statement lClear(FDb, FFile, "DELETE FROM persons WHERE picture_id = ? AND face = ?");
    for (const FacePerson &lFace : aFaces) {
        if (lFace.person > 0)
            lSet.Bind(1, lFace.pictureId).Bind(2, lFace.face).Bind(3, lFace.person).Run();
        else
            lClear.Bind(1, lFace.pictureId).Bind(2, lFace.face).Run();
    }
    lTransaction.Commit();
}

int64_t SqliteStore::HighestPerson()
{
    return QueryInt(FDb, FFile, "SELECT coalesce(max(person), 0) FROM persons");
}

}  // namespace quorvex::collection
