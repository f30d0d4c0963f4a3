/* libface_detection: finds the faces of a still picture. */
#ifndef QUORVEX_VENDOR_FACE_DETECTION_H
#define QUORVEX_VENDOR_FACE_DETECTION_H

#include "CommonDefs.h"
#include "ErrorDefs.h"
#include "ImageOffscreen.h"
#include "MemoryDefs.h"

/* Which orientations the engine searches. Kept in one byte by callers; passed widened to 32 bits. */
typedef uint8_t TFaceDet_OrientPriority;
enum {
    FaceDet_OPF_0_ONLY = 1,       /* upright faces only */
    FaceDet_OPF_90_ONLY = 2,      /* only faces that need a 90 degree clockwise turn (FACE_ORIENT_90) */
    FaceDet_OPF_270_ONLY = 3,     /* only faces that need a 270 degree clockwise turn (FACE_ORIENT_270) */
    FaceDet_OPF_180_ONLY = 4,     /* only upside-down faces (FACE_ORIENT_180) */
    FaceDet_OPF_0_HIGHER_EXT = 5  /* all four orientations; upright wins where two orientations find one face */
};

/* Valid range of the scale setting: the smallest face reported is (longer picture side) / scale pixels
 * (scale 16 on a 1920-px picture: faces of 120 px and more). */
#define FACEDET_SCALE_MIN 2
#define FACEDET_SCALE_MAX 64
/* Valid range of the maximum face count. */
#define FACEDET_MAXFACE_MIN 1
#define FACEDET_MAXFACE_MAX 100

/* A detection result. It lives in the engine's working block until the next call on the engine. */
typedef struct {
    IMG_RECT *rcFace;      /* nFace rectangles in picture pixels, most confident face first */
    int32_t nFace;
    int32_t *lfaceOrient;  /* nFace orientation codes (FACE_ORIENT_...) */
} FaceDet_FACERES, *LPFaceDet_FACERES;

/* Starts an engine in the caller's block. On success writes the handle; on failure leaves *phEngine untouched
 * (callers pass an empty handle). The block must hold at least 3.2 MB (the network input and the result for
 * nMaxFaceNum faces), else MERR_NO_MEMORY. A setting outside its range: MERR_INVALID_PARAM. Missing or
 * damaged network weights: MERR_MODEL_UNAVAILABLE. Each face of a result carries the orientation code
 * (CommonDefs.h) of the search that found it; with FaceDet_OPF_0_HIGHER_EXT a face seen in several
 * orientations is reported once, in the one where it scored clearly best, upright on a tie. */
FACE_EXTERN_C MRESULT FaceDet_InitialFaceEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine,
                                                int32_t iOrientPriority, int32_t nScale, int32_t nMaxFaceNum);
FACE_EXTERN_C MRESULT FaceDet_UninitialFaceEngine(MHandle hEngine);
/* Finds the faces of the picture. On success *pFaceRes points at the engine's result. */
FACE_EXTERN_C MRESULT FaceDet_StillImageFaceDetection(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                      LPFaceDet_FACERES *pFaceRes);

#endif
