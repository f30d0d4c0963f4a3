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

// The chip of a view, unmirrored.
cv::Mat ViewChip(const cv::Mat &aPicture, const Landmarks68 &aMarks, const ChipSpec &aChip, const ChipView &aView)
{
    cv::Matx23d lTransform = ChipTransform(aMarks, aChip);
    lTransform(0, 2) += aView.dx;
    lTransform(1, 2) += aView.dy;
    return ExtractChip(aPicture, lTransform, aChip.size);
}

// The descriptor of a chip, or of its mirror image.
Descriptor ChipDescriptor(FaceNet &aRecognitionNet, const cv::Mat &aChip, bool aMirrored)
{
    return ToDescriptor(aRecognitionNet.Run(aChip, aMirrored).at(0));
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
    return ChipDescriptor(aRecognitionNet, ViewChip(aPicture, aMarks, aChip, aView), aView.mirror);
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
    // Views that differ only in the mirror share their chip: cutting it out of a face of a 12-megapixel photo
    // (halving the face down to the chip's scale first) costs a good part of a forward pass.
    std::vector<Descriptor> lViews;
    const ChipView *lCut = nullptr;
    cv::Mat lChip;
    for (const ChipView &lView : aOptions.views) {
        if (lCut == nullptr || lCut->dx != lView.dx || lCut->dy != lView.dy) {
            lChip = ViewChip(aPicture, aMarks, aOptions.chip, lView);
            lCut = &lView;
        }
        lViews.push_back(ChipDescriptor(aRecognitionNet, lChip, lView.mirror));
    }
    return MeanDescriptor(lViews);
}

}  // namespace quorvex::engine
