// The collection's store in an SQLite file: per picture its size, modification time, content hash and the
// features of its faces, so that a second search analyses only what changed.
#pragma once

#include "Store.h"

#include <string>

struct sqlite3;

namespace quorvex::collection {

class SqliteStore : public Store {
public:
    // Opens or creates `file` (":memory:" keeps the index in memory only). A second process writing the same
    // file is waited for up to `aBusyTimeoutMs`. Throws IndexError.
    explicit SqliteStore(const std::string &aFile, int aBusyTimeoutMs = 10000);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    std::vector<PictureEntry> Pictures() override;
    std::vector<IndexedFace> FacesOf(int64_t aPictureId) override;
    int64_t Replace(const PictureEntry &aEntry) override;
    void Restamp(int64_t aPictureId, const FileStamp &aStamp) override;
    void Remove(const std::vector<int64_t> &aPictureIds) override;
    void EachFace(const std::function<void(const StoredFace &)> &aFace) override;

private:
    void Prepare(int aBusyTimeoutMs);
    void Execute(const char *aSql);

    std::string FFile;
    sqlite3 *FDb = nullptr;
};

}  // namespace quorvex::collection
