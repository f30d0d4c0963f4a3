// The collection's store in an SQLite file: per picture its size, modification time, content hash and the
// features of its faces (per video, of its tracks), so that a second search analyses only what changed.
#pragma once

#include "Store.h"

#include <memory>
#include <string>

struct sqlite3;

namespace quorvex::collection {

class SqliteStore : public Store {
public:
    // Opens or creates `file` (":memory:" keeps the index in memory only). A second process writing the same
    // file is waited for up to `aBusyTimeoutMs`. Throws IndexError: NotAnIndex for a file that is neither empty
    // nor an SQLite database (it is not touched), ReadOnly for one that can be read but not written.
    explicit SqliteStore(const std::string &aFile, int aBusyTimeoutMs = 10000);
    // A copy in memory of the index in `file`, read without writing anything beside it (read-only media).
    static std::unique_ptr<SqliteStore> CopyOf(const std::string &aFile);
    // True when the file held an index of an earlier layout, which was dropped to be built afresh.
    bool Rebuilt() const { return FRebuilt; }
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    std::vector<PictureEntry> Pictures() override;
    std::optional<std::vector<IndexedFace>> FacesOf(int64_t aPictureId) override;
    std::optional<std::vector<IndexedTrack>> TracksOf(int64_t aPictureId) override;
    int64_t Replace(const PictureEntry &aEntry) override;
    void Restamp(int64_t aPictureId, const FileStamp &aStamp) override;
    void Remove(const std::vector<int64_t> &aPictureIds) override;
    void EachRow(const std::function<void(const StoredRow &)> &aRow) override;
    void EachTrack(const std::function<void(const StoredTrack &)> &aTrack) override;
    void SetPersons(const std::vector<FacePerson> &aFaces) override;
    int64_t HighestPerson() override;

private:
    void Prepare(int aBusyTimeoutMs);
    void Execute(const char *aSql);

    std::string FFile;
    sqlite3 *FDb = nullptr;
    bool FRebuilt = false;
};

}  // namespace quorvex::collection
