// The largest face of a picture as the product's detection finds it, for the evaluation commands that judge one
// face per picture.
#pragma once

#include "CommonDefs.h"

#include <opencv2/core.hpp>

#include <optional>

namespace quorvex::engine::testing {

struct FoundFace {
    cv::Rect box;
    int32_t orient;
};

// One detection engine with the product's settings: all orientations, scale 16, at most 10 faces.
class LargestFaceFinder {
public:
    LargestFaceFinder();
    ~LargestFaceFinder();
    LargestFaceFinder(const LargestFaceFinder &) = delete;
    LargestFaceFinder &operator=(const LargestFaceFinder &) = delete;

    // The face of largest box in aPicture (CV_8UC3); nullopt when the detector finds none.
    std::optional<FoundFace> Find(const cv::Mat &aPicture);

private:
    static constexpr int32_t kBlock = 40 << 20;
    void *FBlock;
    MHandle FEngine = nullptr;
};

}  // namespace quorvex::engine::testing
