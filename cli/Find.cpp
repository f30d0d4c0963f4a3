// find QUERY FOLDER_OR_PICTURE... and index FOLDER...: the command line of the face collection (collection/):
// its arguments, messages, output lines, exit status, progress and Ctrl-C, and the analyser it runs.
#include "Commands.h"
#include "FaceAnalyser.h"
#include "Json.h"
#include "Pictures.h"
#include "Report.h"

#include "Collection.h"
#include "Interrupt.h"
#include "Progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace quorvex::cli {

namespace {

using namespace find;

// What a run stopped by Ctrl-C returns, as shells report a program ended by SIGINT.
constexpr int kExitInterrupted = 130;

// Each worker holds engines of its own (working blocks of 140 MiB, detector networks, runs), so the cap
// bounds the memory on machines with many cores.
constexpr size_t kMaxWorkers = 8;

// How many pictures are analysed at once, and the threads of every engine of the command.
struct WorkerPlan {
    size_t workers = 1;
    int32_t engineThreads = 0;  // 0: the engine's default
};

// One worker per thread the engine would use (--threads, else the engine's default: $QUORVEX_THREADS, else every
// core), at most kMaxWorkers. With several workers, every engine runs on one thread, or workers × threads would
// oversubscribe the cores.
WorkerPlan PlanWorkers(const Options &aOptions)
{
    const int32_t lThreads = aOptions.threads.value_or(TFaceAnalyzer::DefaultThreads());
    const size_t lWorkers = std::clamp<size_t>(static_cast<size_t>(lThreads), 1, kMaxWorkers);
    return {lWorkers, lWorkers > 1 ? 1 : aOptions.threads.value_or(0)};
}

bool IsPictureFile(const std::string &aPath)
{
    return IsPictureName(aPath) || collection::LooksLikePicture(aPath);
}

std::string WhyText(const collection::Notice &aNotice)
{
    switch (aNotice.why) {
    case collection::Why::Hidden: return "hidden";
    case collection::Why::LinkToFolder: return "a link to a folder";
    case collection::Why::IsFolder: return "is a folder";
    case collection::Why::NotRegularFile: return "not a regular file";
    case collection::Why::NoIndex: return "a picture named alone is kept in no index; name one with --index";
    case collection::Why::EngineFailed: return "the face engine failed: " + aNotice.detail;
    case collection::Why::None:
    case collection::Why::Unreadable:
    case collection::Why::NotAPicture: break;
    }
    return aNotice.detail;
}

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
    }
    return lFile + ": " + aNotice.detail;
}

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
    case collection::Outcome::Stopped: return kExitInterrupted;
    }
    return kExitOk;
}

// Writes what the collection reports: messages and progress on standard error, index lines on standard output.
class FindReport : public collection::Observer {
public:
    FindReport(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
        : FOptions(aOptions), FOut(aOut), FErr(aErr), FVerbose(aVerbose)
    {
    }

    void Noticed(const collection::Notice &aNotice) override
    {
        FinishProgress();
        Complain(FErr, NoticeText(aNotice));
        FUnwritten = FUnwritten || aNotice.what == collection::Event::IndexReadOnly ||
                     aNotice.what == collection::Event::IndexInMemory;
    }

    // `index` exists to keep what it analyses: an index it could not write is a failure.
    int ExitStatus(collection::Outcome aOutcome) const
    {
        const int lStatus = cli::ExitStatus(aOutcome);
        return FUnwritten && FOptions.command == Command::Index ? std::max<int>(lStatus, kExitBadFile) : lStatus;
    }

    void Progressed(size_t aDone, size_t aTotal, size_t aFaces) override
    {
        if (!FProgress)
            FProgress.emplace(FErr, &FErr == &std::cerr && StandardErrorIsTerminal());
        FProgress->Update(aDone, aTotal, aFaces);
    }

    void Refreshed(const collection::IndexSummary &aSummary) override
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

private:
    void FinishProgress()
    {
        if (FProgress)
            FProgress->Finish();
        FProgress.reset();
    }

    std::string IndexLine(const collection::IndexSummary &aSummary) const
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
        return aSummary.file + "  " + std::to_string(aSummary.pictures) + " pictures  " +
               std::to_string(aSummary.faces) + " faces  (" + std::to_string(aSummary.analysed) + " analysed, " +
               std::to_string(aSummary.reused) + " known by content, " + std::to_string(aSummary.removed) + " removed)";
    }

    const Options &FOptions;
    std::ostream &FOut;
    std::ostream &FErr;
    const Verbose &FVerbose;
    std::optional<Progress> FProgress;
    bool FUnwritten = false;  // an index could not be written
};

// Opens the places of the command line and brings their indexes up to date; returns the exit status.
int RefreshPlaces(collection::Collection &aCollection, FindReport &aReport, const WorkerPlan &aWorkers, bool aLoadFaces)
{
    const InterruptGuard lInterrupt;
    collection::RefreshSettings lSettings;
    lSettings.isPicture = IsPictureFile;
    lSettings.makeAnalyser = [lThreads = aWorkers.engineThreads] {
        return std::make_unique<collection::FaceAnalyser>(lThreads);
    };
    lSettings.workers = aWorkers.workers;
    lSettings.stop = &InterruptGuard::Requested;
    return aReport.ExitStatus(aCollection.Refresh(lSettings, aReport, aLoadFaces));
}

