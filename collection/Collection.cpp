#include "Collection.h"

#include "PersonGrouping.h"
#include "PgStore.h"
#include "SqliteStore.h"

#include "FileSystem.h"
#include "PictureFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

namespace quorvex::collection {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The damaged file is kept beside the new index for inspection, under the first name of FILE.damaged,
// FILE.damaged.1, ... that nothing has: never deleted, and never over an earlier one, since the caller may have
// named any file. Its log files go with it. Returns where it went; nullopt when it could not be moved.
std::optional<std::string> MoveAside(const std::string &aFile)
{
    for (int lNumber = 0;; ++lNumber) {
        const std::string lAside = aFile + ".damaged" + (lNumber ? "." + std::to_string(lNumber) : "");
        std::error_code lCode;
        if (fs::exists(lAside + "-wal", lCode) || fs::exists(lAside + "-shm", lCode))
            continue;
        if (::renameat2(AT_FDCWD, aFile.c_str(), AT_FDCWD, lAside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                continue;
            return std::nullopt;
        }
        for (const char *lSuffix : {"-wal", "-shm"})
            ::renameat2(AT_FDCWD, (aFile + lSuffix).c_str(), AT_FDCWD, (lAside + lSuffix).c_str(), RENAME_NOREPLACE);
        return lAside;
    }
}

Notice IndexNotice(Event aWhat, const IndexError &aError)
{
    Notice lNotice{aWhat, aError.File(), Why::None, aError.Reason()};
    lNotice.fault = aError.Fault();
    return lNotice;
}

}  // namespace

bool LooksLikePicture(const std::string &aPath)
{
    int lFd = -1;
    try {
        lFd = platform::OpenRegularFile(aPath);  // never waits on a FIFO swapped in for the file
    } catch (const platform::FileError &) {
        return false;
    }
    uint8_t lHead[12] = {};
    const ssize_t lGot = ::read(lFd, lHead, sizeof lHead);
    ::close(lFd);
    return lGot > 0 && platform::SniffPictureType(lHead, static_cast<size_t>(lGot)) != platform::PictureType::Unknown;
}

namespace {

// True when the place lies within the shared index's root (a key of it, or a path below one).
bool UnderRoot(const std::string &aPlace, const std::string &aRoot)
{
    const std::string lKey = KeyOf(aPlace);
    return aRoot == "/" || lKey == aRoot || (lKey.starts_with(aRoot) && lKey[aRoot.size()] == '/');
}

}  // namespace

Collection Collection::Open(const std::vector<std::string> &aPlaces, const OpenSettings &aSettings, Observer &aObserver)
{
    Collection lCollection;
    lCollection.FSettings = aSettings;
    const bool lShared = aSettings.indexFile && IsSharedIndex(*aSettings.indexFile);
    std::map<std::string, Group> lGroups;
    for (const std::string &lPlace : aPlaces) {
        if (lShared && !UnderRoot(lPlace, aSettings.sharedRoot)) {
            aObserver.Noticed({Event::PlaceUnusable, lPlace, Why::OutsideRoot, aSettings.sharedRoot});
            lCollection.FOpened = Outcome::Unusable;
            continue;
        }
        std::error_code lCode;
        const bool lFolder = fs::is_directory(lPlace, lCode);
        FileProblem lProblem;
        if (!lFolder && !StampOf(lPlace, lProblem)) {
            aObserver.Noticed({Event::PlaceUnusable, lPlace, lProblem.why, lProblem.detail});
            lCollection.FOpened = Outcome::Unusable;
            continue;
        }
        if (!lFolder && !aSettings.indexFile && !aSettings.memoryAllowed) {
            aObserver.Noticed({Event::PlaceUnusable, lPlace, Why::NoIndex, {}});
            lCollection.FOpened = Outcome::Unusable;
            continue;
        }
        const std::string lFile = aSettings.indexFile ? *aSettings.indexFile
                                  : lFolder           ? (fs::path(lPlace) / kDefaultIndexName).string()
                                                      : kMemoryIndex;
        // One group per file, however its places name it ("photos", "./photos/").
        Group &lGroup = lGroups[lFile == kMemoryIndex || lShared ? lFile : KeyOf(lFile)];
        if (lGroup.file.empty()) {
            lGroup.file = lFile;
            lGroup.shown = lShared ? SharedIndexName(lFile) : lFile;
            lGroup.shared = lShared;
        }
        lGroup.isDefault = !aSettings.indexFile && lFolder;
        (lFolder ? lGroup.folders : lGroup.pictures).push_back(lPlace);
    }
    for (auto &[file, group] : lGroups)
        lCollection.FGroups.push_back(std::move(group));
    return lCollection;
}

Outcome Collection::Refresh(const RefreshSettings &aSettings, Observer &aObserver, bool aLoadFaces)
{
    Outcome lWorst = FOpened;
    for (const Group &lGroup : FGroups) {
        lWorst = std::max(lWorst, RefreshGroup(lGroup, aSettings, aObserver, aLoadFaces));
        if (lWorst == Outcome::Stopped)
            break;
    }
    return lWorst;
}

Outcome Collection::RefreshGroup(const Group &aGroup, const RefreshSettings &aSettings, Observer &aObserver,
                                 bool aLoadFaces)
{
    for (int lAttempt = 0;; ++lAttempt) {
        try {
            std::unique_ptr<Store> lStore = OpenStore(aGroup, aObserver);
            return RefreshStore(*lStore, aGroup, aSettings, aObserver, aLoadFaces);
        } catch (const IndexError &lError) {
            // A folder's own index is ours by its name, whatever its bytes: rebuilt. A file the caller named is
            // set aside only when it is one of our indexes.
            const bool lDamaged =
                lError.Fault() == IndexFault::Damaged || (aGroup.isDefault && lError.Fault() == IndexFault::NotAnIndex);
            if (!lDamaged) {
                aObserver.Noticed(IndexNotice(Event::IndexUnusable, lError));
                return lError.Fault() == IndexFault::ConnectionLost ? Outcome::ConnectionLost : Outcome::Unusable;
            }
            Notice lNotice = IndexNotice(Event::IndexDamaged, lError);
            lNotice.fault = IndexFault::Damaged;
            aObserver.Noticed(lNotice);
            if (lAttempt > 0 || aGroup.file == kMemoryIndex)
                return Outcome::Unusable;
            const std::optional<std::string> lAside = MoveAside(aGroup.file);
            if (!lAside) {
                aObserver.Noticed(IndexNotice(Event::IndexUnusable,
                                              IndexError(aGroup.file, IndexFault::CannotWrite, std::strerror(errno))));
                return Outcome::Unusable;
            }
            aObserver.Noticed({Event::IndexSetAside, aGroup.file, Why::None, *lAside});
        }
    }
}

// An index that can be read but not written (read-only media) is searched as a copy in memory; a folder's own
// index that cannot be used at all (a read-only folder without one) gives way to an empty one in memory.
std::unique_ptr<Store> Collection::OpenStore(const Group &aGroup, Observer &aObserver) const
{
    if (aGroup.shared)
        return std::make_unique<PgStore>(aGroup.file, FSettings.sharedRoot);
    try {
        auto lStore = std::make_unique<SqliteStore>(aGroup.file, FSettings.busyTimeoutMs);
        if (lStore->Rebuilt())
            aObserver.Noticed({Event::IndexRebuilt, aGroup.file, Why::None, {}});
        return lStore;
    } catch (const IndexError &lError) {
        if (lError.Fault() == IndexFault::ReadOnly) {
            try {
                std::unique_ptr<SqliteStore> lCopy = SqliteStore::CopyOf(aGroup.file);
                aObserver.Noticed(IndexNotice(Event::IndexReadOnly, lError));
                return lCopy;
            } catch (const IndexError &lCopyError) {
                if (!aGroup.isDefault || lCopyError.Fault() == IndexFault::Damaged)
                    throw;
            }
        } else if (lError.Fault() == IndexFault::Damaged || lError.Fault() == IndexFault::NotAnIndex ||
                   !aGroup.isDefault) {
            throw;
        }
        aObserver.Noticed(IndexNotice(Event::IndexInMemory, lError));
        return std::make_unique<SqliteStore>(kMemoryIndex);
    }
}

// The files of a group's places, each once however many places lead to it (the first place names it).
std::vector<FoundFile> Collection::FilesOf(const Group &aGroup, std::vector<std::string> &aScopes, Observer &aObserver,
                                           Outcome &aWorst) const
{
    std::vector<FoundFile> lFiles;
    // An index file among the pictures, and its logs, are passed over silently; a shared index has none.
    const std::string lIndexName = aGroup.shared ? "" : fs::path(aGroup.file).filename().string();
    const auto lQuiet = [&lIndexName](const fs::path &aPath) {
        return !lIndexName.empty() && aPath.filename().string().rfind(lIndexName, 0) == 0;
    };
    for (const std::string &lFolder : aGroup.folders) {
        WalkResult lWalk = WalkFolder(lFolder, lQuiet);
        for (const Notice &lNotice : lWalk.skipped)
            aObserver.Noticed(lNotice);
        lFiles.insert(lFiles.end(), lWalk.files.begin(), lWalk.files.end());
        aScopes.push_back(KeyOf(lFolder));
    }
    for (const std::string &lPicture : aGroup.pictures) {
        // The picture was there when the places were opened, but an earlier index's refresh takes time.
        FileProblem lProblem;
        FileIdentity lIdentity;
        if (const std::optional<FileStamp> lStamp = StampOf(lPicture, lProblem, &lIdentity)) {
            lFiles.push_back({lPicture, KeyOf(lPicture), *lStamp, lIdentity});
        } else {
            aObserver.Noticed({Event::PlaceUnusable, lPicture, lProblem.why, lProblem.detail});
            aWorst = Outcome::Unusable;
        }
        aScopes.push_back(KeyOf(lPicture));
    }
    std::set<FileIdentity> lSeen;
    std::erase_if(lFiles, [&lSeen](const FoundFile &aFile) { return !lSeen.insert(aFile.identity).second; });
    return lFiles;
}

Outcome Collection::RefreshStore(Store &aStore, const Group &aGroup, RefreshSettings aSettings, Observer &aObserver,
                                 bool aLoadFaces)
{
    const Clock::time_point lStart = Clock::now();
    Outcome lWorst = Outcome::Done;
    std::vector<std::string> lScopes;
    const std::vector<FoundFile> lFiles = FilesOf(aGroup, lScopes, aObserver, lWorst);
    FilesByKey lByKey;
    for (const FoundFile &lFile : lFiles)
        lByKey.emplace(lFile.key, &lFile);

    aSettings.progress = [&aObserver](size_t aDone, size_t aTotal, size_t aFaces) {
        aObserver.Progressed(aDone, aTotal, aFaces);
    };
    // A folder's own index holds that folder's pictures and nothing else: an entry outside it was left by the folder
    // under an earlier name (moved or copied) and goes, once the pictures it knows by content have been taken over.
    if (aGroup.isDefault)
        lScopes = {"/"};
    RefreshResult lResult = collection::Refresh(aStore, lFiles, lScopes, aSettings);
    for (const Notice &lNotice : lResult.notices)
        aObserver.Noticed(lNotice);
    IndexFaces lFaces = Read(aStore, lByKey, aLoadFaces);
    if (!lFaces.damaged.empty() && !lResult.stopped) {
        // Stored features that fail their checksum: those pictures are analysed again, the rest stays.
        std::vector<FoundFile> lAgain;
        for (const std::string &lKey : lFaces.keys) {
            lAgain.push_back(*lByKey.at(lKey));
            aObserver.Noticed({Event::FeatureDamaged, lAgain.back().shown, Why::None, {}});
        }
        aStore.Remove(lFaces.damaged);
        const RefreshResult lRedone = collection::Refresh(aStore, lAgain, {}, aSettings);
        for (const Notice &lNotice : lRedone.notices)
            aObserver.Noticed(lNotice);
        lResult.analysed += lRedone.analysed;
        lResult.reused += lRedone.reused;
        lResult.stopped = lRedone.stopped;
        if (lResult.engineError.empty())
            lResult.engineError = lRedone.engineError;
        lFaces = Read(aStore, lByKey, aLoadFaces);
    }
    // Only now, once the whole index was read: a read that failed halfway leaves nothing behind to list twice.
    FMatrix.Append(lFaces.matrix);
    FHighestPerson = std::max(FHighestPerson, aStore.HighestPerson());
    FPlaces.insert(FPlaces.end(), lFaces.places.begin(), lFaces.places.end());
    FTracks.insert(FTracks.end(), std::make_move_iterator(lFaces.tracks.begin()),
                   std::make_move_iterator(lFaces.tracks.end()));
    for (const FoundFile &lFile : lFiles)
        FLoaded.insert(lFile.identity);

    IndexSummary lSummary;
    lSummary.file = aGroup.shown;
    lSummary.pictures = lFaces.pictures;
    lSummary.faces = lFaces.faces;
    lSummary.analysed = lResult.analysed;
    lSummary.reused = lResult.reused;
    lSummary.removed = lResult.removed;
    lSummary.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lStart);
    lSummary.stopped = lResult.stopped;
    lSummary.engineError = lResult.engineError;
    aObserver.Refreshed(lSummary);
    if (lResult.stopped)
        return Outcome::Stopped;
    if (!lResult.engineError.empty())
        return Outcome::EngineFailed;
    return lWorst;
}

