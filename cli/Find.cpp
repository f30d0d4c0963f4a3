// find QUERY FOLDER_OR_PICTURE... and index FOLDER...: the faces of folders of pictures, kept in a feature index
// so that a second search analyses only what changed.
#include "Commands.h"
#include "Json.h"
#include "Pictures.h"
#include "Report.h"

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
    EngineAnalyser() : engine_(TOnLogEvent{})
    {
        if (const std::string failed = engine_.Start(); !failed.empty())
            throw std::runtime_error("the face engine could not start: " + failed);
    }

    PictureAnalysis Analyse(const std::string &path) override
    {
        PictureAnalysis analysis;
        platform::Bitmap bitmap;
        try {
            ReadPicture(path, bitmap);
        } catch (const PictureError &error) {
            analysis.error = WithoutPath(error.what(), path);
            return analysis;
        }
        try {
            const std::vector<FaceReport> faces = engine_.Analyze(bitmap);
            for (size_t i = 0; i < faces.size(); ++i)
                if (faces[i].feature)
                    analysis.faces.push_back({static_cast<int32_t>(i + 1), faces[i].info.FaceRect, *faces[i].feature});
        } catch (const std::exception &error) {
            analysis.engineError = std::string("the face engine failed: ") + error.what();
        }
        return analysis;
    }

private:
    // The reader names the file; the index keeps the reason alone, shown later under the name of that run.
    static std::string WithoutPath(const std::string &message, const std::string &path)
    {
        const std::string prefix = path + ": ";
        return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
    }

    FaceEngine engine_;
};

// One worker per core (QUORVEX_THREADS, when set, says how many cores to use), at most kMaxWorkers: each holds
// engines of its own.
constexpr size_t kMaxWorkers = 8;

size_t WorkerCount()
{
    size_t count = std::thread::hardware_concurrency();
    if (const char *threads = std::getenv("QUORVEX_THREADS"); threads && std::atoi(threads) > 0)
        count = static_cast<size_t>(std::atoi(threads));
    return std::clamp<size_t>(count, 1, kMaxWorkers);
}

// The workers already fill the cores: with several of them, every network of the command runs on one thread,
// or workers × threads would oversubscribe the cores. Set before any engine starts, since a network is built
// for the thread count in force when it is first made; the setting is restored after the command.
class OneThreadPerWorker {
public:
    explicit OneThreadPerWorker(size_t workers)
    {
        if (workers < 2)
            return;
        if (const char *setting = std::getenv("QUORVEX_THREADS"))
            previous_ = setting;
        setenv("QUORVEX_THREADS", "1", 1);
        changed_ = true;
    }
    ~OneThreadPerWorker()
    {
        if (!changed_)
            return;
        if (previous_)
            setenv("QUORVEX_THREADS", previous_->c_str(), 1);
        else
            unsetenv("QUORVEX_THREADS");
    }
    OneThreadPerWorker(const OneThreadPerWorker &) = delete;
    OneThreadPerWorker &operator=(const OneThreadPerWorker &) = delete;

private:
    std::optional<std::string> previous_;
    bool changed_ = false;
};

// A file whose first bytes announce a picture type the reader takes, whatever its name says.
bool LooksLikePicture(const std::string &path)
{
    uint8_t head[12] = {};
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return platform::SniffPictureType(head, got) != platform::PictureType::Unknown;
}

bool IsPictureFile(const std::string &path)
{
    return IsPictureName(path) || LooksLikePicture(path);
}

// The damaged file is kept beside the new index for inspection; never deleted, since --index may name any file.
void MoveAside(const std::string &file, std::ostream &err)
{
    std::error_code code;
    fs::rename(file, file + ".damaged", code);
    for (const char *suffix : {"-wal", "-shm"})
        fs::remove(file + suffix, code);
    Complain(err, file + ": rebuilding the index (the damaged file is kept as " + file + ".damaged)");
}

class FindRun {
public:
    FindRun(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose, size_t workers)
        : options_(options), out_(out), err_(err), verbose_(verbose), workers_(workers)
    {
    }

