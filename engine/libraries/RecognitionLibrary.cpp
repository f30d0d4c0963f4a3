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

// Landmark passes per face (see UprightLandmarks). A second pass, on the box refined from the first one's
// points, makes the landmarks depend less on the box but does not buy accuracy: eval_verify gave 0.9866 with
// two passes and 0.9911 with one (448 pairs), and eval_robust the same 940 of 949 same-person pairs judged the
// same, with 1 and 2 false accepts of 949. One pass saves a landmark pass per face.
constexpr int kLandmarkPasses = 1;

struct RecognitionEngine {
    std::shared_ptr<FaceNet> landmarks;
    std::shared_ptr<FaceNet> recognition;
    // The feature handed out, in the caller's working block.
    uint8_t *feature = nullptr;
};

EngineRegistry<RecognitionEngine> &Engines()
{
    static EngineRegistry<RecognitionEngine> sEngines;
    return sEngines;
}

}  // namespace

FACE_EXTERN_C MRESULT FaceRec_InitialEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine)
{
    return GuardedCall(MERR_MODEL_UNAVAILABLE, [&]() -> MRESULT {
        if (!phEngine)
            return MERR_INVALID_PARAM;
        Arena lBlock(pMem, lMemSize > 0 ? static_cast<size_t>(lMemSize) : 0);
        auto lEngine = std::make_unique<RecognitionEngine>();
        lEngine->feature = static_cast<uint8_t *>(lBlock.Allocate(kFeatureBytes, alignof(float)));
        if (!lEngine->feature)
            return MERR_NO_MEMORY;
        const std::filesystem::path lModels = ModelFolder();
        lEngine->landmarks = SharedFaceNet(FaceNetKind::Landmarks, lModels);
        lEngine->recognition = SharedFaceNet(FaceNetKind::Recognition, lModels);
        *phEngine = Engines().Add(std::move(lEngine));
        return MERR_NONE;
    });
}

FACE_EXTERN_C MRESULT FaceRec_UninitialEngine(MHandle aHEngine)
{
    return Engines().Release(aHEngine);
}

// Failures of the networks themselves (cv::Exception and the like) leave as exceptions, as the interface
// says, for the wrapper's retry; only a missing model and exhausted memory become codes.
FACE_EXTERN_C MRESULT FaceRec_ExtractFRFeature(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                               LPFaceRec_FACEINPUT aPFaceInput, LPFaceRec_FACEMODEL pFaceModel)
{
    RecognitionEngine *lEngine = Engines().Find(aHEngine);
    if (!lEngine)
        return MERR_BAD_STATE;
    cv::Mat lPicture;
    if (const MRESULT lCode = ImageView(pImgData, lPicture); lCode != MERR_NONE)
        return lCode;
    if (!aPFaceInput)
        return MERR_INVALID_PARAM;
    cv::Rect lBox;
    if (const int lCode = CheckFaceRegion(aPFaceInput->rcFace, aPFaceInput->lOrient, lPicture.size(), lBox);
        lCode != MERR_NONE)
        return lCode;
    return MappedCall([&]() -> MRESULT {
        const Descriptor lDescriptor =
            FaceDescriptor(*lEngine->recognition, lPicture,
                           FaceLandmarks(*lEngine->landmarks, lPicture, lBox, aPFaceInput->lOrient, kLandmarkPasses));
        WriteFeature(lDescriptor, std::span<uint8_t, kFeatureBytes>(lEngine->feature, kFeatureBytes));
        if (pFaceModel) {
            pFaceModel->pbFeature = lEngine->feature;
            pFaceModel->lFeatureSize = static_cast<int32_t>(kFeatureBytes);
        }
        return MERR_NONE;
    });
}

FACE_EXTERN_C MRESULT FaceRec_FacePairMatching(MHandle aHEngine, LPFaceRec_FACEMODEL aPFaceModel1,
                                               LPFaceRec_FACEMODEL aPFaceModel2, float *aPfSimilScore)
{
    if (!Engines().Find(aHEngine))
        return MERR_BAD_STATE;
    if (!aPFaceModel1 || !aPFaceModel2 || !aPfSimilScore)
        return MERR_INVALID_PARAM;
    Descriptor lFirst, lSecond;
    if (const int lCode = ReadFeature(aPFaceModel1->pbFeature, aPFaceModel1->lFeatureSize, lFirst); lCode != MERR_NONE)
        return lCode;
    if (const int lCode = ReadFeature(aPFaceModel2->pbFeature, aPFaceModel2->lFeatureSize, lSecond); lCode != MERR_NONE)
        return lCode;
    *aPfSimilScore = SimilarityScore(DescriptorDistance(lFirst, lSecond));
    return MERR_NONE;
}