// The faces of the group's files as the index holds them once the refresh is done: by path, whoever stored them
// (this run, or another process at the same time). Files already listed through an earlier index are not
// listed again.
Collection::IndexFaces Collection::Read(Store &aStore, const FilesByKey &aFiles, bool aLoadFaces) const
{
    IndexFaces lFaces;
    int64_t lEntry = -1;
    const FoundFile *lFile = nullptr;
    aStore.EachRow([&](const StoredRow &aRow) {
        if (aRow.pictureId != lEntry) {
            lEntry = aRow.pictureId;
            const auto lFound = aFiles.find(std::string(aRow.path));
            lFile = lFound == aFiles.end() ? nullptr : lFound->second;
            lFaces.pictures += lFile != nullptr;
        }
        if (!lFile || aRow.number == 0)
            return;
        if (!aRow.intact) {
            if (lFaces.damaged.empty() || lFaces.damaged.back() != aRow.pictureId) {
                lFaces.damaged.push_back(aRow.pictureId);
                lFaces.keys.push_back(lFile->key);
            }
            return;
        }
        ++lFaces.faces;
        if (aLoadFaces && !FLoaded.count(lFile->identity) && lFaces.matrix.Add(aRow.feature))
            lFaces.places.push_back({lFile->shown, aRow.number, aRow.box, aRow.pictureId, aRow.person, aRow.age});
    });
    ReadTracks(aStore, aFiles, aLoadFaces, lFaces);
    return lFaces;
}

