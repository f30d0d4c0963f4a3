// A network compiled for oneDNN, and the runs of it.
//
// Net: one primitive per layer (activations fused into the conv or sum before them; a residual sum fused into
// its conv where the shortcut's buffer can take it), activations in the blocked layouts oneDNN prefers, weights
// reordered once; where the CPU allows, a first conv with its max pool and the max pools on blocked layouts run
// on kernels of our own (ConvMaxPool.h, BlockedMaxPool.h). Built by NetBuilder::Finish() and never changed
// after: any number of runs, on any threads, share it. oneDNN fixes a primitive's team size when it makes it,
// so the primitives are made once per thread count asked for and kept with the net.
//
// NetRun: what one forward pass at a time needs of its own, as ncnn's Extractor: the layers' results (one block,
// laid out by lifetime), the scratchpad, the input and output memories, a oneDNN stream and the thread count.
// A run is used by one thread at a time; runs of one net may run at the same time.
#pragma once

#include "runtime/NetGraph.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace quorvex::engine {

// Where a network has a choice of kernels: our own AVX2 kernels when the CPU has AVX2 and FMA, or oneDNN's
// alone (what a CPU without them runs; tests force it to cover that path on any machine).
enum class NetKernels { Fastest, OneDnnOnly };

class Net {
public:
    // Throws ModelError when oneDNN refuses a layer.
    explicit Net(const NetGraph &aGraph, NetKernels aKernels = NetKernels::Fastest);

    // Floating-point operations of one forward pass: 2 per multiply-add of every conv and dense layer.
    int64_t Flops() const;

    struct Compiled;

private:
    friend class NetRun;
    class Compiler;

    std::shared_ptr<const Compiled> FCompiled;
};

class NetRun {
public:
    // A run of aNet (which it keeps alive) on aThreads threads.
    NetRun(const Net &aNet, int aThreads);
    ~NetRun();
    NetRun(NetRun &&) noexcept;
    NetRun &operator=(NetRun &&) noexcept;

    int Threads() const { return FThreads; }
    // Later passes run on aThreads threads (1 to kMostThreads).
    void SetThreads(int aThreads);

    // aInput: CV_32F, continuous, NCHW of the input's shape. aOutputs: one Mat per marked output, 4-D NCHW
    // or 1 × N after a dense layer; they view the run's own buffers until its next forward pass.
    // Throws ModelError when aInput has another shape.
    void Forward(const cv::Mat &aInput, std::vector<cv::Mat> &aOutputs);

private:
    struct Memories;

    std::shared_ptr<const Net::Compiled> FNet;
    int FThreads = 1;
    std::unique_ptr<Memories> FMemories;
};

}  // namespace quorvex::engine
