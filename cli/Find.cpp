// find QUERY PLACE... and index FOLDER...: the search of the face collection (collection/) in pictures and videos,
// and the refresh of its indexes.
#include "CollectionRun.h"
#include "Commands.h"
#include "Json.h"
#include "Pictures.h"
#include "Report.h"

#include "Collection.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace quorvex::cli {

namespace {

using namespace find;

// Any verdict other than SamePerson reads "possible".
const char *VerdictText(collection::Verdict aVerdict)
{
    return aVerdict == collection::Verdict::SamePerson ? "same person" : "possible";
}

std::string MatchLine(const collection::Hit &aHit, bool aJson)
{
    // same_person and verdict come from the same field, so they cannot disagree. In both forms the
    // file name is escaped, by String here and by TextSafe below, which keeps a name with a line
    // break on one line.
    if (aJson)
        return JsonObject()
            .String("file", aHit.file)
            .Integer("face", aHit.face)
            .Raw("box", BoxJson(aHit.box))
            .Number("similarity", aHit.similarity, 2)
            .Boolean("same_person", aHit.verdict == collection::Verdict::SamePerson)
            .Integer("rank", static_cast<int64_t>(aHit.rank))
            .String("verdict", VerdictText(aHit.verdict))
            .Text();
    return TextSafe(aHit.file) + "  face " + std::to_string(aHit.face) + "  box " + BoxText(aHit.box) + "  " +
           SimilarityText(aHit.similarity) + "  rank " + std::to_string(aHit.rank) + "  " + VerdictText(aHit.verdict);
}

// A stretch of a video in which the query's person may appear, in find's words for a picture's face.
std::string SegmentLine(const collection::Segment &aSegment, bool aJson)
{
    // The times are narrowed to float because Number takes nothing wider; the text form passes
    // them on as they are.
    if (aJson)
        return JsonObject()
            .String("file", aSegment.file)
            .Number("start", static_cast<float>(aSegment.start), 2)
            .Number("end", static_cast<float>(aSegment.end), 2)
            .Number("similarity", aSegment.similarity, 2)
            .String("verdict", VerdictText(aSegment.verdict))
            .Text();
    return TextSafe(aSegment.file) + "  " + SecondsText(aSegment.start) + " - " + SecondsText(aSegment.end) + " s  " +
           SimilarityText(aSegment.similarity) + "  " + VerdictText(aSegment.verdict);
}

// The query's first face, as compare takes it; nullopt with the status when there is none.
std::optional<TAnalysedFace> QueryFace(TFaceAnalyzer &aEngine, const std::string &aQuery, std::ostream &aErr,
                                       int &aCode)
{
    // aCode is written only when there is no face to return; on success it keeps the caller's
    // value.
    platform::PictureRows lRows;
    try {
        lRows = ReadPictureForAnalysis(aQuery);
    } catch (const PictureError &lError) {
        Complain(aErr, lError.what());
        aCode = kExitBadFile;
        return std::nullopt;
    }
    size_t lFaces = 0;
    std::optional<TAnalysedFace> lFace;
    // The engine is already running when it gets here, so whatever is thrown concerns this picture
    // and becomes kExitEngineFailed.
    try {
        lFace = FirstFace(aEngine, std::move(lRows), lFaces);
    } catch (const std::exception &lError) {
        Complain(aErr, "the face engine failed on " + aQuery + ": " + lError.what());
        aCode = kExitEngineFailed;
        return std::nullopt;
    }
    // The count tells a picture without faces from one whose faces gave no feature; both end with
    // kExitNoFace.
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
    // With --top 5 alone the limit is 0 and top is 5; with neither option it is
    // kSamePersonThreshold and top is 0; with --min-similarity 60 --top 5 it is 60 and 5.
    lSettings.minSimilarity = aOptions.minSimilarity.value_or(aOptions.top ? 0.0f : kSamePersonThreshold);
    lSettings.top = aOptions.top.value_or(0);
    lSettings.verdict.queryAge = static_cast<float>(aQuery.Info.Age);
    // Passed on as the option itself, not as minSimilarity: with --top alone it stays empty, so
    // the 0 that opens the list to all similarities does not become the verdict's point.
    lSettings.verdict.samePerson = aOptions.minSimilarity;
    return lSettings;
}

}  // namespace