void Collection::ReadTracks(Store &aStore, const FilesByKey &aFiles, bool aLoadFaces, IndexFaces &aFaces) const
{
    aStore.EachTrack([&](const StoredTrack &aTrack) {
        const auto lFound = aFiles.find(std::string(aTrack.path));
        if (lFound == aFiles.end())
            return;
        const FoundFile &lFile = *lFound->second;
        if (!aTrack.intact) {
            if (std::find(aFaces.damaged.begin(), aFaces.damaged.end(), aTrack.pictureId) == aFaces.damaged.end()) {
                aFaces.damaged.push_back(aTrack.pictureId);
                aFaces.keys.push_back(lFile.key);
            }
            return;
        }
        if (aLoadFaces && !FLoaded.count(lFile.identity))
            aFaces.tracks.push_back({lFile.shown, aTrack.track});
    });
}

size_t Collection::TrackFeatures() const
{
    size_t lFeatures = 0;
    for (const TrackPlace &lPlace : FTracks)
        lFeatures += lPlace.track.features.size();
    return lFeatures;
}

std::vector<Segment> Collection::SearchVideos(std::span<const uint8_t> aQuery, const Scorer &aScore,
                                              const SearchSettings &aSettings) const
{
    const size_t lSearched = FMatrix.Rows() + TrackFeatures();
    std::vector<Segment> lSegments;
    for (const TrackPlace &lPlace : FTracks) {
        // The best of the features kept along the track: the face in the pose most like the query's.
        std::optional<float> lBest;
        for (const std::vector<uint8_t> &lFeature : lPlace.track.features)
            if (const std::optional<float> lSimilarity = aScore(aQuery, lFeature);
                lSimilarity && (!lBest || *lSimilarity > *lBest))
                lBest = lSimilarity;
        if (!lBest || *lBest < aSettings.minSimilarity)
            continue;
        lSegments.push_back({lPlace.file, lPlace.track.start, lPlace.track.end, *lBest,
                             JudgeTrack(*lBest, lPlace.track.age, lSearched, aSettings.verdict)});
    }
    if (aSettings.top > 0 && lSegments.size() > aSettings.top) {
        std::stable_sort(lSegments.begin(), lSegments.end(),
                         [](const Segment &a, const Segment &b) { return a.similarity > b.similarity; });
        lSegments.resize(aSettings.top);
    }
    std::stable_sort(lSegments.begin(), lSegments.end(), [](const Segment &a, const Segment &b) {
        return a.file != b.file ? a.file < b.file : a.start < b.start;
    });
    return lSegments;
}

