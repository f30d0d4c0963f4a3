// libage_estimation on the reference's landmark and age-gender networks.
#include "age_estimation.h"

#include "libraries/AttributeLibrary.h"

#include <algorithm>
#include <cmath>

using namespace quorvex::engine;

namespace {

// Never instantiated: the type alone selects this library's own AttributeLibrary instance, and
// with it a separate handle registry.
struct AgeTag {};
using AgeLibrary = AttributeLibrary<AgeTag>;

// Whole years, at least 1; 0 for a face that could not be analysed.
int32_t AgeOf(const AttributeEstimate &aEstimate)
{
    // The floor of 1 keeps 0 free to mean a failed face: an estimate of 0.3 rounds to 0 and is
    // reported as 1, while 34.5 rounds up to 35.
    return aEstimate.valid ? static_cast<int32_t>(std::max(1.0, std::round(aEstimate.age))) : 0;
}

MRESULT EstimateAges(MHandle aHEngine, LPIMG_OFFSCREEN pImgData, LPAgeEst_AGEFACEINPUT aPFaceInput,
                     LPAgeEst_AGERESULT aPAgeResult, bool aPreview)
{
    // Both structs are dereferenced in the call below, so this test comes before the handle
    // lookup; a null struct with an unknown handle therefore gives MERR_INVALID_PARAM.
    if (!aPFaceInput || !aPAgeResult)
        return MERR_INVALID_PARAM;
    // The last two arguments bind by reference: on success the caller's array pointer is
    // redirected to the engine's values, and on failure both fields keep what they held.
    return AgeLibrary::Estimate(aHEngine, pImgData, aPFaceInput->pFaceRectArray, aPFaceInput->pFaceOrientArray,
                                aPFaceInput->lFaceNumber, aPreview, AgeOf, aPAgeResult->pAgeResultArray,
                                aPAgeResult->lFaceNumber);
}

}  // namespace

FACE_EXTERN_C MRESULT AgeEst_InitAgeEngine(MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine)
{
    return AgeLibrary::Init(aPMem, aMemSize, aPhEngine);
}

FACE_EXTERN_C MRESULT AgeEst_UninitAgeEngine(MHandle aHEngine)
{
    return AgeLibrary::Uninit(aHEngine);
}

FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_StaticImage(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                       LPAgeEst_AGEFACEINPUT aPFaceInput,
                                                       LPAgeEst_AGERESULT aPAgeResult)
{
    return EstimateAges(aHEngine, pImgData, aPFaceInput, aPAgeResult, false);
}

FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_Preview(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                   LPAgeEst_AGEFACEINPUT aPFaceInput, LPAgeEst_AGERESULT aPAgeResult)
{
    return EstimateAges(aHEngine, pImgData, aPFaceInput, aPAgeResult, true);
}
