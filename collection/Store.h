// Where the collection keeps, per picture, its stamp, content hash and the features of its faces (per video, those
// of its tracks): the operations the refresh and the search need, so that another database can stand in for the
// SQLite file.
#pragma once

#include "CommonDefs.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::collection {

// Why a store cannot be used.
enum class IndexFault {
    Damaged,     // one of our indexes whose pages do not hold together: set aside and rebuilt
    NotAnIndex,  // a file that is no database (a picture named by mistake): never touched
    Busy,        // another writer held it beyond the wait
    Foreign,     // another program's database: never touched
    ReadOnly,    // it can be read but not written (read-only media or folder)
    CannotOpen,  // the rest: the database's own words say why
    CannotRead,
    CannotWrite,
    CannotUse,
    CannotPrepare,
    // A shared index's server: each needs its own remedy, so each is told apart.
    Unreachable,       // no server answers at the address
    LoginRefused,      // the server refused the user or the password
    NoDatabase,        // the server has no database of that name
    PermissionDenied,  // the user may not read or write the index's tables
    ConnectionLost,    // the connection broke during the run (what was committed stays)
    OtherLayout,       // tables of another version of the program, which this one does not read
};

class IndexError : public std::runtime_error {
public:
    IndexError(std::string aFile, IndexFault aFault, const std::string &aReason)
        : std::runtime_error(aReason), FFile(std::move(aFile)), FFault(aFault)
    {
    }
    const std::string &File() const { return FFile; }
    IndexFault Fault() const { return FFault; }
    // The database's own words (empty for the faults that need none).
    std::string Reason() const { return what(); }

private:
    std::string FFile;
    IndexFault FFault;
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
    float age = NAN;               // estimated, in years; not a number when unknown (an index of an earlier layout)
};

// A stretch of a video in which one face stays on screen, with features taken along it (a search compares the
// query with each of them, so that the face is seen in its several poses).
struct IndexedTrack {
    int32_t number = 0;  // from 1, in the order the tracks start
    double start = 0;    // seconds from the video's start
    double end = 0;
    float age = NAN;  // of the track's best face
    std::vector<std::vector<uint8_t>> features;
};

// One picture's (or video's) entry. A file that could not be read keeps the reason, so that an unchanged damaged
// file is reported again without being read again.
struct PictureEntry {
    int64_t id = 0;
    std::string path;  // absolute
    FileStamp stamp;
    std::string hash;  // of the file's bytes
    int32_t featureVersion = 0;
    std::string error;                 // empty when the picture was analysed
    std::vector<IndexedFace> faces;    // filled only when storing, and by FacesOf
    std::vector<IndexedTrack> tracks;  // a video's; filled only when storing, and by TracksOf
};

// Whether this run may analyse a picture, where several runs on several machines fill one store at once.
enum class Claim {
    Mine,   // analyse it: storing its entry (or Unclaim) ends the claim
    Taken,  // another run is analysing it now: its entry comes from there
    Done,   // another run stored it, with this stamp and feature version, since this run listed the entries
};

// One row of a read of the whole store: a picture with one of its faces, or with none (number 0, no feature).
// The path and feature stay in the store's buffers, valid during the call.
struct StoredRow {
    int64_t pictureId = 0;
    std::string_view path;
    int32_t number = 0;
    IMG_RECT box{};
    std::span<const uint8_t> feature;
    bool intact = true;  // the face's checksum holds
    int64_t person = 0;  // the person the face was grouped into (PersonGrouping.h); 0: none
    float age = NAN;
};

// One track of a read of every video's tracks; the path stays in the store's buffers, valid during the call.
struct StoredTrack {
    int64_t pictureId = 0;
    std::string_view path;
    IndexedTrack track;
    bool intact = true;  // the track's checksum holds
};

// A face's person, as a grouping leaves it: 0 takes its person away.
struct FacePerson {
    int64_t pictureId = 0;
    int32_t face = 0;
    int64_t person = 0;
};

// What a face's checksum covers: its number, its box and its feature, so that a flipped byte in any of them is
// noticed when it is read back (FNV-1a, 64 bits: any one changed byte changes it).
uint64_t FaceChecksum(int32_t aNumber, const IMG_RECT &aBox, std::span<const uint8_t> aFeature);
// The same for a track: its number, times and features.
uint64_t TrackChecksum(const IndexedTrack &aTrack);
// A track's features as one block (they are all of one size) and back; nullopt for a block that does not divide
// into features of that size.
std::vector<uint8_t> JoinFeatures(const std::vector<std::vector<uint8_t>> &aFeatures);
std::optional<std::vector<std::vector<uint8_t>>> SplitFeatures(std::span<const uint8_t> aBlock, size_t aFeatureSize);

// Every operation throws IndexError when the store cannot do it.
class Store {
public:
    virtual ~Store() = default;

    // Every entry, without its faces.
    virtual std::vector<PictureEntry> Pictures() = 0;
    // The faces of an entry; nullopt when one of them fails its checksum.
    virtual std::optional<std::vector<IndexedFace>> FacesOf(int64_t aPictureId) = 0;
    // The tracks of a video's entry; nullopt when one of them fails its checksum.
    virtual std::optional<std::vector<IndexedTrack>> TracksOf(int64_t aPictureId) = 0;
    // Replaces the entry of entry.path, faces and tracks included, in one transaction; returns its id, which stays the same
    // for as long as the path has an entry (other entries keep theirs).
    virtual int64_t Replace(const PictureEntry &aEntry) = 0;
    // A file whose bytes did not change but whose stamp did (touched, copied back).
    virtual void Restamp(int64_t aPictureId, const FileStamp &aStamp) = 0;
    // Removes the entries with their faces and tracks, in one transaction.
    virtual void Remove(const std::vector<int64_t> &aPictureIds) = 0;
    // Calls `row` for every entry and each of its faces, as committed, in one read transaction; the rows of an
    // entry come together.
    virtual void EachRow(const std::function<void(const StoredRow &)> &aRow) = 0;
    // Calls `track` for every track of every video, as committed, in one read transaction; an entry's tracks come
    // together.
    virtual void EachTrack(const std::function<void(const StoredTrack &)> &aTrack) = 0;
    // Sets the persons of these faces, in one transaction; the faces not named keep theirs. A face's person goes
    // with it when its entry is replaced or removed.
    virtual void SetPersons(const std::vector<FacePerson> &aFaces) = 0;
    // The highest person number of the store's faces (0: none), so that a new person never takes the number of
    // one whose faces were not grouped in this run.
    virtual int64_t HighestPerson() = 0;

    // Claims the analysis of the picture at `path`, as it is now (stamp) and as this program analyses it (feature
    // version), for this run; may be called from the refresh's worker threads. A store that one writer fills at a
    // time has no one to share the work with: every picture is this run's.
    virtual Claim ClaimPicture(const std::string &aPath, const FileStamp &aStamp, int32_t aFeatureVersion);
    // Gives up a claim whose picture is not stored (it could not be read, or the engine failed on it).
    virtual void Unclaim(const std::string &aPath);
};

}  // namespace quorvex::collection