std::vector<Hit> Collection::Search(std::span<const uint8_t> aQuery, const Scorer &aScore,
                                    const SearchSettings &aSettings) const
{
    std::vector<Match> lMatches = BestMatches(FMatrix, aQuery, aScore, aSettings.minSimilarity, aSettings.top);
    std::stable_sort(lMatches.begin(), lMatches.end(), [this](const Match &a, const Match &b) {
        if (a.similarity != b.similarity)
            return a.similarity > b.similarity;
        const Place &lA = FPlaces[a.row], &lB = FPlaces[b.row];
        return lA.file != lB.file ? lA.file < lB.file : lA.face < lB.face;
    });
    // Each picture's file is listed once, so its name tells its faces from other pictures'.
    std::map<std::string_view, size_t> lPictures;
    std::vector<Candidate> lCandidates;
    for (const Match &lMatch : lMatches) {
        const Place &lPlace = FPlaces[lMatch.row];
        const size_t lPicture = lPictures.emplace(lPlace.file, lPictures.size()).first->second;
        lCandidates.push_back({lMatch.row, lMatch.similarity, lPicture, lPlace.age});
    }
    std::vector<Hit> lHits;
    VerdictSettings lVerdict = aSettings.verdict;
    lVerdict.alsoSearched = TrackFeatures();
    for (const Judged &lJudged : Judge(FMatrix, aQuery, lCandidates, aScore, lVerdict)) {
        const Place &lPlace = FPlaces[lJudged.face.row];
        lHits.push_back({lPlace.file, lPlace.face, lPlace.box, lJudged.face.similarity, lJudged.rank, lJudged.verdict});
    }
    return lHits;
}

