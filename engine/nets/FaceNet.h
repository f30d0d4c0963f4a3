// A face network with its input path: the crop is padded to a centred square, resized to the network's side
// with TF's bilinear rule, then (RGB - mean) / 255, as the reference feeds every face network.
//
// Networks are shared by every engine of the process started on the same model folder (SharedFaceNet), and
// every thread may run them at once: each pass borrows an idle run of the compiled net (a new one when all are
// busy), so a net keeps as many runs, each with its own activation block, as passes have ever run at once.
// The last inputs are remembered with their outputs, so that the landmarks of one face, asked for by the age,
// gender and recognition libraries in turn, and the age-gender outputs shared by the age and gender libraries
// are computed once per face; the outputs do not depend on the thread count, so every caller may use them.
#pragma once

#include "runtime/Net.h"

#include <opencv2/core.hpp>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvex::engine {

// One output of a forward pass, flattened.
using NetOutput = std::vector<float>;

class FaceNet {
public:
    // aRemembered: how many recent inputs keep their outputs.
    FaceNet(Net aNet, int aInputSize, size_t aRemembered);

    int InputSize() const { return FInputSize; }

    // aFace: CV_8UC3, B, G, R, any size; aMirrored: its mirror image instead (read in place: a face cut from a
    // 12-megapixel photo is megabytes). One entry per output, in the order the network marked them. On the
    // calling thread's EngineThreads().
    std::vector<NetOutput> Run(const cv::Mat &aFace, bool aMirrored = false);

    // The forward pass alone on a prepared NCHW blob, never remembered (benchmarks).
    std::vector<NetOutput> Forward(const cv::Mat &aBlob);

    int64_t Flops() const { return FNet.Flops(); }

    // The compiled network, for runs of one's own (tests).
    const Net &Compiled() const { return FNet; }

private:
    std::optional<std::vector<NetOutput>> Recall(size_t aKey);
    void Remember(size_t aKey, const std::vector<NetOutput> &aOutputs);
    std::unique_ptr<NetRun> BorrowRun();
    void GiveBack(std::unique_ptr<NetRun> aRun);

    // An input is known by a 64-bit hash of its blob, not the blob itself (150-270 KB each): 48 remembered
    // inputs cost a few KB instead of 7 MB, and a lookup hashes one blob instead of comparing up to 48.
    struct Remembered {
        size_t key;
        std::vector<NetOutput> outputs;
    };

    const Net FNet;
    const int FInputSize;
    const size_t FRemembered;
    std::mutex FMutex;  // over FIdle and FRecent only: the passes run outside it
    std::vector<std::unique_ptr<NetRun>> FIdle;
    std::deque<Remembered> FRecent;
};

enum class FaceNetKind { Landmarks, Recognition, AgeGender };

// The network of that kind, built once per folder and process from aFolder's weights. Throws ModelError when
// the weights are missing or damaged.
std::shared_ptr<FaceNet> SharedFaceNet(FaceNetKind aKind, const std::filesystem::path &aFolder);

}  // namespace quorvex::engine
