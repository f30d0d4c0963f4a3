#include "IndexRefresh.h"

#include "FeatureFormat.h"
#include "ReadAhead.h"

#include "FileSystem.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace quorvex::collection {

namespace {

// A file that is new, changed, or analysed by another feature version.
struct Job {
    const FoundFile *file = nullptr;
    const PictureEntry *old = nullptr;  // its entry, when it has one
    bool fresh = false;                 // analysed whatever is known of its content (what was known is damaged)
};

// What a worker found for one job.
struct Outcome {
    size_t job = 0;
    std::string hash;
    std::string readError;                      // the file could not be read: not stored
    const PictureEntry *sameContent = nullptr;  // an entry with the same bytes and the current feature version
    Claim claim = Claim::Mine;                  // not Mine: another run analyses the picture (or did)
    PictureAnalysis analysis;
};

bool Current(const PictureEntry &aEntry)
{
    return aEntry.featureVersion == face::kFeatureVersion;
}

bool InScope(const std::string &aKey, const std::vector<std::string> &aScopes)
{
    for (const std::string &lScope : aScopes)
        if (aKey == lScope || (aKey.size() > lScope.size() && aKey.compare(0, lScope.size(), lScope) == 0 &&
                               (lScope.back() == '/' || aKey[lScope.size()] == '/')))
            return true;
    return false;
}

// What the read-ahead made of a job: its content hash and what is known of that content, and the picture
// itself where it is to be analysed.
struct Prepared {
    Outcome outcome;
    bool analyse = false;
    std::unique_ptr<ReadPicture> picture;  // when the settings read pictures ahead
};

// The part of a job that needs no engine, run ahead of the analysis.
Prepared Prepare(const Job &aJob, const std::unordered_map<std::string, const PictureEntry *> &aByContent,
                 const RefreshSettings &aSettings)
{
    Prepared lPrepared;
    Outcome &lOutcome = lPrepared.outcome;
    lOutcome.hash = ContentHash(aJob.file->key, lOutcome.readError);
    if (!lOutcome.readError.empty())
        return lPrepared;
    if (!aJob.fresh) {
        if (aJob.old && Current(*aJob.old) && aJob.old->hash == lOutcome.hash) {
            lOutcome.sameContent = aJob.old;
            return lPrepared;
        }
        if (const auto lKnown = aByContent.find(lOutcome.hash); lKnown != aByContent.end()) {
            lOutcome.sameContent = lKnown->second;
            return lPrepared;
        }
    }
    lPrepared.analyse = true;
    if (aSettings.readPicture)
        lPrepared.picture = aSettings.readPicture(aJob.file->key);
    return lPrepared;
}

// Analyses the prepared picture unless another run has claimed it.
Outcome Work(Store &aIndex, PictureAnalyser &aAnalyser, const Job &aJob, Prepared aPrepared)
{
    Outcome &lOutcome = aPrepared.outcome;
    if (!aPrepared.analyse)
        return std::move(lOutcome);
    lOutcome.claim = aIndex.ClaimPicture(aJob.file->key, aJob.file->stamp, face::kFeatureVersion);
    if (lOutcome.claim == Claim::Mine)
        lOutcome.analysis = aPrepared.picture ? aAnalyser.AnalyseRead(aJob.file->key, std::move(aPrepared.picture))
                                              : aAnalyser.Analyse(aJob.file->key);
    return std::move(lOutcome);
}

// Threads reading ahead for a pool of aWorkers, and how far ahead: one picture in hand for each worker. A single
// worker (one thread asked for) reads its pictures itself. The readers do what the workers would otherwise do
// themselves, each at a fraction of a worker's pace, so half as many keep them supplied.
size_t ReadersFor(size_t aWorkers)
{
    return aWorkers > 1 ? (aWorkers + 1) / 2 : 0;
}

// Runs the jobs on worker threads and hands their outcomes to the calling thread, in the order they finish.
class WorkerPool {
public:
    WorkerPool(Store &aIndex, const std::vector<Job> &aJobs,
               const std::unordered_map<std::string, const PictureEntry *> &aByContent,
               const RefreshSettings &aSettings)
        : FIndex(aIndex), FJobs(aJobs), FByContent(aByContent), FSettings(aSettings),
          FCount(WorkersFor(aSettings, aJobs)),
          FReadAhead(
              aJobs.size(), [this](size_t aJob) { return Prepare(FJobs[aJob], FByContent, FSettings); },
              ReadersFor(FCount), FCount)
    {
        FRunning = FCount;
        for (size_t i = 0; i < FCount; ++i)
            FThreads.emplace_back([this] { Serve(); });
    }
    ~WorkerPool()
    {
        Stop();
        FReadAhead.Stop();
        for (std::thread &lThread : FThreads)
            lThread.join();
    }
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // The next outcome; nullopt when every worker has finished and all outcomes were taken, or when `wait` passed.
    std::optional<Outcome> Next(std::chrono::milliseconds aWait, bool &aFinished)
    {
        std::unique_lock lLock(FMutex);
        FReady.wait_for(lLock, aWait, [this] { return !FOutcomes.empty() || FRunning == 0; });
        aFinished = FOutcomes.empty() && FRunning == 0;
        if (FOutcomes.empty())
            return std::nullopt;
        Outcome lOutcome = std::move(FOutcomes.front());
        FOutcomes.pop_front();
        return lOutcome;
    }
    // Workers finish the picture in hand and take no more.
    void Stop() { FStopping = true; }
    std::string StartError()
    {
        std::lock_guard lLock(FMutex);
        return FStartError;
    }
    // The store's failure on a worker (a claim it could not make), raised again on the calling thread.
    void RaiseStoreError()
    {
        std::lock_guard lLock(FMutex);
        if (FStoreError)
            std::rethrow_exception(FStoreError);
    }

private:
    static size_t WorkersFor(const RefreshSettings &aSettings, const std::vector<Job> &aJobs)
    {
        return std::max<size_t>(1, std::min(aSettings.workers, aJobs.size()));
    }

