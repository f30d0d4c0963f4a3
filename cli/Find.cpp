// find QUERY FOLDER_OR_PICTURE... and index FOLDER...: the search of the face collection (collection/) and the
// refresh of its indexes.
#include "CollectionRun.h"
#include "Commands.h"
#include "Json.h"
#include "Pictures.h"
#include "Report.h"

#include "Collection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace quorvex::cli {

namespace {

using namespace find;

std::string MatchLine(const collection::Hit &aHit, bool aJson)
{
    const bool lSame = aHit.similarity >= kSamePersonThreshold;
    const IMG_RECT &r = aHit.box;
    if (aJson)
        return JsonObject()
            .String("file", aHit.file)
            .Integer("face", aHit.face)
            .Raw("box", "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
                            "," + std::to_string(r.bottom) + "]")
            .Number("similarity", aHit.similarity, 2)
            .Boolean("same_person", lSame)
            .Text();
    char lScore[32];
    std::snprintf(lScore, sizeof lScore, "%.2f", static_cast<double>(aHit.similarity));
    return TextSafe(aHit.file) + "  face " + std::to_string(aHit.face) + "  box " + std::to_string(r.left) + " " +
           std::to_string(r.top) + " " + std::to_string(r.right) + " " + std::to_string(r.bottom) + "  " + lScore +
           "  " + (lSame ? "same person" : "different people");
}

// The first face of the query, as compare takes it; nullopt with the status when there is none.
std::optional<std::vector<uint8_t>> QueryFeature(TFaceAnalyzer &aEngine, const std::string &aQuery, std::ostream &aErr,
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
    std::optional<std::vector<uint8_t>> lFeature;
    try {
        lFeature = FirstFeature(aEngine, lBitmap, lFaces);
    } catch (const std::exception &lError) {
        Complain(aErr, "the face engine failed on " + aQuery + ": " + lError.what());
        aCode = kExitEngineFailed;
        return std::nullopt;
    }
    if (!lFeature) {
        Complain(aErr, (lFaces == 0 ? "no face found in " : "no face feature could be taken from ") + aQuery);
        aCode = kExitNoFace;
    }
    return lFeature;
}

}  // namespace

int RunFind(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const WorkerPlan lWorkers = PlanWorkers(aOptions);
    Engines lEngines(aOptions, aVerbose, aErr, lWorkers.engineThreads);
    TFaceAnalyzer &lEngine = lEngines.Get();
    int lCode = kExitOk;
    const std::optional<std::vector<uint8_t>> lQuery = QueryFeature(lEngine, aOptions.files[0], aErr, lCode);
    if (!lQuery)
        return lCode;

    CollectionReport lReport(aOptions, aOut, aErr, aVerbose);
    collection::Collection lCollection = collection::Collection::Open(
        {aOptions.files.begin() + 1, aOptions.files.end()}, OpenSettingsOf(aOptions), lReport);
    lCode = RefreshPlaces(lCollection, lReport, lWorkers, true);
    if (lCode == kExitInterrupted)
        return lCode;

    const Clock::time_point lStart = Clock::now();
    const collection::Scorer lScore = [&lEngine](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return Similarity(lEngine, a, b);
    };
    // --top alone lists the nearest faces whatever their similarity; otherwise the same-person line holds.
    const float lLine = aOptions.minSimilarity.value_or(aOptions.top ? 0.0f : kSamePersonThreshold);
    const std::vector<collection::Hit> lHits = lCollection.Search(*lQuery, lScore, lLine, aOptions.top.value_or(0));
    aVerbose.Line(std::to_string(lCollection.Faces()) + " faces searched in " +
                  std::to_string(MillisecondsSince(lStart)) + " ms");
    for (const collection::Hit &lHit : lHits)
        aOut << MatchLine(lHit, aOptions.json) << "\n";
    return std::max(lCode, lHits.empty() ? static_cast<int>(kExitNoFace) : static_cast<int>(kExitOk));
}

int RunIndex(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const WorkerPlan lWorkers = PlanWorkers(aOptions);
    CollectionReport lReport(aOptions, aOut, aErr, aVerbose);
    collection::Collection lCollection =
        collection::Collection::Open(aOptions.files, OpenSettingsOf(aOptions), lReport);
    return RefreshPlaces(lCollection, lReport, lWorkers, false);
}

}  // namespace quorvex::cli
