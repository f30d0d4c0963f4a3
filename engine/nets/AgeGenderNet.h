// The reference's age and gender network (age_gender_model): a tiny Xception on a 112 × 112 face, a 7 × 7
// average pool, then two dense heads: the age in years (no activation) and the gender logits [male, female].
#pragma once

#include "nets/FaceNet.h"
#include "runtime/Weights.h"

#include <memory>

namespace quorvex::engine {

// Outputs: 0 the age (1 value), 1 the gender logits (2 values).
std::shared_ptr<FaceNet> BuildAgeGenderNet(const WeightSet &aWeights, NetKernels aKernels = NetKernels::Fastest);

}  // namespace quorvex::engine
