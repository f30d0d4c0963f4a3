// SSD MobileNet v1 face detector (model "ssd_mobilenetv1_model"), 512 × 512 input, as the reference runs it.
#pragma once

#include "nets/Detection.h"
#include "runtime/Net.h"
#include "runtime/Weights.h"

#include <opencv2/core.hpp>

#include <vector>

namespace quorvex::engine {

class SsdMobilenetV1 {
public:
    static constexpr int kInputSize = 512;
    static constexpr int kAnchors = 5118;
    static constexpr const char *kModelName = "ssd_mobilenetv1_model";

    // Throws ModelError when a tensor is missing or misshapen.
    explicit SsdMobilenetV1(const WeightSet &aWeights, NetKernels aKernels = NetKernels::Fastest);

    // The network alone; its outputs are, per predictor, the box encodings then the class logits.
    static Net BuildNet(const WeightSet &aWeights, NetKernels aKernels);

    // The network's input for a B, G, R picture: zero padding at the bottom or right, resize, x / 127.5 - 1.
    // aBlob may be a view into a working block (kept when its shape fits).
    static void MakeInput(const cv::Mat &aBgr, cv::Mat &aBlob);

    // Decoded anchors: per anchor (ymin, xmin, ymax, xmax) relative to the square input, and the face score.
    struct Output {
        std::vector<cv::Vec4f> boxes;
        std::vector<float> scores;
    };
    // On the calling thread's EngineThreads().
    void Forward(const cv::Mat &aBlob, Output &aOut);

    // The reference's detection: boxes with score > aMinScore after its non-maximum suppression (IoU 0.5),
    // at most aMaxResults, best first, in pixels of a aWidth × aHeight picture.
    static std::vector<Detection> Select(const Output &aOut, int aWidth, int aHeight, double aMinScore,
                                         int aMaxResults);

    // Both steps on a picture.
    std::vector<Detection> Detect(const cv::Mat &aBgr, double aMinScore, int aMaxResults, cv::Mat &aBlob);

    int64_t Flops() const;

private:
    Net FNet;
    NetRun FRun;
    std::vector<cv::Vec4f> FAnchors;
};

}  // namespace quorvex::engine
