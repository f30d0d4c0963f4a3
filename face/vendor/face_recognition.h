/* libface_recognition: turns a face into a feature model and compares two feature models. */
#ifndef QUORVEX_VENDOR_FACE_RECOGNITION_H
#define QUORVEX_VENDOR_FACE_RECOGNITION_H

#include "CommonDefs.h"
#include "ErrorDefs.h"
#include "ImageOffscreen.h"
#include "MemoryDefs.h"

/* One face of a picture: its box and orientation code (FACE_ORIENT_...). */
typedef struct {
    IMG_RECT rcFace;
    int32_t lOrient;
} FaceRec_FACEINPUT, *LPFaceRec_FACEINPUT;

/* A feature model: lFeatureSize bytes at pbFeature. */
typedef struct {
    uint8_t *pbFeature;
    int32_t lFeatureSize;
} FaceRec_FACEMODEL, *LPFaceRec_FACEMODEL;

FACE_EXTERN_C MRESULT FaceRec_InitialEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine);
FACE_EXTERN_C MRESULT FaceRec_UninitialEngine(MHandle hEngine);
/* Extracts the feature of one face. On success pFaceModel points at bytes in the engine's working block, valid
 * until the next call on the engine. pFaceModel may be null: the feature is then computed but not handed out.
 * May throw a C++ exception on an internal failure. */
FACE_EXTERN_C MRESULT FaceRec_ExtractFRFeature(MHandle hEngine, LPIMG_OFFSCREEN pImgData, LPFaceRec_FACEINPUT pFaceInput,
                                               LPFaceRec_FACEMODEL pFaceModel);
/* Writes the similarity of two feature models into *pfSimilScore. */
FACE_EXTERN_C MRESULT FaceRec_FacePairMatching(MHandle hEngine, LPFaceRec_FACEMODEL pFaceModel1,
                                               LPFaceRec_FACEMODEL pFaceModel2, float *pfSimilScore);

#endif
