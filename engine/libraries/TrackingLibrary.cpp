// libface_tracking: the tiny face detector on successive video frames, with frame-to-frame association so
// that each face keeps a steady box, behind the vendor interface of face_tracking.h.
#include "face_tracking.h"

#include "libraries/DetectorLibrary.h"
#include "detect/FaceSearch.h"
#include "nets/TinyFaceDetector.h"
#include "runtime/Arena.h"
#include "runtime/Boxes.h"
#include "runtime/LibrarySupport.h"

#include <algorithm>

using namespace quorvex::engine;

namespace {

constexpr double kMinScore = 0.5;
// A detection continues a track when their boxes overlap at least this much.
constexpr double kAssociateIou = 0.3;
// Weight of the new box in the smoothed one: enough to follow motion, little enough to calm the jitter.
constexpr double kSmoothing = 0.6;
// A track not seen for this many frames is forgotten: the face has left.
constexpr int kForgetAfterMissed = 3;

struct BlockLayout {
    FaceTrk_FACERES *result = nullptr;
    IMG_RECT *rects = nullptr;
    float *blob = nullptr;
};

constexpr size_t kBlobFloats = 3u * TinyFaceDetector::kDefaultInputSize * TinyFaceDetector::kDefaultInputSize;

bool Carve(Arena &aArena, int32_t aMaxFace, BlockLayout &aLayout)
{
    aLayout.result = aArena.AllocateArray<FaceTrk_FACERES>(1);
    aLayout.rects = aArena.AllocateArray<IMG_RECT>(static_cast<size_t>(aMaxFace));
    aLayout.blob = static_cast<float *>(aArena.Allocate(kBlobFloats * sizeof(float), 64));
    return aLayout.result && aLayout.rects && aLayout.blob;
}

struct Track {
    Detection box;
    int missed = 0;
};

class TrackingEngine {
public:
    TrackingEngine(const BlockLayout &aLayout, int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace,
                   const std::filesystem::path &aModels)
        : FLayout(aLayout), FOrientations(OrientationsOf(aOrientPriority)), FScale(aScale), FMaxFace(aMaxFace),
          FNet(ModelWeights(aModels, TinyFaceDetector::kModelName))
    {
        const int lShape[] = {1, 3, FNet.InputSize(), FNet.InputSize()};
        FBlob = cv::Mat(4, lShape, CV_32F, FLayout.blob);
        FOrient = FOrientations.front();
        *FLayout.result = {FLayout.rects, 0, FOrient};
    }

    FaceTrk_FACERES *TrackFrame(const cv::Mat &aFrame)
    {
        if (aFrame.size() != FFrameSize) {  // another video: nothing carries over
            FTracks.clear();
            FFrameSize = aFrame.size();
        }
        Associate(FindFaces(aFrame));
        size_t lCount = 0;
        for (const Track &lTrack : FTracks)
            if (lTrack.missed == 0 && lCount < static_cast<size_t>(FMaxFace))
                FLayout.rects[lCount++] = ToRect(lTrack.box, aFrame.cols, aFrame.rows);
        *FLayout.result = {FLayout.rects, static_cast<int32_t>(lCount), FOrient};
        return FLayout.result;
    }

private:
    // One orientation serves the whole frame. While faces are followed, only their orientation is searched;
    // otherwise all orientations of the priority are, and the one of the best face wins (earlier ones on ties).
    std::vector<Detection> FindFaces(const cv::Mat &aFrame)
    {
        const double lMinSide = MinFaceSide(aFrame.cols, aFrame.rows, FScale);
        const Detector lNet = [&](const cv::Mat &aTurned) { return FNet.Detect(aTurned, kMinScore, FBlob); };
        return KeepAtLeast(DetectWithZoomOut(
                               aFrame, FNet.InputSize(),
                               [&](const cv::Mat &aInput) {
                                   std::vector<Detection> lFaces;
                                   if (!FTracks.empty())
                                       lFaces =
                                           SearchOrientations(aInput, {FOrient}, 0, FNet.InputSize(), lNet, FRules);
                                   if (lFaces.empty())
                                       lFaces = Acquire(aInput, lNet);
                                   return lFaces;
                               },
                               FRules),
                           lMinSide);
    }

