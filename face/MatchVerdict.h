// What a similarity means: the points from which two faces count as one person, shared by the window, compare
// and find. They rest on the recognition library's calibration (face_recognition.h), measured on our dev
// pictures with bench/eval/eval_calibration: every pair of the verify people's pictures and every verify picture
// against 1,500 faces of other people.
#pragma once

#include <cstddef>

namespace quorvex::face {

// From this similarity on two faces count as the same person: the point where 1 in 1,000 pairs of different
// people is taken for one.
constexpr float kSamePersonSimilarity = 50.0f;

// Children's faces look far more alike to the descriptor than adults' do: a pair with a face estimated under
// kChildAge needs kChildSamePersonSimilarity. So do two old faces: a pair of faces both estimated kElderlyAge or
// older needs kElderlySamePersonSimilarity. Each is the point of a false-accept rate of 1 in 1,000 on the dev
// pairs it applies to.
constexpr float kChildAge = 13.0f;
constexpr float kChildSamePersonSimilarity = 85.0f;
constexpr float kElderlyAge = 60.0f;
constexpr float kElderlySamePersonSimilarity = 60.0f;

// The similarity from which two faces of these estimated ages (in years; below 0 or not a number: unknown) count
// as the same person.
float SamePersonSimilarity(float AAgeA, float AAgeB);

// The share of pairs of different people that score ASimilarity or more (interpolated in the calibration's table;
// beyond its last point the tail goes on falling as steeply as it does there).
double FalseAcceptRate(float ASimilarity);

// How many faces of other people a search lets through as the query's person, on average per query, when the
// caller does not set the point by hand. Over the 1,605 dev faces of bench/eval/eval_find --dev, 0.3 (point 57.6)
// took no stranger for any of the 29 queries' person and kept 92 of 94 true matches; 1 (point 52.0) let 12
// strangers through, measured on the same faces as eval_calibration analyses them.
constexpr double kExpectedStrangers = 0.3;

// The similarity from which a search over AFaces faces expects at most AStrangers faces of other people among
// its hits per query (AFaces · FalseAcceptRate ≤ AStrangers); never below kSamePersonSimilarity, at most 100.
float SimilarityForStrangers(double AStrangers, size_t AFaces);

}  // namespace quorvex::face
