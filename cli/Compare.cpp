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

struct PictureFeature {
    std::optional<std::vector<uint8_t>> feature;
    ExitCode code = kExitOk;
    std::string error;
};

// The first face's feature of each picture, so that a picture named in many rows is analysed once.
class FeatureCache {
public:
    FeatureCache(Engines &engines, const Verbose &verbose) : engines_(engines), verbose_(verbose) {}

    const PictureFeature &Get(const std::string &path)
    {
        auto found = cache_.find(path);
        if (found == cache_.end())
            found = cache_.emplace(path, Analyse(path)).first;
        return found->second;
    }

private:
    PictureFeature Analyse(const std::string &path)
    {
        const Clock::time_point start = Clock::now();
        platform::Bitmap bitmap;
        try {
            ReadPicture(path, bitmap);
        } catch (const PictureError &error) {
            return {std::nullopt, kExitBadFile, error.what()};
        }
        size_t faces = 0;
        PictureFeature result;
        try {
            result.feature = engines_.Get().FirstFeature(bitmap, faces);
        } catch (const EngineStartError &) {
            throw;
        } catch (const std::exception &error) {  // the engine's failure, or an exception of a library
            return {std::nullopt, kExitEngineFailed, "the face engine failed on " + path + ": " + error.what()};
        }
        verbose_.Line(path + ": " + std::to_string(faces) + " faces, " + std::to_string(MillisecondsSince(start)) +
                      " ms");
        if (!result.feature) {
            result.code = kExitNoFace;
            result.error = faces == 0 ? "no face found in " + path : "no face feature could be taken from " + path;
        }
        return result;
    }

    Engines &engines_;
    const Verbose &verbose_;
    std::map<std::string, PictureFeature> cache_;
};

Comparison NamedComparison(const std::string &a, const std::string &b)
{
    Comparison row;
    row.a = a;
    row.b = b;
    return row;
}

// Compares the pictures at pathA and pathB, reported under the names a and b.
Comparison Compare(Engines &engines, FeatureCache &cache, const std::string &a, const std::string &b,
                   const std::string &pathA, const std::string &pathB)
{
    Comparison row = NamedComparison(a, b);
    for (const std::string *path : {&pathA, &pathB}) {
        const PictureFeature &picture = cache.Get(*path);
        if (picture.code != kExitOk) {
            row.code = picture.code;
            row.error = picture.error;
            return row;
        }
    }
    row.similarity = engines.Get().Match(*cache.Get(pathA).feature, *cache.Get(pathB).feature);
    if (!row.similarity) {
        row.code = kExitEngineFailed;
        row.error = "the face engine could not compare " + pathA + " with " + pathB;
    }
    return row;
}

int ComparePair(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
    Engines engines(options, verbose, err);
    FeatureCache cache(engines, verbose);
    const std::string &a = options.files[0];
    const std::string &b = options.files[1];
    const Comparison row = Compare(engines, cache, a, b, a, b);
    out << ComparisonLine(row, options.json) << "\n";
    return row.code;
}

// A pairs file names its pictures relative to its own folder.
std::string Resolve(const std::filesystem::path &folder, const std::string &name)
{
    const std::filesystem::path path(name);
    return path.is_absolute() ? name : (folder / path).string();
}

int ComparePairsFile(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
    const std::string &file = *options.pairsFile;
    std::vector<PairRow> rows;
    try {
        rows = ReadPairs(ReadPairsText(file));
    } catch (const PairsFileError &error) {
        Complain(err, file + ": cannot use the pairs file: " + error.what());
        return kExitBadFile;
    }
    if (rows.empty()) {
        Complain(err, file + ": nothing to compare: the pairs file has no rows (or only a header)");
        return kExitBadFile;
    }
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();

    Engines engines(options, verbose, err);
    FeatureCache cache(engines, verbose);
    int worst = kExitOk;
    for (const PairRow &pair : rows) {
        Comparison row = NamedComparison(pair.a, pair.b);
        if (!pair.error.empty()) {
            row.code = kExitBadFile;
            row.error = pair.error;
        } else {
            row = Compare(engines, cache, pair.a, pair.b, Resolve(folder, pair.a), Resolve(folder, pair.b));
        }
        out << ComparisonLine(row, options.json) << std::endl;  // each line as soon as it is known
        worst = std::max<int>(worst, row.code);
    }
    return worst;
}

}  // namespace

int RunCompare(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
    return options.pairsFile ? ComparePairsFile(options, out, err, verbose) : ComparePair(options, out, err, verbose);
}

}  // namespace quorvex::cli
