// Age and gender estimation of every face of a bitmap, and the face-attribute merge that joins face regions with
// the estimates by position.
#include "AnalysisSteps.h"
#include "FaceAnalyzer.h"

#include "TickCount.h"

#include <algorithm>
#include <memory>

namespace analysis_steps {
namespace {

// One estimator call for all faces at once. Fills AValues with the estimates when the engine is initialised and
// the estimator returns 0, and reports the call (tick noted before it) when ATiming is set. Returns whether the
// estimates were obtained.
template <typename TInput, typename TResult>
bool Estimate(MRESULT (*AEstimator)(MHandle, LPIMG_OFFSCREEN, TInput *, TResult *),
              void (*AExtract)(TResult, std::vector<int32_t> &), MHandle AEngine, IMG_OFFSCREEN &AOffInput,
              std::vector<IMG_RECT> &ArrFaceRect, std::vector<int32_t> &ArrFaceOrient, std::u16string_view APrefix,
              const TTimingSink &ATiming, std::vector<int32_t> &AValues)
{
    if (AEngine == nullptr) {
        return false;
    }
    TInput lFaceInput{ArrFaceRect.data(), ArrFaceOrient.data(), static_cast<int32_t>(ArrFaceRect.size())};
    TResult lResult{};
    const uint32_t lStart = platform::GetTickCount();
    const bool lDone = AEstimator(AEngine, &AOffInput, &lFaceInput, &lResult) == 0;
    if (lDone) {
        AExtract(lResult, AValues);
    }
    if (ATiming) {
        ATiming(APrefix, lStart);
    }
    return lDone;
}

}  // namespace

bool MergeFaceAttributes(const TFaceRegionList &AFaceRegions, IMG_OFFSCREEN &AOffInput,
                         const TEstimatorEngines &AEngines, const TEstimators &AEstimators,
                         TFaceBaseInfoList &AFaceInfos, const TTimingSink &ATiming)
{
    std::vector<IMG_RECT> ArrFaceRect(AFaceRegions.size());
    std::vector<int32_t> ArrFaceOrient(AFaceRegions.size());
    for (size_t i = 0; i < AFaceRegions.size(); ++i) {
        ArrFaceOrient[i] = AFaceRegions[i].lOrient;
        ArrFaceRect[i] = AFaceRegions[i].rcFace;
    }

    std::vector<int32_t> lAges;
    std::vector<int32_t> lGenders;
    const bool lAgesDone = Estimate(AEstimators.Age, TFaceAnalyzer::ExtractFaceAges, AEngines.Age, AOffInput,
                                    ArrFaceRect, ArrFaceOrient, kAgePrefix, ATiming, lAges);
    const bool lGendersDone = Estimate(AEstimators.Gender, TFaceAnalyzer::ExtractFaceGenders, AEngines.Gender,
                                       AOffInput, ArrFaceRect, ArrFaceOrient, kGenderPrefix, ATiming, lGenders);

    for (size_t i = 0; i < AFaceRegions.size(); ++i) {
        TFaceBaseInfo lFaceInfo;
        lFaceInfo.Init();
        lFaceInfo.FaceRect = ArrFaceRect[i];
        lFaceInfo.FaceOrient = ArrFaceOrient[i];
        if (i < lAges.size()) {
            lFaceInfo.Age = lAges[i];
        }
        // A face without an estimate is of unknown gender, not male (0).
        lFaceInfo.Gender = i < lGenders.size() ? lGenders[i] : GENDER_UNKNOWN;
        AFaceInfos.push_back(lFaceInfo);
    }
    return lAgesDone && lGendersDone;
}

}  // namespace analysis_steps

namespace {

using namespace analysis_steps;

// The steps both forms share: find the faces with AFinder on AFinderEngine, then merge in the estimates.
template <typename TFaceRes>
bool FacesAndAgeGender(TFaceFinder<TFaceRes> AFinder, MHandle AFinderEngine, const TEstimatorEngines &AEngines,
                       const TEstimators &AEstimators, const platform::Bitmap &ABitmap,
                       std::unique_ptr<TFaceBaseInfoList> &AFaceInfos)
{
    if (!AFaceInfos) {
        AFaceInfos = std::make_unique<TFaceBaseInfoList>();
    }
    if (AFinderEngine == nullptr) {
        return false;
    }
    TPicturePixels lPixels;
    if (!lPixels.ReadBmp(ABitmap)) {
        return false;
    }
    IMG_OFFSCREEN offInput = lPixels.Offscreen();
    TFaceRegionList lFaceRegions;
    if (FindFaces(AFinder, AFinderEngine, offInput, lFaceRegions) != 0) {
        return false;
    }
    if (!lFaceRegions.empty()) {
        MergeFaceAttributes(lFaceRegions, offInput, AEngines, AEstimators, *AFaceInfos);
    }
    return true;
}

// Copies ACount values from the library's array; a count of 0 or less reads nothing.
void CopyEstimates(const int32_t *AValues, int32_t ACount, std::vector<int32_t> &AOut)
{
    AOut.resize(static_cast<size_t>(std::max(ACount, 0)));
    std::copy_n(AValues, AOut.size(), AOut.begin());
}

}  // namespace

bool TFaceAnalyzer::DetectFacesAndAgeGenderFromBitmap(const platform::Bitmap &ABitmap,
                                                      std::unique_ptr<TFaceBaseInfoList> &AFaceInfos)
{
    const TThreadsInForce lThreads(FThreads);
    return FacesAndAgeGender(FaceDet_StillImageFaceDetection, FFaceDetectionEngine, {FFaceAgeEngine, FFaceGenderEngine},
                             kStillImageEstimators, ABitmap, AFaceInfos);
}

bool TFaceAnalyzer::TrackFacesAndAgeGenderFromBmp(const platform::Bitmap &ABitmap,
                                                  std::unique_ptr<TFaceBaseInfoList> &AFaceInfos)
{
    const TThreadsInForce lThreads(FThreads);
    return FacesAndAgeGender(FaceTrk_FaceFeatureDetect, FFaceTrackingEngine, {FFaceAgeEngine, FFaceGenderEngine},
                             kPreviewEstimators, ABitmap, AFaceInfos);
}

void TFaceAnalyzer::ExtractFaceAges(AgeEst_AGERESULT AFaceAgeResults, std::vector<int32_t> &AFaceAges)
{
    CopyEstimates(AFaceAgeResults.pAgeResultArray, AFaceAgeResults.lFaceNumber, AFaceAges);
}

void TFaceAnalyzer::ExtractFaceGenders(GenderEst_GENDERRESULT AFaceGenderResults, std::vector<int32_t> &AFaceGenders)
{
    CopyEstimates(AFaceGenderResults.pGenderResultArray, AFaceGenderResults.lFaceNumber, AFaceGenders);
}
