/* Types shared by the five face-analysis libraries. Plain C: the wrapper and the engine meet only here. */
#ifndef QUORVEX_VENDOR_COMMONDEFS_H
#define QUORVEX_VENDOR_COMMONDEFS_H

#include <stdint.h>

#ifdef __cplusplus
#define FACE_EXTERN_C extern "C"
#else
#define FACE_EXTERN_C
#endif

/* Every library call returns one of the codes of ErrorDefs.h; 0 is success. No call throws, except
 * FaceRec_ExtractFRFeature, which lets an internal failure of its networks through as a C++ exception (the
 * wrapper retries the extraction). A missing or damaged model (MERR_MODEL_UNAVAILABLE) is also described on
 * stderr, since the code cannot say which file is at fault. */
typedef int32_t MRESULT;

/* An engine instance. Null means "no engine". */
typedef void *MHandle;

/* A rectangle in picture pixels. right and bottom are exclusive. */
typedef struct {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} IMG_RECT;

/* Face orientation codes, as reported in FaceDet_FACERES.lfaceOrient, FaceTrk_FACERES.lfaceOrient and expected
 * in FaceRec_FACEINPUT.lOrient and the estimation inputs. The code names the clockwise rotation that turns the
 * picture so that the face stands upright: FACE_ORIENT_0 for an upright face, FACE_ORIENT_90 for a face lying
 * on its right side in the picture (its top points left, as in a phone photo stored sideways), and so on. */
enum { FACE_ORIENT_0 = 1, FACE_ORIENT_90 = 2, FACE_ORIENT_270 = 3, FACE_ORIENT_180 = 4 };

#endif
