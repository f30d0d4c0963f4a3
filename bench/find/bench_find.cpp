// `find` after the first run, on an index of 100 000 made-up faces (25 000 pictures of 4 faces): the entries and
// faces read from the SQLite file into one block of floats, then the distance of every row to the query and the
// recognition library's score of the nearest rows. Ten faces lie near the query, so that a few rows match.
#include "FaceEngine.h"

#include "find/FeatureIndex.h"
#include "find/FeatureMatrix.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <unistd.h>

namespace {

using namespace quorvex::cli::find;

constexpr int kPictures = 25000;
constexpr int kFacesPerPicture = 4;
constexpr int kNearFaces = 10;
constexpr int kNearSpacing = 997;  // one face in so many lies near the query

using Descriptor = std::array<float, kDescriptorLength>;

// A random direction of length 1, as face descriptors are about.
Descriptor RandomDescriptor(std::mt19937 &random)
{
    std::normal_distribution<float> normal;
    Descriptor d;
    float sum = 0;
    for (float &v : d) {
        v = normal(random);
        sum += v * v;
    }
    for (float &v : d)
        v /= std::sqrt(sum);
    return d;
}

Descriptor Near(const Descriptor &d, std::mt19937 &random)
{
    std::normal_distribution<float> noise(0.0f, 0.02f);
    Descriptor near = d;
    for (float &v : near)
        v += noise(random);
    return near;
}

struct Fixture {
    std::string file =
        (std::filesystem::temp_directory_path() / ("bench_find_" + std::to_string(::getpid()) + ".sqlite")).string();
    std::vector<uint8_t> query;
    quorvex::cli::FaceEngine engine{TOnLogEvent{}};

    Fixture()
    {
        std::mt19937 random(42);
        const Descriptor target = RandomDescriptor(random);
        query = FeatureBytes(target);
        FeatureIndex index(file);
        for (int p = 0; p < kPictures; ++p) {
            PictureEntry entry;
            entry.path = "/photos/" + std::to_string(p) + ".jpg";
            entry.stamp = {100000 + p, 1700000000000000000 + p};
            entry.hash = std::string(32, static_cast<char>(p));
            entry.featureVersion = FACEREC_FEATURE_VERSION;
            for (int f = 0; f < kFacesPerPicture; ++f) {
                const int face = p * kFacesPerPicture + f;
                const bool near = face % kNearSpacing == 0 && face / kNearSpacing < kNearFaces;
                entry.faces.push_back(
                    {f + 1, {10, 10, 110, 110}, FeatureBytes(near ? Near(target, random) : RandomDescriptor(random))});
            }
            index.Store(entry);
        }
        if (const std::string failed = engine.Start(); !failed.empty())
            std::fprintf(stderr, "bench_find: the face engine could not start: %s\n", failed.c_str());
    }
    ~Fixture()
    {
        for (const char *suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(file + suffix);
    }
};

Fixture &Shared()
{
    static Fixture fixture;
    return fixture;
}

// What find does once the index is up to date: the entries (to tell what the search covers), then the faces.
FeatureMatrix Load(const std::string &file)
{
    FeatureIndex index(file);
    std::map<int64_t, std::string> pictures;
    for (const PictureEntry &entry : index.Pictures())
        pictures.emplace(entry.id, entry.path);
    FeatureMatrix matrix;
    matrix.Reserve(kPictures * kFacesPerPicture);
    index.EachFace([&](const StoredFace &row) {
        if (pictures.count(row.pictureId))
            matrix.Add({row.feature, row.featureSize});
    });
    return matrix;
}

std::vector<Match> Scan(const FeatureMatrix &matrix)
{
    Fixture &fixture = Shared();
    const Scorer score = [&fixture](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return fixture.engine.Match(a, b);
    };
    return BestMatches(matrix, fixture.query, score, 50.0f, 0);
}

void Report(benchmark::State &state, size_t faces, size_t matches)
{
    state.counters["faces"] = static_cast<double>(faces);
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["faces_per_second"] =
        benchmark::Counter(static_cast<double>(faces), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FindLoad(benchmark::State &state)
{
    const std::string &file = Shared().file;
    size_t faces = 0;
    for (auto _ : state)
        faces = Load(file).Rows();
    Report(state, faces, 0);
}
BENCHMARK(BM_FindLoad)->Unit(benchmark::kMillisecond);

void BM_FindScan(benchmark::State &state)
{
    const FeatureMatrix matrix = Load(Shared().file);
    size_t matches = 0;
    for (auto _ : state)
        matches = Scan(matrix).size();
    Report(state, matrix.Rows(), matches);
}
BENCHMARK(BM_FindScan)->Unit(benchmark::kMillisecond);

void BM_FindLoadAndScan(benchmark::State &state)
{
    const std::string &file = Shared().file;
    size_t faces = 0;
    size_t matches = 0;
    for (auto _ : state) {
        const FeatureMatrix matrix = Load(file);
        faces = matrix.Rows();
        matches = Scan(matrix).size();
    }
    Report(state, faces, matches);
}
BENCHMARK(BM_FindLoadAndScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
