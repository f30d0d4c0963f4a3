// find QUERY FOLDER_OR_PICTURE... and index FOLDER...: the faces of folders of pictures, kept in a feature index
// so that a second search analyses only what changed.
#include "Commands.h"
#include "Json.h"
#include "Pictures.h"
#include "Report.h"

#include "AnalysisSettings.h"

#include "find/FeatureIndex.h"
#include "find/FeatureMatrix.h"
#include "find/IndexRefresh.h"
#include "find/Interrupt.h"
#include "find/PictureWalk.h"
#include "find/Progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace quorvex::cli {

namespace {

namespace fs = std::filesystem;
using namespace find;

constexpr const char *kDefaultIndexName = ".quorvex-index.sqlite";
constexpr const char *kMemoryIndex = ":memory:";
// What a run stopped by Ctrl-C returns, as shells report a program ended by SIGINT.
constexpr int kExitInterrupted = 130;

// Every face of every picture under a folder, with its place, and the features end to end.
struct FaceTable {
    struct Place {
        std::string file;  // as shown
        int32_t face = 0;
        IMG_RECT box{};
    };
    FeatureMatrix matrix;
    std::vector<Place> places;  // one per matrix row
};

// The index files and what each covers: a folder's own index, or --index FILE for all places; pictures named
// alone without --index are analysed in memory.
struct IndexGroup {
    std::string file;
    bool isDefault = false;
    std::vector<std::string> folders;
    std::vector<std::string> pictures;
};

// Analyses pictures for the index on one worker thread, with engines of its own.
class EngineAnalyser : public PictureAnalyser {
public:
    EngineAnalyser()
    {
        if (const std::string lFailed = face::StartEngines(FEngine, false); !lFailed.empty())
            throw std::runtime_error("the face engine could not start: " + lFailed);
    }

    PictureAnalysis Analyse(const std::string &aPath) override
    {
        PictureAnalysis lAnalysis;
        platform::PictureRows lRows;
        try {
            lRows = ReadPictureForAnalysis(aPath);
        } catch (const PictureError &lError) {
            lAnalysis.error = WithoutPath(lError.what(), aPath);
            return lAnalysis;
        }
        try {
            std::vector<TAnalysedFace> lFaces = EveryFace(FEngine, std::move(lRows));
            for (size_t i = 0; i < lFaces.size(); ++i)
                if (!lFaces[i].Feature.empty())
                    lAnalysis.faces.push_back(
                        {static_cast<int32_t>(i + 1), lFaces[i].Info.FaceRect, std::move(lFaces[i].Feature)});
        } catch (const std::exception &lError) {
            lAnalysis.engineError = std::string("the face engine failed: ") + lError.what();
        }
        return lAnalysis;
    }

private:
    // The reader names the file; the index keeps the reason alone, shown later under the name of that run.
    static std::string WithoutPath(const std::string &aMessage, const std::string &aPath)
    {
        const std::string lPrefix = aPath + ": ";
        return aMessage.compare(0, lPrefix.size(), lPrefix) == 0 ? aMessage.substr(lPrefix.size()) : aMessage;
    }

