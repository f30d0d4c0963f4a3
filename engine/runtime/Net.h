// A network compiled for oneDNN: one primitive per layer (activations fused into the conv or sum before
// them; a residual sum fused into its conv where the shortcut's buffer can take it), activations in the
// blocked layouts oneDNN prefers, weights reordered once here; max pools on those layouts run on
// BlockedMaxPool where the CPU allows. Built by NetBuilder::Finish().
//
// Not thread-safe: one forward pass at a time per Net. Uses EngineThreads() threads.
#pragma once

#include "runtime/NetGraph.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace quorvex::engine {

class Net {
public:
    explicit Net(const NetGraph &aGraph);

    // aInput: CV_32F, continuous, NCHW of the input's shape. aOutputs: one Mat per marked output, 4-D NCHW
    // or 1 × N after a dense layer; they view the net's own buffers until the next forward pass.
    // Throws ModelError when aInput has another shape.
    void Forward(const cv::Mat &aInput, std::vector<cv::Mat> &aOutputs);

    // Floating-point operations of one forward pass: 2 per multiply-add of every conv and dense layer.
    int64_t Flops() const { return FFlops; }

private:
    class Compiler;
    // A oneDNN primitive with its arguments, or a kernel of our own where oneDNN's is slow.
    struct Step {
        dnnl::primitive primitive;
        std::unordered_map<int, dnnl::memory> args;
        std::function<void()> kernel;
    };

    dnnl::stream FStream;
    dnnl::memory FInput;
    std::vector<int64_t> FInputDims;
    std::vector<Step> FSteps;
    std::vector<cv::Mat> FOutputs;
    dnnl::memory FBuffers;  // the layers' results, laid out by lifetime
    dnnl::memory FScratchpad;
    int64_t FFlops = 0;
};

}  // namespace quorvex::engine