    void Serve()
    {
        std::unique_ptr<PictureAnalyser> lAnalyser;
        try {
            lAnalyser = FSettings.makeAnalyser();
        } catch (const std::exception &lError) {
            std::lock_guard lLock(FMutex);
            if (FStartError.empty())
                FStartError = lError.what();
        }
        while (lAnalyser && !FStopping && !(FSettings.stop && FSettings.stop())) {
            std::optional<std::pair<size_t, Prepared>> lNext = FReadAhead.Next();
            if (!lNext)
                break;
            const size_t lJob = lNext->first;
            Outcome lOutcome;
            try {
                lOutcome = Work(FIndex, *lAnalyser, FJobs[lJob], std::move(lNext->second));
            } catch (const IndexError &) {
                std::lock_guard lLock(FMutex);
                FStoreError = std::current_exception();
                FStopping = true;
                break;
            }
            lOutcome.job = lJob;
            std::lock_guard lLock(FMutex);
            FOutcomes.push_back(std::move(lOutcome));
            FReady.notify_one();
        }
        std::lock_guard lLock(FMutex);
        --FRunning;
        FReady.notify_one();
    }

    Store &FIndex;
    const std::vector<Job> &FJobs;
    const std::unordered_map<std::string, const PictureEntry *> &FByContent;
    const RefreshSettings &FSettings;
    const size_t FCount;
    ReadAhead<Prepared> FReadAhead;  // its readers start here
    std::atomic<bool> FStopping{false};
    std::mutex FMutex;
    std::condition_variable FReady;
    std::deque<Outcome> FOutcomes;
    size_t FRunning = 0;
    std::string FStartError;
    std::exception_ptr FStoreError;
    std::vector<std::thread> FThreads;  // last: started once everything above exists
};

// What an entry holds of its file: its faces, or a video's tracks.
struct Contents {
    std::vector<IndexedFace> faces;
    std::vector<IndexedTrack> tracks;
};

// nullopt when any of it fails its checksum.
std::optional<Contents> ContentsOf(Store &aIndex, int64_t aPictureId)
{
    std::optional<std::vector<IndexedFace>> lFaces = aIndex.FacesOf(aPictureId);
    std::optional<std::vector<IndexedTrack>> lTracks = aIndex.TracksOf(aPictureId);
    if (!lFaces || !lTracks)
        return std::nullopt;
    return Contents{std::move(*lFaces), std::move(*lTracks)};
}

// The contents of entries replaced during the run, which other files with the same old content may still copy
// (nullopt: they were damaged).
using Retired = std::map<int64_t, std::optional<Contents>>;

// What became of one outcome.
struct Kept {
    std::optional<int64_t> id;  // the entry stored or restamped; nullopt when nothing was stored
    bool again = false;         // the faces it would copy are damaged: analyse the picture itself
    bool taken = false;         // another run is analysing it: ask again once the rest is done
    bool stopped = false;       // the stop came in the middle of its analysis: its old entry stays
};

// The jobs a pass over the workers left: to analyse afresh, and claimed by other runs.
struct Leftovers {
    std::vector<Job> again;
    std::vector<Job> taken;
};

// How long a run waits before it asks again for the pictures that other runs were analysing.
constexpr std::chrono::milliseconds kTakenPause{200};

Kept Keep(Store &aIndex, const Job &aJob, const Outcome &aOutcome, RefreshResult &aResult, size_t &aFaces,
          Retired &aRetired)
{
    const std::string &lShown = aJob.file->shown;
    if (aOutcome.claim == Claim::Taken)
        return {std::nullopt, false, true};
    if (aOutcome.claim == Claim::Done)
        return {aJob.old ? std::optional<int64_t>(aJob.old->id) : std::nullopt};
    if (!aOutcome.readError.empty()) {
        aResult.notices.push_back({Event::Skipped, lShown, Why::Unreadable, aOutcome.readError});
        return {};
    }
    if (aOutcome.analysis.stopped) {
        aIndex.Unclaim(aJob.file->key);
        return {std::nullopt, false, false, true};
    }
    if (!aOutcome.analysis.engineError.empty()) {
        aResult.notices.push_back({Event::Skipped, lShown, Why::EngineFailed, aOutcome.analysis.engineError});
        if (aResult.engineError.empty())
            aResult.engineError = aOutcome.analysis.engineError;
        aIndex.Unclaim(aJob.file->key);
        return {};
    }
    PictureEntry lEntry;
    lEntry.path = aJob.file->key;
    lEntry.stamp = aJob.file->stamp;
    lEntry.hash = aOutcome.hash;
    lEntry.featureVersion = face::kFeatureVersion;
    if (aOutcome.sameContent) {
        const auto lGone = aRetired.find(aOutcome.sameContent->id);
        std::optional<Contents> lContents =
            lGone != aRetired.end() ? lGone->second : ContentsOf(aIndex, aOutcome.sameContent->id);
        if (!lContents)
            return {std::nullopt, true};
        if (aOutcome.sameContent == aJob.old) {
            aIndex.Restamp(aJob.old->id, aJob.file->stamp);
            return {aJob.old->id};
        }
        lEntry.error = aOutcome.sameContent->error;
        lEntry.faces = std::move(lContents->faces);
        lEntry.tracks = std::move(lContents->tracks);
        ++aResult.reused;
    } else {
        lEntry.error = aOutcome.analysis.error;
        lEntry.faces = aOutcome.analysis.faces;
        lEntry.tracks = aOutcome.analysis.tracks;
        ++aResult.analysed;
    }
    aFaces += lEntry.faces.size() + lEntry.tracks.size();
    if (aJob.old && Current(*aJob.old))
        aRetired.emplace(aJob.old->id, ContentsOf(aIndex, aJob.old->id));
    if (!lEntry.error.empty())
        aResult.notices.push_back({Event::Skipped, lShown, Why::NotAPicture, lEntry.error});
    return {aIndex.Replace(lEntry)};
}

}  // namespace

