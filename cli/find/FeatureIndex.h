// The feature index of `find` and `index`: an SQLite file that keeps, per picture, its size, modification time,
// content hash and the features of its faces, so that a second search analyses only what changed.
#pragma once

#include "CommonDefs.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace quorvex::cli::find {

// The index cannot be used: busy beyond the wait, unwritable, or another program's database.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The index file is damaged (not a database, or a database whose pages do not hold together).
class IndexDamaged : public IndexError {
public:
    using IndexError::IndexError;
};

// What a file looked like on disk when it was analysed.
struct FileStamp {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp &) const = default;
};

struct IndexedFace {
    int32_t number = 0;  // from 1, in the detector's order (faces without a feature keep their number)
    IMG_RECT box{};
    std::vector<uint8_t> feature;  // the recognition library's feature bytes
};

// One picture's entry. A picture that could not be read keeps the reason, so that an unchanged damaged file is
// reported again without being read again.
struct PictureEntry {
    int64_t id = 0;
    std::string path;  // absolute
    FileStamp stamp;
    std::string hash;  // of the file's bytes
    int32_t featureVersion = 0;
    std::string error;               // empty when the picture was analysed
    std::vector<IndexedFace> faces;  // filled only when storing, and by FacesOf
};

// One face as a search loads it; the feature stays in the caller's buffer.
struct StoredFace {
    int64_t pictureId = 0;
    int32_t number = 0;
    IMG_RECT box{};
    const uint8_t *feature = nullptr;
    size_t featureSize = 0;
};

class FeatureIndex {
public:
    // Opens or creates `file` (":memory:" keeps the index in memory only). A second process writing the same
    // file is waited for up to `aBusyTimeoutMs`. Throws IndexDamaged or IndexError.
    explicit FeatureIndex(const std::string &aFile, int aBusyTimeoutMs = 10000);
    ~FeatureIndex();
    FeatureIndex(const FeatureIndex &) = delete;
    FeatureIndex &operator=(const FeatureIndex &) = delete;

    // Every entry, without its faces.
    std::vector<PictureEntry> Pictures();
    std::vector<IndexedFace> FacesOf(int64_t aPictureId);
    // Replaces the entry of entry.path, faces included, in one transaction; returns its id.
    int64_t Store(const PictureEntry &aEntry);
    // A file whose bytes did not change but whose stamp did (touched, copied back).
    void Restamp(int64_t aPictureId, const FileStamp &aStamp);
    // Removes the entries and their faces, in one transaction.
    void Remove(const std::vector<int64_t> &aPictureIds);
    // Calls `face` for every stored face, in one read transaction. The feature bytes are valid during the call.
    template <typename F> void EachFace(F &&aFace)
    {
        EachFaceRow([](void *aContext, const StoredFace &aRow) { (*static_cast<F *>(aContext))(aRow); }, &aFace);
    }

private:
    void EachFaceRow(void (*aFace)(void *, const StoredFace &), void *aContext);
    void Prepare(int aBusyTimeoutMs);
    void Execute(const char *aSql);

    std::string FFile;
    sqlite3 *FDb = nullptr;
};

}  // namespace quorvex::cli::find
