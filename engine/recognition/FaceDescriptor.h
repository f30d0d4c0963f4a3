// The descriptor of one face: landmarks on the face box, a similarity-aligned chip, the recognition network.
#pragma once

#include "recognition/FaceAlignment.h"
#include "recognition/FaceFeature.h"
#include "landmarks/FaceRegion.h"

#include <opencv2/core.hpp>

namespace quorvex::engine {

// The defaults are the choices that did best on our verification pairs (bench/eval/eval_verify --study):
// dlib's five-point template; mirroring moved the ROC AUC by +0.002 and the accuracy not at all, for twice
// the cost, so it is off.
struct DescriptorOptions {
    ChipSpec chip{150, 0.25, ChipTemplate::Dlib5};
    // Average the descriptors of the chip and of its mirror image.
    bool mirror = false;
};

// The landmarks of the face in aBox (picture pixels, already checked) with orientation aOrient, in picture
// coordinates; aPasses as for uprightLandmarks.
Landmarks68 FaceLandmarks(FaceNet &aLandmarkNet, const cv::Mat &aPicture, const cv::Rect &aBox, int32_t aOrient,
                          int aPasses);

// The descriptor of a face whose landmarks are aMarks (picture coordinates).
Descriptor FaceDescriptor(FaceNet &aRecognitionNet, const cv::Mat &aPicture, const Landmarks68 &aMarks,
                          const DescriptorOptions &aOptions = {});

}  // namespace quorvex::engine
