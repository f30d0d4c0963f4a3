/* libage_estimation: estimates the age of each face of a picture. */
#ifndef QUORVEX_VENDOR_AGE_ESTIMATION_H
#define QUORVEX_VENDOR_AGE_ESTIMATION_H

#include "CommonDefs.h"
#include "ErrorDefs.h"
#include "ImageOffscreen.h"
#include "MemoryDefs.h"

/* The faces to estimate: lFaceNumber boxes and orientation codes. */
typedef struct {
    IMG_RECT *pFaceRectArray;
    int32_t *pFaceOrientArray;
    int32_t lFaceNumber;
} AgeEst_AGEFACEINPUT, *LPAgeEst_AGEFACEINPUT;

/* One age in whole years per face, in the order of the input. Lives in the engine's working block. An age is
 * at least 1; a face that cannot be analysed (outside the picture, or under 24 pixels wide or high inside it)
 * gets 0. A box without area or an unknown orientation code fails the whole call with MERR_INVALID_PARAM. */
typedef struct {
    int32_t *pAgeResultArray;
    int32_t lFaceNumber;
} AgeEst_AGERESULT, *LPAgeEst_AGERESULT;

FACE_EXTERN_C MRESULT AgeEst_InitAgeEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine);
FACE_EXTERN_C MRESULT AgeEst_UninitAgeEngine(MHandle hEngine);
/* Faces found by still-image detection: one independent estimate per face. */
FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_StaticImage(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                       LPAgeEst_AGEFACEINPUT pFaceInput, LPAgeEst_AGERESULT pAgeResult);
/* Faces found by tracking in successive frames: estimates are smoothed per tracked face. A face is the same
 * as one of the previous call's when their boxes overlap by at least 0.3 (intersection over union, best
 * overlaps first); its age is the running mean of its estimates over its first 8 frames, then an exponential
 * mean of that length. A face unseen for more than 2 calls is forgotten. */
FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_Preview(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                   LPAgeEst_AGEFACEINPUT pFaceInput, LPAgeEst_AGERESULT pAgeResult);

#endif
