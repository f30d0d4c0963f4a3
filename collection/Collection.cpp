#include "Collection.h"

#include "SqliteStore.h"

#include "PictureFile.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

namespace quorvex::collection {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The damaged file is kept beside the new index for inspection; never deleted, since the caller may have named
// any file.
std::string MoveAside(const std::string &aFile)
{
    const std::string lAside = aFile + ".damaged";
    std::error_code lCode;
    fs::rename(aFile, lAside, lCode);
    for (const char *lSuffix : {"-wal", "-shm"})
        fs::remove(aFile + lSuffix, lCode);
    return lAside;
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
    uint8_t lHead[12] = {};
    std::FILE *lFile = std::fopen(aPath.c_str(), "rb");
    if (!lFile)
        return false;
    const size_t lGot = std::fread(lHead, 1, sizeof lHead, lFile);
    std::fclose(lFile);
    return platform::SniffPictureType(lHead, lGot) != platform::PictureType::Unknown;
}

Collection Collection::Open(const std::vector<std::string> &aPlaces, const OpenSettings &aSettings, Observer &aObserver)
{
    Collection lCollection;
    lCollection.FSettings = aSettings;
    std::map<std::string, Group> lGroups;
    for (const std::string &lPlace : aPlaces) {
        std::error_code lCode;
        const bool lFolder = fs::is_directory(lPlace, lCode);
        FileProblem lProblem;
        if (!lFolder && !StampOf(lPlace, lProblem)) {
            aObserver.Noticed({Event::PlaceUnusable, lPlace, lProblem.why, lProblem.detail});
            lCollection.FOpened = Outcome::Unusable;
            continue;
        }
        const std::string lFile = aSettings.indexFile ? *aSettings.indexFile
                                  : lFolder           ? (fs::path(lPlace) / kDefaultIndexName).string()
                                                      : kMemoryIndex;
        Group &lGroup = lGroups[lFile];
        lGroup.file = lFile;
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
            if (lError.Fault() != IndexFault::Damaged) {
                aObserver.Noticed(IndexNotice(Event::IndexUnusable, lError));
                return Outcome::Unusable;
            }
            aObserver.Noticed(IndexNotice(Event::IndexDamaged, lError));
            if (lAttempt > 0 || aGroup.file == kMemoryIndex)
                return Outcome::Unusable;
            aObserver.Noticed({Event::IndexSetAside, aGroup.file, Why::None, MoveAside(aGroup.file)});
        }
    }
}

// A folder's own index that cannot be written (a read-only folder) gives way to one in memory.
std::unique_ptr<Store> Collection::OpenStore(const Group &aGroup, Observer &aObserver) const
{
    try {
        return std::make_unique<SqliteStore>(aGroup.file, FSettings.busyTimeoutMs);
    } catch (const IndexError &lError) {
        if (lError.Fault() == IndexFault::Damaged || !aGroup.isDefault)
            throw;
        aObserver.Noticed(IndexNotice(Event::IndexInMemory, lError));
        return std::make_unique<SqliteStore>(kMemoryIndex);
    }
}

Outcome Collection::RefreshStore(Store &aStore, const Group &aGroup, RefreshSettings aSettings, Observer &aObserver,
                                 bool aLoadFaces)
{
    const Clock::time_point lStart = Clock::now();
    Outcome lWorst = Outcome::Done;
    std::vector<FoundFile> lFiles;
    std::vector<std::string> lScopes;
    const std::string lIndexName = fs::path(aGroup.file).filename().string();
    const auto lQuiet = [&lIndexName](const fs::path &aPath) {
        return aPath.filename().string().rfind(lIndexName, 0) == 0;
    };
    for (const std::string &lFolder : aGroup.folders) {
        WalkResult lWalk = WalkFolder(lFolder, lQuiet);
        for (const Notice &lNotice : lWalk.skipped)
            aObserver.Noticed(lNotice);
        lFiles.insert(lFiles.end(), lWalk.files.begin(), lWalk.files.end());
        lScopes.push_back(KeyOf(lFolder));
    }
    for (const std::string &lPicture : aGroup.pictures) {
        // The picture was there when the places were opened, but an earlier index's refresh takes time.
        FileProblem lProblem;
        if (const std::optional<FileStamp> lStamp = StampOf(lPicture, lProblem)) {
            lFiles.push_back({lPicture, KeyOf(lPicture), *lStamp});
        } else {
            aObserver.Noticed({Event::PlaceUnusable, lPicture, lProblem.why, lProblem.detail});
            lWorst = Outcome::Unusable;
        }
        lScopes.push_back(KeyOf(lPicture));
    }

    aSettings.progress = [&aObserver](size_t aDone, size_t aTotal, size_t aFaces) {
        aObserver.Progressed(aDone, aTotal, aFaces);
    };
    const RefreshResult lResult = collection::Refresh(aStore, lFiles, lScopes, aSettings);
    for (const Notice &lNotice : lResult.notices)
        aObserver.Noticed(lNotice);
    IndexSummary lSummary;
    lSummary.file = aGroup.file;
    lSummary.pictures = lResult.pictures.size();
    lSummary.faces = Load(aStore, lResult, aLoadFaces);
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

// Loads the faces of the pictures the search covers; returns how many there are.
size_t Collection::Load(Store &aStore, const RefreshResult &aResult, bool aLoadFaces)
{
    size_t lFaces = 0;
    aStore.EachFace([&](const StoredFace &aRow) {
        const auto lPicture = aResult.pictures.find(aRow.pictureId);
        if (lPicture == aResult.pictures.end())
            return;
        ++lFaces;
        if (aLoadFaces && FMatrix.Add({aRow.feature, aRow.featureSize}))
            FPlaces.push_back({lPicture->second, aRow.number, aRow.box});
    });
    return lFaces;
}

std::vector<Hit> Collection::Search(std::span<const uint8_t> aQuery, const Scorer &aScore, float aMinSimilarity,
                                    size_t aTop) const
{
    std::vector<Hit> lHits;
    for (const Match &lMatch : BestMatches(FMatrix, aQuery, aScore, aMinSimilarity, aTop)) {
        const Place &lPlace = FPlaces[lMatch.row];
        lHits.push_back({lPlace.file, lPlace.face, lPlace.box, lMatch.similarity});
    }
    std::sort(lHits.begin(), lHits.end(), [](const Hit &a, const Hit &b) {
        if (a.similarity != b.similarity)
            return a.similarity > b.similarity;
        return a.file != b.file ? a.file < b.file : a.face < b.face;
    });
    return lHits;
}

}  // namespace quorvex::collection
