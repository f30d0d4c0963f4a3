// The descriptor of one face: landmarks on the face box, a similarity-aligned chip, the recognition network.
#pragma once

#include "recognition/FaceAlignment.h"
#include "recognition/FaceFeature.h"
#include "landmarks/FaceRegion.h"

#include <opencv2/core.hpp>

#include <span>
#include <vector>

namespace quorvex::engine {

// One look of the recognition network at a face: the aligned chip moved by (dx, dy) chip pixels (the face
// moves that way), mirrored or not.
struct ChipView {
    double dx = 0;
    double dy = 0;
    bool mirror = false;

    bool operator==(const ChipView &) const = default;
};

// The defaults are the choices that did best on our dev pictures: dlib's five-point template (eval_verify
// --study); the chip and its mirror image (eval_calibration --study, 323 genuine and 183,175 impostor pairs:
// true-accept rate at a false-accept rate of 1e-3 0.9845 against 0.9814 for the chip alone, at 1e-4 0.9102
// against 0.8885; four chips moved 3 px as well gave 0.9876 and 0.9133 for three times the cost).
struct DescriptorOptions {
    ChipSpec chip{150, 0.25, ChipTemplate::Dlib5};
    // The views whose descriptors are averaged: each costs one pass of the network.
    std::vector<ChipView> views{ChipView{}, ChipView{0, 0, true}};
};

// The landmarks of the face in aBox (picture pixels, already checked) with orientation aOrient, in picture
// coordinates; aPasses as for uprightLandmarks.
Landmarks68 FaceLandmarks(FaceNet &aLandmarkNet, const cv::Mat &aPicture, const cv::Rect &aBox, int32_t aOrient,
                          int aPasses);

// The descriptor of one view of the face whose landmarks are aMarks (picture coordinates).
Descriptor ViewDescriptor(FaceNet &aRecognitionNet, const cv::Mat &aPicture, const Landmarks68 &aMarks,
                          const ChipSpec &aChip, const ChipView &aView);

// The value-by-value mean of aDescriptors (at least one).
Descriptor MeanDescriptor(std::span<const Descriptor> aDescriptors);

// The descriptor of a face whose landmarks are aMarks (picture coordinates): the mean of its views'.
Descriptor FaceDescriptor(FaceNet &aRecognitionNet, const cv::Mat &aPicture, const Landmarks68 &aMarks,
                          const DescriptorOptions &aOptions = {});

}  // namespace quorvex::engine
