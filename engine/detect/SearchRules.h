// The tuning values of the still-picture search (FaceSearch.h), in one place: each with its default and the
// measurement behind it. The search is given the rules beside its networks; the detection library uses the
// defaults, and an evaluation command can change any of them by name (SetRule) to fit them anew.
#pragma once

#include "detect/FaceSet.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::engine {

// When the cheap detector gates a further look, and when the SSD looks at tiles.
struct TileRules {
    // The smallest face, in pixels of the SSD's input, that it finds reliably; below it the picture is
    // searched in tiles as well.
    double smallestFaceAtInput = 32;
    // Where it scores them reliably: a picture where nothing is found is searched again in tiles that bring the
    // smallest allowed face to this size (a 111-px face in a 1600-px grey canvas scored 0.48 on the whole
    // picture, just under the SSD's floor).
    double reliableFaceAtInput = 48;
    // Scale 64 needs 5 tiles along a side (tiles a quarter of the side, overlapping by a sixteenth); where a
    // grid this size would leave gaps, the tiles grow instead. Ungated, a picture without a face cost one SSD
    // pass per tile (4 at 4000 × 3000, 25 at scale 64): the tiles of the second search go through the SSD only
    // where a face is hinted.
    int maxPerAxis = 5;
    // A find of the upright pass too small to report but at least this share of the smallest allowed face
    // hints at a face in the tiles it lies in: at low resolution the SSD boxes a small face smaller than it is
    // (a 105-px face in a 1600-px grey canvas: 77 × 96 at 0.86), in a tile at its size. Where the pass finds
    // nothing there, the cheap detector decides; its scores on faces of 30 px at its input are too weak for it
    // to decide alone.
    double hintShare = 0.5;
};

