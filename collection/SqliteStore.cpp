#include "SqliteStore.h"

#include <sqlite3.h>

namespace quorvex::collection {

namespace {

// "QVIX": marks the file as ours, so that another program's database named by --index is never rebuilt.
constexpr int kApplicationId = 0x51564958;
// Raised whenever the tables change; an index of another layout is rebuilt.
constexpr int kSchemaVersion = 1;

constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS pictures(
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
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
    feature BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS faces_by_picture ON faces(picture_id);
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

    int64_t Int(int aColumn) const { return sqlite3_column_int64(FStatement, aColumn); }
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

}  // namespace

SqliteStore::SqliteStore(const std::string &aFile, int aBusyTimeoutMs) : FFile(aFile)
{
    const int lCode = sqlite3_open_v2(aFile.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    try {
        if (lCode != SQLITE_OK)
            Throw(FDb, FFile, lCode, IndexFault::CannotOpen);
        Prepare(aBusyTimeoutMs);
    } catch (...) {
        sqlite3_close(FDb);
        throw;
    }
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
    // Readers never wait for the writer; a commit needs no sync of the database file.
    Execute("PRAGMA journal_mode=WAL");
    Execute("PRAGMA synchronous=NORMAL");
    if (lTables > 0 && lSchemaVersion == kSchemaVersion)
        return;
    Transaction lTransaction(FDb, FFile, "BEGIN IMMEDIATE");
    if (QueryInt(FDb, FFile, "PRAGMA user_version") != kSchemaVersion) {
        Execute("DROP TABLE IF EXISTS faces; DROP TABLE IF EXISTS pictures;");
        Execute(kSchema);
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
        lEntry.path = lSelect.Text(1);
        lEntry.stamp = {lSelect.Int(2), lSelect.Int(3)};
        lEntry.hash = lSelect.BlobText(4);
        lEntry.featureVersion = static_cast<int32_t>(lSelect.Int(5));
        lEntry.error = lSelect.Text(6);
    }
    return lEntries;
}

std::vector<IndexedFace> SqliteStore::FacesOf(int64_t aPictureId)
{
    Statement lSelect(FDb, FFile,
                      "SELECT face, left, top, right, bottom, feature FROM faces WHERE picture_id = ? ORDER BY face");
    lSelect.Bind(1, aPictureId);
    std::vector<IndexedFace> lFaces;
    while (lSelect.Step()) {
        size_t lSize = 0;
        const uint8_t *lBytes = lSelect.Blob(5, lSize);
        lFaces.push_back({static_cast<int32_t>(lSelect.Int(0)), lSelect.Box(1),
                          lBytes ? std::vector<uint8_t>(lBytes, lBytes + lSize) : std::vector<uint8_t>()});
    }
    return lFaces;
}

int64_t SqliteStore::Replace(const PictureEntry &aEntry)
{
    Transaction lTransaction(FDb, FFile, "BEGIN IMMEDIATE");
    Statement(FDb, FFile, "DELETE FROM faces WHERE picture_id IN (SELECT id FROM pictures WHERE path = ?)")
        .Bind(1, aEntry.path)
        .Run();
    Statement(FDb, FFile, "DELETE FROM pictures WHERE path = ?").Bind(1, aEntry.path).Run();
    Statement lInsert(FDb, FFile,
                      "INSERT INTO pictures(path, size, mtime_ns, content_hash, feature_version, error) "
                      "VALUES(?, ?, ?, ?, ?, ?)");
    lInsert.Bind(1, aEntry.path).Bind(2, aEntry.stamp.size).Bind(3, aEntry.stamp.mtimeNs);
    lInsert.BindBlob(4, aEntry.hash.empty() ? nullptr : aEntry.hash.data(), aEntry.hash.size());
    lInsert.Bind(5, aEntry.featureVersion).BindTextOrNull(6, aEntry.error).Run();
    const int64_t lId = sqlite3_last_insert_rowid(FDb);
    Statement lFace(
        FDb, FFile,
        "INSERT INTO faces(picture_id, face, left, top, right, bottom, feature) VALUES(?, ?, ?, ?, ?, ?, ?)");
    for (const IndexedFace &lRow : aEntry.faces) {
        lFace.Bind(1, lId).Bind(2, lRow.number).Bind(3, lRow.box.left).Bind(4, lRow.box.top).Bind(5, lRow.box.right);
        lFace.Bind(6, lRow.box.bottom)
            .BindBlob(7, lRow.feature.empty() ? nullptr : lRow.feature.data(), lRow.feature.size());
        lFace.Run();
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
    Statement lPictures(FDb, FFile, "DELETE FROM pictures WHERE id = ?");
    for (const int64_t lId : aPictureIds) {
        lFaces.Bind(1, lId).Run();
        lPictures.Bind(1, lId).Run();
    }
    lTransaction.Commit();
}

void SqliteStore::EachFace(const std::function<void(const StoredFace &)> &aFace)
{
    Transaction lTransaction(FDb, FFile, "BEGIN");
    Statement lSelect(FDb, FFile, "SELECT picture_id, face, left, top, right, bottom, feature FROM faces");
    while (lSelect.Step()) {
        StoredFace lRow;
        lRow.pictureId = lSelect.Int(0);
        lRow.number = static_cast<int32_t>(lSelect.Int(1));
        lRow.box = lSelect.Box(2);
        lRow.feature = lSelect.Blob(6, lRow.featureSize);
        aFace(lRow);
    }
    lTransaction.Commit();
}

}  // namespace quorvex::collection
