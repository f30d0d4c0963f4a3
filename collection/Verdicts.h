// Which faces near the query a search takes for the query's person. A pair's similarity alone is not enough once
// a search compares the query with thousands of faces: the strangers that score as high add up with the faces
// searched, children and old faces look more alike than adults', and a picture shows a person at most once. The
// verdict weighs all of that, and the gallery's own evidence: a face the query's confident matches also find
// like the query's person gains, a look-alike of one photo of the query that its other photos do not support
// loses.
#pragma once

#include "FeatureMatrix.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quorvex::collection {

enum class Verdict {
    SamePerson,
    Possible,  // listed, but not taken for the query's person
};

// A face found near the query, as BestMatches gives it, with what the verdict weighs besides its feature.
struct Candidate {
    size_t row = 0;
    float similarity = 0;  // of the query and the face
    size_t picture = 0;    // equal for the faces of one picture
    float age = -1;        // estimated, in years; below 0: unknown
};

struct VerdictSettings {
    float queryAge = -1;
    // The similarity from which a face counts as the query's person, set by hand; without it, the point at
    // which a search of this many faces expects face::kExpectedStrangers faces of other people per query.
    // Never below the point the two faces' ages need (face::SamePersonSimilarity).
    std::optional<float> samePerson;
    // False: each face on its own similarity, as a pair (what the gallery's evidence adds is measured so).
    bool weighGallery = true;
    // Features compared with the query besides the faces judged (those along videos' tracks): the search's size.
    size_t alsoSearched = 0;
};

struct Judged {
    Candidate face;
    float evidence = 0;  // the similarity, averaged with the face's similarities to the query's confident matches
    size_t rank = 0;     // from 1
    Verdict verdict = Verdict::Possible;
};

// Judges the faces near the query (best first; equal similarities in the order the caller wants them listed)
// among the rows of aMatrix, the faces searched. Returns them in rank order: by evidence, best first.
std::vector<Judged> Judge(const FeatureMatrix &aMatrix, std::span<const uint8_t> aQuery,
                          const std::vector<Candidate> &aCandidates, const Scorer &aScore,
                          const VerdictSettings &aSettings);

// The verdict of a video's track, on the best similarity of the query to the features along it (aAge: of its best
// face), in a search that compared aSearched features in all. A track has no gallery of its own to weigh, and
// may show the person at any number of times.
Verdict JudgeTrack(float aSimilarity, float aAge, size_t aSearched, const VerdictSettings &aSettings);

}  // namespace quorvex::collection
