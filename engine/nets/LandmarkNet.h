// The reference's 68-point landmark network (face_landmark_68_model): four densely connected blocks of
// separable convs on a 112 × 112 face, a 7 × 7 average pool and a 256 → 136 dense layer.
#pragma once

#include "landmarks/Landmarks.h"
#include "nets/FaceNet.h"
#include "runtime/Weights.h"

#include <memory>

namespace quorvex::engine {

std::shared_ptr<FaceNet> BuildLandmarkNet(const WeightSet &aWeights, NetKernels aKernels = NetKernels::Fastest);

// The network's raw output (x0, y0, x1, y1, … relative to the padded square) as positions in the pixels of a
// aWidth × aHeight crop. Like the reference, it assumes the padding is split evenly on both sides.
Landmarks68 LandmarksInCrop(const NetOutput &aRaw, int aWidth, int aHeight);

}  // namespace quorvex::engine
