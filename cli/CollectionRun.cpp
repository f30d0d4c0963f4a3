/*
 * Carries a refresh of the face collection from the command's options to its exit status.
 * OpenSettingsOf and PlanWorkers turn options into settings; RefreshPlaces passes the collection
 * its callbacks and a CollectionReport, which is told of notices, progress and finished indexes as
 * the work goes on. The report closes its progress display before it writes anything else, and
 * remembers whether an index went unwritten, so its exit status is complete only after the
 * refresh. Its frame counter is shared with the analysers, and the progress display reads it.
 */
#include "CollectionRun.h"

#include "Commands.h"
#include "Json.h"
#include "Pictures.h"
#include "Report.h"

#include "Interrupt.h"
#include "PgStore.h"
#include "VideoReader.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

namespace quorvex::cli {

namespace {

using namespace find;

// Each worker holds engines of its own (working blocks of 140 MiB, detector networks, runs), so the cap
// bounds the memory on machines with many cores.
constexpr size_t kMaxWorkers = 8;

// The two name tests come first, so LooksLikePicture is asked only about paths whose name settles
// nothing.
bool IsPictureOrVideo(const std::string &aPath)
{
    return IsPictureName(aPath) || video::IsVideoName(aPath) || collection::LooksLikePicture(aPath);
}

// The reasons that leave the switch by break have no wording of their own: their notice's detail
// is the whole text. There is no default label, so a compiler that warns of unhandled enumerators
// points at a Why added later.
std::string WhyText(const collection::Notice &aNotice)
{
    switch (aNotice.why) {
    case collection::Why::Hidden: return "hidden";
    case collection::Why::LinkToFolder: return "a link to a folder";
    case collection::Why::IsFolder: return "is a folder";
    case collection::Why::NotRegularFile: return "not a regular file";
    case collection::Why::NoIndex: return "a picture named alone is kept in no index; name one with --index";
    case collection::Why::EngineFailed: return "the face engine failed: " + aNotice.detail;
    case collection::Why::OutsideRoot: return "not under the shared index's root " + aNotice.detail;
    case collection::Why::None:
    case collection::Why::Unreadable:
    case collection::Why::NotAPicture: break;
    }
    return aNotice.detail;
}

// Every text begins with the index's path. A fault without a case of its own still yields a
// message, the path and the bare detail, from the last return.
std::string IndexProblem(const collection::Notice &aNotice)
{
    const std::string &lFile = aNotice.path;
    switch (aNotice.fault) {
    case collection::IndexFault::Damaged: return lFile + ": the index is damaged (" + aNotice.detail + ")";
    case collection::IndexFault::NotAnIndex:
        return lFile + ": not a quorvex-cli index (" + aNotice.detail + "); it is left as it is";
    case collection::IndexFault::ReadOnly: return lFile + ": cannot write the index: " + aNotice.detail;
    case collection::IndexFault::Busy:
        return lFile + ": the index is busy: another quorvex-cli is writing it; try again when it is done";
    case collection::IndexFault::Foreign:
        return lFile + ": not a quorvex-cli index but another program's database; name another file with --index";
    case collection::IndexFault::CannotOpen: return lFile + ": cannot open the index: " + aNotice.detail;
    case collection::IndexFault::CannotRead: return lFile + ": cannot read the index: " + aNotice.detail;
    case collection::IndexFault::CannotWrite: return lFile + ": cannot write the index: " + aNotice.detail;
    case collection::IndexFault::CannotUse: return lFile + ": cannot use the index: " + aNotice.detail;
    case collection::IndexFault::CannotPrepare: return lFile + ": cannot prepare the index: " + aNotice.detail;
    case collection::IndexFault::Unreachable: return lFile + ": cannot reach the index's server: " + aNotice.detail;
    case collection::IndexFault::LoginRefused:
        return lFile + ": the index's server refused the login: " + aNotice.detail;
    case collection::IndexFault::NoDatabase:
        return lFile + ": the index's server has no such database: " + aNotice.detail;
    case collection::IndexFault::PermissionDenied: return lFile + ": not allowed to use the index: " + aNotice.detail;
    case collection::IndexFault::ConnectionLost:
        return lFile + ": the connection to the index's server was lost (" + aNotice.detail +
               "); what was stored is kept, and the next run goes on from there";
    case collection::IndexFault::OtherLayout:
        return lFile + ": the index was made by another version of quorvex-cli (" + aNotice.detail +
               "); it is left as it is";
    }
    return lFile + ": " + aNotice.detail;
}

// IndexInMemory and IndexReadOnly put the problem first and then say how the run goes on without a
// writable index. IndexDamaged and IndexUnusable have no such continuation, so they fall through
// to the problem alone.
std::string NoticeText(const collection::Notice &aNotice)
{
    switch (aNotice.what) {
    case collection::Event::PlaceUnusable: return aNotice.path + ": " + WhyText(aNotice);
    case collection::Event::Skipped: return aNotice.path + ": skipped: " + WhyText(aNotice);
    case collection::Event::IndexSetAside:
        return aNotice.path + ": rebuilding the index (the damaged file is kept as " + aNotice.detail + ")";
    case collection::Event::IndexInMemory: return IndexProblem(aNotice) + "; searching without an index";
    case collection::Event::IndexReadOnly:
        return IndexProblem(aNotice) + "; searching a copy of it in memory (nothing analysed is kept)";
    case collection::Event::IndexRebuilt:
        return aNotice.path + ": the index was made by an earlier quorvex-cli; rebuilding it";
    case collection::Event::FeatureDamaged:
        return aNotice.path + ": the features stored for it are damaged; analysing it again";
    case collection::Event::PersonsNotKept:
        return "the places are not kept in one index, so the persons are grouped afresh and not kept; name one "
               "with --index to keep them";
    case collection::Event::IndexDamaged:
    case collection::Event::IndexUnusable: break;
    }
    return IndexProblem(aNotice);
}

int ExitStatus(collection::Outcome aOutcome)
{
    switch (aOutcome) {
    case collection::Outcome::Done: break;
    case collection::Outcome::Unusable: return kExitBadFile;
    case collection::Outcome::EngineFailed: return kExitEngineFailed;
    case collection::Outcome::ConnectionLost: return kExitIndexLost;
    case collection::Outcome::Stopped: return kExitInterrupted;
    }
    return kExitOk;
}

}  // namespace

// With --threads 4 this gives 4 workers whose engines run on 1 thread each; with 16 the cap gives
// 8 workers, again on 1 thread each. With --threads 1 it gives one worker and 1 thread. Without
// the option, a default of 1 gives one worker and 0, which leaves the thread count to the engine.
WorkerPlan PlanWorkers(const Options &aOptions)
{
    const int32_t lThreads = aOptions.threads.value_or(TFaceAnalyzer::DefaultThreads());
    const size_t lWorkers = std::clamp<size_t>(static_cast<size_t>(lThreads), 1, kMaxWorkers);
    return {lWorkers, lWorkers > 1 ? 1 : aOptions.threads.value_or(0)};
}

// The progress display is closed first so that the message does not run into it. FUnwritten is
// only ever switched on: a later notice about another index cannot clear it.
void CollectionReport::Noticed(const collection::Notice &aNotice)
{
    FinishProgress();
    Complain(FErr, NoticeText(aNotice));
    FUnwritten = FUnwritten || aNotice.what == collection::Event::IndexReadOnly ||
                 aNotice.what == collection::Event::IndexInMemory;
}

// Taking the larger status lets an unwritten index raise a finished `index` run from 0 to 2
// without hiding something worse: an engine failure stays 3 and an interrupted run stays 130.
int CollectionReport::ExitStatus(collection::Outcome aOutcome) const
{
    // The cli:: qualifier reaches the free function above; the bare name would find this method
    // and call itself.
    const int lStatus = cli::ExitStatus(aOutcome);
    return FUnwritten && FOptions.command == Command::Index ? std::max<int>(lStatus, kExitBadFile) : lStatus;
}

void CollectionReport::Progressed(size_t aDone, size_t aTotal, size_t aFaces)
{
    // Made on the first report, so a run that never reports progress shows none. The terminal test
    // counts only when FErr is std::cerr itself: a caller that passes Run a string stream gets
    // false, even in a process whose standard error is a terminal.
    if (!FProgress)
        FProgress.emplace(FErr, &FErr == &std::cerr && StandardErrorIsTerminal());
    FProgress->Update(aDone, aTotal, aFaces, {FFrames.done, FFrames.total});
}

// The figures go to the verbose log for every command, but to standard output for `index` alone.
// An interrupted index still gets its line there, before the message that it was stopped.
void CollectionReport::Refreshed(const collection::IndexSummary &aSummary)
{
    FinishProgress();
    FVerbose.Line(aSummary.file + ": " + std::to_string(aSummary.pictures) + " pictures, " +
                  std::to_string(aSummary.analysed) + " analysed, " + std::to_string(aSummary.reused) +
                  " known by content, " + std::to_string(aSummary.removed) + " removed, " +
                  std::to_string(aSummary.elapsed.count()) + " ms");
    if (FOptions.command == Command::Index)
        FOut << IndexLine(aSummary) << "\n";
    if (aSummary.stopped)
        FErr << "quorvex-cli: interrupted; what was analysed is kept in " << aSummary.file << "\n";
}

// Does nothing when no display is open, so callers need not check. The reset makes the next
// Progressed start a new display, as happens when a notice arrives in the middle of the work.
void CollectionReport::FinishProgress()
{
    if (FProgress)
        FProgress->Finish();
    FProgress.reset();
}

// Both forms give the same counts; what the text calls "known by content" is `reused` in the JSON.
// The line end is left to the caller.
std::string CollectionReport::IndexLine(const collection::IndexSummary &aSummary) const
{
    if (FOptions.json)
        return JsonObject()
            .String("index", aSummary.file)
            .Integer("pictures", static_cast<int64_t>(aSummary.pictures))
            .Integer("faces", static_cast<int64_t>(aSummary.faces))
            .Integer("analysed", static_cast<int64_t>(aSummary.analysed))
            .Integer("reused", static_cast<int64_t>(aSummary.reused))
            .Integer("removed", static_cast<int64_t>(aSummary.removed))
            .Text();
    return aSummary.file + "  " + std::to_string(aSummary.pictures) + " pictures  " + std::to_string(aSummary.faces) +
           " faces  (" + std::to_string(aSummary.analysed) + " analysed, " + std::to_string(aSummary.reused) +
           " known by content, " + std::to_string(aSummary.removed) + " removed)";
}

int RefreshPlaces(collection::Collection &aCollection, CollectionReport &aReport, const WorkerPlan &aWorkers,
                  bool aLoadFaces)
{
    // Lives until the return expression has been evaluated, so Ctrl-C stays caught through the
    // whole refresh. The same Requested test goes to the collection and to each analyser.
    const InterruptGuard lInterrupt;
    collection::RefreshSettings lSettings;
    lSettings.isPicture = IsPictureOrVideo;
    // Each call makes a new analyser with its own engine threads setting, but all of them share
    // the report's one frame counter by reference, so the report must outlive them.
    lSettings.makeAnalyser = [lThreads = aWorkers.engineThreads, &lFrames = aReport.Frames()] {
        return std::make_unique<MediaAnalyser>(lThreads, &InterruptGuard::Requested, lFrames);
    };
    lSettings.readPicture = &MediaAnalyser::Read;
    lSettings.workers = aWorkers.workers;
    lSettings.stop = &InterruptGuard::Requested;
    // Refresh runs first, as the argument, so the notices that set FUnwritten have arrived by the
    // time ExitStatus reads it.
    return aReport.ExitStatus(aCollection.Refresh(lSettings, aReport, aLoadFaces));
}

// Run handles UsageError only around ParseArguments, so a command that calls this has to catch it
// itself.
collection::OpenSettings OpenSettingsOf(const Options &aOptions)
{
    // --root says where paths lie in a shared index; an index file keeps them whole, so it has no use there.
    if (aOptions.sharedRoot && !(aOptions.indexFile && collection::IsSharedIndex(*aOptions.indexFile)))
        throw UsageError("--root goes with a shared index (--index postgresql://HOST/DB)");
    collection::OpenSettings lSettings;
    lSettings.indexFile = aOptions.indexFile;
    // Other commands may fall back to an index in memory, since they can still answer from it;
    // `index` would have nothing to show for its work once the process ends.
    lSettings.memoryAllowed = aOptions.command != Command::Index;
    if (aOptions.sharedRoot)
        lSettings.sharedRoot = collection::KeyOf(*aOptions.sharedRoot);
    return lSettings;
}

}  // namespace quorvex::cli
