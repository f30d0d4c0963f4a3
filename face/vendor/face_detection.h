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
    FaceDet_OPF_0_ONLY = 1,      /* upright faces only */
    FaceDet_OPF_90_ONLY = 2,     /* only faces that need a 90 degree clockwise turn (FACE_ORIENT_90) */
    FaceDet_OPF_270_ONLY = 3,    /* only faces that need a 270 degree clockwise turn (FACE_ORIENT_270) */
    FaceDet_OPF_180_ONLY = 4,    /* only upside-down faces (FACE_ORIENT_180) */
    FaceDet_OPF_0_HIGHER_EXT = 5 /* all four orientations; a face is reported turned only on clear evidence (below) */
};

/* Valid range of the scale setting: the smallest face reported is (longer picture side) / scale pixels
 * (scale 16 on a 1920-px picture: faces of 120 px and more). */
#define FACEDET_SCALE_MIN 2
#define FACEDET_SCALE_MAX 64
/* Valid range of the maximum face count. */
#define FACEDET_MAXFACE_MIN 1
#define FACEDET_MAXFACE_MAX 100

/* How a picture is searched. The tuning values are the engine's search rules (engine/detect/SearchRules.h, where
 * each stands with its default and the measurement behind it); they are named here in brackets. The network
 * passes are bounded whatever the picture:
 * - The picture, in the priority's first orientation, goes through the SSD once at its input. When the smallest
 *   face the scale allows would come out smaller there than the SSD finds reliably [tiles.smallestFaceAtInput],
 *   the picture is also searched in overlapping tiles, at most [tiles.maxPerAxis] along a side; every face then
 *   lies whole in a tile or comes out large enough on the whole picture.
 * - Big faces beside small ones: when faces are found and each is smaller than [bigFace.smallShare] of the
 *   picture's shorter side (a picture without any is left to the looks below), the tiny detector looks at the
 *   picture reduced into a grey canvas [bigFace.canvas] times its longer side, in the priority's first
 *   orientation; the SSD looks there (one pass) only when the tiny detector sees a face at least that large
 *   that is not found yet, and its new faces of that size join the found ones. A face cut by the picture's
 *   edge (its eyes, nose and mouth inside) lies whole inside that canvas, with room around it, at a size the
 *   networks know, where the whole picture's pass misses it.
 * - Faces larger than the network's range: the picture shrunk inside a grey canvas [canvases] times its longer
 *   side, in the four orientations side by side in one input. The SSD looks there only when the tiny detector
 *   (one small pass at [quickSide], finds from [gateScore]) sees a face there that is not found yet; the
 *   further canvases follow, the same way, only while no face is found.
 * - FaceDet_OPF_0_HIGHER_EXT: a picture where nothing is found upright is searched turned by 90, 270 and
 *   180 degrees (until one gives faces), each with the SSD only where the tiny detector sees a face; each such
 *   tiny-detector find that the SSD's pass over the turned picture does not explain (at most [maxConfirmed] per
 *   turn, the largest first) is looked at by the SSD once more on its own surroundings ([check.surround] times
 *   its side, at full resolution), where the face is large: a face that fills a small picture, or a small face
 *   in a wide one, scores too low on the whole turned picture. A find the SSD scores under [turnedMinScore] on
 *   a turned picture (turned views give more weak false faces) is kept only when the tiny detector saw it too
 *   and the orientation check below, by both detectors, confirms its orientation against each of the other
 *   three (at most [maxConfirmed] per turn, the largest first). Finds of one face in several looks are one face
 *   [sameFace]. Boxes are clipped to the picture (a canvas look may reach into the grey around it). Then each
 *   face's orientation is checked on its own surroundings [check.shapeSurround], first by the landmark network's
 *   mirror test: its 68 points on the surroundings seen in the orientation the face was found in and on their
 *   mirror image agree (two small passes) within [check.mirrorKeep] for a face in its own orientation, and the
 *   face keeps it; otherwise the three other orientations are measured too (six more), and one whose points
 *   agree clearly best [check.mirrorRatio] and closely [check.mirrorMaxGap] is the face's (the network learnt
 *   only upright faces, and its two guesses on a face on its side or head part). Where that leaves the
 *   orientation open, the surroundings turned four ways side by side, where the face is large [check]: first
 *   by the tiny detector (one small pass per face); by the SSD too (one pass per face) where the tiny
 *   detector does not clearly confirm the orientation the face was found in ([check.doubt],
 *   [check.weakDoubt] for a find under [turnedMinScore]), or the box is wider than tall across its
 *   orientation by more than [check.wideFace] (as the SSD boxes a sideways face it sees upright); the landmark
 *   network then fits its 68 points on the face's surroundings [check.shapeSurround], seen in each of the four
 *   orientations (four small passes). Then a face is turned only when the three networks' evidence for that
 *   orientation (the detectors' score logits and the landmark fit [check.shapeWeight], added) beats the one it
 *   was found in by [check.voteMargin]; where the landmark fit is nowhere good [check.maxMisfit], it does not
 *   vote, and the two detectors' evidence must win by [check.margin]. Where no orientation wins that vote, the
 *   landmark fit alone decides where it is clear: it fits the upright mean face in one orientation well
 *   [check.maxMisfit] and clearly better than in every other [check.shapeRatio], and that orientation has at
 *   least the found one's evidence in the vote; otherwise the face keeps the orientation it was found in.
 *   A turned face in a picture whose upright faces are found is found only when the upright pass sees it.
 * - When nothing is found at all, the picture is searched upright in tiles that bring the smallest face the
 *   scale allows to the size the SSD scores reliably [tiles.reliableFaceAtInput] (at most [tiles.maxPerAxis]
 *   along a side), each by the SSD only where a hint of a face lies in it: a find of the upright pass too small
 *   to report [tiles.hintShare] (the SSD boxes small faces small at low resolution), or else a face the tiny
 *   detector sees in the tile (one small pass per tile). Then the SSD looks once at the upright first canvas,
 *   ungated, and, still finding nothing, once at the four orientations of a canvas [lastMosaicCanvas] side by
 *   side, where a face that fills a turned picture comes to a third of its input (a weak find of a turned view
 *   there, under [turnedMinScore], is kept where the mirror test below confirms its orientation: eight
 *   landmark passes for each of the best [maxConfirmed]); still nothing, the tiny
 *   detector looks at that same mosaic (finds from [fittingScore]), and each of its best [maxConfirmed] finds
 *   is a face where the landmark network's fit settles its orientation as in the check above (a blurred or grey
 *   face that fills the picture, which the SSD does not see at any size); where none is, the picture itself is
 *   the face when that fit on the whole picture (four small passes) settles an orientation and the tiny
 *   detector saw something in that orientation's view of the mosaic, however faintly [check.floorScore].
 *   When a face turned, the whole picture goes through the SSD once in that orientation, so that faces left as
 *   found may take it where it scores them clearly higher [orientTieMargin], and the faces of the turned
 *   picture that nothing found yet join them (from [turnedMinScore]).
 * Worst case per picture, with T = [tiles.maxPerAxis] squared, C = [maxConfirmed] and K canvases: 1 + T tiles +
 * 1 big-face canvas + 3 turned + 3C surroundings + 3C weak-find checks + K canvases + T tiles + 2 ungated
 * canvases + 1 turned-picture SSD passes, plus one SSD pass per reported face, at most 5 + 3C + K + T small
 * tiny-detector passes plus one per reported face, and twelve landmark passes per reported face (eight for the
 * mirror test, four for the fit), eight per weak find of the last look's SSD pass and four per finding of its
 * tiny-detector pass, and four for the picture itself (12C + 4). An upright photo usually costs one SSD pass,
 * a few small passes and two landmark passes per face (the mirror test in its own orientation); a photo without
 * a face (at the default scale) three SSD passes (upright, the two ungated canvases), small ones for the 3
 * turns, the canvases, the tiles and the last look, and landmark passes for the last look's finds and four
 * for the picture itself. */

