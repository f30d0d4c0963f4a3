// Per-face analysis: each face on its own through age, gender and feature, its feature handed out as Base64 text.
// Faces that miss an estimate or their feature are left out.
#include "AnalysisSteps.h"
#include "FaceAnalyzer.h"

#include "Base64.h"
#include "TickCount.h"

#include <memory>

using namespace analysis_steps;

namespace {

struct TPerFaceEngines {
    MHandle Age;
    MHandle Gender;
    MHandle Recognition;
};

// One face's age or gender: the estimator gets the one-face input (ArrFaceRect, ArrFaceOrient, count 1). Passes
// when the call returns 0 with at least one value and that value is not ARejected; the value goes to AValue and
// the step is reported.
template <typename TInput, typename TResult>
bool EstimateFace(MRESULT (*AEstimator)(MHandle, LPIMG_OFFSCREEN, TInput *, TResult *), int32_t *TResult::*AValues,
                  MHandle AEngine, IMG_OFFSCREEN &AOffInput, IMG_RECT *ArrFaceRect, int32_t *ArrFaceOrient,
                  int32_t ARejected, int32_t &AValue, std::u16string_view APrefix, const TTimingSink &ATiming)
{
    TInput lFaceInput{ArrFaceRect, ArrFaceOrient, 1};
    TResult lResult{};
    const uint32_t lStart = platform::GetTickCount();
    if (AEstimator(AEngine, &AOffInput, &lFaceInput, &lResult) != 0 || lResult.lFaceNumber < 1) {
        return false;
    }
    AValue = (lResult.*AValues)[0];
    if (AValue == ARejected) {
        return false;
    }
    ATiming(APrefix, lStart);
    return true;
}

// The face's feature, straight from the library (no retry), encoded into AFeature. Any failure, an exception of
// the library or of the encoding included, leaves the face without a feature.
bool EncodeFeature(MHandle AEngine, IMG_OFFSCREEN &AOffInput, const FaceRec_FACEINPUT &AFaceRegion,
                   std::string &AFeature, const TTimingSink &ATiming)
{
    const uint32_t lStart = platform::GetTickCount();
    if (AEngine == nullptr) {
        return false;
    }
    try {
        FaceRec_FACEINPUT lFaceRegion = AFaceRegion;
        FaceRec_FACEMODEL tmpFaceModels{nullptr, 0};
        const MRESULT mRet = FaceRec_ExtractFRFeature(AEngine, &AOffInput, &lFaceRegion, &tmpFaceModels);
        if (mRet != 0 || tmpFaceModels.pbFeature == nullptr || tmpFaceModels.lFeatureSize < 1) {
            return false;
        }
        AFeature = platform::Base64::Encode(tmpFaceModels.pbFeature, static_cast<size_t>(tmpFaceModels.lFeatureSize));
    } catch (...) {
        return false;
    }
    ATiming(kFeaturePrefix, lStart);
    return true;
}

// The face steps for one region: the analysed face, or null when it was left out. A missing age or gender engine
// makes AResult false and leaves that field 0.
std::unique_ptr<TUnknownFaceInfo> AnalyseFace(const FaceRec_FACEINPUT &AFaceRegion, IMG_OFFSCREEN &AOffInput,
                                              const TPerFaceEngines &AEngines, const TTimingSink &ATiming,
                                              bool &AResult)
{
    auto lFaceInfo = std::make_unique<TUnknownFaceInfo>();
    lFaceInfo->FaceRect = AFaceRegion.rcFace;
    lFaceInfo->FaceOrient = AFaceRegion.lOrient;
    IMG_RECT ArrFaceRect[1] = {AFaceRegion.rcFace};
    int32_t ArrFaceOrient[1] = {AFaceRegion.lOrient};

    if (AEngines.Age == nullptr) {
        AResult = false;
    } else if (!EstimateFace(AgeEst_AgeEstimation_StaticImage, &AgeEst_AGERESULT::pAgeResultArray, AEngines.Age,
                             AOffInput, ArrFaceRect, ArrFaceOrient, 0, lFaceInfo->Age, kAgePrefix, ATiming)) {
        return nullptr;
    }
    if (AEngines.Gender == nullptr) {
        AResult = false;
    } else if (!EstimateFace(GenderEst_GenderEstimation_StaticImage, &GenderEst_GENDERRESULT::pGenderResultArray,
                             AEngines.Gender, AOffInput, ArrFaceRect, ArrFaceOrient, GENDER_UNKNOWN, lFaceInfo->Gender,
                             kGenderPrefix, ATiming)) {
        return nullptr;
    }
    if (!EncodeFeature(AEngines.Recognition, AOffInput, AFaceRegion, lFaceInfo->Feature, ATiming)) {
        return nullptr;
    }
    return lFaceInfo;
}

}  // namespace

bool TFaceAnalyzer::DRAGfromBmpEx(const platform::Bitmap &ABitmap, TUnknownFaceInfoList &AUnknownFaceInfoList)
{
    const TThreadsInForce lThreads(FThreads);
    if (FFaceDetectionEngine == nullptr) {
        return false;
    }
    // The list owns nothing: the objects it held still belong to the caller.
    AUnknownFaceInfoList.clear();

    TPicturePixels lPixels;
    const uint32_t lStart = platform::GetTickCount();
    if (!lPixels.ReadBmp(ABitmap)) {
        return false;
    }
    LogTiming(kLoadDataPrefix, lStart);
    IMG_OFFSCREEN offInput = lPixels.Offscreen();

    LPFaceDet_FACERES pFaceRes = nullptr;
    MRESULT nRet = 0;
    try {
        nRet = FaceDet_StillImageFaceDetection(FFaceDetectionEngine, &offInput, &pFaceRes);
    } catch (...) {
        return false;
    }
    if (nRet != 0) {
        return false;
    }

    bool lResult = true;
    TFaceRegionList lFaceRegions;
    ExtractFaceBoxs(*pFaceRes, lFaceRegions);
    const TPerFaceEngines lEngines{FFaceAgeEngine, FFaceGenderEngine, FFaceRecognitionEngine};
    const TTimingSink lTiming = [this](std::u16string_view APrefix, uint32_t AStartTick) {
        LogTiming(APrefix, AStartTick);
    };
    for (const FaceRec_FACEINPUT &lFaceRegion : lFaceRegions) {
        std::unique_ptr<TUnknownFaceInfo> lFaceInfo = AnalyseFace(lFaceRegion, offInput, lEngines, lTiming, lResult);
        if (lFaceInfo) {
            AUnknownFaceInfoList.push_back(lFaceInfo.get());
            lFaceInfo.release();
        }
    }
    return lResult;
}
