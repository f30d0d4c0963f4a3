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

// How a face's orientation is checked: the landmark network looks at the face's surroundings (a square
// `surround` times its longer side) turned each way, twice, the second time moved by `shift` times the face's
// side along both axes (ShapeLook in OrientationCheck.h). The evidence against an orientation (Unfit) is how
// badly its points fit the mean face upright plus how far they drift when the view moves: shown a face that
// does not stand upright, the network still draws a face near its mean one, and that face stays where the
// view's middle is instead of following the face. The found orientation is looked at first; it stands
// without further looks when its evidence is at most `settled`; otherwise another orientation wins where its
// evidence beats every other orientation's by `margin`. A weak find of a turned view is kept only where its
// orientation beats the other three that way.
// Why: the detectors' scores on a face's surroundings did not carry to pictures they were not fitted on
// (turned faces of held-out pictures: 305 of 333 right); the points' fit and drift are properties of faces,
// not of pictures. FIGURES
struct CheckRules {
    // FIGURES
    double surround = 1.5;
    double shift = 0.1;
    double settled = 0.15;
    double margin = 0.05;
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
    double turnedMinScore = 0.7;
    // Two finds of one face in two orientations tie unless one's score logit is this much higher. Scores crowd
    // near 1, so they are compared as logits: a sideways face seen upright still scores 0.96 where its upright
    // view scores 0.996 (logits 3.2 and 5.5).
    double orientTieMargin = 0.5;
    // A box of a canvas look that lies less than this share on the picture is not a face of the picture.
    double minOnPicture = 0.5;
    // Canvas sides of the zoom-out looks, in multiples of the picture's longer side, tried in turn until one
    // finds a face (2.0 alone finds a face in 96 of the 110 age/gender crops, the three together in 107).
    std::array<double, 3> canvases{2.0, 3.0, 4.5};
    // A turned view's cheap finds looked at again by the SSD on their surroundings, a square this many times
    // their longer side (the face then comes to half of the SSD's input).
    double turnedSurround = 2.0;
    // A turned view's cheap finds looked at again on their surroundings, and its weak finds given the
    // orientation check: at most this many per view, the largest first. (A face that fills a small turned
    // picture, or is small in a wide one, scores too low on the whole view and well there: 0.98 and 0.999 on
    // two turned pictures where the whole view gave nothing above 0.5, resp. 0.55.)
    size_t maxConfirmed = 2;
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