// Persons are numbered per index: they are kept only when every place is in one index on disk.
People Collection::GroupPeople(const Scorer &aScore, const PeopleSettings &aSettings, Observer &aObserver)
{
    const bool lKeep = FGroups.size() == 1 && FGroups.front().file != kMemoryIndex;
    if (!lKeep && !FGroups.empty())
        aObserver.Noticed({Event::PersonsNotKept, FGroups.front().shown, Why::None, {}});
    std::vector<GroupingFace> lInfo(FPlaces.size());
    std::map<std::string, size_t> lPictures;
    for (size_t lRow = 0; lRow < FPlaces.size(); ++lRow) {
        lInfo[lRow].picture = lPictures.emplace(FPlaces[lRow].file, lPictures.size()).first->second;
        lInfo[lRow].person = lKeep ? FPlaces[lRow].person : 0;
        lInfo[lRow].age = FPlaces[lRow].age;
    }
    const SimilarityCurve lCurve(aScore);
    const std::vector<int64_t> lPersons =
        GroupPersons(FMatrix, lInfo, lCurve, aSettings.regroup || !lKeep, lKeep ? FHighestPerson : 0);
    if (lKeep)
        KeepPersons(lPersons, aObserver);
    return ListPeople(lPersons, aSettings.minFaces, lCurve);
}