    // Refreshes the indexes of `places`; fills the face table when one is given. Returns the worst status.
    int Refresh(const std::vector<std::string> &places, FaceTable *table)
    {
        int worst = kExitOk;
        for (const IndexGroup &group : Groups(places, worst)) {
            worst = std::max(worst, RefreshGroup(group, table));
            if (worst == kExitInterrupted)
                break;
        }
        return worst;
    }

private:
    std::vector<IndexGroup> Groups(const std::vector<std::string> &places, int &worst) const
    {
        std::map<std::string, IndexGroup> groups;
        for (const std::string &place : places) {
            std::error_code code;
            const bool folder = fs::is_directory(place, code);
            std::string error;
            if (!folder && !StampOf(place, error)) {
                Complain(err_, place + ": " + error);
                worst = std::max<int>(worst, kExitBadFile);
                continue;
            }
            const std::string file = options_.indexFile ? *options_.indexFile
                                     : folder           ? (fs::path(place) / kDefaultIndexName).string()
                                                        : kMemoryIndex;
            IndexGroup &group = groups[file];
            group.file = file;
            group.isDefault = !options_.indexFile && folder;
            (folder ? group.folders : group.pictures).push_back(place);
        }
        std::vector<IndexGroup> list;
        for (auto &[file, group] : groups)
            list.push_back(std::move(group));
        return list;
    }

    int RefreshGroup(const IndexGroup &group, FaceTable *table)
    {
        for (int attempt = 0;; ++attempt) {
            try {
                std::unique_ptr<FeatureIndex> index = Open(group);
                return RefreshIndex(*index, group, table);
            } catch (const IndexDamaged &error) {
                Complain(err_, error.what());
                if (attempt > 0 || group.file == kMemoryIndex)
                    return kExitBadFile;
                MoveAside(group.file, err_);
            } catch (const IndexError &error) {
                Complain(err_, error.what());
                return kExitBadFile;
            }
        }
    }

    // A folder's own index that cannot be written (a read-only folder) gives way to one in memory.
    std::unique_ptr<FeatureIndex> Open(const IndexGroup &group) const
    {
        try {
            return std::make_unique<FeatureIndex>(group.file);
        } catch (const IndexDamaged &) {
            throw;
        } catch (const IndexError &error) {
            if (!group.isDefault)
                throw;
            Complain(err_, std::string(error.what()) + "; searching without an index");
            return std::make_unique<FeatureIndex>(kMemoryIndex);
        }
    }

    int RefreshIndex(FeatureIndex &index, const IndexGroup &group, FaceTable *table)
    {
        const Clock::time_point start = Clock::now();
        std::vector<FoundFile> files;
        std::vector<std::string> scopes;
        const std::string indexName = fs::path(group.file).filename().string();
        const auto quiet = [&indexName](const fs::path &path) {
            return path.filename().string().rfind(indexName, 0) == 0;
        };
        for (const std::string &folder : group.folders) {
            WalkResult walk = WalkFolder(folder, quiet);
            for (const std::string &message : walk.skipped)
                Complain(err_, message);
            files.insert(files.end(), walk.files.begin(), walk.files.end());
            scopes.push_back(KeyOf(folder));
        }
        for (const std::string &picture : group.pictures) {
            std::string error;
            files.push_back({picture, KeyOf(picture), *StampOf(picture, error)});
            scopes.push_back(KeyOf(picture));
        }

        Progress progress(err_, &err_ == &std::cerr && StandardErrorIsTerminal());
        const InterruptGuard interrupt;
        RefreshSettings settings;
        settings.isPicture = IsPictureFile;
        settings.makeAnalyser = [] { return std::make_unique<EngineAnalyser>(); };
        settings.workers = workers_;
        settings.stop = &InterruptGuard::Requested;
        settings.progress = [&progress](size_t done, size_t total, size_t faces) {
            progress.Update(done, total, faces);
        };
        const RefreshResult result = find::Refresh(index, files, scopes, settings);
        progress.Finish();
        for (const std::string &message : result.messages)
            Complain(err_, message);
        const size_t faces = Load(index, result, table);
        verbose_.Line(group.file + ": " + std::to_string(result.pictures.size()) + " pictures, " +
                      std::to_string(result.analysed) + " analysed, " + std::to_string(result.reused) +
                      " known by content, " + std::to_string(result.removed) + " removed, " +
                      std::to_string(MillisecondsSince(start)) + " ms");
        if (options_.command == Command::Index)
            out_ << IndexLine(group.file, result, faces) << "\n";
        if (result.stopped) {
            err_ << "quorvex-cli: interrupted; what was analysed is kept in " << group.file << "\n";
            return kExitInterrupted;
        }
        if (!result.engineError.empty())
            return kExitEngineFailed;
        return kExitOk;
    }

    // Loads the faces of the pictures the search covers; returns how many there are.
    static size_t Load(FeatureIndex &index, const RefreshResult &result, FaceTable *table)
    {
        size_t faces = 0;
        index.EachFace([&](const StoredFace &row) {
            const auto picture = result.pictures.find(row.pictureId);
            if (picture == result.pictures.end())
                return;
            ++faces;
            if (table && table->matrix.Add({row.feature, row.featureSize}))
                table->places.push_back({picture->second, row.number, row.box});
        });
        return faces;
    }