    std::vector<Detection> Acquire(const cv::Mat &aInput, const Detector &aNet)
    {
        std::vector<Detection> lFaces = SearchOrientations(aInput, FOrientations, 0, FNet.InputSize(), aNet, FRules);
        if (lFaces.empty())
            return lFaces;
        const auto lBest = std::max_element(lFaces.begin(), lFaces.end(),
                                            [](const Detection &a, const Detection &b) { return a.score < b.score; });
        if (lBest->orient != FOrient) {
            FOrient = lBest->orient;
            FTracks.clear();  // the boxes of another orientation do not continue the old tracks
        }
        std::erase_if(lFaces, [&](const Detection &aFace) { return aFace.orient != FOrient; });
        return lFaces;
    }

    // Each detection continues the track AssociateBoxes pairs it with, or starts a new one; new tracks are
    // listed most confident first.
    void Associate(std::vector<Detection> aFaces)
    {
        std::stable_sort(aFaces.begin(), aFaces.end(),
                         [](const Detection &a, const Detection &b) { return a.score > b.score; });
        std::vector<Detection> lTrackBoxes;
        for (const Track &lTrack : FTracks)
            lTrackBoxes.push_back(lTrack.box);
        const std::vector<size_t> lTrackOf = AssociateBoxes(lTrackBoxes, aFaces, kAssociateIou);
        std::vector<bool> lMatched(FTracks.size(), false);
        std::vector<Track> lNew;
        for (size_t f = 0; f < aFaces.size(); ++f) {
            if (lTrackOf[f] == kUnmatched) {
                lNew.push_back({aFaces[f], 0});
                continue;
            }
            Track &lTrack = FTracks[lTrackOf[f]];
            lMatched[lTrackOf[f]] = true;
            lTrack.box = Smooth(lTrack.box, aFaces[f]);
            lTrack.missed = 0;
        }
        for (size_t i = 0; i < FTracks.size(); ++i)
            FTracks[i].missed += lMatched[i] ? 0 : 1;
        std::erase_if(FTracks, [](const Track &aTrack) { return aTrack.missed >= kForgetAfterMissed; });
        // Faces keep their place from frame to frame; new ones come after the known ones.
        FTracks.insert(FTracks.end(), lNew.begin(), lNew.end());
    }

    static Detection Smooth(const Detection &aOld, const Detection &aNew)
    {
        auto lMix = [](double aA, double aB) { return aA + kSmoothing * (aB - aA); };
        return {lMix(aOld.left, aNew.left), lMix(aOld.top, aNew.top), lMix(aOld.right, aNew.right),
                lMix(aOld.bottom, aNew.bottom), aNew.score};
    }

    // The still-picture search's rules where the tracker shares its looks: the defaults.
    const SearchRules FRules;
    BlockLayout FLayout;
    std::vector<int32_t> FOrientations;
    int32_t FScale;
    int32_t FMaxFace;
    TinyFaceDetector FNet;
    cv::Mat FBlob;
    int32_t FOrient;
    cv::Size FFrameSize;
    std::vector<Track> FTracks;
};

EngineRegistry<TrackingEngine> &Engines()
{
    static EngineRegistry<TrackingEngine> sEngines;
    return sEngines;
}

}  // namespace

FACE_EXTERN_C MRESULT FaceTrk_InitialFaceEngine(MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine,
                                                int32_t aIOrientPriority, int32_t aNScale, int32_t aNMaxFaceNum)
{
    return StartDetector(Engines(), Carve, aPMem, aMemSize, aPhEngine, aIOrientPriority, aNScale, aNMaxFaceNum);
}

FACE_EXTERN_C MRESULT FaceTrk_UninitialFaceEngine(MHandle aHEngine)
{
    return Engines().Release(aHEngine);
}

FACE_EXTERN_C MRESULT FaceTrk_FaceFeatureDetect(MHandle aHEngine, LPIMG_OFFSCREEN pImgData, LPFaceTrk_FACERES *pFaceRes)
{
    return RunDetector(Engines(), &TrackingEngine::TrackFrame, aHEngine, pImgData, pFaceRes);
}
