// `find` after the first run, on an index of 100 000 made-up faces (25 000 pictures of 4 faces): the entries and
// faces read from the SQLite file (or from a shared index on a PostgreSQL server that the benchmark starts, on a
// Unix socket) into one block of floats, then the distance of every row to the query, the recognition library's
// score of the nearest rows and the verdict on them (the gallery's evidence weighed). Ten faces lie near the
// query, so that a few rows match.
#include "AnalysisSettings.h"
#include "FaceEngine.h"

#include "FeatureMatrix.h"
#include "PgStore.h"
#include "SqliteStore.h"
#include "support/PgServer.h"
#include "Verdicts.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <random>
#include <unistd.h>

namespace {

using namespace quorvex::collection;
using quorvex::face::FeatureBytes;

constexpr int kPictures = 25000;
constexpr int kFacesPerPicture = 4;
constexpr int kNearFaces = 10;
constexpr int kNearSpacing = 997;  // one face in so many lies near the query

using Descriptor = std::array<float, kDescriptorLength>;

// A random direction of length 1, as face descriptors are about.
Descriptor RandomDescriptor(std::mt19937 &aRandom)
{
    std::normal_distribution<float> lNormal;
    Descriptor d;
    float lSum = 0;
    for (float &v : d) {
        v = lNormal(aRandom);
        lSum += v * v;
    }
    for (float &v : d)
        v /= std::sqrt(lSum);
    return d;
}

Descriptor Near(const Descriptor &d, std::mt19937 &aRandom)
{
    std::normal_distribution<float> lNoise(0.0f, 0.02f);
    Descriptor lNear = d;
    for (float &v : lNear)
        v += lNoise(aRandom);
    return lNear;
}

struct Fixture {
    std::string file =
        (std::filesystem::temp_directory_path() / ("bench_find_" + std::to_string(::getpid()) + ".sqlite")).string();
    std::vector<uint8_t> query;
    std::vector<PictureEntry> entries;  // the same in both stores
    TFaceAnalyzer engine;

    Fixture()
    {
        std::mt19937 lRandom(42);
        const Descriptor lTarget = RandomDescriptor(lRandom);
        query = FeatureBytes(lTarget);
        for (int p = 0; p < kPictures; ++p) {
            PictureEntry lEntry;
            lEntry.path = "/photos/" + std::to_string(p) + ".jpg";
            lEntry.stamp = {100000 + p, 1700000000000000000 + p};
            lEntry.hash = std::string(32, static_cast<char>(p));
            lEntry.featureVersion = quorvex::face::kFeatureVersion;
            for (int f = 0; f < kFacesPerPicture; ++f) {
                const int lFace = p * kFacesPerPicture + f;
                const bool lNear = lFace % kNearSpacing == 0 && lFace / kNearSpacing < kNearFaces;
                lEntry.faces.push_back({f + 1,
                                        {10, 10, 110, 110},
                                        FeatureBytes(lNear ? Near(lTarget, lRandom) : RandomDescriptor(lRandom))});
            }
            entries.push_back(std::move(lEntry));
        }
        SqliteStore lIndex(file);
        for (const PictureEntry &lEntry : entries)
            lIndex.Replace(lEntry);
        if (const std::string lFailed = quorvex::face::StartEngines(engine, false); !lFailed.empty())
            std::fprintf(stderr, "bench_find: the face engine could not start: %s\n", lFailed.c_str());
    }
    ~Fixture()
    {
        for (const char *lSuffix : {"", "-wal", "-shm"})
            std::filesystem::remove(file + lSuffix);
    }
};

Fixture &Shared()
{
    static Fixture sFixture;
    return sFixture;
}

// The same entries in a database of a throwaway server, made on first use (it takes a while: one transaction per
// picture, as indexers store them).
struct SharedIndex {
    test_support::PgServer server;
    std::string connection = server.Connection(server.NewDatabase("bench_find"));

    SharedIndex()
    {
        PgStore lIndex(connection);
        for (const PictureEntry &lEntry : Shared().entries)
            lIndex.Replace(lEntry);
    }
};

const std::string &SharedConnection()
{
    static SharedIndex sIndex;
    return sIndex.connection;
}

// What find does once the index is up to date: every entry with its faces, kept when its path is among the files
// the search covers.
FeatureMatrix Load(Store &&aIndex)
{
    std::unordered_map<std::string, int> covered;
    for (int p = 0; p < kPictures; ++p)
        covered.emplace("/photos/" + std::to_string(p) + ".jpg", p);
    FeatureMatrix matrix;
    matrix.Reserve(kPictures * kFacesPerPicture);
    aIndex.EachRow([&](const StoredRow &aRow) {
        if (aRow.intact && aRow.number && covered.count(std::string(aRow.path)))
            matrix.Add(aRow.feature);
    });
    return matrix;
}

std::vector<Judged> Scan(const FeatureMatrix &aMatrix)
{
    Fixture &lFixture = Shared();
    const Scorer lScore = [&lFixture](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return quorvex::cli::Similarity(lFixture.engine, a, b);
    };
    std::vector<Candidate> lCandidates;
    for (const Match &lMatch : BestMatches(aMatrix, lFixture.query, lScore, 50.0f, 0))
        lCandidates.push_back({lMatch.row, lMatch.similarity, lMatch.row / kFacesPerPicture});
    return Judge(aMatrix, lFixture.query, lCandidates, lScore, {});
}

void Report(benchmark::State &aState, size_t aFaces, size_t aMatches)
{
    aState.counters["faces"] = static_cast<double>(aFaces);
    aState.counters["matches"] = static_cast<double>(aMatches);
    aState.counters["faces_per_second"] =
        benchmark::Counter(static_cast<double>(aFaces), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FindLoad(benchmark::State &aState)
{
    const std::string &lFile = Shared().file;
    size_t lFaces = 0;
    for (auto _ : aState)
        lFaces = Load(SqliteStore(lFile)).Rows();
    Report(aState, lFaces, 0);
}
BENCHMARK(BM_FindLoad)->Unit(benchmark::kMillisecond);

// The same from the shared index: connecting, checking the tables and reading every face through the server.
void BM_FindLoadShared(benchmark::State &aState)
{
    const std::string &lConnection = SharedConnection();
    size_t lFaces = 0;
    for (auto _ : aState)
        lFaces = Load(PgStore(lConnection)).Rows();
    Report(aState, lFaces, 0);
}
BENCHMARK(BM_FindLoadShared)->Unit(benchmark::kMillisecond);

void BM_FindScan(benchmark::State &aState)
{
    const FeatureMatrix lMatrix = Load(SqliteStore(Shared().file));
    size_t lMatches = 0;
    for (auto _ : aState)
        lMatches = Scan(lMatrix).size();
    Report(aState, lMatrix.Rows(), lMatches);
}
BENCHMARK(BM_FindScan)->Unit(benchmark::kMillisecond);

void BM_FindLoadAndScan(benchmark::State &aState)
{
    const std::string &lFile = Shared().file;
    size_t lFaces = 0;
    size_t lMatches = 0;
    for (auto _ : aState) {
        const FeatureMatrix lMatrix = Load(SqliteStore(lFile));
        lFaces = lMatrix.Rows();
        lMatches = Scan(lMatrix).size();
    }
    Report(aState, lFaces, lMatches);
}
BENCHMARK(BM_FindLoadAndScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
