// A conv over the few channels of a picture (stride 1, no padding) together with the 2 × 2 max pool (stride 2)
// after it, in one pass: the conv's map, four times the pool's, never goes to memory and back. oneDNN 2.6
// runs such a first layer at half the machine's peak, and pooling its large map cost half as much again.
#pragma once

#include "runtime/NetGraph.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace quorvex::engine {

// Whether ConvMaxPool takes this conv (3 × 3 filters over at most 4 input channels, outputs in blocks of 8)
// and pool (at least 8 columns out) on this CPU: AVX2 and FMA.
bool ConvMaxPoolFits(int64_t aInputs, int64_t aOutputs, int aKernelH, int aKernelW, int64_t aPooledWidth);

// Filters laid out for ConvMaxPool: [O][I][kh][kw], each weight repeated 8 times (one vector), per-channel
// scales applied; O a multiple of 8.
struct PooledConvFilter {
    struct alignas(32) Lane {
        float values[8];
    };
    int inputs = 0, outputs = 0, kernelH = 0, kernelW = 0;
    std::vector<Lane> weights;
    std::vector<float> bias;
};

// From TF's HWIO filters [kh, kw, I, O], aScale per output channel (empty: none) and the bias.
PooledConvFilter PackPooledConvFilter(const cv::Mat &aHwio, const std::vector<float> &aScale,
                                      const std::vector<float> &aBias);

// The activation applied after the bias; max pooling commutes with it (ReLU, ReLU6, leaky with slope >= 0).
struct PooledActivation {
    Activation kind = Activation::None;
    float slope = 0;
};

// aOut [1, O, aOutHeight, aOutWidth] in nChw8c = max pool 2 × 2 / 2 of activation(conv(aIn) + bias), aIn plain
// [1, I, aHeight, aWidth]; 2 · aOutHeight + kh - 1 <= aHeight (likewise the width): conv rows and columns left
// over by the pool are not computed. Throws ModelError for shapes ConvMaxPoolFits refuses or that do not fit.
// Runs on the calling thread's OpenMP team.
void ConvMaxPool(const float *aIn, int64_t aHeight, int64_t aWidth, const PooledConvFilter &aFilter,
                 PooledActivation aActivation, float *aOut, int64_t aOutHeight, int64_t aOutWidth);

}  // namespace quorvex::engine