    TFaceAnalyzer FEngine;
};

// One worker per core (QUORVEX_THREADS, when set, says how many cores to use), at most kMaxWorkers: each holds
// engines of its own.
constexpr size_t kMaxWorkers = 8;

size_t WorkerCount()
{
    size_t lCount = std::thread::hardware_concurrency();
    if (const char *lThreads = std::getenv("QUORVEX_THREADS"); lThreads && std::atoi(lThreads) > 0)
        lCount = static_cast<size_t>(std::atoi(lThreads));
    return std::clamp<size_t>(lCount, 1, kMaxWorkers);
}

// The workers already fill the cores: with several of them, every network of the command runs on one thread,
// or workers × threads would oversubscribe the cores. Set before any engine starts, since a network is built
// for the thread count in force when it is first made; the setting is restored after the command.
class OneThreadPerWorker {
public:
    explicit OneThreadPerWorker(size_t aWorkers)
    {
        if (aWorkers < 2)
            return;
        if (const char *lSetting = std::getenv("QUORVEX_THREADS"))
            FPrevious = lSetting;
        setenv("QUORVEX_THREADS", "1", 1);
        FChanged = true;
    }
    ~OneThreadPerWorker()
    {
        if (!FChanged)
            return;
        if (FPrevious)
            setenv("QUORVEX_THREADS", FPrevious->c_str(), 1);
        else
            unsetenv("QUORVEX_THREADS");
    }
    OneThreadPerWorker(const OneThreadPerWorker &) = delete;
    OneThreadPerWorker &operator=(const OneThreadPerWorker &) = delete;

private:
    std::optional<std::string> FPrevious;
    bool FChanged = false;
};

// A file whose first bytes announce a picture type the reader takes, whatever its name says.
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

bool IsPictureFile(const std::string &aPath)
{
    return IsPictureName(aPath) || LooksLikePicture(aPath);
}

// The damaged file is kept beside the new index for inspection; never deleted, since --index may name any file.
void MoveAside(const std::string &aFile, std::ostream &aErr)
{
    std::error_code lCode;
    fs::rename(aFile, aFile + ".damaged", lCode);
    for (const char *lSuffix : {"-wal", "-shm"})
        fs::remove(aFile + lSuffix, lCode);
    Complain(aErr, aFile + ": rebuilding the index (the damaged file is kept as " + aFile + ".damaged)");
}

class FindRun {
public:
    FindRun(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose, size_t aWorkers)
        : FOptions(aOptions), FOut(aOut), FErr(aErr), FVerbose(aVerbose), FWorkers(aWorkers)
    {
    }

    // Refreshes the indexes of `places`; fills the face table when one is given. Returns the worst status.
    int Refresh(const std::vector<std::string> &aPlaces, FaceTable *aTable)
    {
        int lWorst = kExitOk;
        for (const IndexGroup &lGroup : Groups(aPlaces, lWorst)) {
            lWorst = std::max(lWorst, RefreshGroup(lGroup, aTable));
            if (lWorst == kExitInterrupted)
                break;
        }
        return lWorst;
    }

private:
    std::vector<IndexGroup> Groups(const std::vector<std::string> &aPlaces, int &aWorst) const
    {
        std::map<std::string, IndexGroup> lGroups;
        for (const std::string &lPlace : aPlaces) {
            std::error_code lCode;
            const bool lFolder = fs::is_directory(lPlace, lCode);
            std::string lError;
            if (!lFolder && !StampOf(lPlace, lError)) {
                Complain(FErr, lPlace + ": " + lError);
                aWorst = std::max<int>(aWorst, kExitBadFile);
                continue;
            }
            const std::string lFile = FOptions.indexFile ? *FOptions.indexFile
                                      : lFolder          ? (fs::path(lPlace) / kDefaultIndexName).string()
                                                         : kMemoryIndex;
            IndexGroup &lGroup = lGroups[lFile];
            lGroup.file = lFile;
            lGroup.isDefault = !FOptions.indexFile && lFolder;
            (lFolder ? lGroup.folders : lGroup.pictures).push_back(lPlace);
        }
        std::vector<IndexGroup> lList;
        for (auto &[file, group] : lGroups)
            lList.push_back(std::move(group));
        return lList;
    }

    int RefreshGroup(const IndexGroup &aGroup, FaceTable *aTable)
    {
        for (int lAttempt = 0;; ++lAttempt) {
            try {
                std::unique_ptr<FeatureIndex> lIndex = Open(aGroup);
                return RefreshIndex(*lIndex, aGroup, aTable);
            } catch (const IndexDamaged &lError) {
                Complain(FErr, lError.what());
                if (lAttempt > 0 || aGroup.file == kMemoryIndex)
                    return kExitBadFile;
                MoveAside(aGroup.file, FErr);
            } catch (const IndexError &lError) {
                Complain(FErr, lError.what());
                return kExitBadFile;
            }
        }
    }

    // A folder's own index that cannot be written (a read-only folder) gives way to one in memory.
    std::unique_ptr<FeatureIndex> Open(const IndexGroup &aGroup) const
    {
        try {
            return std::make_unique<FeatureIndex>(aGroup.file);
        } catch (const IndexDamaged &) {
            throw;
        } catch (const IndexError &lError) {
            if (!aGroup.isDefault)
                throw;
            Complain(FErr, std::string(lError.what()) + "; searching without an index");
            return std::make_unique<FeatureIndex>(kMemoryIndex);
        }
    }

