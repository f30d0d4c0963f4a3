// Max pooling by hand over activations in oneDNN's 8-channel blocked layout (nChw8c): oneDNN 2.6's AVX2
// pooling moves only a few GB/s on the detector's large maps, where the pools cost as much as the convs.
#pragma once

#include "runtime/NetGraph.h"

#include <cstdint>

namespace quorvex::engine {

// Whether this CPU runs BlockedMaxPool (AVX2 and FMA); otherwise oneDNN's pooling serves.
bool BlockedMaxPoolAvailable();

// aOut [1, C, OH, OW] = the maximum of each window of aIn [1, C, H, W] (both nChw8c, C rounded up to 8 with
// zero channels); padded cells are left out as in TF. Runs on the calling thread's OpenMP team.
struct BlockedShape {
    int64_t channels, height, width;
};
void BlockedMaxPool(const float *aIn, const BlockedShape &aInShape, float *aOut, const BlockedShape &aOutShape,
                    const Window &aWindow);

}  // namespace quorvex::engine