// The query comes first: its face is taken before the collection is opened, so a bad query ends
// the run without a refresh. Then the places are refreshed, and pictures and videos are searched
// with the same feature, scorer and settings. Matches go to aOut, pictures before videos.
int RunFind(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const collection::OpenSettings lOpen = OpenSettingsOf(aOptions);  // before the engines start
    const WorkerPlan lWorkers = PlanWorkers(aOptions);
    Engines lEngines(aOptions, aVerbose, aErr, lWorkers.engineThreads);
    // Started at once, as the query needs it in any case; EngineStartError is left to the caller.
    // The same engine later scores the matches.
    TFaceAnalyzer &lEngine = lEngines.Get();
    int lCode = kExitOk;
    const std::optional<TAnalysedFace> lQuery = QueryFace(lEngine, aOptions.files[0], aErr, lCode);
    if (!lQuery)
        return lCode;

    CollectionReport lReport(aOptions, aOut, aErr, aVerbose);
    // files[0] is the query, so the places begin at the second entry.
    collection::Collection lCollection =
        collection::Collection::Open({aOptions.files.begin() + 1, aOptions.files.end()}, lOpen, lReport);
    // Only an interruption stops here, with no match written. After any other failure the search
    // still runs on what the collection holds, and the status is kept for the return.
    lCode = RefreshPlaces(lCollection, lReport, lWorkers, true);
    if (lCode == kExitInterrupted)
        return lCode;

    // Taken after the refresh, so the reported time is that of the two searches alone.
    const Clock::time_point lStart = Clock::now();
    // Holds lEngine by reference, so it must not be used after this function's engines are gone. A
    // nullopt from Similarity is handed on to the search as it is.
    const collection::Scorer lScore = [&lEngine](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return Similarity(lEngine, a, b);
    };
    const collection::SearchSettings lSettings = SearchSettingsOf(aOptions, *lQuery);
    const std::vector<collection::Hit> lHits = lCollection.Search(lQuery->Feature, lScore, lSettings);
    const std::vector<collection::Segment> lSegments = lCollection.SearchVideos(lQuery->Feature, lScore, lSettings);
    // Without videos the message reads "120 faces searched in ..."; with three tracks, "120 faces
    // and 3 video tracks searched in ...".
    const std::string lTracks =
        lCollection.Tracks() > 0 ? " and " + std::to_string(lCollection.Tracks()) + " video tracks" : "";
    aVerbose.Line(std::to_string(lCollection.Faces()) + " faces" + lTracks + " searched in " +
                  std::to_string(MillisecondsSince(lStart)) + " ms");
    for (const collection::Hit &lHit : lHits)
        aOut << MatchLine(lHit, aOptions.json) << "\n";
    for (const collection::Segment &lSegment : lSegments)
        aOut << SegmentLine(lSegment, aOptions.json) << "\n";
    // A match in either kind of file is enough. Finding nothing counts as kExitNoFace, and the
    // larger of that and the refresh's status is returned, so a failed refresh shows even when
    // matches were written.
    const bool lNothing = lHits.empty() && lSegments.empty();
    return std::max(lCode, lNothing ? static_cast<int>(kExitNoFace) : static_cast<int>(kExitOk));
}

// Here each entry of files is a place, as there is no query. No Engines object is made: the worker
// plan goes to RefreshPlaces, whose status is the command's.
int RunIndex(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const WorkerPlan lWorkers = PlanWorkers(aOptions);
    CollectionReport lReport(aOptions, aOut, aErr, aVerbose);
    collection::Collection lCollection =
        collection::Collection::Open(aOptions.files, OpenSettingsOf(aOptions), lReport);
    return RefreshPlaces(lCollection, lReport, lWorkers, false);
}

}  // namespace quorvex::cli
