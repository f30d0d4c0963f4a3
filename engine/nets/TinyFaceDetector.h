// Tiny face detector (model "tiny_face_detector_model"): a small YOLO v2 with depthwise-separable convs,
// 416 × 416 input by default, as the reference runs it.
#pragma once

#include "nets/Detection.h"
#include "runtime/Net.h"
#include "runtime/Weights.h"

#include <opencv2/core.hpp>

#include <vector>

namespace quorvex::engine {

class TinyFaceDetector {
public:
    static constexpr int kDefaultInputSize = 416;
    static constexpr int kAnchorCount = 5;
    static constexpr const char *kModelName = "tiny_face_detector_model";

    // Throws ModelError when a tensor is missing or misshapen. aInputSize: a multiple of 32.
    explicit TinyFaceDetector(const WeightSet &aWeights, int aInputSize = kDefaultInputSize,
                              NetKernels aKernels = NetKernels::Fastest);

    // The network alone, its one output the raw grid in NCHW.
    static Net BuildNet(const WeightSet &aWeights, int aInputSize, NetKernels aKernels);

    int InputSize() const { return FInputSize; }

    // The network's input for a B, G, R picture: zero padding at the bottom or right, resize,
    // (RGB - mean) / 255.
    void MakeInput(const cv::Mat &aBgr, cv::Mat &aBlob) const;

    // The raw grid in the reference's NHWC order: [n, n, 5 anchors, (tx, ty, tw, th, objectness)], on the calling
    // thread's EngineThreads().
    std::vector<float> Forward(const cv::Mat &aBlob);

    // The reference's decoding and non-maximum suppression (IoU 0.4), best first, in pixels.
    std::vector<Detection> Select(const std::vector<float> &aGrid, int aWidth, int aHeight, double aMinScore) const;

    std::vector<Detection> Detect(const cv::Mat &aBgr, double aMinScore, cv::Mat &aBlob);

    int64_t Flops() const;

private:
    int FInputSize;
    Net FNet;
    NetRun FRun;
};

}  // namespace quorvex::engine