// How a face's orientation is checked on its surroundings: the face in the middle of a square `surround` times
// its side, in the four orientations side by side (a 2 × 2 mosaic), where the face is large. An orientation's
// evidence from a detector is the best score of its finds centred inside the face's box.
//
// The rule: a face keeps the orientation it was found in (upright for the upright pass) unless the evidence for
// another is clearly better. The tiny detector's evidence comes first and is cheap; only when it leaves the
// found orientation in doubt (another orientation's score logit comes within `doubt` of it, `weakDoubt` for
// a find under SearchRules::turnedMinScore) or the box is `wideFace` times wider than tall across its
// orientation does the SSD look as well (one pass), and the landmark network (four small passes). Then another
// orientation wins when the three networks' evidence added (shapeWeight) beats the found orientation's by
// `voteMargin` and one of the two detectors scores it at least `minScore`; a weak find of a turned view is kept
// only when its orientation beats each of the other three by `margin` on the two detectors' evidence alone.
// Why: on a whole 512² picture the SSD's score does not tell orientations apart (a small upright face turned
// 180° may score higher, a sideways face seen upright still scores 0.97), while at the check's resolution both
// detectors' scores drop for a face on its side or head, each with its own mistakes. Measured on the first
// faces of 258 pictures (robustness, verification and demo pictures, with every score logged): the SSD alone
// with margin 1 turned 108 of 113 turned faces right, the tiny detector alone 99, the two added all 113, and
// all 145 upright faces stayed upright.
struct CheckRules {
    // The input side of the cheap detector at the check: 96 px a view, the face half of it (no measurement is
    // on record for the side itself).
    int side = 192;
    // The surroundings' side in multiples of the face's longer side.
    double surround = 2.0;
    // Scores below this count as this floor (the logits of nothing found stay finite); the tiny detector at
    // the check reports its finds down to it.
    double floorScore = 0.05;
    // When the SSD is asked as well. doubt: asking it only where the tiny detector scores another orientation
    // at least as high as the found one (doubt 0) asks it for 2 of 162 upright faces (38 of 276 faces in all)
    // and loses 2 of the 113 turned faces; a doubt of 1 asks for 24 and loses none. weakDoubt: a sideways face
    // filling a small picture, found upright at 0.57, had the tiny detector's upright lead by 0.73 (0.56
    // against 0.38; the SSD: 0.57 against 0.92), while the two weak upright faces of the demo pictures (0.62,
    // 0.70) led by 1.13 and 1.72.
    // Re-fitted per half in the replay below: doubt 0.5 puts 358 of half A's 363 turned first faces right
    // against 355 at 0, but turns an upright variant of half B, so it stays 0; weakDoubt 0.5 to 2.0 give 355 on
    // A, and on B 313 (0.5), 315 (1.0), 315 with an upright variant turned (1.5, 2.0).
    // With the vote below, re-fitted on half A by the same replay (turned first faces right of 364; B of 320):
    // doubt 0: 359 (B 315); 0.25: 360; 0.5: 362 (B 316); 0.75: 360, and no upright first face of either half
    // turned (the vote's guard on the landmark fit alone keeps the ID photo that 0.5 turned before). Run at 0.5
    // (eval_robust, against 0): crops' turned judged the same A 1.000 (0.988), B 0.988 (0.988); robustness set's
    // turned A 0.995 (0.990), B 0.987 (0.981). But on the demo group photo (face_detection_test) doubt 0.5 sends an
    // upright face of about 100 px to the vote (the tiny detector 0.77 upright against 0.76 at 270°), where
    // neither detector nor the landmark fit is reliable at that size (misfits 0.52-0.70 in every turn), and it
    // comes out turned 270°: the gain on A was the dev pictures', so doubt stays 0. weakDoubt with the vote (at
    // doubt 0), A: 359 from 0 to 2.0; B: 313 (0, 0.5), 315 (1.0 to 2.0); no upright face turned.
    double doubt = 0, weakDoubt = 1.0;
    // Upright faces found upright measured 0.64-1.09 wide for their height (122 faces of the verification and
    // age/gender pictures), sideways faces seen upright 1.6-2.1.
    // Re-fitted per half with the vote (replay of the first faces, turned right of 364 on A / 320 on B): 1.1 to
    // 1.5: 359 / 315; 2.0 and none: 358 / 315.
    double wideFace = 1.3;
    // When a turn wins (see the rule above): margin 1 with both detectors turned all 113 turned faces and kept
    // all 145 upright ones. No measurement is on record for minScore.
    // Re-fitted per half with the landmark fit after them (the replay below; first faces of turned variants
    // right, A / B, of 363 / 319): margin 0.5: 356 / 312; 0.75: 355 / 315; 1.0: 355 / 315; 1.5: 354 / 312; 2.0:
    // 351 / 307. minScore 0.3: 354 / 315; 0.4 and 0.5: 355 / 315; 0.6: 353 / 315; 0.7: 351 / 314 and two upright
    // faces of half A turned. Both flat around their values on A, and B follows.
    // With the vote (the replay as for wideFace): minScore 0.3 to 0.5: A 359, B 315; 0.6: A 357; 0.7: A 355 and
    // two upright faces of A turned. margin now confirms weak turned finds (OrientationConfirmed) and decides
    // where the landmark network does not vote (below).
    double margin = 1.0, minScore = 0.5;
    // Where neither detector settles a face's orientation (no turn beats the found one as above), the landmark
    // network does (FittingOrientation): its 68 points on the face's surroundings, `shapeSurround` times its
    // side, seen in each of the four orientations, fit the upright mean face (UprightMisfit) best in one of
    // them, at most `maxMisfit`, and at most `shapeRatio` times the misfit of every other; otherwise the face
    // keeps the orientation it was found in. Why: at the check's resolution both detectors are unreliable on a
    // face that fills the picture (a tight crop turned 180°, found upright, scored 0.73/0.79 upright/180° by the
    // tiny detector and 0.61/0.66 by the SSD), while the landmark fit is clear there (misfit 0.10 turned, 0.43
    // upright). Alone it is not a judge: on LFW pictures whose first face the upright pass boxed it turned some
    // upright faces (misfit 0.46 upright, 0.11 in a turn), and used in place of the SSD it put 0.81 of half A's
    // turned robustness variants right against 0.98. Fitted on half A by replaying the logged evidence of every
    // checked face (both detectors, and the misfits at surrounds 1.0, 1.2 and 1.5) over the robustness and
    // crops sets and the upright dev pictures; first faces of turned variants right (detectors alone: A 349 of
    // 363, B 313 of 319): surround 1.0 with ratio 0.5 / 0.6 / 0.7: A 353 / 355 / 356, the last turning an
    // upright original; surround 1.2 at 0.6: 355; 1.5 at 0.6: 352 and an upright variant turned. At (1.0, 0.6)
    // B gives 315, and no upright face of either half is turned. maxMisfit is flat here from 0.12 to 1 (0.10:
    // A 352); it keeps the last look (SearchRules::fittingScore) from calling shapes faces.
    double shapeSurround = 1.0;
    double shapeRatio = 0.6;
    double maxMisfit = 0.15;
    // Where the tiny detector leaves the orientation open, the three networks vote: each orientation's evidence
    // is the two detectors' score logits (as for the margin above) plus shapeWeight times the negated log of the
    // landmark misfit there, and another orientation wins when one detector scores it at least minScore and its
    // evidence beats the found one's by voteMargin; only where no orientation wins does the landmark fit alone
    // decide as above, and only for an orientation whose evidence in the vote is at least the found one's.
    // Why: on a tight crop the SSD at the check sees nothing in any view, and the tiny detector alone is
    // confidently wrong (a crop turned 180°, found at 180°: 0.79 upright against 0.53, the landmark misfit 0.23
    // upright against 0.13), while on the robustness set's looser faces the landmark fit
    // alone turns upright faces (misfit 0.28 upright, 0.11 at 90°) that the detectors keep. Fitted on half A by
    // replaying the logged evidence of each variant's first face (crops and robustness sets; turned variants
    // right, crops A / robustness A, of 163 / 201; B of 165 / 155): the margin rule before: 157 / 199 (B 163 /
    // 153). Weight 1 with voteMargin 0.25, 0.5 and 0.75: 160 / 199 each (B at 0.5: 163 / 152); weight 0.5 at
    // 0.5: 159 / 199; 1.5 at 0.5: 160 / 198; voteMargin 1.0 at weight 1: 158 / 199. No upright first face of
    // either half is turned at any of these. Run (eval_robust, before / after): crops' turned variants judged
    // the same A 0.958 / 0.976, B 0.988 / 0.988, their orientation right A 0.963 / 0.982, B 0.988 / 0.988;
    // robustness set's turned variants A 0.990 / 0.990, B 0.987 / 0.981 (one rot90 picture lost: its right
    // turn beat upright by 0.48, just under voteMargin), orientation A 0.990 / 0.990, B 0.987 / 0.981. The guard
    // on the fit alone (replay): A 160 / 199 with it and without, B 162 / 153 with it, 163 / 152 without; it
    // keeps upright an ID photo of B that the fit alone turns once more faces reach the vote (doubt above).
    // The landmark network votes only where its best misfit is at most maxMisfit, and then the turn must win by
    // voteMargin; otherwise the detectors alone decide by margin, as before the vote: a face of a demo photo,
    // cropped, had misfits 0.24-0.74 and the landmark's 0.24 at 90° alone turned it. Replay: A 160 / 199 and B
    // 162 / 153 with this gate at 0.12 to 0.3 or without it.
    double shapeWeight = 1.0;
    double voteMargin = 0.5;
    // Before all of the above, the landmark network's mirror test (MirrorOrientation): its points on the face's
    // surroundings (shapeSurround times its side) and on their mirror image, mirrored back, agree closely in the
    // face's own orientation and part in the others (SearchNets::mirrorGap, a share of the view's side). The
    // face keeps the orientation it was found in where the gap there is at most mirrorKeep; otherwise the four
    // orientations are measured, and the one whose gap is at most mirrorRatio times each other's wins. Where
    // none does, the detectors and the fit above decide.
    // Why: the network learnt faces and their mirror images alike, only upright; on a face on its side or head
    // its guesses on the view and on the mirror image part. The detectors' scores and the fit are evidence of
    // another kind (how face-like a view looks), and on tight crops and sideways faces each had its confident
    // mistakes above. Measured on each picture's first face as reported (eval_robust --shape-study, the gap in
    // every orientation at surround 1.0), the orientation with the least gap is the right one for all 201 / 155
    // turned and 341 / 251 upright variants of the robustness set (halves A / B), and for 162 / 165 turned and
    // 164 / 165 upright crops; the misfit alone 191 / 134, 325 / 206 and 153 / 159, 155 / 161. The right
    // orientation's gap: median 0.013, 99th percentile 0.027-0.034 (but a crop whose box misses half the face,
    // 0.12); the least of the three others': at least 0.027, median 0.08-0.10. Replayed over that study, half A:
    // mirrorKeep none, 0.015, 0.02 or 0.025 and mirrorRatio 0.5 to 0.8 all give the same orientations (crops'
    // turned 164 of 165, robustness set's 201 of 201, no upright face turned); B follows (165, 155). mirrorKeep
    // 0.02 measures the other three orientations for about one face in twelve. Run (eval_robust, half A,
    // mirrorKeep 0 / 0.015 / 0.02 / 0.025, mirrorRatio 0.5 / 0.6 / 0.7): the same figures at each. Before / after:
    // crops' turned variants judged the same A 0.988 / 1.000, B 0.988 / 1.000, their orientation right A 0.982 /
    // 0.994, B 0.982 / 1.000; the robustness set's turned A 0.990 / 0.995, B 0.981 / 0.987, orientation right A
    // 0.990 / 1.000, B 0.987 / 0.994; no upright dev picture's face reported turned, before or after.
    double mirrorKeep = 0.02;
    double mirrorRatio = 0.6;
    // The winner's own gap must be at most mirrorMaxGap, an agreement as close as the right orientation's
    // usually is: on small faces (30-50 px in a group photo turned with it) the network's two guesses part in
    // every orientation (least gaps 0.08-0.11), and the least of them was the wrong turn more often than not.
    // Replayed over the study, half A: 0.04, 0.05, 0.06, 0.08 and none give the same orientations (crops' turned
    // 164 of 165, robustness set's 201 of 201), leaving 8 faces of both halves to the detectors; 0.035 and 0.03
    // turn one crop of half B wrong. On the detection set's nine photos and the six demo photos turned with
    // ffmpeg (quorvex-cli analyze), faces in the right orientation of those found, without / with it: rot90 56 /
    // 56 of 57, rot180 63 / 63 of 65, rot270 63 / 64 of 64; upright 64 of 64 either way.
    double mirrorMaxGap = 0.05;
};

