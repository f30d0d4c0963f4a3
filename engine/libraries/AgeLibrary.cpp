// libage_estimation on the reference's landmark and age-gender networks.
#include "age_estimation.h"

#include "libraries/AttributeLibrary.h"

#include <algorithm>
#include <cmath>

using namespace quorvex::engine;

namespace {

struct AgeTag {};
using AgeLibrary = AttributeLibrary<AgeTag>;

// Whole years, at least 1; 0 for a face that could not be analysed.
int32_t ageOf(const AttributeEstimate &aEstimate)
{
    return aEstimate.valid ? static_cast<int32_t>(std::max(1.0, std::round(aEstimate.age))) : 0;
}

MRESULT estimateAges(MHandle hEngine, LPIMG_OFFSCREEN pImgData, LPAgeEst_AGEFACEINPUT pFaceInput,
                     LPAgeEst_AGERESULT pAgeResult, bool aPreview)
{
    if (!pFaceInput || !pAgeResult)
        return MERR_INVALID_PARAM;
    return AgeLibrary::estimate(hEngine, pImgData, pFaceInput->pFaceRectArray, pFaceInput->pFaceOrientArray,
                                pFaceInput->lFaceNumber, aPreview, ageOf, pAgeResult->pAgeResultArray,
                                pAgeResult->lFaceNumber);
}

}  // namespace

FACE_EXTERN_C MRESULT AgeEst_InitAgeEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine)
{
    return AgeLibrary::init(pMem, lMemSize, phEngine);
}

FACE_EXTERN_C MRESULT AgeEst_UninitAgeEngine(MHandle hEngine)
{
    return AgeLibrary::uninit(hEngine);
}

FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_StaticImage(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                       LPAgeEst_AGEFACEINPUT pFaceInput, LPAgeEst_AGERESULT pAgeResult)
{
    return estimateAges(hEngine, pImgData, pFaceInput, pAgeResult, false);
}

FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_Preview(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                   LPAgeEst_AGEFACEINPUT pFaceInput, LPAgeEst_AGERESULT pAgeResult)
{
    return estimateAges(hEngine, pImgData, pFaceInput, pAgeResult, true);
}
