// libface_detection: the SSD MobileNet v1 detector behind the vendor interface of face_detection.h.
#include "face_detection.h"

#include "libraries/DetectorLibrary.h"
#include "detect/FaceSearch.h"
#include "nets/SsdMobilenetV1.h"
#include "runtime/Arena.h"
#include "runtime/LibrarySupport.h"

#include <algorithm>

using namespace quorvex::engine;

namespace {

// The reference's score threshold.
constexpr double kMinScore = 0.5;

// Everything the engine hands out or reuses per call lives in the caller's block.
struct BlockLayout {
    FaceDet_FACERES *result = nullptr;
    IMG_RECT *rects = nullptr;
    int32_t *orients = nullptr;
    float *blob = nullptr;  // the network input [1, 3, 512, 512]
};

constexpr size_t kBlobFloats = 3u * SsdMobilenetV1::kInputSize * SsdMobilenetV1::kInputSize;

bool carve(Arena &aArena, int32_t aMaxFace, BlockLayout &aLayout)
{
    aLayout.result = aArena.allocateArray<FaceDet_FACERES>(1);
    aLayout.rects = aArena.allocateArray<IMG_RECT>(static_cast<size_t>(aMaxFace));
    aLayout.orients = aArena.allocateArray<int32_t>(static_cast<size_t>(aMaxFace));
    aLayout.blob = static_cast<float *>(aArena.allocate(kBlobFloats * sizeof(float), 64));
    return aLayout.result && aLayout.rects && aLayout.orients && aLayout.blob;
}

class DetectionEngine {
public:
    DetectionEngine(const BlockLayout &aLayout, int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace)
        : FLayout(aLayout), FOrientations(orientationsOf(aOrientPriority)), FScale(aScale), FMaxFace(aMaxFace),
          FNet(*sharedWeights(SsdMobilenetV1::kModelName))
    {
        const int lShape[] = {1, 3, SsdMobilenetV1::kInputSize, SsdMobilenetV1::kInputSize};
        FBlob = cv::Mat(4, lShape, CV_32F, FLayout.blob);
        *FLayout.result = {FLayout.rects, 0, FLayout.orients};
    }

    FaceDet_FACERES *detect(const cv::Mat &aPicture)
    {
        const double lMinSide = minFaceSide(aPicture.cols, aPicture.rows, FScale);
        std::vector<Detection> lFaces = detectWithZoomOut(aPicture, [&](const cv::Mat &aInput) {
            return searchOrientations(aInput, FOrientations, lMinSide, [&](const cv::Mat &aTurned) {
                return FNet.detect(aTurned, kMinScore, SsdMobilenetV1::kAnchors, FBlob);
            });
        });
        std::stable_sort(lFaces.begin(), lFaces.end(), [](const Detection &a, const Detection &b) { return a.score > b.score; });
        const size_t lCount = std::min(lFaces.size(), static_cast<size_t>(FMaxFace));
        for (size_t i = 0; i < lCount; ++i) {
            FLayout.rects[i] = toRect(lFaces[i], aPicture.cols, aPicture.rows);
            FLayout.orients[i] = lFaces[i].orient;
        }
        *FLayout.result = {FLayout.rects, static_cast<int32_t>(lCount), FLayout.orients};
        return FLayout.result;
    }

private:
    BlockLayout FLayout;
    std::vector<int32_t> FOrientations;
    int32_t FScale;
    int32_t FMaxFace;
    SsdMobilenetV1 FNet;
    cv::Mat FBlob;
};

EngineRegistry<DetectionEngine> &engines()
{
    static EngineRegistry<DetectionEngine> sEngines;
    return sEngines;
}

}  // namespace

FACE_EXTERN_C MRESULT FaceDet_InitialFaceEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine, int32_t iOrientPriority, int32_t nScale,
                                                int32_t nMaxFaceNum)
{
    return startDetector(engines(), carve, pMem, lMemSize, phEngine, iOrientPriority, nScale, nMaxFaceNum);
}

FACE_EXTERN_C MRESULT FaceDet_UninitialFaceEngine(MHandle hEngine)
{
    return engines().release(hEngine);
}

FACE_EXTERN_C MRESULT FaceDet_StillImageFaceDetection(MHandle hEngine, LPIMG_OFFSCREEN pImgData, LPFaceDet_FACERES *pFaceRes)
{
    return runDetector(engines(), &DetectionEngine::detect, hEngine, pImgData, pFaceRes);
}