    std::string IndexLine(const std::string &file, const RefreshResult &result, size_t faces) const
    {
        if (options_.json)
            return JsonObject()
                .String("index", file)
                .Integer("pictures", static_cast<int64_t>(result.pictures.size()))
                .Integer("faces", static_cast<int64_t>(faces))
                .Integer("analysed", static_cast<int64_t>(result.analysed))
                .Integer("reused", static_cast<int64_t>(result.reused))
                .Integer("removed", static_cast<int64_t>(result.removed))
                .Text();
        return file + "  " + std::to_string(result.pictures.size()) + " pictures  " + std::to_string(faces) +
               " faces  (" + std::to_string(result.analysed) + " analysed, " + std::to_string(result.reused) +
               " known by content, " + std::to_string(result.removed) + " removed)";
    }

    const Options &options_;
    std::ostream &out_;
    std::ostream &err_;
    const Verbose &verbose_;
    const size_t workers_;
};

std::string MatchLine(const FaceTable::Place &place, float similarity, bool json)
{
    const bool same = similarity >= kSamePersonThreshold;
    const IMG_RECT &r = place.box;
    if (json)
        return JsonObject()
            .String("file", place.file)
            .Integer("face", place.face)
            .Raw("box", "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
                            "," + std::to_string(r.bottom) + "]")
            .Number("similarity", similarity, 2)
            .Boolean("same_person", same)
            .Text();
    char score[32];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(similarity));
    return TextSafe(place.file) + "  face " + std::to_string(place.face) + "  box " + std::to_string(r.left) + " " +
           std::to_string(r.top) + " " + std::to_string(r.right) + " " + std::to_string(r.bottom) + "  " + score +
           "  " + (same ? "same person" : "different people");
}

// The first face of the query, as compare takes it; nullopt with the status when there is none.
std::optional<std::vector<uint8_t>> QueryFeature(FaceEngine &engine, const std::string &query, std::ostream &err,
                                                 int &code)
{
    platform::Bitmap bitmap;
    try {
        ReadPicture(query, bitmap);
    } catch (const PictureError &error) {
        Complain(err, error.what());
        code = kExitBadFile;
        return std::nullopt;
    }
    size_t faces = 0;
    std::optional<std::vector<uint8_t>> feature;
    try {
        feature = engine.FirstFeature(bitmap, faces);
    } catch (const std::exception &error) {
        Complain(err, "the face engine failed on " + query + ": " + error.what());
        code = kExitEngineFailed;
        return std::nullopt;
    }
    if (!feature) {
        Complain(err, (faces == 0 ? "no face found in " : "no face feature could be taken from ") + query);
        code = kExitNoFace;
    }
    return feature;
}

}  // namespace

int RunFind(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
    const size_t workers = WorkerCount();
    const OneThreadPerWorker threads(workers);
    Engines engines(options, verbose, err);
    FaceEngine &engine = engines.Get();
    int code = kExitOk;
    const std::optional<std::vector<uint8_t>> query = QueryFeature(engine, options.files[0], err, code);
    if (!query)
        return code;

    FaceTable table;
    FindRun run(options, out, err, verbose, workers);
    code = run.Refresh({options.files.begin() + 1, options.files.end()}, &table);
    if (code == kExitInterrupted)
        return code;

    const Clock::time_point start = Clock::now();
    const Scorer score = [&engine](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return engine.Match(a, b);
    };
    // --top alone lists the nearest faces whatever their similarity; otherwise the same-person line holds.
    const float line = options.minSimilarity.value_or(options.top ? 0.0f : kSamePersonThreshold);
    std::vector<Match> matches = BestMatches(table.matrix, *query, score, line, options.top.value_or(0));
    std::sort(matches.begin(), matches.end(), [&table](const Match &a, const Match &b) {
        const FaceTable::Place &x = table.places[a.row];
        const FaceTable::Place &y = table.places[b.row];
        if (a.similarity != b.similarity)
            return a.similarity > b.similarity;
        return x.file != y.file ? x.file < y.file : x.face < y.face;
    });
    verbose.Line(std::to_string(table.matrix.Rows()) + " faces searched in " +
                 std::to_string(MillisecondsSince(start)) + " ms");
    for (const Match &match : matches)
        out << MatchLine(table.places[match.row], match.similarity, options.json) << "\n";
    return std::max(code, matches.empty() ? static_cast<int>(kExitNoFace) : static_cast<int>(kExitOk));
}

int RunIndex(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
    const size_t workers = WorkerCount();
    const OneThreadPerWorker threads(workers);
    return FindRun(options, out, err, verbose, workers).Refresh(options.files, nullptr);
}

}  // namespace quorvex::cli
