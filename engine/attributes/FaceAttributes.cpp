/*
 * Estimates age and gender for the faces of a call and, for Preview calls, steadies the numbers
 * over time. StartAttributeEngine must run first, since it gives the engine its result block and
 * networks. EstimateFaces checks the whole input before it runs a network, calls
 * EstimateAttributes on each usable face and, for Preview, passes the estimates through the
 * engine's smoother. The smoother's tracks live from call to call, so a Preview result depends on
 * the calls before it.
 */
#include "attributes/FaceAttributes.h"

#include "ErrorDefs.h"
#include "landmarks/FaceRegion.h"
#include "face_detection.h"
#include "runtime/Boxes.h"
#include "runtime/LibrarySupport.h"
#include "runtime/ModelFolder.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace quorvex::engine {
namespace {

// The reference's age-gender crop: the landmarks' box grown by 20 % about its centre, clipped to the frame
// and floored corner and size apart, as the reference does.
cv::Rect GrownLandmarkBox(const Landmarks68 &aMarks, cv::Size aFrame)
{
    const cv::Rect2d lBounds = aMarks.Bounds();
    // Clipping the corner does not move the far edge, because the size is measured from the
    // clipped corner: bounds from x = 10, 200 wide, give lX = 0 and lW = 230, still ending at 230.
    // Unclipped, x = 100 gives lX = 80 and lW = 240.
    const double lX = std::max(lBounds.x - 0.1 * lBounds.width, 0.0);
    const double lY = std::max(lBounds.y - 0.1 * lBounds.height, 0.0);
    const double lW = std::min(lBounds.x + 1.1 * lBounds.width - lX, aFrame.width - lX);
    const double lH = std::min(lBounds.y + 1.1 * lBounds.height - lY, aFrame.height - lY);
    return cv::Rect(static_cast<int>(std::floor(lX)), static_cast<int>(std::floor(lY)),
                    static_cast<int>(std::floor(lW)), static_cast<int>(std::floor(lH))) &
           cv::Rect(cv::Point(0, 0), aFrame);
}

}  // namespace

AttributeEstimate EstimateAttributes(const AttributeNets &aNets, const cv::Mat &aPicture, const cv::Rect &aBox,
                                     int32_t aOrient, const AttributeOptions &aOptions)
{
    const UprightFrame lFrame(aPicture.size(), aOrient);
    const Landmarks68 lUpright =
        UprightLandmarks(*aNets.landmarks, aPicture, lFrame, lFrame.ToUpright(aBox), aOptions.landmarkPasses);
    std::vector<cv::Mat> lCrops;
    if (aOptions.landmarkBox) {
        const cv::Rect lBox = GrownLandmarkBox(lUpright, lFrame.Size());
        // Landmarks at or beyond the frame's edge can leave little or no box. The face then counts
        // as not analysable, even if an aligned chip was asked for too.
        if (lBox.width < kMinFaceSide || lBox.height < kMinFaceSide)
            return {};
        lCrops.push_back(lFrame.Crop(aPicture, lBox));
    }
    if (aOptions.aligned) {
        Landmarks68 lMarks = lUpright;
        // The chip is cut from the picture as it was given, not from the upright crop, so the
        // marks must go back to picture coordinates first.
        for (cv::Point2d &lPoint : lMarks.points)
            lPoint = lFrame.ToPicture(lPoint);
        lCrops.push_back(ExtractChip(aPicture, ChipTransform(lMarks, aOptions.chip), aOptions.chip.size));
    }
    // The crops, then their mirror images (read in place by the network's input, not copied), summed in
    // that order.
    const std::vector<bool> lMirrorings = aOptions.mirror ? std::vector<bool>{false, true} : std::vector<bool>{false};
    FaceNet &lNet = *aNets.ageGender;
    double lAge = 0, lMale = 0, lFemale = 0;
    for (const bool lMirrored : lMirrorings) {
        for (const cv::Mat &lCrop : lCrops) {
            const std::vector<NetOutput> lOut = lNet.Run(lCrop, lMirrored);
            lAge += lOut.at(0).at(0);
            lMale += lOut.at(1).at(0);
            lFemale += lOut.at(1).at(1);
        }
    }
    const double lCount = static_cast<double>(lCrops.size() * lMirrorings.size());
    // The logits are averaged before the softmax, which for two classes reduces to this one
    // exponential: mean logits of 1 for male and 3 for female give 1 / (1 + exp(-2)), about 0.88.
    return {!lCrops.empty(), lAge / lCount, 1 / (1 + std::exp((lMale - lFemale) / lCount))};
}

