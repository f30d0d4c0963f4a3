// libface_detection: the SSD MobileNet v1 detector behind the vendor interface of face_detection.h.
#include "face_detection.h"

#include "libraries/DetectionLibrary.h"
#include "libraries/DetectorLibrary.h"
#include "detect/FaceSearch.h"
#include "nets/FaceNet.h"
#include "nets/LandmarkNet.h"
#include "nets/SsdMobilenetV1.h"
#include "recognition/FaceAlignment.h"
#include "nets/TinyFaceDetector.h"
#include "runtime/Arena.h"
#include "runtime/LibrarySupport.h"

#include <algorithm>

using namespace quorvex::engine;

namespace {

// Everything the engine hands out or reuses per call lives in the caller's block.
struct BlockLayout {
    // Filled on construction and again by each Detect; its pointers lead to the two arrays below.
    FaceDet_FACERES *result = nullptr;
    // Room for aMaxFace boxes; orients runs parallel to it, so index i in both describes the same
    // face.
    IMG_RECT *rects = nullptr;
    int32_t *orients = nullptr;
    float *blob = nullptr;  // the network input [1, 3, 512, 512]
};

// 3 × 512 × 512 = 786432 floats, which is 3 MiB of the caller's block before the result arrays are
// added.
constexpr size_t kBlobFloats = 3u * SsdMobilenetV1::kInputSize * SsdMobilenetV1::kInputSize;

// Takes the pieces from the arena in a fixed order, the large blob last. StartDetector runs it
// before any weights are loaded, so a block that is too small is refused cheaply.
bool Carve(Arena &aArena, int32_t aMaxFace, BlockLayout &aLayout)
{
    aLayout.result = aArena.AllocateArray<FaceDet_FACERES>(1);
    aLayout.rects = aArena.AllocateArray<IMG_RECT>(static_cast<size_t>(aMaxFace));
    aLayout.orients = aArena.AllocateArray<int32_t>(static_cast<size_t>(aMaxFace));
    aLayout.blob = static_cast<float *>(aArena.Allocate(kBlobFloats * sizeof(float), 64));
    // The pointers are tested together at the end; one null is enough to make StartDetector return
    // MERR_NO_MEMORY.
    return aLayout.result && aLayout.rects && aLayout.orients && aLayout.blob;
}

// Holds the networks and per-engine settings for one handle. The layout points into the caller's
// block, which the engine does not own, so that block must stay in place until the handle is
// released.
class DetectionEngine {
public:
    // Loads the weights and delegates. The temporary weight sets live until the delegated
    // constructor has finished, which lets it build two detectors from the one aTiny.
    DetectionEngine(const BlockLayout &aLayout, int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace,
                    const std::filesystem::path &aModels, const SearchRules &aRules = SearchRules())
        : DetectionEngine(aLayout, aOrientPriority, aScale, aMaxFace, ModelWeights(aModels, SsdMobilenetV1::kModelName),
                          ModelWeights(aModels, TinyFaceDetector::kModelName),
                          SharedFaceNet(FaceNetKind::Landmarks, aModels), aRules)
    {
    }

    // aTiny builds both of the cheap detector's sizes: one decoding of its weights.
    DetectionEngine(const BlockLayout &aLayout, int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace,
                    const WeightSet &aSsd, const WeightSet &aTiny, std::shared_ptr<FaceNet> aLandmarks,
                    const SearchRules &aRules)
        : FRules(aRules), FLayout(aLayout), FOrientations(OrientationsOf(aOrientPriority)), FScale(aScale),
          FMaxFace(aMaxFace), FNet(aSsd), FQuick(aTiny, FRules.quickSide), FCheck(aTiny, FRules.check.side),
          FLandmarks(std::move(aLandmarks))
    {
        // Batch, channels, height, width: the product must equal kBlobFloats, or the matrix below
        // would reach past its piece of the block.
        const int lShape[] = {1, 3, SsdMobilenetV1::kInputSize, SsdMobilenetV1::kInputSize};
        // This cv::Mat constructor wraps the given memory without copying or owning it, so the SSD
        // input is written straight into the caller's block.
        FBlob = cv::Mat(4, lShape, CV_32F, FLayout.blob);
        *FLayout.result = {FLayout.rects, 0, FLayout.orients};
    }

