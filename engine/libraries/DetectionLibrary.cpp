// libface_detection: the SSD MobileNet v1 detector behind the vendor interface of face_detection.h.
#include "face_detection.h"

#include "libraries/DetectorLibrary.h"
#include "detect/FaceSearch.h"
#include "nets/SsdMobilenetV1.h"
#include "nets/TinyFaceDetector.h"
#include "runtime/Arena.h"
#include "runtime/LibrarySupport.h"

#include <algorithm>

using namespace quorvex::engine;

namespace {

// The reference's score threshold.
constexpr double kMinScore = 0.5;
// The tiny detector's input when it gates the turned views and the canvas: a face of a sixteenth of the
// picture (the default scale's smallest) still comes to 20 px there.
constexpr int kQuickSide = 320;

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
    DetectionEngine(const BlockLayout &aLayout, int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace,
                    const std::filesystem::path &aModels)
        : FLayout(aLayout), FOrientations(orientationsOf(aOrientPriority)), FScale(aScale), FMaxFace(aMaxFace),
          FNet(*sharedWeights(aModels, SsdMobilenetV1::kModelName)),
          FQuick(*sharedWeights(aModels, TinyFaceDetector::kModelName), kQuickSide),
          FCheck(*sharedWeights(aModels, TinyFaceDetector::kModelName), kCheckSide)
    {
        const int lShape[] = {1, 3, SsdMobilenetV1::kInputSize, SsdMobilenetV1::kInputSize};
        FBlob = cv::Mat(4, lShape, CV_32F, FLayout.blob);
        *FLayout.result = {FLayout.rects, 0, FLayout.orients};
    }

    FaceDet_FACERES *detect(const cv::Mat &aPicture)
    {
        const double lMinSide = minFaceSide(aPicture.cols, aPicture.rows, FScale);
        const SearchNets lNets{
            [&](const cv::Mat &aView) { return FNet.detect(aView, kMinScore, SsdMobilenetV1::kAnchors, FBlob); },
            SsdMobilenetV1::kInputSize,
            [&](const cv::Mat &aView, double aMinScore) { return FQuick.detect(aView, aMinScore, FQuickBlob); },
            kQuickSide,
            [&](const cv::Mat &aView, double aMinScore) { return FCheck.detect(aView, aMinScore, FCheckBlob); },
        };
        const std::vector<Detection> lFaces =
            searchPicture(aPicture, FOrientations, lMinSide, static_cast<size_t>(FMaxFace), lNets);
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
    TinyFaceDetector FQuick;
    cv::Mat FQuickBlob;
    TinyFaceDetector FCheck;
    cv::Mat FCheckBlob;
};

EngineRegistry<DetectionEngine> &engines()
{
    static EngineRegistry<DetectionEngine> sEngines;
    return sEngines;
}

}  // namespace

FACE_EXTERN_C MRESULT FaceDet_InitialFaceEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine,
                                                int32_t iOrientPriority, int32_t nScale, int32_t nMaxFaceNum)
{
    return startDetector(engines(), carve, pMem, lMemSize, phEngine, iOrientPriority, nScale, nMaxFaceNum);
}

FACE_EXTERN_C MRESULT FaceDet_UninitialFaceEngine(MHandle hEngine)
{
    return engines().release(hEngine);
}

FACE_EXTERN_C MRESULT FaceDet_StillImageFaceDetection(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                      LPFaceDet_FACERES *pFaceRes)
{
    return runDetector(engines(), &DetectionEngine::detect, hEngine, pImgData, pFaceRes);
}
