// The layers a NetBuilder recorded, in the order they run, with every output's shape resolved. Net turns
// them into oneDNN primitives.
#pragma once

#include "runtime/Weights.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvex::engine {

// A sliding window of a conv or pool: explicit pads on each side (TF's SAME already resolved).
struct Window {
    int kernelH = 1, kernelW = 1;
    int stride = 1;
    int padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
};

enum class Activation { None, Relu, Relu6, LeakyRelu };

struct LayerSpec {
    enum class Kind { Input, Conv, Activation, MaxPool, AvgPool, Add, ZeroPad, Dense };

    Kind kind = Kind::Input;
    std::string name;
    std::vector<int> inputs;    // indices of earlier layers
    std::vector<int64_t> dims;  // the output: {1, C, H, W}, or {1, N} after a dense layer
    Window window;              // Conv, MaxPool, AvgPool; ZeroPad uses its pads
    // Conv: HWIO filters [kh, kw, I/groups, O] (O = 1 per group when depthwise), groups, bias. Dense: TF's
    // [in, out] matrix with in ordered (h, w, c) as TF flattens, and the bias.
    cv::Mat filters;  // no data while deferred: then deferredFilters has the values
    std::shared_ptr<const DeferredValues> deferredFilters;
    int groups = 1;
    std::vector<float> bias;
    std::vector<float> scale;  // Conv: per output channel, multiplies the filters; empty: none
    Activation activation = Activation::None;
    float slope = 0;  // LeakyRelu
};

struct NetGraph {
    std::vector<LayerSpec> layers;  // layers[0] is the input
    std::vector<int> outputs;       // in the order they were marked
};

}  // namespace quorvex::engine
