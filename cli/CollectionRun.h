// What the commands of the face collection (find, index, people) share: how many pictures are analysed at once,
// the messages, progress and index lines of what the collection does, and the refresh of the places' indexes.
#pragma once

#include "MediaAnalyser.h"
#include "Options.h"
#include "Verbose.h"

#include "Collection.h"
#include "Progress.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>

namespace quorvex::cli {

// What a run stopped by Ctrl-C returns, as shells report a program ended by SIGINT.
constexpr int kExitInterrupted = 130;

// How many pictures are analysed at once, and the threads of every engine of the command.
struct WorkerPlan {
    size_t workers = 1;
    int32_t engineThreads = 0;  // 0: the engine's default
};

// One worker per thread the engine would use (--threads, else the engine's default: $QUORVEX_THREADS, else every
// core), at most a few. With several workers, every engine runs on one thread, or workers × threads would
// oversubscribe the cores.
WorkerPlan PlanWorkers(const Options &aOptions);

// What the places are opened with; throws UsageError for options that do not go together.
collection::OpenSettings OpenSettingsOf(const Options &aOptions);

// Writes what the collection reports: messages and progress on standard error, index lines on standard output.
class CollectionReport : public collection::Observer {
public:
    CollectionReport(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
        : FOptions(aOptions), FOut(aOut), FErr(aErr), FVerbose(aVerbose)
    {
    }

    void Noticed(const collection::Notice &aNotice) override;
    void Progressed(size_t aDone, size_t aTotal, size_t aFaces) override;
    void Refreshed(const collection::IndexSummary &aSummary) override;

    // `index` exists to keep what it analyses: an index it could not write is a failure.
    int ExitStatus(collection::Outcome aOutcome) const;
    // What the workers count of the videos' frames, for the progress line.
    FrameCount &Frames() { return FFrames; }

private:
    void FinishProgress();
    std::string IndexLine(const collection::IndexSummary &aSummary) const;

    const Options &FOptions;
    std::ostream &FOut;
    std::ostream &FErr;
    const Verbose &FVerbose;
    std::optional<find::Progress> FProgress;
    FrameCount FFrames;
    bool FUnwritten = false;  // an index could not be written
};

// Brings the indexes of the opened places up to date (with Ctrl-C caught meanwhile); returns the exit status.
int RefreshPlaces(collection::Collection &aCollection, CollectionReport &aReport, const WorkerPlan &aWorkers,
                  bool aLoadFaces);

}  // namespace quorvex::cli
