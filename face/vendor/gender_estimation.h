/* libgender_estimation: estimates the gender of each face of a picture. */
#ifndef QUORVEX_VENDOR_GENDER_ESTIMATION_H
#define QUORVEX_VENDOR_GENDER_ESTIMATION_H

#include "CommonDefs.h"
#include "ErrorDefs.h"
#include "ImageOffscreen.h"
#include "MemoryDefs.h"

/* The faces to estimate: lFaceNumber boxes and orientation codes. */
typedef struct {
    IMG_RECT *pFaceRectArray;
    int32_t *pFaceOrientArray;
    int32_t lFaceNumber;
} GenderEst_GENDERFACEINPUT, *LPGenderEst_GENDERFACEINPUT;

/* Gender codes in the result. */
enum { GENDER_MALE = 0, GENDER_FEMALE = 1, GENDER_UNKNOWN = -1 };

/* One gender code per face, in the order of the input. Lives in the engine's working block. A face is
 * GENDER_UNKNOWN when the network gives the likelier gender a probability below GENDER_MIN_CONFIDENCE, or when
 * it cannot be analysed (as for age_estimation.h). Preview calls smooth the probability per tracked face as
 * age_estimation.h describes. */
#define GENDER_MIN_CONFIDENCE 0.55
typedef struct {
    int32_t *pGenderResultArray;
    int32_t lFaceNumber;
} GenderEst_GENDERRESULT, *LPGenderEst_GENDERRESULT;

FACE_EXTERN_C MRESULT GenderEst_InitGenderEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine);
FACE_EXTERN_C MRESULT GenderEst_UninitGenderEngine(MHandle hEngine);
FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_StaticImage(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                             LPGenderEst_GENDERFACEINPUT pFaceInput,
                                                             LPGenderEst_GENDERRESULT pGenderResult);
FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_Preview(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                         LPGenderEst_GENDERFACEINPUT pFaceInput,
                                                         LPGenderEst_GENDERRESULT pGenderResult);

#endif