collection::OpenSettings OpenSettingsOf(const Options &aOptions)
{
    collection::OpenSettings lSettings;
    lSettings.indexFile = aOptions.indexFile;
    lSettings.memoryAllowed = aOptions.command == Command::Find;
    return lSettings;
}

const char *VerdictText(collection::Verdict aVerdict)
{
    return aVerdict == collection::Verdict::SamePerson ? "same person" : "possible";
}

std::string MatchLine(const collection::Hit &aHit, bool aJson)
{
    const IMG_RECT &r = aHit.box;
    if (aJson)
        return JsonObject()
            .String("file", aHit.file)
            .Integer("face", aHit.face)
            .Raw("box", "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
                            "," + std::to_string(r.bottom) + "]")
            .Number("similarity", aHit.similarity, 2)
            .Boolean("same_person", aHit.verdict == collection::Verdict::SamePerson)
            .Integer("rank", static_cast<int64_t>(aHit.rank))
            .String("verdict", VerdictText(aHit.verdict))
            .Text();
    char lScore[32];
    std::snprintf(lScore, sizeof lScore, "%.2f", static_cast<double>(aHit.similarity));
    return TextSafe(aHit.file) + "  face " + std::to_string(aHit.face) + "  box " + std::to_string(r.left) + " " +
           std::to_string(r.top) + " " + std::to_string(r.right) + " " + std::to_string(r.bottom) + "  " + lScore +
           "  rank " + std::to_string(aHit.rank) + "  " + VerdictText(aHit.verdict);
}

// The query's first face, as compare takes it; nullopt with the status when there is none.
std::optional<TAnalysedFace> QueryFace(TFaceAnalyzer &aEngine, const std::string &aQuery, std::ostream &aErr,
                                       int &aCode)
{
    platform::Bitmap lBitmap;
    try {
        ReadPicture(aQuery, lBitmap);
    } catch (const PictureError &lError) {
        Complain(aErr, lError.what());
        aCode = kExitBadFile;
        return std::nullopt;
    }
    size_t lFaces = 0;
    std::optional<TAnalysedFace> lFace;
    try {
        lFace = FirstFace(aEngine, lBitmap, lFaces);
    } catch (const std::exception &lError) {
        Complain(aErr, "the face engine failed on " + aQuery + ": " + lError.what());
        aCode = kExitEngineFailed;
        return std::nullopt;
    }
    if (!lFace) {
        Complain(aErr, (lFaces == 0 ? "no face found in " : "no face feature could be taken from ") + aQuery);
        aCode = kExitNoFace;
    }
    return lFace;
}

// --top alone lists the nearest faces whatever their similarity; otherwise the faces from the same-person line of
// a pair on, each judged. --min-similarity sets both where the list ends and the verdict's point.
collection::SearchSettings SearchSettingsOf(const Options &aOptions, const TAnalysedFace &aQuery)
{
    collection::SearchSettings lSettings;
    lSettings.minSimilarity = aOptions.minSimilarity.value_or(aOptions.top ? 0.0f : kSamePersonThreshold);
    lSettings.top = aOptions.top.value_or(0);
    lSettings.verdict.queryAge = static_cast<float>(aQuery.Info.Age);
    lSettings.verdict.samePerson = aOptions.minSimilarity;
    return lSettings;
}

}  // namespace

int RunFind(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const WorkerPlan lWorkers = PlanWorkers(aOptions);
    Engines lEngines(aOptions, aVerbose, aErr, lWorkers.engineThreads);
    TFaceAnalyzer &lEngine = lEngines.Get();
    int lCode = kExitOk;
    const std::optional<TAnalysedFace> lQuery = QueryFace(lEngine, aOptions.files[0], aErr, lCode);
    if (!lQuery)
        return lCode;

    FindReport lReport(aOptions, aOut, aErr, aVerbose);
    collection::Collection lCollection = collection::Collection::Open(
        {aOptions.files.begin() + 1, aOptions.files.end()}, OpenSettingsOf(aOptions), lReport);
    lCode = RefreshPlaces(lCollection, lReport, lWorkers, true);
    if (lCode == kExitInterrupted)
        return lCode;

    const Clock::time_point lStart = Clock::now();
    const collection::Scorer lScore = [&lEngine](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return Similarity(lEngine, a, b);
    };
    const std::vector<collection::Hit> lHits =
        lCollection.Search(lQuery->Feature, lScore, SearchSettingsOf(aOptions, *lQuery));
    aVerbose.Line(std::to_string(lCollection.Faces()) + " faces searched in " +
                  std::to_string(MillisecondsSince(lStart)) + " ms");
    for (const collection::Hit &lHit : lHits)
        aOut << MatchLine(lHit, aOptions.json) << "\n";
    return std::max(lCode, lHits.empty() ? static_cast<int>(kExitNoFace) : static_cast<int>(kExitOk));
}

int RunIndex(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const WorkerPlan lWorkers = PlanWorkers(aOptions);
    FindReport lReport(aOptions, aOut, aErr, aVerbose);
    collection::Collection lCollection =
        collection::Collection::Open(aOptions.files, OpenSettingsOf(aOptions), lReport);
    return RefreshPlaces(lCollection, lReport, lWorkers, false);
}

}  // namespace quorvex::cli
