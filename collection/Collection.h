// The face collection: the faces of folders of pictures and videos (and of pictures and videos named alone), kept in
// an index so that a second search analyses only what changed. A caller opens the places it wants searched, refreshes their
// indexes and searches them:
//
//   Collection lCollection = Collection::Open(places, settings, observer);
//   lCollection.Refresh(refreshSettings, observer);
//   lCollection.Search(queryFeature, scorer, searchSettings);
//
// What happens on the way (files passed over, an index damaged and rebuilt, one that cannot be written) reaches
// the caller as records through its Observer; the collection writes nothing itself and never ends the program.
#pragma once

#include "FeatureMatrix.h"
#include "IndexRefresh.h"
#include "Notice.h"
#include "Verdicts.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex::collection {

// A folder's own index, unless the caller names one for all places.
constexpr const char *kDefaultIndexName = ".quorvex-index.sqlite";
// The name of an index kept in memory only: pictures named alone, or a folder whose index cannot be used.
constexpr const char *kMemoryIndex = ":memory:";

// One index file brought up to date.
struct IndexSummary {
    std::string file;     // as the caller named it (a folder's own: the folder as named, joined with its name)
    size_t pictures = 0;  // the pictures its places hold
    size_t faces = 0;     // their faces
    size_t analysed = 0;  // pictures read and analysed in this run
    size_t reused = 0;    // new or changed files whose content was already known
    size_t removed = 0;   // entries dropped
    std::chrono::milliseconds elapsed{};
    bool stopped = false;     // the caller's stop ended the analysis early (what was analysed is kept)
    std::string engineError;  // the first engine failure; empty when none
};

// Told what the collection does, on the calling thread, in order.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void Noticed(const Notice &aNotice) = 0;
    // During an index's refresh, after each picture: pictures done, of total, faces found.
    virtual void Progressed(size_t aDone, size_t aTotal, size_t aFaces) = 0;
    virtual void Refreshed(const IndexSummary &aSummary) = 0;
};

// The worst that happened to a run, in rising order.
enum class Outcome {
    Done,
    Unusable,        // a place or an index could not be used (the others were searched)
    EngineFailed,    // the engine failed on a picture or could not start
    ConnectionLost,  // a shared index's server went away during the run (what was stored stays)
    Stopped,         // the caller's stop ended the run; the indexes after it were not refreshed
};

struct OpenSettings {
    // One index for every place (a file, or a PostgreSQL connection string: IsSharedIndex); without it each
    // folder keeps its own and pictures named alone are analysed in memory.
    std::optional<std::string> indexFile;
    // How long a writer waits for another process writing the same index.
    int busyTimeoutMs = 10000;
    // Whether pictures named alone without indexFile are analysed into an index kept in memory; when not (the
    // caller means to keep what it analyses), they are reported as places that cannot be used.
    bool memoryAllowed = true;
    // With a shared index: this machine's place of the archive, which the stored paths lie below (absolute and
    // lexically normal); places outside it are not searched.
    std::string sharedRoot = "/";
};

// A face found by a search.
struct Hit {
    std::string file;  // as shown: the place as named, joined with the path below it
    int32_t face = 0;  // its number, from 1, in the detector's order
    IMG_RECT box{};
    float similarity = 0;
    size_t rank = 0;  // from 1, in the order the hits are listed
    Verdict verdict = Verdict::Possible;
};

// A stretch of a video in which a face like the query's is on screen: one track of it.
struct Segment {
    std::string file;  // as shown, as a Hit's
    double start = 0;  // seconds from the video's start
    double end = 0;
    float similarity = 0;  // the best of the query's with the features along the track
    Verdict verdict = Verdict::Possible;
};

struct SearchSettings {
    // The faces of this similarity or more are listed, at most `top` of them (0: no limit), the nearest first.
    float minSimilarity = 0;
    size_t top = 0;
    VerdictSettings verdict;
};

// A face of a person, or one that stands alone.
struct PersonFace {
    std::string file;
    int32_t face = 0;
    IMG_RECT box{};
    float similarity = NAN;  // its mean similarity to the person's other faces; not a number when alone
};

struct Person {
    int64_t number = 0;
    std::vector<PersonFace> faces;  // the face most like the others first
};

class SimilarityCurve;

struct PeopleSettings {
    size_t minFaces = 2;   // a person with fewer faces (2 or more) is listed with the faces that stand alone
    bool regroup = false;  // group every face afresh instead of keeping the persons of earlier groupings
};

