// compare A B and compare --pairs FILE: the first face of each picture, analysed once however many rows name it.
#include "Commands.h"
#include "PairsFile.h"
#include "Pictures.h"
#include "Report.h"

#include <algorithm>
#include <filesystem>
#include <map>

namespace quorvex::cli {

namespace {

// Either feature is set and code is kExitOk, or feature is empty and code and error say why.
// Compare tests code alone before it reads feature, so a new way to fail must set code too.
struct PictureFeature {
    std::optional<std::vector<uint8_t>> feature;
    ExitCode code = kExitOk;
    std::string error;
};

// The first face's feature of each picture, so that a picture named in many rows is analysed once.
class FeatureCache {
public:
    FeatureCache(Engines &aEngines, const Verbose &aVerbose) : FEngines(aEngines), FVerbose(aVerbose) {}

    // The key is the path text as given, so two spellings of one file are analysed separately.
    // Failures are kept like features: a broken picture named in ten rows is read once and gives
    // the same error in all ten.
    const PictureFeature &Get(const std::string &aPath)
    {
        auto lFound = FCache.find(aPath);
        if (lFound == FCache.end())
            lFound = FCache.emplace(aPath, Analyse(aPath)).first;
        // The reference stays good while later pictures are added, since a std::map does not move
        // its entries.
        return lFound->second;
    }

private:
    PictureFeature Analyse(const std::string &aPath)
    {
        const Clock::time_point lStart = Clock::now();
        platform::PictureRows lRows;
        try {
            // Reading comes before FEngines.Get(), so a picture that cannot be read does not start
            // the engines.
            lRows = ReadPictureForAnalysis(aPath);
        } catch (const PictureError &lError) {
            return {std::nullopt, kExitBadFile, lError.what()};
        }
        size_t lFaces = 0;
        PictureFeature lResult;
        try {
            lResult.feature = FirstFeature(FEngines.Get(), std::move(lRows), lFaces);
        } catch (const EngineStartError &) {
            // Must stand before the std::exception handler, which would also match it. Engines
            // that cannot start end the run; they are not a result of this picture, and nothing
            // enters the cache.
            throw;
        } catch (const std::exception &lError) {  // the engine's failure, or an exception of a library
            return {std::nullopt, kExitEngineFailed, "the face engine failed on " + aPath + ": " + lError.what()};
        }
        FVerbose.Line(aPath + ": " + std::to_string(lFaces) + " faces, " + std::to_string(MillisecondsSince(lStart)) +
                      " ms");
        // lFaces, filled by FirstFeature, picks the words: with 0 it is "no face found", with 2
        // faces that both lack a feature it is "no face feature could be taken". The status is the
        // same for both.
        if (!lResult.feature) {
            lResult.code = kExitNoFace;
            lResult.error = lFaces == 0 ? "no face found in " + aPath : "no face feature could be taken from " + aPath;
        }
        return lResult;
    }

    Engines &FEngines;
    const Verbose &FVerbose;
    std::map<std::string, PictureFeature> FCache;
};

// Fills in the names first, so that a row that fails still says which pair it was.
Comparison NamedComparison(const std::string &a, const std::string &b)
{
    Comparison lRow;
    lRow.a = a;
    lRow.b = b;
    return lRow;
}

// Compares the pictures at aPathA and aPathB, reported under the names a and b.
Comparison Compare(Engines &aEngines, FeatureCache &aCache, const std::string &a, const std::string &b,
                   const std::string &aPathA, const std::string &aPathB)
{
    Comparison lRow = NamedComparison(a, b);
    // The first picture that fails decides the row: when aPathA fails, aPathB is not analysed for
    // this row and its own error does not show.
    for (const std::string *lPath : {&aPathA, &aPathB}) {
        const PictureFeature &lPicture = aCache.Get(*lPath);
        if (lPicture.code != kExitOk) {
            lRow.code = lPicture.code;
            lRow.error = lPicture.error;
            return lRow;
        }
    }
    // Both features are present, as the loop returned on any other code. These calls to Get find
    // their pictures in the cache and read nothing again.
    lRow.similarity = Similarity(aEngines.Get(), *aCache.Get(aPathA).feature, *aCache.Get(aPathB).feature);
    if (!lRow.similarity) {
        lRow.code = kExitEngineFailed;
        lRow.error = "the face engine could not compare " + aPathA + " with " + aPathB;
    }
    return lRow;
}

// Needs two entries in files. The names serve as the paths too, and a failed comparison is still
// written to aOut as a row, with its status returned.
int ComparePair(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    Engines lEngines(aOptions, aVerbose, aErr);
    FeatureCache lCache(lEngines, aVerbose);
    const std::string &a = aOptions.files[0];
    const std::string &b = aOptions.files[1];
    const Comparison lRow = Compare(lEngines, lCache, a, b, a, b);
    aOut << ComparisonLine(lRow, aOptions.json) << "\n";
    return lRow.code;
}

// A pairs file names its pictures relative to its own folder.
std::string Resolve(const std::filesystem::path &aFolder, const std::string &aName)
{
    // With the pairs file /data/pairs.csv, "a.jpg" becomes /data/a.jpg and "/b.jpg" stays as it
    // is. A pairs file given without a folder has an empty aFolder, which leaves "a.jpg" relative
    // to the working directory.
    const std::filesystem::path lPath(aName);
    return lPath.is_absolute() ? aName : (aFolder / lPath).string();
}

int ComparePairsFile(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const std::string &lFile = *aOptions.pairsFile;
    std::vector<PairRow> lRows;
    try {
        lRows = ReadPairs(ReadPairsText(lFile));
    } catch (const PairsFileError &lError) {
        Complain(aErr, lFile + ": cannot use the pairs file: " + lError.what());
        return kExitBadFile;
    }
    if (lRows.empty()) {
        Complain(aErr, lFile + ": nothing to compare: the pairs file has no rows (or only a header)");
        return kExitBadFile;
    }
    const std::filesystem::path lFolder = std::filesystem::path(lFile).parent_path();

    Engines lEngines(aOptions, aVerbose, aErr);
    FeatureCache lCache(lEngines, aVerbose);
    int lWorst = kExitOk;
    for (const PairRow &lPair : lRows) {
        Comparison lRow = NamedComparison(lPair.a, lPair.b);
        // A row the reader could not make sense of is reported in its place and the run goes on
        // with the next one.
        if (!lPair.error.empty()) {
            lRow.code = kExitBadFile;
            lRow.error = lPair.error;
        } else {
            // The report shows the names as the pairs file writes them; the cache and the error
            // texts use the resolved paths.
            lRow = Compare(lEngines, lCache, lPair.a, lPair.b, Resolve(lFolder, lPair.a), Resolve(lFolder, lPair.b));
        }
        aOut << ComparisonLine(lRow, aOptions.json) << std::endl;  // each line as soon as it is known
        lWorst = std::max<int>(lWorst, lRow.code);
    }
    return lWorst;
}

}  // namespace

// With --pairs the entries of files are not looked at. EngineStartError passes through to the
// caller from both branches.
int RunCompare(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    return aOptions.pairsFile ? ComparePairsFile(aOptions, aOut, aErr, aVerbose)
                              : ComparePair(aOptions, aOut, aErr, aVerbose);
}

}  // namespace quorvex::cli
