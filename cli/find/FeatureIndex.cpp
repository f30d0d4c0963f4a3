/*
 * Keeps pictures and their faces in an SQLite file, over one connection held by the object.
 * Opening it checks that the file is an index of the current layout, and creates or rebuilds the
 * tables when it is empty or of another layout. Statement and Transaction wrap the SQLite calls:
 * errors turn into exceptions, and a change of several rows is committed whole or rolled back.
 * Faces refer to their picture by id without a foreign key, so Store and Remove delete both kinds
 * of row together.
 */
#include "FeatureIndex.h"

#include <sqlite3.h>

namespace quorvex::cli::find {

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

[[noreturn]] void Throw(sqlite3 *db, const std::string &file, int code, const std::string &what)
{
    const std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    // The low byte is the primary result code; extended codes such as SQLITE_BUSY_SNAPSHOT carry
    // detail above it and fall into the same case.
    switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: throw IndexDamaged(file + ": the index is damaged (" + reason + ")");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        throw IndexError(file + ": the index is busy: another quorvex-cli is writing it; try again when it is done");
    default: throw IndexError(file + ": " + what + ": " + reason);
    }
}

// One prepared statement; errors become IndexError or IndexDamaged.
class Statement {
public:
    Statement(sqlite3 *db, const std::string &file, const char *sql) : db_(db), file_(file)
    {
        // When this throws, the destructor does not run; a failed prepare leaves statement_ null,
        // so there is nothing to finalize.
        if (const int code = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); code != SQLITE_OK)
            Throw(db_, file_, code, "cannot read the index");
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Parameters are numbered from 1, whereas the columns read by Int, Text and Blob count from 0.
    Statement &Bind(int column, int64_t value) { return Check(sqlite3_bind_int64(statement_, column, value)); }
    Statement &Bind(int column, const std::string &text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go before the
        // statement runs.
        return Check(
            sqlite3_bind_text(statement_, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    Statement &BindBlob(int column, const void *bytes, size_t size)
    {
        // A zero-length blob, not NULL, for an empty buffer.
        return Check(bytes ? sqlite3_bind_blob64(statement_, column, bytes, size, SQLITE_TRANSIENT)
                           : sqlite3_bind_zeroblob(statement_, column, 0));
    }
    Statement &BindTextOrNull(int column, const std::string &text)
    {
        return text.empty() ? Check(sqlite3_bind_null(statement_, column)) : Bind(column, text);
    }

    // True while there is a row to read.
    bool Step()
    {
        const int code = sqlite3_step(statement_);
        if (code == SQLITE_ROW)
            return true;
        if (code != SQLITE_DONE)
            Throw(db_, file_, code, "cannot use the index");
        return false;
    }
    // Running to the end and resetting lets the same statement be bound and run again, as Store
    // does per face; the reset keeps the bound values.
    void Run()
    {
        while (Step()) {
        }
        sqlite3_reset(statement_);
    }

    int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string Text(int column) const
    {
        // The text is fetched before its length, because the fetch may convert the value and
        // change the length. NULL gives an empty string, which undoes BindTextOrNull.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
        return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
    }
    // The bytes belong to SQLite and last until the next Step or the end of the statement; a
    // zero-length blob gives a null pointer with size 0.
    const uint8_t *Blob(int column, size_t &size) const
    {
        const auto *bytes = static_cast<const uint8_t *>(sqlite3_column_blob(statement_, column));
        size = static_cast<size_t>(sqlite3_column_bytes(statement_, column));
        return bytes;
    }
    std::string BlobText(int column) const
    {
        size_t size = 0;
        const uint8_t *bytes = Blob(column, size);
        return bytes ? std::string(reinterpret_cast<const char *>(bytes), size) : std::string();
    }
    // Expects left, top, right and bottom in four adjacent columns: with firstColumn 1 it reads 1
    // to 4.
    IMG_RECT Box(int firstColumn) const
    {
        return {static_cast<int32_t>(Int(firstColumn)), static_cast<int32_t>(Int(firstColumn + 1)),
                static_cast<int32_t>(Int(firstColumn + 2)), static_cast<int32_t>(Int(firstColumn + 3))};
    }

private:
    Statement &Check(int code)
    {
        if (code != SQLITE_OK)
            Throw(db_, file_, code, "cannot write the index");
        return *this;
    }

    sqlite3 *db_;
    // A reference, so the file name must outlive the statement; FeatureIndex passes its own
    // member.
    const std::string &file_;
    sqlite3_stmt *statement_ = nullptr;
};

// A transaction that rolls back unless committed. Writers begin IMMEDIATE so that a second writer waits for the
// lock up front instead of failing halfway.
class Transaction {
public:
    Transaction(sqlite3 *db, const std::string &file, const char *begin) : db_(db), file_(file) { Exec(begin); }
    ~Transaction()
    {
        if (open_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    void Commit()
    {
        Exec("COMMIT");
        // Cleared only once COMMIT has succeeded; after a failed one the destructor still rolls
        // back.
        open_ = false;
    }

private:
    void Exec(const char *sql)
    {
        if (const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); code != SQLITE_OK)
            Throw(db_, file_, code, "cannot use the index");
    }

    sqlite3 *db_;
    const std::string &file_;
    bool open_ = true;
};

int64_t QueryInt(sqlite3 *db, const std::string &file, const char *sql)
{
    Statement statement(db, file, sql);
    return statement.Step() ? statement.Int(0) : 0;
}

}  // namespace

FeatureIndex::FeatureIndex(const std::string &file, int busyTimeoutMs) : file_(file)
{
    const int code = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    try {
        if (code != SQLITE_OK)
            Throw(db_, file_, code, "cannot open the index");
        Prepare(busyTimeoutMs);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handle is closed here; SQLite
        // can hand one out even when opening fails.
        sqlite3_close(db_);
        throw;
    }
}

FeatureIndex::~FeatureIndex()
{
    sqlite3_close(db_);
}

void FeatureIndex::Prepare(int busyTimeoutMs)
{
    // Set first, so that the queries below wait for a lock too, up to this time.
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    // Reading the header finds a file that is no database at all.
    const int64_t applicationId = QueryInt(db_, file_, "PRAGMA application_id");
    const int64_t schemaVersion = QueryInt(db_, file_, "PRAGMA user_version");
    const int64_t tables = QueryInt(db_, file_, "SELECT count(*) FROM sqlite_master");
    // A new or empty file has no tables and application id 0, and passes; only a file with content
    // must carry the id.
    if (tables > 0 && applicationId != kApplicationId)
        throw IndexError(file_ +
                         ": not a quorvex-cli index but another program's database; name another file with --index");
    // Readers never wait for the writer; a commit needs no sync of the database file.
    Execute("PRAGMA journal_mode=WAL");
    // This setting belongs to the connection and not to the file, so it is made before the early
    // return.
    Execute("PRAGMA synchronous=NORMAL");
    if (tables > 0 && schemaVersion == kSchemaVersion)
        return;
    Transaction transaction(db_, file_, "BEGIN IMMEDIATE");
    // Asked again under the write lock: another process may have built the tables while this one
    // waited, and dropping them would lose its rows.
    if (QueryInt(db_, file_, "PRAGMA user_version") != kSchemaVersion) {
        Execute("DROP TABLE IF EXISTS faces; DROP TABLE IF EXISTS pictures;");
        Execute(kSchema);
        Execute(("PRAGMA application_id=" + std::to_string(kApplicationId) +
                 "; PRAGMA user_version=" + std::to_string(kSchemaVersion))
                    .c_str());
    }
    transaction.Commit();
}

void FeatureIndex::Execute(const char *sql)
{
    if (const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); code != SQLITE_OK)
        Throw(db_, file_, code, "cannot prepare the index");
}

std::vector<PictureEntry> FeatureIndex::Pictures()
{
    Statement select(db_, file_, "SELECT id, path, size, mtime_ns, content_hash, feature_version, error FROM pictures");
    std::vector<PictureEntry> entries;
    while (select.Step()) {
        PictureEntry &entry = entries.emplace_back();
        entry.id = select.Int(0);
        entry.path = select.Text(1);
        entry.stamp = {select.Int(2), select.Int(3)};
        entry.hash = select.BlobText(4);
        entry.featureVersion = static_cast<int32_t>(select.Int(5));
        entry.error = select.Text(6);
    }
    return entries;
}

std::vector<IndexedFace> FeatureIndex::FacesOf(int64_t pictureId)
{
    Statement select(db_, file_,
                     "SELECT face, left, top, right, bottom, feature FROM faces WHERE picture_id = ? ORDER BY face");
    select.Bind(1, pictureId);
    std::vector<IndexedFace> faces;
    while (select.Step()) {
        size_t size = 0;
        const uint8_t *bytes = select.Blob(5, size);
        faces.push_back({static_cast<int32_t>(select.Int(0)), select.Box(1),
                         bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>()});
    }
    return faces;
}

// Replaces whatever the path had before, so the id returned may differ from the old one.
int64_t FeatureIndex::Store(const PictureEntry &entry)
{
    Transaction transaction(db_, file_, "BEGIN IMMEDIATE");
    // The faces go first, because their subquery finds the picture's id through the row the next
    // statement deletes.
    Statement(db_, file_, "DELETE FROM faces WHERE picture_id IN (SELECT id FROM pictures WHERE path = ?)")
        .Bind(1, entry.path)
        .Run();
    Statement(db_, file_, "DELETE FROM pictures WHERE path = ?").Bind(1, entry.path).Run();
    Statement insert(db_, file_,
                     "INSERT INTO pictures(path, size, mtime_ns, content_hash, feature_version, error) "
                     "VALUES(?, ?, ?, ?, ?, ?)");
    insert.Bind(1, entry.path).Bind(2, entry.stamp.size).Bind(3, entry.stamp.mtimeNs);
    insert.BindBlob(4, entry.hash.empty() ? nullptr : entry.hash.data(), entry.hash.size());
    insert.Bind(5, entry.featureVersion).BindTextOrNull(6, entry.error).Run();
    // Read before the faces go in, since each insert there changes the last row id.
    const int64_t id = sqlite3_last_insert_rowid(db_);
    Statement face(
        db_, file_,
        "INSERT INTO faces(picture_id, face, left, top, right, bottom, feature) VALUES(?, ?, ?, ?, ?, ?, ?)");
    for (const IndexedFace &row : entry.faces) {
        face.Bind(1, id).Bind(2, row.number).Bind(3, row.box.left).Bind(4, row.box.top).Bind(5, row.box.right);
        face.Bind(6, row.box.bottom)
            .BindBlob(7, row.feature.empty() ? nullptr : row.feature.data(), row.feature.size());
        face.Run();
    }
    transaction.Commit();
    return id;
}

// Changes the stamp alone; the hash, the faces and the id stay, and an unknown id changes nothing.
void FeatureIndex::Restamp(int64_t pictureId, const FileStamp &stamp)
{
    Statement(db_, file_, "UPDATE pictures SET size = ?, mtime_ns = ? WHERE id = ?")
        .Bind(1, stamp.size)
        .Bind(2, stamp.mtimeNs)
        .Bind(3, pictureId)
        .Run();
}

void FeatureIndex::Remove(const std::vector<int64_t> &pictureIds)
{
    if (pictureIds.empty())
        return;
    Transaction transaction(db_, file_, "BEGIN IMMEDIATE");
    Statement faces(db_, file_, "DELETE FROM faces WHERE picture_id = ?");
    Statement pictures(db_, file_, "DELETE FROM pictures WHERE id = ?");
    for (const int64_t id : pictureIds) {
        faces.Bind(1, id).Run();
        pictures.Bind(1, id).Run();
    }
    transaction.Commit();
}

void FeatureIndex::EachFaceRow(void (*face)(void *, const StoredFace &), void *context)
{
    // One read transaction for the whole walk: with WAL it sees one state of the index even if
    // another process commits meanwhile.
    Transaction transaction(db_, file_, "BEGIN");
    Statement select(db_, file_, "SELECT picture_id, face, left, top, right, bottom, feature FROM faces");
    while (select.Step()) {
        StoredFace row;
        row.pictureId = select.Int(0);
        row.number = static_cast<int32_t>(select.Int(1));
        row.box = select.Box(2);
        // row.feature points into SQLite's memory and is valid during the callback only; a
        // callback that keeps the feature must copy it.
        row.feature = select.Blob(6, row.featureSize);
        face(context, row);
    }
    transaction.Commit();
}

}  // namespace quorvex::cli::find