std::vector<AttributeEstimate> AttributeSmoother::Smooth(const std::vector<cv::Rect> &aBoxes,
                                                         const std::vector<AttributeEstimate> &aFresh)
{
    CV_Assert(aBoxes.size() == aFresh.size());
    std::vector<cv::Rect> lTrackBoxes;
    for (const Track &lTrack : FTracks)
        lTrackBoxes.push_back(lTrack.box);
    std::vector<size_t> lTrackOf = AssociateBoxes(lTrackBoxes, aBoxes, kMinOverlap);
    std::vector<bool> lTaken(FTracks.size(), false);
    for (const size_t lTrack : lTrackOf)
        if (lTrack != kUnmatched)
            lTaken[lTrack] = true;
    // Counted before new faces add their tracks: lTaken covers only the tracks known when the call
    // began.
    for (size_t t = 0; t < FTracks.size(); ++t)
        if (!lTaken[t])
            ++FTracks[t].missed;

    std::vector<AttributeEstimate> lSmoothed;
    for (size_t f = 0; f < aBoxes.size(); ++f) {
        if (lTrackOf[f] == kUnmatched) {
            lTrackOf[f] = FTracks.size();
            FTracks.push_back({aBoxes[f], {}, 0, 0});
        }
        // Taken only after the push_back above, which may move the tracks in memory.
        Track &lTrack = FTracks[lTrackOf[f]];
        lTrack.box = aBoxes[f];
        lTrack.missed = 0;
        // Without a valid fresh estimate the track keeps its box up to date and returns its last
        // smoothed value unchanged.
        if (aFresh[f].valid) {
            // The weight falls from 1 to 1/8 and stays there. Ages 20, 30 and 40 give 20, then 20
            // + 10 / 2 = 25, then 25 + 15 / 3 = 30, their plain mean.
            lTrack.frames = std::min(lTrack.frames + 1, kWindow);
            const double lWeight = 1.0 / lTrack.frames;
            AttributeEstimate &lEst = lTrack.estimate;
            lEst.age += (aFresh[f].age - lEst.age) * (lEst.valid ? lWeight : 1.0);
            lEst.female += (aFresh[f].female - lEst.female) * (lEst.valid ? lWeight : 1.0);
            lEst.valid = true;
        }
        lSmoothed.push_back(lTrack.estimate);
    }
    // Erased last, since lTrackOf holds indices into FTracks. With kMaxMissed at 2, a track goes
    // on its third missed call in a row.
    std::erase_if(FTracks, [](const Track &aTrack) { return aTrack.missed > kMaxMissed; });
    return lSmoothed;
}

AttributeNets LoadAttributeNets(const std::filesystem::path &aModels)
{
    return {SharedFaceNet(FaceNetKind::Landmarks, aModels), SharedFaceNet(FaceNetKind::AgeGender, aModels)};
}

size_t MinimumAttributeBlock()
{
    return Arena::WorstCase(FACEDET_MAXFACE_MAX * sizeof(int32_t), alignof(int32_t));
}

MRESULT StartAttributeEngine(MPVoid aMem, int32_t aMemSize, AttributeEngine &aEngine)
{
    // The sign is tested before the cast, which would turn a negative size into a huge one.
    if (!aMem || aMemSize < 0 || static_cast<size_t>(aMemSize) < MinimumAttributeBlock())
        return MERR_NO_MEMORY;
    aEngine.block = Arena(aMem, static_cast<size_t>(aMemSize));
    aEngine.nets = LoadAttributeNets(ModelFolder());
    return MERR_NONE;
}

MRESULT EstimateFaces(AttributeEngine &aEngine, const IMG_OFFSCREEN *aImage, const IMG_RECT *aBoxes,
                      const int32_t *aOrients, int32_t aCount, bool aPreview,
                      std::vector<AttributeEstimate> &aEstimates, int32_t *&aResults)
{
    cv::Mat lPicture;
    if (const MRESULT lCode = ImageView(aImage, lPicture); lCode != MERR_NONE)
        return lCode;
    if (aCount < 0 || (aCount > 0 && (!aBoxes || !aOrients)))
        return MERR_INVALID_PARAM;
    const size_t lCount = static_cast<size_t>(aCount);
    std::vector<cv::Rect> lBoxes(lCount);
    std::vector<bool> lUsable(lCount);
    for (size_t i = 0; i < lCount; ++i) {
        // One malformed box fails the whole call, while a face that is merely too small keeps its
        // place with an invalid fresh estimate, so that estimate i still belongs to box i.
        const int lCode = CheckFaceRegion(aBoxes[i], aOrients[i], lPicture.size(), lBoxes[i]);
        if (lCode == MERR_INVALID_PARAM)
            return lCode;
        lUsable[i] = lCode == MERR_NONE;
    }
    // The block is reused from its start, so the result array of the previous call must not be
    // used after this. Calls refused by the checks above return before touching it.
    aEngine.block.Release(0);
    aResults = aEngine.block.AllocateArray<int32_t>(lCount);
    if (!aResults)
        return MERR_NO_MEMORY;
    aEstimates.assign(lCount, {});
    for (size_t i = 0; i < lCount; ++i)
        if (lUsable[i])
            aEstimates[i] = EstimateAttributes(aEngine.nets, lPicture, lBoxes[i], aOrients[i]);
    if (aPreview)
        aEstimates = aEngine.smoother.Smooth(lBoxes, aEstimates);
    return MERR_NONE;
}

}  // namespace quorvex::engine
