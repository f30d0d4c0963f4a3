/*
 * Brings the index in line with the files found on disk while analysing as few pictures as
 * possible. Refresh passes over files whose entry is current and whose stamp matches, and makes
 * jobs of the other pictures; worker threads hash each job's file and analyse it only when no
 * current entry has the same bytes. Outcomes go through a locked queue to the calling thread,
 * where Keep writes them, so the workers never touch the index. Entries that were not kept and lie
 * in the given scopes are removed last, after the workers have been joined.
 */
#include "IndexRefresh.h"

#include "face_recognition.h"

#include <QCryptographicHash>
#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace quorvex::cli::find {

namespace {

// A file that is new, changed, or analysed by another feature version.
struct Job {
    // Both pointers lead into Refresh's file list and entry list, which must stay unchanged until
    // the pool is gone.
    const FoundFile *file = nullptr;
    const PictureEntry *old = nullptr;  // its entry, when it has one
};

// What a worker found for one job.
struct Outcome {
    size_t job = 0;
    std::string hash;
    std::string readError;                      // the file could not be read: not stored
    const PictureEntry *sameContent = nullptr;  // an entry with the same bytes and the current feature version
    PictureAnalysis analysis;
};

bool Current(const PictureEntry &entry)
{
    return entry.featureVersion == FACEREC_FEATURE_VERSION;
}

bool InScope(const std::string &key, const std::vector<std::string> &scopes)
{
    // With scope /p/a, the keys /p/a and /p/a/x.jpg match but /p/ab.jpg does not, because a slash
    // must follow the scope unless it ends in one.
    for (const std::string &scope : scopes)
        if (key == scope || (key.size() > scope.size() && key.compare(0, scope.size(), scope) == 0 &&
                             (scope.back() == '/' || key[scope.size()] == '/')))
            return true;
    return false;
}

Outcome Work(PictureAnalyser &analyser, const Job &job,
             const std::unordered_map<std::string, const PictureEntry *> &byContent)
{
    Outcome outcome;
    outcome.hash = ContentHash(job.file->key, outcome.readError);
    if (!outcome.readError.empty())
        return outcome;
    // Checked before byContent, which holds just one entry per hash: a touched file with
    // duplicates must be matched with its own entry, so that Keep only restamps it.
    if (job.old && Current(*job.old) && job.old->hash == outcome.hash) {
        outcome.sameContent = job.old;
        return outcome;
    }
    if (const auto known = byContent.find(outcome.hash); known != byContent.end()) {
        outcome.sameContent = known->second;
        return outcome;
    }
    outcome.analysis = analyser.Analyse(job.file->key);
    return outcome;
}

// Runs the jobs on worker threads and hands their outcomes to the calling thread, in the order they finish.
class WorkerPool {
public:
    WorkerPool(const std::vector<Job> &jobs, const std::unordered_map<std::string, const PictureEntry *> &byContent,
               const RefreshSettings &settings)
        : jobs_(jobs), byContent_(byContent), settings_(settings)
    {
        const size_t count = std::max<size_t>(1, std::min(settings.workers, jobs.size()));
        // Set before the first thread starts, since Serve counts it down as it ends.
        running_ = count;
        for (size_t i = 0; i < count; ++i)
            threads_.emplace_back([this] { Serve(); });
    }
    ~WorkerPool()
    {
        // The threads use references to the caller's jobs, map and settings, so they are joined
        // before the pool goes; outcomes not yet taken are lost.
        Stop();
        for (std::thread &thread : threads_)
            thread.join();
    }
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // The next outcome; nullopt when every worker has finished and all outcomes were taken, or when `wait` passed.
    std::optional<Outcome> Next(std::chrono::milliseconds wait, bool &finished)
    {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, wait, [this] { return !outcomes_.empty() || running_ == 0; });
        // A worker queues its last outcome before it lowers running_, so an empty queue with no
        // one running means nothing more can come.
        finished = outcomes_.empty() && running_ == 0;
        if (outcomes_.empty())
            return std::nullopt;
        Outcome outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
        return outcome;
    }
    // Workers finish the picture in hand and take no more.
    void Stop() { stopping_ = true; }
    std::string StartError()
    {
        std::lock_guard lock(mutex_);
        return startError_;
    }

private:
    // Each worker has an analyser of its own. makeAnalyser and settings.stop may be called from
    // several threads at once, so both must allow that.
    void Serve()
    {
        std::unique_ptr<PictureAnalyser> analyser;
        try {
            analyser = settings_.makeAnalyser();
        } catch (const std::exception &error) {
            // Only the first failure is kept. The worker then skips the loop but still counts
            // itself out below, or Next would never report the end.
            std::lock_guard lock(mutex_);
            if (startError_.empty())
                startError_ = error.what();
        }
        while (analyser && !stopping_ && !(settings_.stop && settings_.stop())) {
            const size_t job = next_++;
            if (job >= jobs_.size())
                break;
            Outcome outcome = Work(*analyser, jobs_[job], byContent_);
            outcome.job = job;
            std::lock_guard lock(mutex_);
            outcomes_.push_back(std::move(outcome));
            ready_.notify_one();
        }
        std::lock_guard lock(mutex_);
        --running_;
        ready_.notify_one();
    }

    const std::vector<Job> &jobs_;
    const std::unordered_map<std::string, const PictureEntry *> &byContent_;
    const RefreshSettings &settings_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Outcome> outcomes_;
    size_t running_ = 0;
    std::string startError_;
    std::vector<std::thread> threads_;  // last: started once everything above exists
};

// The faces of entries replaced during the run, which other files with the same old content may still copy.
using Retired = std::map<int64_t, std::vector<IndexedFace>>;