    // Gathers the networks into callbacks, lets SearchPicture decide which of them to run, then
    // copies the faces found into the block. Calls on one engine share its blobs and result, so
    // they must not overlap.
    FaceDet_FACERES *Detect(const cv::Mat &aPicture)
    {
        // The smallest face side wanted depends on the picture's size as well as on the scale
        // given at start, so it is worked out anew for each picture.
        const double lMinSide = MinFaceSide(aPicture.cols, aPicture.rows, FScale);
        // The callbacks capture this object by reference and are used only during the search
        // below. They are given by position, so their order must match the members of SearchNets.
        const SearchNets lNets{
            [&](const cv::Mat &aView) {
                return FNet.Detect(aView, FRules.reportScore, SsdMobilenetV1::kAnchors, FBlob);
            },
            SsdMobilenetV1::kInputSize,
            [&](const cv::Mat &aView, double aMinScore) { return FQuick.Detect(aView, aMinScore, FQuickBlob); },
            [&](const cv::Mat &aView, double aMinScore) { return FCheck.Detect(aView, aMinScore, FCheckBlob); },
            [&](const cv::Mat &aView) { return UprightMisfit(MarksOn(aView, false)); },
            [&](const cv::Mat &aView) {
                // Runs the landmark network twice, on the view and on its mirror image, and
                // compares the two answers; the longer side is passed as the scale, so a 200 × 160
                // view gives 200.
                return MirrorGap(MarksOn(aView, false), MarksOn(aView, true), aView.cols,
                                 std::max(aView.cols, aView.rows));
            },
            FLandmarks->InputSize(),
        };
        const std::vector<Detection> lFaces =
            SearchPicture(aPicture, FOrientations, lMinSide, static_cast<size_t>(FMaxFace), lNets, FRules);
        // The arrays hold FMaxFace entries, so the count is capped here whatever the search
        // returns: 12 faces with a limit of 10 write 10.
        const size_t lCount = std::min(lFaces.size(), static_cast<size_t>(FMaxFace));
        for (size_t i = 0; i < lCount; ++i) {
            FLayout.rects[i] = ToRect(lFaces[i], aPicture.cols, aPicture.rows);
            FLayout.orients[i] = lFaces[i].orient;
        }
        *FLayout.result = {FLayout.rects, static_cast<int32_t>(lCount), FLayout.orients};
        // The same pointer on each call: the next Detect on this engine overwrites the faces, so a
        // caller who needs them longer must copy them first.
        return FLayout.result;
    }

private:
    // The landmark network's points on aView, or on its mirror image (read mirrored, not copied), in the
    // pixels of what it was shown.
    Landmarks68 MarksOn(const cv::Mat &aView, bool aMirrored)
    {
        // Takes the network's first output. For the mirrored pass the points stay in mirrored
        // coordinates; they are not flipped back here.
        return LandmarksInCrop(FLandmarks->Run(aView, aMirrored).at(0), aView.cols, aView.rows);
    }

    // The search's rules (the cheap detectors below are built at their input sides).
    const SearchRules FRules;
    BlockLayout FLayout;
    // Derived once from the orientation priority and handed to each search.
    std::vector<int32_t> FOrientations;
    int32_t FScale;
    int32_t FMaxFace;
    SsdMobilenetV1 FNet;
    cv::Mat FBlob;
    // Built from FRules.quickSide. Members are initialised in declaration order, so FRules has to
    // stay declared above both cheap detectors.
    TinyFaceDetector FQuick;
    // Starts empty and, unlike FBlob, is not tied to the caller's block; FCheck has its own, as
    // its input side is set separately.
    cv::Mat FQuickBlob;
    TinyFaceDetector FCheck;
    cv::Mat FCheckBlob;
    // Shared ownership: releasing this engine drops one reference and leaves the network to its
    // other holders.
    std::shared_ptr<FaceNet> FLandmarks;
};

EngineRegistry<DetectionEngine> &Engines()
{
    // Constructed on first use, which C++ makes thread-safe, and shared by both ways of starting
    // an engine.
    static EngineRegistry<DetectionEngine> sEngines;
    return sEngines;
}

}  // namespace

FACE_EXTERN_C MRESULT FaceDet_InitialFaceEngine(MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine,
                                                int32_t aIOrientPriority, int32_t aNScale, int32_t aNMaxFaceNum)
{
    return StartDetector(Engines(), Carve, aPMem, aMemSize, aPhEngine, aIOrientPriority, aNScale, aNMaxFaceNum);
}

MRESULT quorvex::engine::StartDetectionWithRules(MPVoid aMem, int32_t aMemSize, MHandle *aEngine,
                                                 int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace,
                                                 const SearchRules &aRules)
{
    // Uses the same registry as FaceDet_InitialFaceEngine, so the handle works with the ordinary
    // detection and release calls.
    return StartDetector(Engines(), Carve, aMem, aMemSize, aEngine, aOrientPriority, aScale, aMaxFace, aRules);
}

FACE_EXTERN_C MRESULT FaceDet_UninitialFaceEngine(MHandle aHEngine)
{
    return Engines().Release(aHEngine);
}

FACE_EXTERN_C MRESULT FaceDet_StillImageFaceDetection(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                      LPFaceDet_FACERES *pFaceRes)
{
    // The member pointer tells RunDetector which method to run once the handle and the picture
    // have passed its checks.
    return RunDetector(Engines(), &DetectionEngine::Detect, aHEngine, pImgData, pFaceRes);
}
