// What the age and gender libraries share: the age-gender network on each face, the smoothing of tracked
// faces' estimates from call to call, and the checks and result memory of their C entry points.
#pragma once

#include "recognition/FaceAlignment.h"
#include "CommonDefs.h"
#include "ImageOffscreen.h"
#include "MemoryDefs.h"
#include "nets/FaceNet.h"
#include "runtime/Arena.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <vector>

namespace quorvex::engine {

// One face's estimate. valid is false for a face too small or too far outside the picture to analyse.
struct AttributeEstimate {
    bool valid = false;
    double age = 0;     // years, as the network gives it
    double female = 0;  // probability that the face is a woman's (softmax of the gender logits)
};

// The crops the age-gender network sees; with several, their outputs are averaged. The defaults did best on
// our age and gender pictures (bench/eval/eval_agegender --study, 108 faces): the reference's crop and its
// mirror image after one landmark pass (age MAE 4.90, gender right 0.907; without the mirror 4.92 and 0.898;
// a second landmark pass made the age worse: 5.47 with the mirror, 5.54 without, gender 0.907 both).
struct AttributeOptions {
    // The reference's crop: the landmarks' bounding box grown by 20 % (in the upright frame).
    bool landmarkBox = true;
    // A similarity-aligned chip, as for recognition.
    bool aligned = false;
    ChipSpec chip{112, 0.25, ChipTemplate::Dlib68};
    // Each crop also mirrored.
    bool mirror = true;
    // Landmark passes (see uprightLandmarks).
    int landmarkPasses = 1;
};

// The networks an estimate runs.
struct AttributeNets {
    std::shared_ptr<FaceNet> landmarks;
    std::shared_ptr<FaceNet> ageGender;
};

// The networks of the model folder aModels. Throws ModelError when they cannot be loaded.
AttributeNets LoadAttributeNets(const std::filesystem::path &aModels);

// The estimate of the face in aBox (picture pixels, already checked) with orientation aOrient.
AttributeEstimate EstimateAttributes(const AttributeNets &aNets, const cv::Mat &aPicture, const cv::Rect &aBox,
                                     int32_t aOrient, const AttributeOptions &aOptions = {});

// Keeps one smoothed estimate per tracked face across Preview calls. Faces are matched to the previous
// call's faces by box overlap; a new face starts from its own estimate, a known one moves towards each new
// estimate (a running mean over its first kWindow frames, then an exponential mean of that length), and a
// face unseen for more than kMaxMissed calls is forgotten.
class AttributeSmoother {
public:
    static constexpr int kWindow = 8;
    static constexpr int kMaxMissed = 2;
    static constexpr double kMinOverlap = 0.3;  // intersection over union

    std::vector<AttributeEstimate> Smooth(const std::vector<cv::Rect> &aBoxes,
                                          const std::vector<AttributeEstimate> &aFresh);

private:
    struct Track {
        cv::Rect box;
        AttributeEstimate estimate;
        int frames = 0;
        int missed = 0;
    };
    std::vector<Track> FTracks;
};

// One age or gender engine.
struct AttributeEngine {
    Arena block;
    AttributeNets nets;
    AttributeSmoother smoother;
};

// The smallest working block an age or gender engine accepts: the results of FACEDET_MAXFACE_MAX faces.
size_t MinimumAttributeBlock();

// Sets aEngine up over the caller's block (MERR_NO_MEMORY for a block below MinimumAttributeBlock()).
// Throws ModelError when the networks cannot be loaded.
MRESULT StartAttributeEngine(MPVoid aMem, int32_t aMemSize, AttributeEngine &aEngine);

// Checks one call's arguments and estimates every face (smoothed for Preview calls). On success aResults
// points at aCount int32 values in the engine's block for the caller to fill (MERR_NO_MEMORY when the block
// cannot hold them). Malformed image: MERR_INVALID_PARAM or MERR_UNSUPPORTED_IMAGE; null arrays, a negative
// count, an unknown orientation code or a box without area: MERR_INVALID_PARAM.
MRESULT EstimateFaces(AttributeEngine &aEngine, const IMG_OFFSCREEN *aImage, const IMG_RECT *aBoxes,
                      const int32_t *aOrients, int32_t aCount, bool aPreview,
                      std::vector<AttributeEstimate> &aEstimates, int32_t *&aResults);

}  // namespace quorvex::engine
