// The similarity of two face descriptors as the recognition library reports it (see face_recognition.h).
#pragma once

#include "recognition/FaceFeature.h"
#include "face_recognition.h"

namespace quorvex::engine {

// Euclidean distance at which two faces are as likely the same person as not; fitted on our verification
// pairs (bench/eval/eval_verify).
constexpr double kSamePersonDistance = FACEREC_SAME_PERSON_DISTANCE;
// How fast the score falls with the distance around that point.
constexpr double kScoreSpread = FACEREC_SCORE_SPREAD;

double DescriptorDistance(const Descriptor &aA, const Descriptor &aB);

// 100 / (1 + exp((distance - kSamePersonDistance) / kScoreSpread)): 0..100, 50 at the threshold, falling
// as the distance grows.
float SimilarityScore(double aDistance);

}  // namespace quorvex::engine
