/*
 * Runs a face crop through a compiled network and returns each output as a flat vector. Run
 * prepares the blob, looks up its hash among the recent results and calls Forward only on a miss.
 * Forward takes a NetRun from the idle list, or makes one, and puts it back when the pass ends.
 * One mutex covers the idle list and the recent results. SharedFaceNet keeps one network per kind
 * and folder.
 */
#include "nets/FaceNet.h"

#include "nets/AgeGenderNet.h"
#include "nets/LandmarkNet.h"
#include "nets/RecognitionNet.h"
#include "runtime/Preprocess.h"
#include "runtime/Threads.h"
#include "runtime/Weights.h"

#include <algorithm>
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
    // The hash reads the blob as a single byte range, so its rows must lie together without gaps.
    CV_Assert(aBlob.isContinuous());
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(aBlob.ptr()), aBlob.total() * aBlob.elemSize()));
}

}  // namespace

FaceNet::FaceNet(Net aNet, int aInputSize, size_t aRemembered)
    : FNet(std::move(aNet)), FInputSize(aInputSize), FRemembered(aRemembered)
{
}

std::vector<NetOutput> FaceNet::Run(const cv::Mat &aFace, bool aMirrored)
{
    cv::Mat lBlob;
    InputBlob(aFace, FInputSize, SquarePad::Centre, kFaceMean, 1.0 / 255, lBlob, aMirrored);
    // Hashed after padding, resizing and mirroring, so the key stands for exactly what the network
    // would see.
    const size_t lKey = KeyOf(lBlob);
    if (std::optional<std::vector<NetOutput>> lKnown = Recall(lKey))
        return std::move(*lKnown);
    std::vector<NetOutput> lOutputs = Forward(lBlob);
    Remember(lKey, lOutputs);
    return lOutputs;
}

std::vector<NetOutput> FaceNet::Forward(const cv::Mat &aBlob)
{
    // Given back also when the pass throws: the run itself stays sound.
    const auto lGiveBack = [this](NetRun *aRun) { GiveBack(std::unique_ptr<NetRun>(aRun)); };
    // The deleter puts the run back on the idle list instead of destroying it. The outputs are
    // copied into vectors before that, so a later pass on the same run cannot change them.
    const std::unique_ptr<NetRun, decltype(lGiveBack)> lRun(BorrowRun().release(), lGiveBack);
    // An idle run may have been made under another thread count.
    lRun->SetThreads(EngineThreads());
    std::vector<cv::Mat> lRaw;
    lRun->Forward(aBlob, lRaw);
    std::vector<NetOutput> lOutputs;
    for (const cv::Mat &lMat : lRaw) {
        const auto *lData = lMat.ptr<float>();
        lOutputs.emplace_back(lData, lData + lMat.total());
    }
    return lOutputs;
}

std::optional<std::vector<NetOutput>> FaceNet::Recall(size_t aKey)
{
    std::lock_guard lLock(FMutex);
    for (const Remembered &lRecent : FRecent)
        if (lRecent.key == aKey)
            return lRecent.outputs;
    return std::nullopt;
}

void FaceNet::Remember(size_t aKey, const std::vector<NetOutput> &aOutputs)
{
    std::lock_guard lLock(FMutex);
    // Another thread may have computed the same input meanwhile.
    if (std::any_of(FRecent.begin(), FRecent.end(), [aKey](const Remembered &aRecent) { return aRecent.key == aKey; }))
        return;
    // The oldest entry goes first. Recall does not reorder, so age counts from storing, not from
    // last use.
    if (FRecent.size() == FRemembered)
        FRecent.pop_front();
    FRecent.push_back({aKey, aOutputs});
}

std::unique_ptr<NetRun> FaceNet::BorrowRun()
{
    {
        std::lock_guard lLock(FMutex);
        if (!FIdle.empty()) {
            std::unique_ptr<NetRun> lRun = std::move(FIdle.back());
            FIdle.pop_back();
            return lRun;
        }
    }
    // Built after the lock is released, so other threads can go on borrowing meanwhile.
    return std::make_unique<NetRun>(FNet, EngineThreads());
}

void FaceNet::GiveBack(std::unique_ptr<NetRun> aRun)
{
    std::lock_guard lLock(FMutex);
    FIdle.push_back(std::move(aRun));
}

std::shared_ptr<FaceNet> SharedFaceNet(FaceNetKind aKind, const std::filesystem::path &aFolder)
{
    static std::mutex sMutex;
    static std::map<std::pair<std::filesystem::path, FaceNetKind>, std::shared_ptr<FaceNet>> sNets;
    std::lock_guard lLock(sMutex);
    // A first request inserts a null entry; if building throws, it stays null and the next call
    // tries again. The lock is held throughout, so two threads cannot build the same network
    // twice.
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
