// Faces in a 720p H.264 clip (1280 x 720, 30 frames a second, faces coming and going every few seconds) at the
// default sampling of 5 frames a second, as `quorvex-cli track` follows them:
//   BM_TrackVideo/SECONDS  decoding and face tracking: video_x_realtime (seconds of video per second of wall
//                          time), decode_share (decoding's part of the wall time), rss_mb_after_1min and
//                          rss_mb_end (resident memory after the first minute of video and at the end),
//                          peak_rss_mb
//   BM_DecodeVideo/SECONDS decoding alone at the same sampling
// The clip of SECONDS seconds is made on first use (a minute; ten minutes for the memory run).
#include "AnalysisSettings.h"
#include "VideoFaces.h"
#include "VideoReader.h"

#include <QProcess>
#include <QStringList>
#include <benchmark/benchmark.h>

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

void BM_TrackVideo(benchmark::State &aState)
{
    const std::string lClip = BenchClip(aState.range(0));
    TFaceAnalyzer lAnalyzer;
    if (const std::string lFailed = quorvex::face::StartEngines(lAnalyzer, true); !lFailed.empty()) {
        aState.SkipWithError(("the face engines could not start: " + lFailed).c_str());
        return;
    }
    for (auto _ : aState) {
        const Clock::time_point lStart = Clock::now();
        VideoReader lReader(lClip, quorvex::video::kDefaultSampleRate);
        quorvex::video::VideoFaceTracker lTracker(lAnalyzer);
        VideoFrame lFrame;
        double lAfterMinute = 0;
        while (lReader.Next(lFrame)) {
            lTracker.AddFrame(lFrame);
            if (lAfterMinute == 0 && lFrame.seconds >= 60)
                lAfterMinute = StatusMib("VmRSS");
        }
        const double lWall = Seconds(Clock::now() - lStart);
        aState.counters["video_x_realtime"] = lReader.Duration() / lWall;
        aState.counters["decode_share"] = Seconds(lReader.DecodingTime()) / lWall;
        aState.counters["tracks"] = static_cast<double>(lTracker.Tracks().size());
        aState.counters["rss_mb_after_1min"] = lAfterMinute;
        aState.counters["rss_mb_end"] = StatusMib("VmRSS");
        aState.counters["peak_rss_mb"] = StatusMib("VmHWM");
    }
}
BENCHMARK(BM_TrackVideo)->Arg(60)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DecodeVideo(benchmark::State &aState)
{
    const std::string lClip = BenchClip(aState.range(0));
    for (auto _ : aState) {
        const Clock::time_point lStart = Clock::now();
        VideoReader lReader(lClip, quorvex::video::kDefaultSampleRate);
        VideoFrame lFrame;
        size_t lFrames = 0;
        while (lReader.Next(lFrame))
            ++lFrames;
        aState.counters["video_x_realtime"] = lReader.Duration() / Seconds(Clock::now() - lStart);
        aState.counters["frames"] = static_cast<double>(lFrames);
    }
}
BENCHMARK(BM_DecodeVideo)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
