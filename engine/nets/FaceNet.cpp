#include "nets/FaceNet.h"

#include "nets/AgeGenderNet.h"
#include "nets/LandmarkNet.h"
#include "nets/RecognitionNet.h"
#include "runtime/Preprocess.h"
#include "runtime/Weights.h"

#include <cstring>
#include <map>

namespace quorvex::engine {
namespace {

// The per-channel RGB mean every face network subtracts before dividing by 255.
const cv::Scalar kFaceMean(122.782, 117.001, 104.298);

bool SameBlob(const cv::Mat &aA, const cv::Mat &aB)
{
    return aA.total() == aB.total() && std::memcmp(aA.ptr(), aB.ptr(), aA.total() * aA.elemSize()) == 0;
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
    std::lock_guard lLock(FMutex);
    for (const Remembered &lRecent : FRecent)
        if (SameBlob(lRecent.blob, lBlob))
            return lRecent.outputs;
    std::vector<NetOutput> lOutputs = Compute(lBlob);
    if (FRecent.size() == FRemembered)
        FRecent.pop_front();
    FRecent.push_back({lBlob, lOutputs});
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
        case FaceNetKind::Landmarks: lNet = BuildLandmarkNet(*SharedWeights(aFolder, "face_landmark_68_model")); break;
        case FaceNetKind::Recognition:
            lNet = BuildRecognitionNet(*SharedWeights(aFolder, "face_recognition_model"));
            break;
        case FaceNetKind::AgeGender: lNet = BuildAgeGenderNet(*SharedWeights(aFolder, "age_gender_model")); break;
        }
    }
    return lNet;
}

}  // namespace quorvex::engine