struct People {
    std::vector<Person> persons;       // by number
    std::vector<PersonFace> unsorted;  // by file, then face
};

class Collection {
public:
    // Sorts the places into index files; a place that cannot be used is noticed and left out.
    static Collection Open(const std::vector<std::string> &aPlaces, const OpenSettings &aSettings, Observer &aObserver);

    // Brings the indexes up to date, one after the other, and loads their faces for Search (unless
    // aLoadFaces is false: the summaries still count them). The progress member of aSettings is replaced by the
    // observer's.
    Outcome Refresh(const RefreshSettings &aSettings, Observer &aObserver, bool aLoadFaces = true);

    // The faces near the query that the settings list, each with its verdict, in rank order (equal evidence by
    // similarity, then file, then face).
    std::vector<Hit> Search(std::span<const uint8_t> aQuery, const Scorer &aScore,
                            const SearchSettings &aSettings) const;
    // The videos' tracks that the settings list (their similarity as a face's, and `top` of them at most, the
    // most similar), each with its verdict, by file and start.
    std::vector<Segment> SearchVideos(std::span<const uint8_t> aQuery, const Scorer &aScore,
                                      const SearchSettings &aSettings) const;
    // How many faces the loaded indexes hold, and how many videos' tracks.
    size_t Faces() const { return FMatrix.Rows(); }
    size_t Tracks() const { return FTracks.size(); }

    // Groups the loaded faces into persons (PersonGrouping.h) and keeps them in the index when the places share
    // one on disk (else the observer hears PersonsNotKept and the grouping starts afresh).
    People GroupPeople(const Scorer &aScore, const PeopleSettings &aSettings, Observer &aObserver);

private:
    // The index files and what each covers.
    struct Group {
        std::string file;
        std::string shown;       // the file, or a shared index's server without its password
        bool isDefault = false;  // a folder's own index: may give way to one in memory
        bool shared = false;     // a PostgreSQL database
        std::vector<std::string> folders;
        std::vector<std::string> pictures;
    };
    struct Place {
        std::string file;  // as shown
        int32_t face = 0;
        IMG_RECT box{};
        int64_t pictureId = 0;  // its entry in its index
        int64_t person = 0;     // as kept in the index
        float age = NAN;
    };
    struct TrackPlace {
        std::string file;  // as shown
        IndexedTrack track;
    };
    // The faces of one index's pictures and the tracks of its videos, as the store holds them.
    struct IndexFaces {
        size_t pictures = 0;
        size_t faces = 0;
        FeatureMatrix matrix;
        std::vector<Place> places;  // one per matrix row
        std::vector<TrackPlace> tracks;
        std::vector<int64_t> damaged;   // entries with a face that fails its checksum
        std::vector<std::string> keys;  // and their files' keys
    };
    using FilesByKey = std::unordered_map<std::string, const FoundFile *>;

    void KeepPersons(const std::vector<int64_t> &aPersons, Observer &aObserver) const;
    People ListPeople(const std::vector<int64_t> &aPersons, size_t aMinFaces, const SimilarityCurve &aCurve) const;
    Outcome RefreshGroup(const Group &aGroup, const RefreshSettings &aSettings, Observer &aObserver, bool aLoadFaces);
    std::unique_ptr<Store> OpenStore(const Group &aGroup, Observer &aObserver) const;
    Outcome RefreshStore(Store &aStore, const Group &aGroup, RefreshSettings aSettings, Observer &aObserver,
                         bool aLoadFaces);
    std::vector<FoundFile> FilesOf(const Group &aGroup, std::vector<std::string> &aScopes, Observer &aObserver,
                                   Outcome &aWorst) const;
    IndexFaces Read(Store &aStore, const FilesByKey &aFiles, bool aLoadFaces) const;
    void ReadTracks(Store &aStore, const FilesByKey &aFiles, bool aLoadFaces, IndexFaces &aFaces) const;
    size_t TrackFeatures() const;

    OpenSettings FSettings;
    std::vector<Group> FGroups;
    Outcome FOpened = Outcome::Done;
    FeatureMatrix FMatrix;
    std::vector<Place> FPlaces;  // one per matrix row
    std::vector<TrackPlace> FTracks;
    std::set<FileIdentity> FLoaded;  // the files whose faces are in the matrix: each is listed once
    int64_t FHighestPerson = 0;      // of the loaded indexes' persons
};

// A file whose first bytes announce a picture type the platform's readers take, whatever its name says.
bool LooksLikePicture(const std::string &aPath);

}  // namespace quorvex::collection
