// libgender_estimation on the reference's landmark and age-gender networks.
#include "gender_estimation.h"

#include "libraries/AttributeLibrary.h"

#include <algorithm>

using namespace quorvex::engine;

namespace {

struct GenderTag {};
using GenderLibrary = AttributeLibrary<GenderTag>;

int32_t genderOf(const AttributeEstimate &aEstimate)
{
    if (!aEstimate.valid || std::max(aEstimate.female, 1 - aEstimate.female) < GENDER_MIN_CONFIDENCE)
        return GENDER_UNKNOWN;
    return aEstimate.female > 0.5 ? GENDER_FEMALE : GENDER_MALE;
}

MRESULT estimateGenders(MHandle hEngine, LPIMG_OFFSCREEN pImgData, LPGenderEst_GENDERFACEINPUT pFaceInput,
                        LPGenderEst_GENDERRESULT pGenderResult, bool aPreview)
{
    if (!pFaceInput || !pGenderResult)
        return MERR_INVALID_PARAM;
    return GenderLibrary::estimate(hEngine, pImgData, pFaceInput->pFaceRectArray, pFaceInput->pFaceOrientArray,
                                   pFaceInput->lFaceNumber, aPreview, genderOf, pGenderResult->pGenderResultArray,
                                   pGenderResult->lFaceNumber);
}

}  // namespace

FACE_EXTERN_C MRESULT GenderEst_InitGenderEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine)
{
    return GenderLibrary::init(pMem, lMemSize, phEngine);
}

FACE_EXTERN_C MRESULT GenderEst_UninitGenderEngine(MHandle hEngine)
{
    return GenderLibrary::uninit(hEngine);
}

FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_StaticImage(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                             LPGenderEst_GENDERFACEINPUT pFaceInput,
                                                             LPGenderEst_GENDERRESULT pGenderResult)
{
    return estimateGenders(hEngine, pImgData, pFaceInput, pGenderResult, false);
}

FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_Preview(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                         LPGenderEst_GENDERFACEINPUT pFaceInput,
                                                         LPGenderEst_GENDERRESULT pGenderResult)
{
    return estimateGenders(hEngine, pImgData, pFaceInput, pGenderResult, true);
}
