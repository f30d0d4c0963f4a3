// libgender_estimation on the reference's landmark and age-gender networks.
#include "gender_estimation.h"

#include "libraries/AttributeLibrary.h"

#include <algorithm>

using namespace quorvex::engine;

namespace {

// Distinct from the age library's tag, so the two template instances share code but no engines.
struct GenderTag {};
using GenderLibrary = AttributeLibrary<GenderTag>;

// One number carries both classes: female is the score for one and 1 - female the score for the
// other, so the larger of the two is the confidence.
int32_t GenderOf(const AttributeEstimate &aEstimate)
{
    // A score of 0.2 has confidence 0.8 for male, just as 0.8 has for female. Validity is tested
    // first, so the score of a failed face is never read.
    if (!aEstimate.valid || std::max(aEstimate.female, 1 - aEstimate.female) < GENDER_MIN_CONFIDENCE)
        return GENDER_UNKNOWN;
    // Exactly 0.5 counts as male, if the confidence limit lets it through.
    return aEstimate.female > 0.5 ? GENDER_FEMALE : GENDER_MALE;
}

// Shared by the still and preview entry points, which differ only in aPreview.
MRESULT EstimateGenders(MHandle aHEngine, LPIMG_OFFSCREEN pImgData, LPGenderEst_GENDERFACEINPUT aPFaceInput,
                        LPGenderEst_GENDERRESULT aPGenderResult, bool aPreview)
{
    // Needed before the members are read below; the engine handle is looked up only after this.
    if (!aPFaceInput || !aPGenderResult)
        return MERR_INVALID_PARAM;
    // GenderOf is applied to each estimate in turn, so the results follow the order of the input
    // faces. The result's own lFaceNumber is set from the number of estimates.
    return GenderLibrary::Estimate(aHEngine, pImgData, aPFaceInput->pFaceRectArray, aPFaceInput->pFaceOrientArray,
                                   aPFaceInput->lFaceNumber, aPreview, GenderOf, aPGenderResult->pGenderResultArray,
                                   aPGenderResult->lFaceNumber);
}

}  // namespace

FACE_EXTERN_C MRESULT GenderEst_InitGenderEngine(MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine)
{
    return GenderLibrary::Init(aPMem, aMemSize, aPhEngine);
}

FACE_EXTERN_C MRESULT GenderEst_UninitGenderEngine(MHandle aHEngine)
{
    // Looks only among gender engines; a handle from another library is not found there.
    return GenderLibrary::Uninit(aHEngine);
}

FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_StaticImage(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                             LPGenderEst_GENDERFACEINPUT aPFaceInput,
                                                             LPGenderEst_GENDERRESULT aPGenderResult)
{
    return EstimateGenders(aHEngine, pImgData, aPFaceInput, aPGenderResult, false);
}

FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_Preview(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                         LPGenderEst_GENDERFACEINPUT aPFaceInput,
                                                         LPGenderEst_GENDERRESULT aPGenderResult)
{
    return EstimateGenders(aHEngine, pImgData, aPFaceInput, aPGenderResult, true);
}
