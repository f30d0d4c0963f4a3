// `index` on a new folder of 100 pictures, through the face collection's Refresh with the real engine: one worker
// of one thread against two workers of one thread each. The pictures are the six demo pictures over and over, each
// copy made unique by a JPEG comment, so that the content hash knows none of them and every one is analysed.
//
//   bench_index [--benchmark_filter=...]
//
// Counters: pictures, faces, pictures_per_second.
#include "Collection.h"
#include "FaceAnalyser.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace quorvex;

constexpr int kPictures = 100;
constexpr int kDemoPictures = 6;

// A JPEG with a comment segment right after its start marker: the same picture, other bytes.
std::string WithComment(const std::string &aJpeg, const std::string &aComment)
{
    const size_t lLength = aComment.size() + 2;
    std::string lSegment = {'\xFF', '\xFE', static_cast<char>(lLength >> 8), static_cast<char>(lLength & 0xFF)};
    return aJpeg.substr(0, 2) + lSegment + aComment + aJpeg.substr(2);
}

struct Folder {
    fs::path path = fs::temp_directory_path() / ("bench_index_" + std::to_string(::getpid()));

    Folder()
    {
        fs::create_directories(path / "photos");
        for (int i = 0; i < kPictures; ++i) {
            const std::string lDemo =
                std::string(QUORVEX_DEMO_DIR) + "/sample" + std::to_string(i % kDemoPictures + 1) + ".jpg";
            std::ifstream lIn(lDemo, std::ios::binary);
            const std::string lJpeg((std::istreambuf_iterator<char>(lIn)), {});
            std::ofstream(path / "photos" / ("p" + std::to_string(i) + ".jpg"), std::ios::binary)
                << WithComment(lJpeg, "copy " + std::to_string(i));
        }
    }
    ~Folder() { fs::remove_all(path); }
};

class Silent : public collection::Observer {
public:
    void Noticed(const collection::Notice &) override {}
    void Progressed(size_t, size_t, size_t) override {}
    void Refreshed(const collection::IndexSummary &aSummary) override { summary = aSummary; }
    collection::IndexSummary summary;
};

void BM_IndexWorkers(benchmark::State &aState)
{
    static const Folder sFolder;
    const std::string lIndex = (sFolder.path / "index.sqlite").string();
    collection::RefreshSettings lSettings;
    lSettings.isPicture = [](const std::string &) { return true; };
    lSettings.makeAnalyser = [] { return std::make_unique<collection::FaceAnalyser>(1); };
    lSettings.workers = static_cast<size_t>(aState.range(0));
    Silent lObserver;
    for (auto _ : aState) {
        aState.PauseTiming();
        for (const char *lSuffix : {"", "-wal", "-shm"})
            fs::remove(lIndex + lSuffix);
        collection::Collection lCollection =
            collection::Collection::Open({(sFolder.path / "photos").string()}, {lIndex, 10000}, lObserver);
        aState.ResumeTiming();
        if (lCollection.Refresh(lSettings, lObserver, false) != collection::Outcome::Done)
            aState.SkipWithError("the index could not be refreshed (are the models installed?)");
    }
    aState.counters["pictures"] = static_cast<double>(lObserver.summary.pictures);
    aState.counters["faces"] = static_cast<double>(lObserver.summary.faces);
    aState.counters["pictures_per_second"] = benchmark::Counter(static_cast<double>(lObserver.summary.analysed),
                                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IndexWorkers)->ArgName("workers")->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv)
{
    // One thread per network, for every worker: the figure is the workers' own parallelism.
    setenv("QUORVEX_THREADS", "1", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
