// libface_recognition on the reference's landmark and recognition networks.
#include "face_recognition.h"

#include "recognition/FaceDescriptor.h"
#include "recognition/FaceFeature.h"
#include "recognition/FaceMatching.h"
#include "landmarks/FaceRegion.h"
#include "nets/FaceNet.h"
#include "runtime/Arena.h"
#include "runtime/LibrarySupport.h"
#include "runtime/ModelFolder.h"

#include <filesystem>
#include <memory>
#include <span>

using namespace quorvex::engine;

namespace {

// Landmark passes per face (see uprightLandmarks), chosen on the verification pairs.
constexpr int kLandmarkPasses = 2;

struct RecognitionEngine {
    std::shared_ptr<FaceNet> landmarks;
    std::shared_ptr<FaceNet> recognition;
    // The feature handed out, in the caller's working block.
    uint8_t *feature = nullptr;
};

EngineRegistry<RecognitionEngine> &engines()
{
    static EngineRegistry<RecognitionEngine> lEngines;
    return lEngines;
}

}  // namespace

FACE_EXTERN_C MRESULT FaceRec_InitialEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine)
{
    return guardedCall(MERR_MODEL_UNAVAILABLE, [&]() -> MRESULT {
        if (!phEngine)
            return MERR_INVALID_PARAM;
        Arena lBlock(pMem, lMemSize > 0 ? static_cast<size_t>(lMemSize) : 0);
        auto lEngine = std::make_unique<RecognitionEngine>();
        lEngine->feature = static_cast<uint8_t *>(lBlock.allocate(kFeatureBytes, alignof(float)));
        if (!lEngine->feature)
            return MERR_NO_MEMORY;
        const std::filesystem::path lModels = modelFolder();
        lEngine->landmarks = sharedFaceNet(FaceNetKind::Landmarks, lModels);
        lEngine->recognition = sharedFaceNet(FaceNetKind::Recognition, lModels);
        *phEngine = engines().add(std::move(lEngine));
        return MERR_NONE;
    });
}

FACE_EXTERN_C MRESULT FaceRec_UninitialEngine(MHandle hEngine)
{
    return engines().release(hEngine);
}

// Failures of the networks themselves (cv::Exception and the like) leave as exceptions, as the interface
// says, for the wrapper's retry; only a missing model and exhausted memory become codes.
FACE_EXTERN_C MRESULT FaceRec_ExtractFRFeature(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                               LPFaceRec_FACEINPUT pFaceInput, LPFaceRec_FACEMODEL pFaceModel)
{
    RecognitionEngine *lEngine = engines().find(hEngine);
    if (!lEngine)
        return MERR_BAD_STATE;
    cv::Mat lPicture;
    if (const MRESULT lCode = imageView(pImgData, lPicture); lCode != MERR_NONE)
        return lCode;
    if (!pFaceInput)
        return MERR_INVALID_PARAM;
    cv::Rect lBox;
    if (const int lCode = checkFaceRegion(pFaceInput->rcFace, pFaceInput->lOrient, lPicture.size(), lBox);
        lCode != MERR_NONE)
        return lCode;
    return mappedCall([&]() -> MRESULT {
        const Descriptor lDescriptor =
            faceDescriptor(*lEngine->recognition, lPicture,
                           faceLandmarks(*lEngine->landmarks, lPicture, lBox, pFaceInput->lOrient, kLandmarkPasses));
        writeFeature(lDescriptor, std::span<uint8_t, kFeatureBytes>(lEngine->feature, kFeatureBytes));
        if (pFaceModel) {
            pFaceModel->pbFeature = lEngine->feature;
            pFaceModel->lFeatureSize = static_cast<int32_t>(kFeatureBytes);
        }
        return MERR_NONE;
    });
}

FACE_EXTERN_C MRESULT FaceRec_FacePairMatching(MHandle hEngine, LPFaceRec_FACEMODEL pFaceModel1,
                                               LPFaceRec_FACEMODEL pFaceModel2, float *pfSimilScore)
{
    if (!engines().find(hEngine))
        return MERR_BAD_STATE;
    if (!pFaceModel1 || !pFaceModel2 || !pfSimilScore)
        return MERR_INVALID_PARAM;
    Descriptor lFirst, lSecond;
    if (const int lCode = readFeature(pFaceModel1->pbFeature, pFaceModel1->lFeatureSize, lFirst); lCode != MERR_NONE)
        return lCode;
    if (const int lCode = readFeature(pFaceModel2->pbFeature, pFaceModel2->lFeatureSize, lSecond); lCode != MERR_NONE)
        return lCode;
    *pfSimilScore = similarityScore(descriptorDistance(lFirst, lSecond));
    return MERR_NONE;
}
