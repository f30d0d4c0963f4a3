#include "nets/FaceNet.h"

#include "nets/AgeGenderNet.h"
#include "nets/LandmarkNet.h"
#include "nets/RecognitionNet.h"
#include "runtime/Preprocess.h"
#include "runtime/Weights.h"

#include <functional>
#include <map>
#include <string_view>

namespace quorvex::engine {
namespace {

// The per-channel RGB mean every face network subtracts before dividing by 255.
const cv::Scalar kFaceMean(122.782, 117.001, 104.298);

// Two different blobs share a key with odds of about 1 in 2^64 per comparison.
size_t KeyOf(const cv::Mat &aBlob)
{
    CV_Assert(aBlob.isContinuous());
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(aBlob.ptr()), aBlob.total() * aBlob.elemSize()));
}

}  // namespace

FaceNet::FaceNet(Net aNet, int aInputSize, size_t aRemembered)
    : FNet(std::move(aNet)), FInputSize(aInputSize), FRemembered(aRemembered)
{
}

std::vector<NetOutput> FaceNet::Run(const cv::Mat &aFace)
{
    cv::Mat lBlob;
    ToBlob(PadAndResize(aFace, FInputSize, SquarePad::Centre), kFaceMean, 1.0 / 255, lBlob);
    const size_t lKey = KeyOf(lBlob);
    std::lock_guard lLock(FMutex);
    for (const Remembered &lRecent : FRecent)
        if (lRecent.key == lKey)
            return lRecent.outputs;
    std::vector<NetOutput> lOutputs = Compute(lBlob);
    if (FRecent.size() == FRemembered)
        FRecent.pop_front();
    FRecent.push_back({lKey, lOutputs});
    return lOutputs;
}

std::vector<NetOutput> FaceNet::Forward(const cv::Mat &aBlob)
{
    std::lock_guard lLock(FMutex);
    return Compute(aBlob);
}

std::vector<NetOutput> FaceNet::Compute(const cv::Mat &aBlob)
{
    std::vector<cv::Mat> lRaw;
    FNet.Forward(aBlob, lRaw);
    std::vector<NetOutput> lOutputs;
    for (const cv::Mat &lMat : lRaw) {
        const auto *lData = lMat.ptr<float>();
        lOutputs.emplace_back(lData, lData + lMat.total());
    }
    return lOutputs;
}

std::shared_ptr<FaceNet> SharedFaceNet(FaceNetKind aKind, const std::filesystem::path &aFolder)
{
    static std::mutex sMutex;
    static std::map<std::pair<std::filesystem::path, FaceNetKind>, std::shared_ptr<FaceNet>> sNets;
    std::lock_guard lLock(sMutex);
    std::shared_ptr<FaceNet> &lNet = sNets[{aFolder, aKind}];
    if (!lNet) {
        switch (aKind) {
        case FaceNetKind::Landmarks: lNet = BuildLandmarkNet(ModelWeights(aFolder, "face_landmark_68_model")); break;
        case FaceNetKind::Recognition:
            lNet = BuildRecognitionNet(ModelWeights(aFolder, "face_recognition_model"));
            break;
        case FaceNetKind::AgeGender: lNet = BuildAgeGenderNet(ModelWeights(aFolder, "age_gender_model")); break;
        }
    }
    return lNet;
}

}  // namespace quorvex::engine