/* A detection result. It lives in the engine's working block until the next call on the engine. The faces
 * are listed most prominent first, as a person would number them: the largest face first (ties: the higher
 * score), so that the first face of a portrait or of a photo with bystanders is its main subject. With more
 * faces than nMaxFaceNum, the most prominent ones are kept. */
typedef struct {
    IMG_RECT *rcFace; /* nFace rectangles in picture pixels, most prominent face first */
    int32_t nFace;
    int32_t *lfaceOrient; /* nFace orientation codes (FACE_ORIENT_...) */
} FaceDet_FACERES, *LPFaceDet_FACERES;

/* Starts an engine in the caller's block. On success writes the handle; on failure leaves *phEngine untouched
 * (callers pass an empty handle). The block must hold at least 3.2 MB (the network input and the result for
 * nMaxFaceNum faces), else MERR_NO_MEMORY. A setting outside its range: MERR_INVALID_PARAM. Missing or
 * damaged network weights: MERR_MODEL_UNAVAILABLE. Each face of a result carries the orientation code
 * (CommonDefs.h) that turns it upright; with FaceDet_OPF_0_HIGHER_EXT a face seen in several orientations is
 * reported once, in the orientation it was found in unless the check above clearly turns it. */
FACE_EXTERN_C MRESULT FaceDet_InitialFaceEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine,
                                                int32_t iOrientPriority, int32_t nScale, int32_t nMaxFaceNum);
FACE_EXTERN_C MRESULT FaceDet_UninitialFaceEngine(MHandle hEngine);
/* Finds the faces of the picture. On success *pFaceRes points at the engine's result. */
FACE_EXTERN_C MRESULT FaceDet_StillImageFaceDetection(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                      LPFaceDet_FACERES *pFaceRes);

#endif
