// Faces in a 720p H.264 clip (1280 x 720, 30 frames a second, faces coming and going every few seconds) at the
// default sampling of 5 frames a second, as `quorvex-cli track` follows them:
//   BM_TrackVideo/SECONDS  decoding and face tracking: video_x_realtime (seconds of video per second of wall
//                          time), video_s_per_cpu_s (seconds of video per second of the process's CPU time, all
//                          threads: what the wall figure would approach on idle cores, times their number),
//                          decode_share (the part of the wall time the analysis waited for decoded frames: the
//                          frames are read ahead on a thread of their own), decoder_busy (that thread's part of
//                          the wall time spent reading, decoding and converting), memory
//   BM_DecodeVideo/SECONDS decoding alone at the same sampling: the same speed figures and memory
// Memory: rss_mb_after_tenth and rss_mb_end (resident after the first tenth of the clip and at its end: flat when
// they agree) and peak_rss_mb. The clip of SECONDS seconds is made on first use (one minute encoded, repeated).
#include "AnalysisSettings.h"
#include "FramesAhead.h"
#include "VideoFaces.h"
#include "VideoReader.h"

#include <QProcess>
#include <QStringList>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using quorvex::video::VideoFrame;
using quorvex::video::VideoReader;
using Clock = std::chrono::steady_clock;

std::string BenchClip(int64_t aSeconds)
{
    const std::string lClip = std::string(QUORVEX_BENCH_CLIPS) + "/bench-" + std::to_string(aSeconds) + ".mp4";
    if (!std::filesystem::exists(lClip) &&
        QProcess::execute(QUORVEX_MAKE_CLIPS, {QUORVEX_DEMO_DIR, QUORVEX_BENCH_CLIPS, QString::number(aSeconds)}) != 0)
        throw std::runtime_error("could not make " + lClip);
    return lClip;
}

// A field of /proc/self/status in MiB (VmRSS: resident now, VmHWM: the peak so far).
double StatusMib(const std::string &aField)
{
    std::ifstream lStatus("/proc/self/status");
    for (std::string lLine; std::getline(lStatus, lLine);)
        if (lLine.rfind(aField + ":", 0) == 0)
            return std::atof(lLine.c_str() + aField.size() + 1) / 1024.0;
    return -1;
}

double Seconds(Clock::duration aDuration)
{
    return std::chrono::duration<double>(aDuration).count();
}

// User and system time of the whole process, every thread included.
double ProcessCpuSeconds()
{
    rusage lUsage{};
    getrusage(RUSAGE_SELF, &lUsage);
    const auto lSeconds = [](const timeval &aTime) { return static_cast<double>(aTime.tv_sec) + aTime.tv_usec / 1e6; };
    return lSeconds(lUsage.ru_utime) + lSeconds(lUsage.ru_stime);
}

// Reads the clip's frames at the default sampling, handing each to aUse, and sets the speed and memory counters.
template <typename TUse> void ReadClip(benchmark::State &aState, const std::string &aClip, TUse aUse)
{
    const Clock::time_point lStart = Clock::now();
    const double lCpuStart = ProcessCpuSeconds();
    VideoReader lReader(aClip, quorvex::video::kDefaultSampleRate);
    quorvex::video::FramesAhead lFrames(lReader);
    VideoFrame lFrame;
    double lAfterTenth = 0;
    Clock::duration lWaited{};
    for (;;) {
        const Clock::time_point lAsked = Clock::now();
        const bool lGot = lFrames.Next(lFrame);
        lWaited += Clock::now() - lAsked;
        if (!lGot)
            break;
        aUse(lFrame);
        if (lAfterTenth == 0 && lFrame.seconds >= lReader.Duration() / 10)
            lAfterTenth = StatusMib("VmRSS");
    }
    const double lWall = Seconds(Clock::now() - lStart);
    aState.counters["video_x_realtime"] = lReader.Duration() / lWall;
    aState.counters["video_s_per_cpu_s"] = lReader.Duration() / (ProcessCpuSeconds() - lCpuStart);
    aState.counters["decode_share"] = Seconds(lWaited) / lWall;
    aState.counters["decoder_busy"] = Seconds(lReader.DecodingTime()) / lWall;
    aState.counters["rss_mb_after_tenth"] = lAfterTenth;
    aState.counters["rss_mb_end"] = StatusMib("VmRSS");
    aState.counters["peak_rss_mb"] = StatusMib("VmHWM");
}

void BM_TrackVideo(benchmark::State &aState)
{
    const std::string lClip = BenchClip(aState.range(0));
    TFaceAnalyzer lAnalyzer;
    if (const std::string lFailed = quorvex::face::StartEngines(lAnalyzer, true); !lFailed.empty()) {
        aState.SkipWithError(("the face engines could not start: " + lFailed).c_str());
        return;
    }
    for (auto _ : aState) {
        quorvex::video::VideoFaceTracker lTracker(lAnalyzer);
        ReadClip(aState, lClip, [&lTracker](const VideoFrame &aFrame) { lTracker.AddFrame(aFrame); });
        aState.counters["tracks"] = static_cast<double>(lTracker.Tracks().size());
    }
}
BENCHMARK(BM_TrackVideo)->Arg(60)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DecodeVideo(benchmark::State &aState)
{
    const std::string lClip = BenchClip(aState.range(0));
    for (auto _ : aState) {
        size_t lFrames = 0;
        ReadClip(aState, lClip, [&lFrames](const VideoFrame &) { ++lFrames; });
        aState.counters["frames"] = static_cast<double>(lFrames);
    }
}
BENCHMARK(BM_DecodeVideo)->Arg(60)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