// Faces too large or too cut by the picture's edge for the whole picture's pass, in a picture where that pass
// found only small faces (a parent's face half the picture wide, cut by its edge, beside a child's small one):
// the picture reduced into a grey canvas, so that a cut face lies whole inside the look, with room around it,
// at a size the networks know. The cheap detector looks there first; the SSD only where it sees a big face
// that is not found yet. Measured with eval_robust --cut-big (dev faces about half a 960 × 720 picture's width,
// cut by an edge by a tenth to three tenths of their box, eyes, nose and mouth inside, beside a small face), the
// big face found: half A 0.965 (333 of 345) without the look, 0.994 (343) with it; half B 0.948 (219 of 231),
// 0.996 (230). The first face judged the same person as the big face's own picture: A 0.957 / 0.986, B 0.948 /
// 0.996.
struct BigFaceRules {
    // The faces found are small when the longest side of each is under this share of the picture's shorter
    // side; a find of the look is a face only when it is at least that large (the small ones the whole pass
    // sees better). The study's small faces measure about 0.15: on half A 0.15 left the big face found in
    // 0.968, 0.25 and 0.4 in 0.994.
    // Per half (eval_robust --cut-big --half A|B --rule bigFace.smallShare=…, big face found): 0.15: A 0.968,
    // B 0.957; 0.25: A 0.994, B 0.996.
    double smallShare = 0.25;
    // The canvas's side in multiples of the picture's longer side. Half A: 1.0 (no room around the picture)
    // found the big face in 0.965, as without the look; 1.25, 1.5 and 2.0 in 0.994; 3.0 in 0.991.
    // Per half as smallShare: 1.0: A 0.965, B 0.948; 1.5: A 0.994, B 0.996.
    double canvas = 1.5;
};

