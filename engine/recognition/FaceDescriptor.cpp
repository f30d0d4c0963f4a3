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

Descriptor ViewDescriptor(FaceNet &aRecognitionNet, const cv::Mat &aPicture, const Landmarks68 &aMarks,
                          const ChipSpec &aChip, const ChipView &aView)
{
    cv::Matx23d lTransform = ChipTransform(aMarks, aChip);
    lTransform(0, 2) += aView.dx;
    lTransform(1, 2) += aView.dy;
    const cv::Mat lChip = ExtractChip(aPicture, lTransform, aChip.size);
    if (!aView.mirror)
        return ToDescriptor(aRecognitionNet.Run(lChip).at(0));
    cv::Mat lMirror;
    cv::flip(lChip, lMirror, 1);
    return ToDescriptor(aRecognitionNet.Run(lMirror).at(0));
}

Descriptor MeanDescriptor(std::span<const Descriptor> aDescriptors)
{
    Descriptor lMean{};
    for (const Descriptor &lDescriptor : aDescriptors)
        for (size_t i = 0; i < kDescriptorLength; ++i)
            lMean[i] += lDescriptor[i];
    for (float &lValue : lMean)
        lValue /= static_cast<float>(aDescriptors.size());
    return lMean;
}

Descriptor FaceDescriptor(FaceNet &aRecognitionNet, const cv::Mat &aPicture, const Landmarks68 &aMarks,
                          const DescriptorOptions &aOptions)
{
    std::vector<Descriptor> lViews;
    for (const ChipView &lView : aOptions.views)
        lViews.push_back(ViewDescriptor(aRecognitionNet, aPicture, aMarks, aOptions.chip, lView));
    return MeanDescriptor(lViews);
}

}  // namespace quorvex::engine
