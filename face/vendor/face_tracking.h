/* libface_tracking: finds the faces of successive video frames, keeping each face's box steady from frame to frame. */
#ifndef QUORVEX_VENDOR_FACE_TRACKING_H
#define QUORVEX_VENDOR_FACE_TRACKING_H

#include "CommonDefs.h"
#include "ErrorDefs.h"
#include "ImageOffscreen.h"
#include "MemoryDefs.h"
#include "face_detection.h" /* TFaceDet_OrientPriority and the scale and face-count ranges are shared */

/* A tracking result. It lives in the engine's working block until the next call on the engine. */
typedef struct {
    IMG_RECT *rcFace; /* nFace rectangles in picture pixels */
    int32_t nFace;
    int32_t lfaceOrient; /* one orientation code (FACE_ORIENT_...) for all faces of the frame */
} FaceTrk_FACERES, *LPFaceTrk_FACERES;

/* As FaceDet_InitialFaceEngine; the block must hold at least 2.1 MB. */
FACE_EXTERN_C MRESULT FaceTrk_InitialFaceEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine,
                                                int32_t iOrientPriority, int32_t nScale, int32_t nMaxFaceNum);
FACE_EXTERN_C MRESULT FaceTrk_UninitialFaceEngine(MHandle hEngine);
/* Finds the faces of the next frame. On success *pFaceRes points at the engine's result. */
FACE_EXTERN_C MRESULT FaceTrk_FaceFeatureDetect(MHandle hEngine, LPIMG_OFFSCREEN pImgData, LPFaceTrk_FACERES *pFaceRes);

#endif
