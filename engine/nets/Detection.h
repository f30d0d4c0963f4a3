// A face found by one of the detector networks, in pixels of the picture it was given.
#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace quorvex::engine {

struct Detection {
    double left = 0, top = 0, right = 0, bottom = 0;
    double score = 0;
    int orient = 1;  // FACE_ORIENT_... of the search that found it; the networks themselves see upright faces
};

// The size the picture takes inside the network's square input (the rest is padding), as the reference
// rounds it: round(side × inputSize / longer side).
inline cv::Size ScaledSize(int aWidth, int aHeight, int aInputSize)
{
    const double lScale = static_cast<double>(aInputSize) / std::max(aWidth, aHeight);
    return {static_cast<int>(std::lround(aWidth * lScale)), static_cast<int>(std::lround(aHeight * lScale))};
}

// The boxes taken from one picture's pixels to another's: x coordinates times aScaleX, y times aScaleY.
inline std::vector<Detection> Stretched(std::vector<Detection> aBoxes, double aScaleX, double aScaleY)
{
    for (Detection &lBox : aBoxes) {
        lBox.left *= aScaleX;
        lBox.right *= aScaleX;
        lBox.top *= aScaleY;
        lBox.bottom *= aScaleY;
    }
    return aBoxes;
}

}  // namespace quorvex::engine
