// people PLACE...: the faces of the collection grouped into persons (collection/PersonGrouping.h), listed as text
// or JSON, and shown on a page with --sheet.
#include "CollectionRun.h"
#include "Commands.h"
#include "Json.h"
#include "PeopleSheet.h"
#include "Report.h"

#include <algorithm>
#include <string>

namespace quorvex::cli {

namespace {

std::string FaceJson(const collection::PersonFace &aFace)
{
    return JsonObject()
        .String("file", aFace.file)
        .Integer("face", aFace.face)
        .Raw("box", BoxJson(aFace.box))
        .Number("similarity", aFace.similarity, 2)
        .Text();
}

std::string FacesJson(const std::vector<collection::PersonFace> &aFaces)
{
    // The opening bracket is already there, so a size above 1 means a face was written before and
    // a comma is due. No faces give "[]".
    std::string lList = "[";
    for (const collection::PersonFace &lFace : aFaces)
        lList += (lList.size() > 1 ? "," : "") + FaceJson(lFace);
    return lList + "]";
}

std::string FaceLine(const collection::PersonFace &aFace)
{
    std::string lLine =
        "  " + TextSafe(aFace.file) + "  face " + std::to_string(aFace.face) + "  box " + BoxText(aFace.box);
    // NaN marks a face without a similarity; the text line then ends after the box.
    if (!std::isnan(aFace.similarity))
        lLine += "  " + SimilarityText(aFace.similarity);
    return lLine + "\n";
}

std::string FacesCount(size_t aCount)
{
    return std::to_string(aCount) + (aCount == 1 ? " face" : " faces");
}

// Writes one line per person in JSON, or a heading with indented face lines in text. In JSON the
// "person" field is a number for a person but the string "unsorted" for the last object, so a
// reader must accept both. Without unsorted faces that last part is left out entirely.
void WritePeople(const collection::People &aPeople, bool aJson, std::ostream &aOut)
{
    for (const collection::Person &lPerson : aPeople.persons) {
        if (aJson) {
            aOut << JsonObject().Integer("person", lPerson.number).Raw("faces", FacesJson(lPerson.faces)).Text()
                 << "\n";
            continue;
        }
        aOut << "person " << lPerson.number << "  " << FacesCount(lPerson.faces.size()) << "\n";
        for (const collection::PersonFace &lFace : lPerson.faces)
            aOut << FaceLine(lFace);
    }
    if (aPeople.unsorted.empty())
        return;
    if (aJson) {
        aOut << JsonObject().String("person", "unsorted").Raw("faces", FacesJson(aPeople.unsorted)).Text() << "\n";
        return;
    }
    aOut << "unsorted  " << FacesCount(aPeople.unsorted.size()) << "\n";
    for (const collection::PersonFace &lFace : aPeople.unsorted)
        aOut << FaceLine(lFace);
}

}  // namespace

int RunPeople(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const WorkerPlan lWorkers = PlanWorkers(aOptions);
    CollectionReport lReport(aOptions, aOut, aErr, aVerbose);
    collection::Collection lCollection =
        collection::Collection::Open(aOptions.files, OpenSettingsOf(aOptions), lReport);
    // The index is brought up to date before grouping, so that new pictures take part. Any code
    // other than an interruption is kept and merged into the exit status at the end, while the
    // persons are still listed.
    int lCode = RefreshPlaces(lCollection, lReport, lWorkers, true);
    if (lCode == kExitInterrupted)
        return lCode;

    // The grouping reads similarities off the recognition library's own scale.
    Engines lEngines(aOptions, aVerbose, aErr, lWorkers.engineThreads);
    TFaceAnalyzer &lEngine = lEngines.Get();
    // The scorer holds a reference to the engine owned by lEngines, so lEngines must live until
    // GroupPeople has returned.
    const collection::Scorer lScore = [&lEngine](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return Similarity(lEngine, a, b);
    };
    const Clock::time_point lStart = Clock::now();
    collection::PeopleSettings lSettings;
    // Without --min-faces the default of PeopleSettings stays in force.
    lSettings.minFaces = aOptions.minFaces.value_or(lSettings.minFaces);
    lSettings.regroup = aOptions.recluster;
    const collection::People lPeople = lCollection.GroupPeople(lScore, lSettings, lReport);
    aVerbose.Line(std::to_string(lCollection.Faces()) + " faces grouped into " +
                  std::to_string(lPeople.persons.size()) + " persons in " + std::to_string(MillisecondsSince(lStart)) +
                  " ms");
    // The list goes out before the sheet is tried, so a sheet that cannot be written does not cost
    // the user the result.
    WritePeople(lPeople, aOptions.json, aOut);
    if (aOptions.sheetTo) {
        try {
            WriteSheet(lPeople, *aOptions.sheetTo, aErr);
        } catch (const SheetError &lError) {
            Complain(aErr, lError.what());
            // Raises the code but never lowers one already set by the refresh.
            lCode = std::max<int>(lCode, kExitBadFile);
        }
    }
    // The highest code wins. By the statuses in --help, an unusable file (2) together with no
    // person found (1) ends with 2, and 0 remains only when neither happened.
    return std::max(lCode, lPeople.persons.empty() ? static_cast<int>(kExitNoFace) : static_cast<int>(kExitOk));
}

}  // namespace quorvex::cli
