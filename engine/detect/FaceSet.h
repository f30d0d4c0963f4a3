// Operations on the faces a search has found so far: telling two finds of one face apart from two faces,
// adding what is new, keeping what may be reported, and the order faces are reported in.
#pragma once

#include "nets/Detection.h"

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

namespace quorvex::engine {

// Two boxes are one face (found twice, e.g. in two orientations) when their IoU is at least minIou, or the
// part of the smaller one inside the other is at least minCovered of it.
struct SameFaceTest {
    double minIou = 0;
    double minCovered = 0;

    bool operator()(const Detection &aA, const Detection &aB) const;
};

// Score logits: scores crowd near 1, where a clear difference in evidence is a small one in score.
double Logit(double aScore);

// Whether aFound replaces aKnown, an earlier find of the same face.
using Replaces = std::function<bool(const Detection &aFound, const Detection &aKnown)>;
// Adds each face of aFound, in order, that is none of aFaces yet (the ones added before it included); where
// one is, the earlier find stays unless aReplaces says otherwise.
void AddNew(std::vector<Detection> &aFaces, const std::vector<Detection> &aFound, const SameFaceTest &aSame,
            const Replaces &aReplaces = nullptr);
// The faces of aFound that none of aFaces is.
std::vector<Detection> Unknown(std::vector<Detection> aFound, const std::vector<Detection> &aFaces,
                               const SameFaceTest &aSame);

// Detections whose longer side is at least aMinSide pixels.
std::vector<Detection> KeepAtLeast(std::vector<Detection> aFaces, double aMinSide);
// The finds of turned views (orientation other than upright) that score under aMinScore left out.
std::vector<Detection> WithoutWeakTurned(std::vector<Detection> aFaces, double aMinScore);
// Only those finds.
std::vector<Detection> OnlyWeakTurned(std::vector<Detection> aFaces, double aMinScore);
// The boxes that lie at least aMinShare of their area on the aSize picture (a look at a canvas around the
// picture may box the grey).
std::vector<Detection> OnPicture(std::vector<Detection> aFaces, cv::Size aSize, double aMinShare);
// The boxes clipped to the aSize picture.
std::vector<Detection> ClippedTo(std::vector<Detection> aFaces, cv::Size aSize);
// Whether the box lies whole in the region.
bool Inside(const Detection &aFace, const cv::Rect &aRegion);

// Largest face first; ties (the same area) the higher score first; faces equal in both keep their order.
void OrderByProminence(std::vector<Detection> &aFaces);
// The first aCount faces by OrderByProminence (all when there are fewer).
std::vector<Detection> MostProminent(std::vector<Detection> aFaces, size_t aCount);

}  // namespace quorvex::engine