    int RefreshIndex(FeatureIndex &aIndex, const IndexGroup &aGroup, FaceTable *aTable)
    {
        const Clock::time_point lStart = Clock::now();
        std::vector<FoundFile> lFiles;
        std::vector<std::string> lScopes;
        const std::string lIndexName = fs::path(aGroup.file).filename().string();
        const auto lQuiet = [&lIndexName](const fs::path &aPath) {
            return aPath.filename().string().rfind(lIndexName, 0) == 0;
        };
        for (const std::string &lFolder : aGroup.folders) {
            WalkResult lWalk = WalkFolder(lFolder, lQuiet);
            for (const std::string &lMessage : lWalk.skipped)
                Complain(FErr, lMessage);
            lFiles.insert(lFiles.end(), lWalk.files.begin(), lWalk.files.end());
            lScopes.push_back(KeyOf(lFolder));
        }
        for (const std::string &lPicture : aGroup.pictures) {
            std::string lError;
            lFiles.push_back({lPicture, KeyOf(lPicture), *StampOf(lPicture, lError)});
            lScopes.push_back(KeyOf(lPicture));
        }

        Progress lProgress(FErr, &FErr == &std::cerr && StandardErrorIsTerminal());
        const InterruptGuard lInterrupt;
        RefreshSettings lSettings;
        lSettings.isPicture = IsPictureFile;
        lSettings.makeAnalyser = [] { return std::make_unique<EngineAnalyser>(); };
        lSettings.workers = FWorkers;
        lSettings.stop = &InterruptGuard::Requested;
        lSettings.progress = [&lProgress](size_t aDone, size_t aTotal, size_t aFaces) {
            lProgress.Update(aDone, aTotal, aFaces);
        };
        const RefreshResult lResult = find::Refresh(aIndex, lFiles, lScopes, lSettings);
        lProgress.Finish();
        for (const std::string &lMessage : lResult.messages)
            Complain(FErr, lMessage);
        const size_t lFaces = Load(aIndex, lResult, aTable);
        FVerbose.Line(aGroup.file + ": " + std::to_string(lResult.pictures.size()) + " pictures, " +
                      std::to_string(lResult.analysed) + " analysed, " + std::to_string(lResult.reused) +
                      " known by content, " + std::to_string(lResult.removed) + " removed, " +
                      std::to_string(MillisecondsSince(lStart)) + " ms");
        if (FOptions.command == Command::Index)
            FOut << IndexLine(aGroup.file, lResult, lFaces) << "\n";
        if (lResult.stopped) {
            FErr << "quorvex-cli: interrupted; what was analysed is kept in " << aGroup.file << "\n";
            return kExitInterrupted;
        }
        if (!lResult.engineError.empty())
            return kExitEngineFailed;
        return kExitOk;
    }

    // Loads the faces of the pictures the search covers; returns how many there are.
    static size_t Load(FeatureIndex &aIndex, const RefreshResult &result, FaceTable *aTable)
    {
        size_t faces = 0;
        aIndex.EachFace([&](const StoredFace &aRow) {
            const auto lPicture = result.pictures.find(aRow.pictureId);
            if (lPicture == result.pictures.end())
                return;
            ++faces;
            if (aTable && aTable->matrix.Add({aRow.feature, aRow.featureSize}))
                aTable->places.push_back({lPicture->second, aRow.number, aRow.box});
        });
        return faces;
    }

    std::string IndexLine(const std::string &aFile, const RefreshResult &aResult, size_t aFaces) const
    {
        if (FOptions.json)
            return JsonObject()
                .String("index", aFile)
                .Integer("pictures", static_cast<int64_t>(aResult.pictures.size()))
                .Integer("faces", static_cast<int64_t>(aFaces))
                .Integer("analysed", static_cast<int64_t>(aResult.analysed))
                .Integer("reused", static_cast<int64_t>(aResult.reused))
                .Integer("removed", static_cast<int64_t>(aResult.removed))
                .Text();
        return aFile + "  " + std::to_string(aResult.pictures.size()) + " pictures  " + std::to_string(aFaces) +
               " faces  (" + std::to_string(aResult.analysed) + " analysed, " + std::to_string(aResult.reused) +
               " known by content, " + std::to_string(aResult.removed) + " removed)";
    }

