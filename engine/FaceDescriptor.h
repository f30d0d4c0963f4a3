// The descriptor of one face: landmarks on the face box, a similarity-aligned chip, the recognition network.
#pragma once

#include "FaceAlignment.h"
#include "FaceFeature.h"
#include "FaceRegion.h"

#include <opencv2/core.hpp>

namespace quorvex::engine {

struct DescriptorOptions {
    ChipSpec chip;
    // Average the descriptors of the chip and of its mirror image.
    bool mirror = true;
};

// The landmarks of the face in aBox (picture pixels, already checked) with orientation aOrient, in picture
// coordinates.
Landmarks68 faceLandmarks(const cv::Mat &aPicture, const cv::Rect &aBox, int32_t aOrient);

// The descriptor of a face whose landmarks are aMarks (picture coordinates).
Descriptor faceDescriptor(const cv::Mat &aPicture, const Landmarks68 &aMarks, const DescriptorOptions &aOptions = {});

}  // namespace quorvex::engine
