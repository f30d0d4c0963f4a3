// The reference's face recognition network (face_recognition_model), a port of dlib's ResNet: a 150 × 150
// aligned face in, a 128-value descriptor out (not normalised; the same person lies within ~0.6).
#pragma once

#include "nets/FaceNet.h"
#include "runtime/Weights.h"

#include <memory>

namespace quorvex::engine {

std::shared_ptr<FaceNet> BuildRecognitionNet(const WeightSet &aWeights, NetKernels aKernels = NetKernels::Fastest);

}  // namespace quorvex::engine