std::string ContentHash(const std::string &aPath, std::string &aError)
{
    // Opened without waiting and checked to be a regular file: the walk saw one, but a FIFO or a device may have
    // taken its place since.
    int lFd = -1;
    try {
        lFd = platform::OpenRegularFile(aPath);
    } catch (const platform::FileError &lError) {
        aError = lError.what();
        return {};
    }
    // OpenSSL's digest: with the processor's SHA instructions it hashes a 12-megapixel photo in a tenth of the
    // time Qt's portable one takes (1 ms against 9 on this machine), and a library is hashed whole.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> lHash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool lHashing = lHash && EVP_DigestInit_ex(lHash.get(), EVP_sha256(), nullptr) == 1;
    std::array<char, 1 << 16> lBuffer;
    while (lHashing) {
        const ssize_t lGot = ::read(lFd, lBuffer.data(), lBuffer.size());
        if (lGot > 0) {
            lHashing = EVP_DigestUpdate(lHash.get(), lBuffer.data(), static_cast<size_t>(lGot)) == 1;
        } else if (lGot == 0) {
            break;
        } else if (errno != EINTR) {
            aError = std::string("cannot read the file: ") + std::strerror(errno);
            ::close(lFd);
            return {};
        }
    }
    ::close(lFd);
    std::array<unsigned char, EVP_MAX_MD_SIZE> lDigest;
    unsigned int lLength = 0;
    if (!lHashing || EVP_DigestFinal_ex(lHash.get(), lDigest.data(), &lLength) != 1) {
        aError = "cannot hash the file's content";
        return {};
    }
    return std::string(reinterpret_cast<const char *>(lDigest.data()), lLength);
}

