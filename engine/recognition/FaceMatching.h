// The similarity of two face descriptors as the recognition library reports it (see face_recognition.h).
#pragma once

#include "recognition/FaceFeature.h"
#include "face_recognition.h"

namespace quorvex::engine {

// The Euclidean distance within which 1 in 1,000 pairs of different people lie, and where the score is 50.
// Fitted by bench/eval/eval_calibration on 183,175 pairs of different people (every two verify pictures of
// different people, every verify picture with every distractor) and 323 pairs of one person: there the score
// accepts 183 of the former and 318 of the latter (true-accept rate 0.9845). Fitted on half of the people
// instead, the point moves by 0.004 to 0.005 and accepts 0.00093 to 0.00100 of the other half's impostors.
// (The earlier 0.62, fitted for accuracy on 448 pairs, accepted 1 in 250.)
constexpr double kSamePersonDistance = FACEREC_SAME_PERSON_DISTANCE;
// How fast the score falls with the distance: it puts 40 where 1 in 100 pairs of different people lie (0.6471),
// so that the scale reads as a false-accept rate around the same-person point (README: the table).
constexpr double kScoreSpread = FACEREC_SCORE_SPREAD;

double DescriptorDistance(const Descriptor &aA, const Descriptor &aB);

// 100 / (1 + exp((distance - kSamePersonDistance) / kScoreSpread)): 0..100, 50 at the threshold, falling
// as the distance grows.
float SimilarityScore(double aDistance);

}  // namespace quorvex::engine
