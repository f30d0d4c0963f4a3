#include "recognition/FaceDescriptor.h"

#include "nets/FaceNet.h"

#include <algorithm>
#include <stdexcept>

namespace quorvex::engine {
namespace {

Descriptor ToDescriptor(const NetOutput &aOutput)
{
    if (aOutput.size() != kDescriptorLength)
        throw std::runtime_error("recognition network: unexpected output size");
    Descriptor lDescriptor;
    std::copy(aOutput.begin(), aOutput.end(), lDescriptor.begin());
    return lDescriptor;
}

}  // namespace

Landmarks68 FaceLandmarks(FaceNet &aLandmarkNet, const cv::Mat &aPicture, const cv::Rect &aBox, int32_t aOrient,
                          int aPasses)
{
    const UprightFrame lFrame(aPicture.size(), aOrient);
    Landmarks68 lMarks = UprightLandmarks(aLandmarkNet, aPicture, lFrame, lFrame.ToUpright(aBox), aPasses);
    for (cv::Point2d &lPoint : lMarks.points)
        lPoint = lFrame.ToPicture(lPoint);
    return lMarks;
}

Descriptor FaceDescriptor(FaceNet &aRecognitionNet, const cv::Mat &aPicture, const Landmarks68 &aMarks,
                          const DescriptorOptions &aOptions)
{
    const cv::Mat lChip = ExtractChip(aPicture, ChipTransform(aMarks, aOptions.chip), aOptions.chip.size);
    FaceNet &lNet = aRecognitionNet;
    Descriptor lDescriptor = ToDescriptor(lNet.Run(lChip).at(0));
    if (aOptions.mirror) {
        cv::Mat lMirror;
        cv::flip(lChip, lMirror, 1);
        const Descriptor lOther = ToDescriptor(lNet.Run(lMirror).at(0));
        for (size_t i = 0; i < kDescriptorLength; ++i)
            lDescriptor[i] = (lDescriptor[i] + lOther[i]) / 2;
    }
    return lDescriptor;
}

}  // namespace quorvex::engine
