/* libface_recognition: turns a face into a feature model and compares two feature models.
 *
 * Extraction: the 68 landmarks of the face in rcFace (turned upright first as lOrient says), a similarity
 * transform (turn, scale, shift) of them onto a canonical face, a 150 x 150 chip with a 25 % border, and a
 * 128-value descriptor: the mean of the descriptors of that chip and of its mirror image.
 *
 * Feature model: FACEREC_FEATURE_SIZE bytes, little-endian: the magic "QVFR", a uint16 format version
 * (FACEREC_FEATURE_VERSION), a uint16 value count (128), then the 128 descriptor values as float32.
 *
 * Similarity: with d the Euclidean distance of the two descriptors,
 *     score = 100 / (1 + exp((d - FACEREC_SAME_PERSON_DISTANCE) / FACEREC_SCORE_SPREAD))
 * a percentage that falls as d grows and is 50 at the same-person threshold: from 50 up the two faces are
 * taken for one person. Both constants are fitted on our dev pictures (public faces: 29 people and 1,500 faces of
 * others): 1 in 1,000 pairs of different people scores 50 or more, 1 in 100 scores 40 or more. */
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

#define FACEREC_FEATURE_SIZE 520
#define FACEREC_FEATURE_VERSION 2
#define FACEREC_SAME_PERSON_DISTANCE 0.5848
#define FACEREC_SCORE_SPREAD 0.1536

FACE_EXTERN_C MRESULT FaceRec_InitialEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine);
FACE_EXTERN_C MRESULT FaceRec_UninitialEngine(MHandle hEngine);
/* Extracts the feature of one face. On success pFaceModel points at bytes in the engine's working block, valid
 * until the next call on the engine. pFaceModel may be null: the feature is then computed but not handed out.
 * A box without area or an unknown orientation code: MERR_INVALID_PARAM; a box outside the picture, or whose
 * part inside it is under 24 pixels wide or high: MERR_FACE_TOO_SMALL.
 * May throw a C++ exception on an internal failure of its networks (the only call of the five libraries that
 * does; the wrapper catches it and retries). */
FACE_EXTERN_C MRESULT FaceRec_ExtractFRFeature(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                               LPFaceRec_FACEINPUT pFaceInput, LPFaceRec_FACEMODEL pFaceModel);
/* Writes the similarity of two feature models into *pfSimilScore (see above). A model whose bytes are not a
 * feature of this library (wrong magic, value count or size, a value that is not a finite number):
 * MERR_FEATURE_PARSE; a feature of another format version: MERR_FEATURE_VERSION; a null model or score
 * address: MERR_INVALID_PARAM. No score is written on failure. */
FACE_EXTERN_C MRESULT FaceRec_FacePairMatching(MHandle hEngine, LPFaceRec_FACEMODEL pFaceModel1,
                                               LPFaceRec_FACEMODEL pFaceModel2, float *pfSimilScore);

#endif