    const Options &FOptions;
    std::ostream &FOut;
    std::ostream &FErr;
    const Verbose &FVerbose;
    const size_t FWorkers;
};

std::string MatchLine(const FaceTable::Place &aPlace, float aSimilarity, bool aJson)
{
    const bool lSame = aSimilarity >= kSamePersonThreshold;
    const IMG_RECT &r = aPlace.box;
    if (aJson)
        return JsonObject()
            .String("file", aPlace.file)
            .Integer("face", aPlace.face)
            .Raw("box", "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
                            "," + std::to_string(r.bottom) + "]")
            .Number("similarity", aSimilarity, 2)
            .Boolean("same_person", lSame)
            .Text();
    char lScore[32];
    std::snprintf(lScore, sizeof lScore, "%.2f", static_cast<double>(aSimilarity));
    return TextSafe(aPlace.file) + "  face " + std::to_string(aPlace.face) + "  box " + std::to_string(r.left) + " " +
           std::to_string(r.top) + " " + std::to_string(r.right) + " " + std::to_string(r.bottom) + "  " + lScore +
           "  " + (lSame ? "same person" : "different people");
}

// The first face of the query, as compare takes it; nullopt with the status when there is none.
std::optional<std::vector<uint8_t>> QueryFeature(TFaceAnalyzer &aEngine, const std::string &aQuery, std::ostream &aErr,
                                                 int &aCode)
{
    platform::PictureRows lRows;
    try {
        lRows = ReadPictureForAnalysis(aQuery);
    } catch (const PictureError &lError) {
        Complain(aErr, lError.what());
        aCode = kExitBadFile;
        return std::nullopt;
    }
    size_t lFaces = 0;
    std::optional<std::vector<uint8_t>> lFeature;
    try {
        lFeature = FirstFeature(aEngine, std::move(lRows), lFaces);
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
    const size_t lWorkers = WorkerCount();
    const OneThreadPerWorker lThreads(lWorkers);
    Engines lEngines(aOptions, aVerbose, aErr);
    TFaceAnalyzer &lEngine = lEngines.Get();
    int lCode = kExitOk;
    const std::optional<std::vector<uint8_t>> lQuery = QueryFeature(lEngine, aOptions.files[0], aErr, lCode);
    if (!lQuery)
        return lCode;

    FaceTable lTable;
    FindRun lRun(aOptions, aOut, aErr, aVerbose, lWorkers);
    lCode = lRun.Refresh({aOptions.files.begin() + 1, aOptions.files.end()}, &lTable);
    if (lCode == kExitInterrupted)
        return lCode;

    const Clock::time_point lStart = Clock::now();
    const Scorer lScore = [&lEngine](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return Similarity(lEngine, a, b);
    };
    // --top alone lists the nearest faces whatever their similarity; otherwise the same-person line holds.
    const float lLine = aOptions.minSimilarity.value_or(aOptions.top ? 0.0f : kSamePersonThreshold);
    std::vector<Match> lMatches = BestMatches(lTable.matrix, *lQuery, lScore, lLine, aOptions.top.value_or(0));
    std::sort(lMatches.begin(), lMatches.end(), [&lTable](const Match &a, const Match &b) {
        const FaceTable::Place &x = lTable.places[a.row];
        const FaceTable::Place &y = lTable.places[b.row];
        if (a.similarity != b.similarity)
            return a.similarity > b.similarity;
        return x.file != y.file ? x.file < y.file : x.face < y.face;
    });
    aVerbose.Line(std::to_string(lTable.matrix.Rows()) + " faces searched in " +
                  std::to_string(MillisecondsSince(lStart)) + " ms");
    for (const Match &lMatch : lMatches)
        aOut << MatchLine(lTable.places[lMatch.row], lMatch.similarity, aOptions.json) << "\n";
    return std::max(lCode, lMatches.empty() ? static_cast<int>(kExitNoFace) : static_cast<int>(kExitOk));
}

int RunIndex(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const size_t lWorkers = WorkerCount();
    const OneThreadPerWorker lThreads(lWorkers);
    return FindRun(aOptions, aOut, aErr, aVerbose, lWorkers).Refresh(aOptions.files, nullptr);
}

}  // namespace quorvex::cli