// Writes the grouping to the places' index; one that cannot be written now leaves the persons ungrouped there
// (the next run groups them again).
void Collection::KeepPersons(const std::vector<int64_t> &aPersons, Observer &aObserver) const
{
    std::vector<FacePerson> lChanged;
    for (size_t lRow = 0; lRow < FPlaces.size(); ++lRow)
        if (aPersons[lRow] != FPlaces[lRow].person)
            lChanged.push_back({FPlaces[lRow].pictureId, FPlaces[lRow].face, aPersons[lRow]});
    if (lChanged.empty())
        return;
    try {
        OpenStore(FGroups.front(), aObserver)->SetPersons(lChanged);
    } catch (const IndexError &lError) {
        aObserver.Noticed(IndexNotice(Event::IndexUnusable, lError));
    }
}

People Collection::ListPeople(const std::vector<int64_t> &aPersons, size_t aMinFaces,
                              const SimilarityCurve &aCurve) const
{
    std::map<int64_t, std::vector<size_t>> lMembers;
    People lPeople;
    std::vector<size_t> lAlone;
    for (size_t lRow = 0; lRow < aPersons.size(); ++lRow)
        (aPersons[lRow] > 0 ? lMembers[aPersons[lRow]] : lAlone).push_back(lRow);
    const auto lFace = [this](size_t aRow, float aSimilarity) {
        const Place &lPlace = FPlaces[aRow];
        return PersonFace{lPlace.file, lPlace.face, lPlace.box, aSimilarity};
    };
    for (const auto &[lNumber, lRows] : lMembers) {
        if (lRows.size() < aMinFaces) {
            lAlone.insert(lAlone.end(), lRows.begin(), lRows.end());
            continue;
        }
        Person &lPerson = lPeople.persons.emplace_back();
        lPerson.number = lNumber;
        const std::vector<float> lCentrality = Centrality(FMatrix, lRows, aCurve);
        for (size_t i = 0; i < lRows.size(); ++i)
            lPerson.faces.push_back(lFace(lRows[i], lCentrality[i]));
        std::stable_sort(lPerson.faces.begin(), lPerson.faces.end(),
                         [](const PersonFace &a, const PersonFace &b) { return a.similarity > b.similarity; });
    }
    for (const size_t lRow : lAlone)
        lPeople.unsorted.push_back(lFace(lRow, NAN));
    std::sort(lPeople.unsorted.begin(), lPeople.unsorted.end(), [](const PersonFace &a, const PersonFace &b) {
        return a.file != b.file ? a.file < b.file : a.face < b.face;
    });
    return lPeople;
}

}  // namespace quorvex::collection