struct SearchRules {
    // The SSD's score floor: the reference's threshold.
    double reportScore = 0.5;
    // Two boxes are one face (found twice, in two orientations or two looks): rotated passes box a face a little
    // differently, and a box mostly inside the other is the same face too. No measurement is on record for
    // these two thresholds; they date from the first orientation search.
    SameFaceTest sameFace{0.3, 0.6};
    // The cheap detector's input when it gates the turned views, canvases and tiles: a face of a sixteenth of
    // the picture (the default scale's smallest) still comes to 20 px there.
    int quickSide = 320;
    // The cheap detector's finds that open a further look: its own default threshold.
    double gateScore = 0.5;
    // In a search of several orientations, the finds of the ones after the first (preferred) one must score at
    // least this: the turned views produce more weak false faces (clothes, hands) than the upright one, while
    // genuinely turned faces score above 0.95 there.
    // Re-fitted per half (eval_robust --rule turnedMinScore=…, turned variants judged the same, crops A / B of
    // 165, robustness A of 201 / B of 156): 0.6: 165 / 163, 199 / 154; 0.7: 165 / 163, 200 / 154; 0.8: 163 /
    // 163, 200 / 154.
    double turnedMinScore = 0.7;
    // Two finds of one face in two orientations tie unless one's score logit is this much higher. Scores crowd
    // near 1, so they are compared as logits: a sideways face seen upright still scores 0.96 where its upright
    // view scores 0.996 (logits 3.2 and 5.5).
    // Re-fitted per half as turnedMinScore: 0.25, 0.5 and 1.0 all give 165 / 163 and 200 / 154.
    double orientTieMargin = 0.5;
    // A box of a canvas look that lies less than this share on the picture is not a face of the picture.
    double minOnPicture = 0.5;
    // Canvas sides of the zoom-out looks, in multiples of the picture's longer side, tried in turn until one
    // finds a face (2.0 alone finds a face in 96 of the 110 age/gender crops, the three together in 107).
    // The first canvas re-fitted per half (eval_robust --rule canvases.0=…; turned and grey crops judged the
    // same of 165, A / B; the robustness set's big4x, closeup, idphoto, smallface and down variants of 140 / 95):
    // 1.5: 164 / 163, 139 / 95; 2.0: 165 / 163, 139 / 95; 2.5: 161 / 164, 139 / 95.
    std::array<double, 3> canvases{2.0, 3.0, 4.5};
    // The last look of a search of all orientations where nothing else found a face, after the upright first
    // canvas: the SSD, ungated, on the four turns of a canvas this many times the picture's longer side side by
    // side (each a quarter of its input: 1.5 brings the picture to a third of the input). A face that fills a
    // turned picture is found there whether it has colour or not: the age/gender crops turned 90°, the turn
    // that undoes it scoring 0.5 or more, canvas 1.5: colour 104 and grey 100 of 110; canvas 2.0 (the first
    // zoom-out mosaic): 92 and 73. Grey faces lose more where they come out larger than the SSD's comfortable
    // size: upright crops, a single view with the picture at a half / a third of the input, colour 57 / 61 of
    // 64, grey 43 / 60. As the first zoom-out canvas (gated) it lost faces of the robustness set's LFW
    // pictures, whose faces then come to a ninth of the input (no face in 0.033 of half A's pairs, 0.004 before).
    // As the last look, on the crops' pairs (eval_robust, halves A / B): turned judged the same 0.891 / 0.897
    // before, 0.909 / 0.933 after; grey 0.909 / 0.891, 0.927 / 0.945; no face 0.053 / 0.079, 0.041 / 0.048.
    // Re-fitted per half (eval_robust on the crops' turned and grey variants, judged the same of 165 turned, with
    // no face): A 1.25: 165, none; 1.5: 165, none; 2.0: 164, 2 pairs (rot270). B 1.25: 162, 4 pairs; 1.5: 163,
    // none; 2.0: 164, none, but 2 grey pairs without a face.
    // Its finds of a turned view under turnedMinScore are kept where the landmark network's mirror test
    // (CheckRules::mirrorKeep, mirrorRatio) confirms the orientation they were found in, at most maxConfirmed
    // of them: a face filling a small picture turned 90° scored 0.56 there, in the view that turns it upright,
    // and nothing anywhere else (robustness set, half B: the only picture without a face). Run (eval_robust,
    // before / after): half B's rot90 variants, no face 0.019 / 0.000, judged the same 0.962 / 0.981; half A
    // (no picture without a face before) unchanged; faceless pieces of the detection photos (3 × 3 and 4 × 4
    // grid cells clear of every marked face, colour and grey, 204): a face in 1 before and after.
    double lastMosaicCanvas = 1.5;
    // A turned view's cheap finds looked at again on their surroundings, and its weak finds given the
    // orientation check: at most this many per view, the largest first. (A face that fills a small turned
    // picture, or is small in a wide one, scores too low on the whole view and well there: 0.98 and 0.999 on
    // two turned pictures where the whole view gave nothing above 0.5, resp. 0.55.)
    size_t maxConfirmed = 2;
    // The last look of all, where the SSD found nothing anywhere: the cheap detector's finds from this score on
    // the lastMosaicCanvas mosaic (one small pass), the best maxConfirmed of them each kept where the landmark
    // network's fit settles its orientation (FittingOrientation). The SSD does not see some faces that fill the
    // picture at any size (blurred, enlarged crops, grey ones most: under 0.25 on the crops that lost their
    // face, grey or turned, at canvases 1 to 3, tinted or not), while the cheap detector scores them 0.3-0.9
    // at the mosaic's size and the landmark fit settles their orientation (misfit 0.09-0.12 against 0.17 or more
    // in the other turns). Fitted on half A of the crops' pairs (eval_robust --pairs …/robust_crops/pairs.csv
    // --half A), pairs with no face: 0.041 without the look; score 0.5: 0.012; 0.3: 0.009; 0.2: 0.006 (grey
    // 0.082 without, 0.000 with it at 0.2 and 0.3). Half B at 0.2: 0.003 (0.048 without). No face is found on
    // 138 faceless pieces of the detection photos, colour and grey, at 0.2 or 0.3 (nor without the look).
    // Where none of them is kept, the picture itself is the face when the landmark fit on the whole picture
    // settles an orientation and the cheap detector saw something in that view of the mosaic, from
    // CheckRules::floorScore (FittingFinds): a grey or blurred tight crop that no detector boxes (grey takes the
    // skin colour the detectors rely on: a crop's cheap score at the mosaic 0.84 in colour, 0.27 grey, 0.11
    // tinted to the detector's mean colour), whose whole picture the landmark network fits clearly (misfit 0.08
    // and 0.11 against 0.58 and 0.62 in the next turn). Measured with eval_robust on the crops' pairs, before /
    // after: half A no face in rot90 and rot180 0.018 / 0.000, turned judged the same 0.976 / 0.988; half B no
    // face in grey 0.018 / 0.000, grey judged the same 0.982 / 1.000. Faceless pieces of the detection photos
    // (3 × 3 and 4 × 4 grid cells clear of every marked face, colour and grey, 238): a face in 1 before and
    // after (an earlier look's); the fit alone, without the faint find, gave faces in 4 of 52 of them.
    double fittingScore = 0.2;
    BigFaceRules bigFace;
    TileRules tiles;
    CheckRules check;
};

// Sets the rule named aName (as in RuleNames: "turnedMinScore", "check.margin", "canvases.1", …) to aValue.
// False, and nothing changed, for an unknown name or a value the rule cannot take (a count that is not a
// positive whole number, a side of the tiny detector that is not a positive multiple of 32).
bool SetRule(SearchRules &aRules, std::string_view aName, double aValue);
// Applies "name=value" as SetRule does; false for text of another form.
bool SetRule(SearchRules &aRules, std::string_view aAssignment);
// The value of the rule named aName (as SetRule names it); none for an unknown name.
std::optional<double> RuleValue(const SearchRules &aRules, std::string_view aName);
// The names SetRule knows, in the order of the struct.
std::vector<std::string> RuleNames();

}  // namespace quorvex::engine
