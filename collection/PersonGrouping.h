// The faces of a collection grouped into persons, without a query.
//
// The rule, and why. Two faces are evidence of one person when their similarity reaches the calibrated line for
// their ages (face/MatchVerdict.h: 50, stricter for children and for two old faces). Photo tools that join any
// two faces with such an edge (connected components, chain-following) merge two people as soon as one
// look-alike pair links them, and their users complain of relatives merged. Here a person is built from mutual
// support: two groups join only when their faces, all of them against all of the other's, score on average at
// least their lines (average linkage on the margin above each pair's own line), so that one strong look-alike
// among many unlike pairs does not merge them. Groups join best-supported first. A person's first two faces need
// more: a pair alone is the least support there is, so it must stand out from the crowd of faces about each of
// its faces, and among look-alikes well above the line (PersonGrouping.cpp, kStandOut and kSeedMargin). Two
// faces of one picture never join: a picture shows a person once.
//
// Kept and incremental. A grouping's person numbers are kept with the faces. The next grouping keeps every face
// that has a person where it is, lets each face without one (new, or unsorted before) join the kept person that
// supports it best by the same rule, and groups the rest among themselves into new persons, numbered on from
// the highest number in use. Adding a few pictures thus costs their faces against the collection, never a
// regrouping of it. A regrouping (when asked, or when nothing is kept) starts afresh and gives each new person
// the number of the kept person it shares the most faces with.
#pragma once

#include "FeatureMatrix.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvex::collection {

// The recognition library's similarity as a function of the descriptors' distance, sampled once from its own
// score: grouping compares far more pairs than a search, and reads them from this table instead of asking the
// library pair by pair.
class SimilarityCurve {
public:
    explicit SimilarityCurve(const Scorer &aScore);
    float AtSquaredDistance(float aSquaredDistance) const;
    // The largest squared distance that still scores aSimilarity or more (0 when none does).
    float SquaredDistanceFor(float aSimilarity) const;

private:
    std::vector<float> FSimilarities;  // at distances 0, kStep, 2 kStep, ...
};

struct GroupingFace {
    size_t picture = 0;  // faces of one picture never share a person
    float age = NAN;     // estimated, in years; not a number when unknown
    int64_t person = 0;  // kept from an earlier grouping; 0: none
};

// Per face (a row of aFaces, described by the same row of aInfo), its person's number; 0 for a face that stands
// alone. A kept person whose other faces have gone keeps its number on the face that is left.
// New persons are numbered on from aHighestInUse or the highest kept number of aInfo, whichever is higher.
std::vector<int64_t> GroupPersons(const FeatureMatrix &aFaces, std::span<const GroupingFace> aInfo,
                                  const SimilarityCurve &aCurve, bool aRegroup, int64_t aHighestInUse = 0);

// The mean similarity of every face of a person to its other faces (a face alone: 100), the face most like the
// rest highest; aMembers are rows of aFaces.
std::vector<float> Centrality(const FeatureMatrix &aFaces, std::span<const size_t> aMembers,
                              const SimilarityCurve &aCurve);

}  // namespace quorvex::collection