RefreshResult Refresh(Store &aIndex, const std::vector<FoundFile> &aFiles, const std::vector<std::string> &aScopes,
                      const RefreshSettings &aSettings)
{
    RefreshResult lResult;
    const std::vector<PictureEntry> lEntries = aIndex.Pictures();
    std::unordered_map<std::string, const PictureEntry *> lByPath;
    std::unordered_map<std::string, const PictureEntry *> lByContent;
    for (const PictureEntry &lEntry : lEntries) {
        lByPath[lEntry.path] = &lEntry;
        if (Current(lEntry))
            lByContent.emplace(lEntry.hash, &lEntry);
    }

    std::set<int64_t> lKept;  // entries that stay, whether or not the search covers them
    std::vector<Job> lJobs;
    for (const FoundFile &lFile : aFiles) {
        const auto lFound = lByPath.find(lFile.key);
        const PictureEntry *lOld = lFound == lByPath.end() ? nullptr : lFound->second;
        if (lOld && Current(*lOld) && lOld->stamp == lFile.stamp) {
            lKept.insert(lOld->id);
            lResult.pictures[lOld->id] = lFile.shown;
            if (!lOld->error.empty())
                lResult.notices.push_back({Event::Skipped, lFile.shown, Why::NotAPicture, lOld->error});
        } else if (aSettings.isPicture(lFile.key)) {
            lJobs.push_back({&lFile, lOld});
        }
    }

    size_t lDone = 0;
    size_t lFaces = 0;
    Retired lRetired;
    std::vector<bool> lFinished(aFiles.size(), false);  // by file
    // Runs jobs on the workers and keeps their outcomes; returns the jobs left.
    const auto lRunJobs = [&](const std::vector<Job> &aJobs,
                              const std::unordered_map<std::string, const PictureEntry *> &aByContent) {
        Leftovers lLeft;
        if (aJobs.empty())
            return lLeft;  // no workers, whose engines take a while to start, for nothing
        WorkerPool lPool(aIndex, aJobs, aByContent, aSettings);
        for (bool lAllDone = false; !lAllDone;) {
            const std::optional<Outcome> lOutcome = lPool.Next(std::chrono::milliseconds(100), lAllDone);
            if (!lOutcome) {
                if (aSettings.progress && !lAllDone)
                    aSettings.progress(lDone, lJobs.size(), lFaces);
                continue;
            }
            const Job &lJob = aJobs[lOutcome->job];
            const Kept lKeptAs = Keep(aIndex, lJob, *lOutcome, lResult, lFaces, lRetired);
            if (lKeptAs.stopped) {
                lResult.stopped = true;
                continue;  // unfinished: its old entry is kept below
            }
            if (lKeptAs.again || lKeptAs.taken) {
                (lKeptAs.again ? lLeft.again : lLeft.taken)
                    .push_back({lJob.file, lJob.old, lKeptAs.again || lJob.fresh});
                continue;
            }
            lFinished[static_cast<size_t>(lJob.file - aFiles.data())] = true;
            if (lKeptAs.id) {
                lKept.insert(*lKeptAs.id);
                if (lJob.old)
                    lKept.insert(lJob.old->id);  // replaced, not gone
                lResult.pictures[*lKeptAs.id] = lJob.file->shown;
            }
            if (aSettings.progress)
                aSettings.progress(++lDone, lJobs.size(), lFaces);
        }
        lPool.RaiseStoreError();
        if (const std::string lError = lPool.StartError(); !lError.empty() && lResult.engineError.empty())
            lResult.engineError = lError;
        return lLeft;
    };
    if (!lJobs.empty()) {
        if (aSettings.progress)
            aSettings.progress(0, lJobs.size(), 0);
        // Pictures that other runs were analysing are waited for, so that this run's index holds them when it
        // ends; one whose run ended without storing it is analysed here.
        for (Leftovers lLeft = lRunJobs(lJobs, lByContent);
             !(lLeft.again.empty() && lLeft.taken.empty()) && !(aSettings.stop && aSettings.stop());) {
            Leftovers lNext = lRunJobs(lLeft.again, {});
            if (!lLeft.taken.empty()) {
                std::this_thread::sleep_for(kTakenPause);
                Leftovers lWaited = lRunJobs(lLeft.taken, lByContent);
                lNext.taken.insert(lNext.taken.end(), lWaited.taken.begin(), lWaited.taken.end());
                lNext.again.insert(lNext.again.end(), lWaited.again.begin(), lWaited.again.end());
            }
            lLeft = std::move(lNext);
        }
    }
    // Pictures not reached (stopped, or no engine) keep their old entries for the next run.
    for (size_t i = 0; i < lJobs.size(); ++i) {
        if (lFinished[static_cast<size_t>(lJobs[i].file - aFiles.data())])
            continue;
        lResult.stopped = lResult.stopped || (aSettings.stop && aSettings.stop());
        if (lJobs[i].old)
            lKept.insert(lJobs[i].old->id);
    }

    std::vector<int64_t> lGone;
    for (const PictureEntry &lEntry : lEntries)
        if (!lKept.count(lEntry.id) && InScope(lEntry.path, aScopes))
            lGone.push_back(lEntry.id);
    aIndex.Remove(lGone);
    lResult.removed = lGone.size();
    return lResult;
}

}  // namespace quorvex::collection