// Stores one outcome; returns the entry's id, or nullopt when nothing was stored.
std::optional<int64_t> Keep(FeatureIndex &index, const Job &job, const Outcome &outcome, RefreshResult &result,
                            size_t &faces, Retired &retired)
{
    const std::string &shown = job.file->shown;
    if (!outcome.readError.empty()) {
        result.messages.push_back(shown + ": skipped: " + outcome.readError);
        return std::nullopt;
    }
    if (!outcome.analysis.engineError.empty()) {
        result.messages.push_back(shown + ": skipped: " + outcome.analysis.engineError);
        if (result.engineError.empty())
            result.engineError = outcome.analysis.engineError;
        return std::nullopt;
    }
    // Same entry, not just same bytes: the file's own entry is still right except for its stamp,
    // so its faces stay as stored.
    if (outcome.sameContent && outcome.sameContent == job.old) {
        index.Restamp(job.old->id, job.file->stamp);
        return job.old->id;
    }
    PictureEntry entry;
    entry.path = job.file->key;
    entry.stamp = job.file->stamp;
    entry.hash = outcome.hash;
    entry.featureVersion = FACEREC_FEATURE_VERSION;
    if (outcome.sameContent) {
        // Say a.jpg and b.jpg swapped contents: storing a.jpg copies b's faces from the index and
        // retires a's old ones, which b.jpg then finds here because a's entry has been replaced.
        const auto gone = retired.find(outcome.sameContent->id);
        entry.error = outcome.sameContent->error;
        entry.faces = gone != retired.end() ? gone->second : index.FacesOf(outcome.sameContent->id);
        ++result.reused;
    } else {
        entry.error = outcome.analysis.error;
        entry.faces = outcome.analysis.faces;
        ++result.analysed;
    }
    faces += entry.faces.size();
    // Must come before Store replaces the entry. Outdated entries need no copy, since byContent
    // never offers them.
    if (job.old && Current(*job.old))
        retired.emplace(job.old->id, index.FacesOf(job.old->id));
    if (!entry.error.empty())
        result.messages.push_back(shown + ": skipped: " + entry.error);
    return index.Store(entry);
}

}  // namespace

// Returns the raw 32-byte digest, not hex text. On failure the result is empty and error is set;
// on success error is left as it was, so callers pass it in empty.
std::string ContentHash(const std::string &path, std::string &error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString().toStdString();
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        error = "cannot read the file: " + file.errorString().toStdString();
        return {};
    }
    const QByteArray digest = hash.result();
    return std::string(digest.constData(), static_cast<size_t>(digest.size()));
}

RefreshResult Refresh(FeatureIndex &index, const std::vector<FoundFile> &files, const std::vector<std::string> &scopes,
                      const RefreshSettings &settings)
{
    RefreshResult result;
    const std::vector<PictureEntry> entries = index.Pictures();
    std::unordered_map<std::string, const PictureEntry *> byPath;
    std::unordered_map<std::string, const PictureEntry *> byContent;
    for (const PictureEntry &entry : entries) {
        byPath[entry.path] = &entry;
        if (Current(entry))
            byContent.emplace(entry.hash, &entry);
    }

    std::set<int64_t> kept;  // entries that stay, whether or not the search covers them
    std::vector<Job> jobs;
    for (const FoundFile &file : files) {
        const auto found = byPath.find(file.key);
        const PictureEntry *old = found == byPath.end() ? nullptr : found->second;
        // An unchanged file is not even opened here; an error recorded for it earlier is reported
        // again from the entry.
        if (old && Current(*old) && old->stamp == file.stamp) {
            kept.insert(old->id);
            result.pictures[old->id] = file.shown;
            if (!old->error.empty())
                result.messages.push_back(file.shown + ": skipped: " + old->error);
        } else if (settings.isPicture(file.key)) {
            // isPicture is asked only about new or changed files. One that fails it gets no job,
            // so its old entry, if any, is not kept and is removed at the end when in scope.
            jobs.push_back({&file, old});
        }
    }

    size_t done = 0;
    size_t faces = 0;
    Retired retired;
    std::vector<bool> finished(jobs.size(), false);
    if (!jobs.empty()) {
        WorkerPool pool(jobs, byContent, settings);
        for (bool allDone = false; !allDone;) {
            const std::optional<Outcome> outcome = pool.Next(std::chrono::milliseconds(100), allDone);
            if (!outcome)
                continue;
            finished[outcome->job] = true;
            const Job &job = jobs[outcome->job];
            if (const std::optional<int64_t> id = Keep(index, job, *outcome, result, faces, retired)) {
                kept.insert(*id);
                // If Store gives the entry a new id, the old one would otherwise be counted among
                // the removed.
                if (job.old)
                    kept.insert(job.old->id);  // replaced, not gone
                result.pictures[*id] = job.file->shown;
            }
            if (settings.progress)
                settings.progress(++done, jobs.size(), faces);
        }
        if (const std::string error = pool.StartError(); !error.empty() && result.engineError.empty())
            result.engineError = error;
    }
    // Pictures not reached (stopped, or no engine) keep their old entries for the next run.
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (finished[i])
            continue;
        // A stop counts only when it left jobs undone; one that arrives after the last picture
        // does not mark the run as stopped.
        result.stopped = settings.stop && settings.stop();
        if (jobs[i].old)
            kept.insert(jobs[i].old->id);
    }

    std::vector<int64_t> gone;
    for (const PictureEntry &entry : entries)
        if (!kept.count(entry.id) && InScope(entry.path, scopes))
            gone.push_back(entry.id);
    index.Remove(gone);
    result.removed = gone.size();
    return result;
}

}  // namespace quorvex::cli::find
