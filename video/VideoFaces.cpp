#include "VideoFaces.h"

#include "ErrorNames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorvex::video {

namespace {

// A feature buffer handed out by the wrapper: a malloc block that the receiver frees.
struct FreeFeature {
    void operator()(uint8_t *p) const { std::free(p); }
};

std::string At(double aSeconds)
{
    char lText[48];
    std::snprintf(lText, sizeof lText, " at %.2f s", aSeconds);
    return lText;
}

// Sharpness of the box's pixels in packed BGR rows: the mean squared step of the green channel to the right and
// downward neighbours. Blur and motion smear flatten the steps.
double Sharpness(const TImgDataInfo &aPixels, const IMG_RECT &aBox)
{
    const int32_t lLeft = std::clamp(aBox.left, 0, aPixels.Width);
    const int32_t lRight = std::clamp(aBox.right, 0, aPixels.Width);
    const int32_t lTop = std::clamp(aBox.top, 0, aPixels.Height);
    const int32_t lBottom = std::clamp(aBox.bottom, 0, aPixels.Height);
    const auto lRowBytes = static_cast<size_t>(aPixels.Width) * 3;
    const auto lGreen = [&](int32_t x, int32_t y) {
        return static_cast<double>(
            aPixels.pImgData[static_cast<size_t>(y) * lRowBytes + static_cast<size_t>(x) * 3 + 1]);
    };
    double lSum = 0;
    size_t lCount = 0;
    for (int32_t y = lTop; y + 1 < lBottom; ++y) {
        for (int32_t x = lLeft; x + 1 < lRight; ++x) {
            const double lRightStep = lGreen(x + 1, y) - lGreen(x, y);
            const double lDownStep = lGreen(x, y + 1) - lGreen(x, y);
            lSum += lRightStep * lRightStep + lDownStep * lDownStep;
            ++lCount;
        }
    }
    return lCount == 0 ? 0.0 : lSum / static_cast<double>(lCount);
}

}  // namespace

VideoFaceTracker::VideoFaceTracker(TFaceAnalyzer &aAnalyzer, TrackSettings aSettings)
    : FAnalyzer(aAnalyzer),
      FBuilder(
          [&aAnalyzer](std::span<const uint8_t> a, std::span<const uint8_t> b) -> std::optional<float> {
              // The library only reads the feature bytes.
              const FaceRec_FACEMODEL lA{const_cast<uint8_t *>(a.data()), static_cast<int32_t>(a.size())};
              const FaceRec_FACEMODEL lB{const_cast<uint8_t *>(b.data()), static_cast<int32_t>(b.size())};
              float lScore = 0;
              return aAnalyzer.MatchFace(lA, lB, lScore) ? std::optional<float>(lScore) : std::nullopt;
          },
          aSettings)
{
    // Upright faces only: the reader turns the frames upright as the file asks, and a frame with no face in it
    // would otherwise be searched in all four orientations (and each again on the zoomed-out canvases), which
    // made detection four fifths of a video's analysis. The other engines keep the caller's setting.
    const TFaceDet_OrientPriority lCallers = FAnalyzer.GetOrientPriority();
    FAnalyzer.SetOrientPriority(FaceDet_OPF_0_ONLY);
    const int32_t lStarted = FAnalyzer.InitialFaceTrackingEngine(true);
    FAnalyzer.SetOrientPriority(lCallers);
    if (const int32_t lCode = lStarted; lCode != 0)
        throw FaceEngineError(std::string("the tracking engine could not start (") + ErrorName(lCode) + ")");
}

std::vector<FaceSighting> VideoFaceTracker::Sightings(const VideoFrame &aFrame)
{
    std::unique_ptr<TFaceBaseInfoList> lInfos;
    if (!FAnalyzer.TrackFacesAndAgeGenderFromBmp(aFrame.picture, lInfos))
        throw FaceEngineError("face tracking failed on the frame" + At(aFrame.seconds));
    std::vector<FaceSighting> lFaces;
    if (lInfos->empty())
        return lFaces;
    // One conversion serves every face's feature and sharpness.
    TImgDataInfo lPixels;
    const TImgDataGuard lPixelsGuard(lPixels);
    uint8_t *lUnused = nullptr;
    if (!TFaceAnalyzer::ReadBmp(aFrame.picture, lPixels, lUnused))
        throw FaceEngineError("the frame" + At(aFrame.seconds) + " could not be handed to the face engine");
    const IMG_OFFSCREEN lImage = TFaceAnalyzer::BuildOffscreenInput(lPixels);
    for (const TFaceBaseInfo &lInfo : *lInfos) {
        FaceSighting lFace{aFrame.seconds, lInfo, std::nullopt, Sharpness(lPixels, lInfo.FaceRect)};
        FaceRec_FACEMODEL lModel{};
        if (FAnalyzer.ExtractFaceFeature(lImage, {lInfo.FaceRect, lInfo.FaceOrient}, lModel)) {
            const std::unique_ptr<uint8_t, FreeFeature> lOwned(lModel.pbFeature);
            if (lModel.pbFeature != nullptr && lModel.lFeatureSize > 0)
                lFace.feature.emplace(lModel.pbFeature, lModel.pbFeature + lModel.lFeatureSize);
        }
        lFaces.push_back(std::move(lFace));
    }
    return lFaces;
}

size_t VideoFaceTracker::AddFrame(const VideoFrame &aFrame)
{
    const std::vector<FaceSighting> lFaces = Sightings(aFrame);
    FBuilder.AddFrame(aFrame.seconds, lFaces);
    return lFaces.size();
}

}  // namespace quorvex::video
