// The face collection: the faces of folders of pictures (and of pictures named alone), kept in an index so that a
// second search analyses only what changed. A caller opens the places it wants searched, refreshes their
// indexes and searches them:
//
//   Collection lCollection = Collection::Open(places, settings, observer);
//   lCollection.Refresh(refreshSettings, observer);
//   lCollection.Search(queryFeature, scorer, 50.0f, 0);
//
// What happens on the way (files passed over, an index damaged and rebuilt, one that cannot be written) reaches
// the caller as records through its Observer; the collection writes nothing itself and never ends the program.
#pragma once

#include "FeatureMatrix.h"
#include "IndexRefresh.h"
#include "Notice.h"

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
    Unusable,      // a place or an index could not be used (the others were searched)
    EngineFailed,  // the engine failed on a picture or could not start
    Stopped,       // the caller's stop ended the run; the indexes after it were not refreshed
};

struct OpenSettings {
    // One index for every place; without it each folder keeps its own and pictures named alone are analysed in
    // memory.
    std::optional<std::string> indexFile;
    // How long a writer waits for another process writing the same index.
    int busyTimeoutMs = 10000;
    // Whether pictures named alone without indexFile are analysed into an index kept in memory; when not (the
    // caller means to keep what it analyses), they are reported as places that cannot be used.
    bool memoryAllowed = true;
};

// A face found by a search.
struct Hit {
    std::string file;  // as shown: the place as named, joined with the path below it
    int32_t face = 0;  // its number, from 1, in the detector's order
    IMG_RECT box{};
    float similarity = 0;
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

    // The faces of similarity aMinSimilarity or more to the query, best first (ties by file, then face), at
    // most aTop of them (0: no limit).
    std::vector<Hit> Search(std::span<const uint8_t> aQuery, const Scorer &aScore, float aMinSimilarity,
                            size_t aTop) const;
    // How many faces the loaded indexes hold.
    size_t Faces() const { return FMatrix.Rows(); }

    // Groups the loaded faces into persons (PersonGrouping.h) and keeps them in the index when the places share
    // one on disk (else the observer hears PersonsNotKept and the grouping starts afresh).
    People GroupPeople(const Scorer &aScore, const PeopleSettings &aSettings, Observer &aObserver);

private:
    // The index files and what each covers.
    struct Group {
        std::string file;
        bool isDefault = false;  // a folder's own index: may give way to one in memory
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
    // The faces of one index's pictures, as the store holds them.
    struct IndexFaces {
        size_t pictures = 0;
        size_t faces = 0;
        FeatureMatrix matrix;
        std::vector<Place> places;      // one per matrix row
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

    OpenSettings FSettings;
    std::vector<Group> FGroups;
    Outcome FOpened = Outcome::Done;
    FeatureMatrix FMatrix;
    std::vector<Place> FPlaces;      // one per matrix row
    std::set<FileIdentity> FLoaded;  // the files whose faces are in the matrix: each is listed once
    int64_t FHighestPerson = 0;      // of the loaded indexes' persons
};

// A file whose first bytes announce a picture type the platform's readers take, whatever its name says.
bool LooksLikePicture(const std::string &aPath);

}  // namespace quorvex::collection
