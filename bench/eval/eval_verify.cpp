// Evaluation command (not a test): face verification on ../shared/data/verify/pairs.csv.
//
//   eval_verify [--pairs FILE] [--study] [--boxes FILE]
//
// Each picture goes through the detection library (the product's settings: all orientations, scale 16, at
// most 10 faces); its largest face goes through the recognition library, and each pair is judged by
// FaceRec_FacePairMatching (same person when the score is above 50). Printed, for all pairs and for the LFW
// pairs: accuracy at our threshold, ROC AUC, false-accept and false-reject rates, pairs where a picture had no
// face (counted as wrong), and the distance threshold that would fit these pairs best.
// --study also compares the extraction's design choices (template, mirroring, the reference's crop) on the
// engine's internals, each by ROC AUC and best-threshold accuracy. --boxes keeps the detected faces in FILE
// (read when it exists, written otherwise), so that repeated studies skip detection.
#include "recognition/FaceDescriptor.h"
#include "recognition/FaceMatching.h"
#include "face_recognition.h"
#include "nets/FaceNet.h"
#include "support/CsvFile.h"
#include "support/LargestFace.h"
#include "support/PictureFile.h"
#include "runtime/ModelFolder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvex::engine;
using quorvex::engine::testing::FoundFace;

namespace {

struct Pair {
    std::string a, b;
    bool same;
    bool lfw;
};

std::vector<Pair> ReadPairs(const fs::path &aFile)
{
    std::vector<Pair> lPairs;
    for (const auto &lRow : testing::ReadCsv(aFile))
        if (lRow.size() >= 3)
            lPairs.push_back(
                {lRow[0], lRow[1], lRow[2] == "1",
                 lRow[0].find("/lfw_") != std::string::npos && lRow[1].find("/lfw_") != std::string::npos});
    return lPairs;
}

// A score per pair (higher = more alike), absent when a picture had no face or no feature.
using Scores = std::vector<std::optional<double>>;

double RocAuc(const std::vector<Pair> &aPairs, const Scores &aScores, bool aLfwOnly)
{
    std::vector<double> lSame, lDiff;
    for (size_t i = 0; i < aPairs.size(); ++i)
        if (aScores[i] && (!aLfwOnly || aPairs[i].lfw))
            (aPairs[i].same ? lSame : lDiff).push_back(*aScores[i]);
    double lWins = 0;
    for (double s : lSame)
        for (double d : lDiff)
            lWins += s > d ? 1 : s == d ? 0.5 : 0;
    return lSame.empty() || lDiff.empty()
               ? 0
               : lWins / (static_cast<double>(lSame.size()) * static_cast<double>(lDiff.size()));
}

struct Verdicts {
    int pairs = 0, right = 0, noFace = 0, same = 0, diff = 0, falseAccept = 0, falseReject = 0;
};

// Pairs without a score count as wrong (a same pair is rejected, a different one is not accepted but still
// counted wrong, since nothing was compared).
Verdicts Judge(const std::vector<Pair> &aPairs, const Scores &aScores, double aThreshold, bool aLfwOnly)
{
    Verdicts v;
    for (size_t i = 0; i < aPairs.size(); ++i) {
        if (aLfwOnly && !aPairs[i].lfw)
            continue;
        ++v.pairs;
        ++(aPairs[i].same ? v.same : v.diff);
        if (!aScores[i]) {
            ++v.noFace;
            if (aPairs[i].same)
                ++v.falseReject;
            continue;
        }
        const bool lSaysSame = *aScores[i] > aThreshold;
        if (lSaysSame == aPairs[i].same)
            ++v.right;
        else
            ++(lSaysSame ? v.falseAccept : v.falseReject);
    }
    return v;
}

// The score threshold that gets most of the scored pairs right: the middle of the range of cuts (each midway
// between two neighbouring scores) that do best, so that it sits as far from both kinds of mistake as the
// pairs allow.
double BestThreshold(const std::vector<Pair> &aPairs, const Scores &aScores)
{
    std::vector<double> lScores;
    for (const auto &lScore : aScores)
        if (lScore)
            lScores.push_back(*lScore);
    std::sort(lScores.begin(), lScores.end());
    std::vector<double> lBestCuts;
    int lBestRight = -1;
    for (size_t i = 0; i + 1 < lScores.size(); ++i) {
        const double lCut = (lScores[i] + lScores[i + 1]) / 2;
        const int lRight = Judge(aPairs, aScores, lCut, false).right;
        if (lRight > lBestRight)
            lBestCuts.clear();
        if (lRight >= lBestRight) {
            lBestRight = lRight;
            lBestCuts.push_back(lCut);
        }
    }
    return lBestCuts.empty() ? 0 : (lBestCuts.front() + lBestCuts.back()) / 2;
}

void Report(const char *aName, const std::vector<Pair> &aPairs, const Scores &aScores, double aThreshold)
{
    for (const bool lLfw : {false, true}) {
        const Verdicts v = Judge(aPairs, aScores, aThreshold, lLfw);
        std::printf("%-28s %-4s pairs %3d  accuracy %.4f  AUC %.4f  FAR %.4f (%d/%d)  FRR %.4f (%d/%d)  no face %d\n",
                    aName, lLfw ? "LFW" : "all", v.pairs, static_cast<double>(v.right) / v.pairs,
                    RocAuc(aPairs, aScores, lLfw), static_cast<double>(v.falseAccept) / v.diff, v.falseAccept, v.diff,
                    static_cast<double>(v.falseReject) / v.same, v.falseReject, v.same, v.noFace);
    }
}

// The product path: FaceRec_ExtractFRFeature and FaceRec_FacePairMatching.
Scores LibraryScores(const std::vector<Pair> &aPairs, const std::map<std::string, cv::Mat> &aPictures,
                     const std::map<std::string, std::optional<FoundFace>> &aFaces)
{
    void *lBlock = std::malloc(40 << 20);
    MHandle lEngine = nullptr;
    if (FaceRec_InitialEngine(lBlock, 40 << 20, &lEngine) != MERR_NONE)
        throw std::runtime_error("recognition engine did not start");
    std::map<std::string, std::vector<uint8_t>> lFeatures;
    for (const auto &[lName, lFace] : aFaces) {
        if (!lFace)
            continue;
        IMG_OFFSCREEN lImage = testing::OffscreenOf(aPictures.at(lName));
        FaceRec_FACEINPUT lInput{{lFace->box.x, lFace->box.y, lFace->box.br().x, lFace->box.br().y}, lFace->orient};
        FaceRec_FACEMODEL lModel{};
        if (FaceRec_ExtractFRFeature(lEngine, &lImage, &lInput, &lModel) == MERR_NONE)
            lFeatures[lName].assign(lModel.pbFeature, lModel.pbFeature + lModel.lFeatureSize);
    }
    Scores lScores(aPairs.size());
    for (size_t i = 0; i < aPairs.size(); ++i) {
        auto lA = lFeatures.find(aPairs[i].a), lB = lFeatures.find(aPairs[i].b);
        if (lA == lFeatures.end() || lB == lFeatures.end())
            continue;
        FaceRec_FACEMODEL lMA{lA->second.data(), static_cast<int32_t>(lA->second.size())};
        FaceRec_FACEMODEL lMB{lB->second.data(), static_cast<int32_t>(lB->second.size())};
        float lScore = 0;
        if (FaceRec_FacePairMatching(lEngine, &lMA, &lMB, &lScore) == MERR_NONE)
            lScores[i] = lScore;
    }
    FaceRec_UninitialEngine(lEngine);
    std::free(lBlock);
    return lScores;
}

// The reference's own descriptor crop: a square around eyes and mouth, axis-aligned, then pad and resize.
Descriptor ReferenceCropDescriptor(const cv::Mat &aPicture, const Landmarks68 &aMarks)
{
    const cv::Point2d lLeft = aMarks.Centre(36, 41), lRight = aMarks.Centre(42, 47), lMouth = aMarks.Centre(48, 67);
    const double lDist = (cv::norm(lMouth - lLeft) + cv::norm(lMouth - lRight)) / 2;
    const double lSize = std::floor(lDist / 0.45);
    const cv::Point2d lCentre = (lLeft + lRight + lMouth) / 3;
    const cv::Rect lBox = cv::Rect(static_cast<int>(std::floor(std::max(0.0, lCentre.x - 0.5 * lSize))),
                                   static_cast<int>(std::floor(std::max(0.0, lCentre.y - 0.43 * lSize))),
                                   static_cast<int>(lSize), static_cast<int>(lSize)) &
                          cv::Rect(0, 0, aPicture.cols, aPicture.rows);
    const NetOutput lOut = SharedFaceNet(FaceNetKind::Recognition, ModelFolder())->Run(aPicture(lBox)).at(0);
    Descriptor lD;
    std::copy(lOut.begin(), lOut.end(), lD.begin());
    return lD;
}

void Study(const std::vector<Pair> &aPairs, const std::map<std::string, cv::Mat> &aPictures,
           const std::map<std::string, std::optional<FoundFace>> &aFaces)
{
    std::map<std::string, Landmarks68> lOnePass, lTwoPasses;
    for (const auto &[lName, lFace] : aFaces) {
        if (lFace) {
            lOnePass[lName] = FaceLandmarks(*SharedFaceNet(FaceNetKind::Landmarks, ModelFolder()), aPictures.at(lName),
                                            lFace->box, lFace->orient, 1);
            lTwoPasses[lName] = FaceLandmarks(*SharedFaceNet(FaceNetKind::Landmarks, ModelFolder()),
                                              aPictures.at(lName), lFace->box, lFace->orient, 2);
        }
    }
    using Extract = std::function<Descriptor(const cv::Mat &, const Landmarks68 &)>;
    auto lAligned = [](ChipTemplate aTemplate, double aPadding, bool aMirror) -> Extract {
        return [=](const cv::Mat &aPicture, const Landmarks68 &aM) {
            DescriptorOptions lOptions{{150, aPadding, aTemplate}, {ChipView{}}};
            if (aMirror)
                lOptions.views.push_back({0, 0, true});
            return FaceDescriptor(*SharedFaceNet(FaceNetKind::Recognition, ModelFolder()), aPicture, aM, lOptions);
        };
    };
    struct Variant {
        std::string name;
        const std::map<std::string, Landmarks68> *marks;
        Extract extract;
    };
    const std::vector<Variant> lVariants = {
        {"reference crop", &lOnePass, ReferenceCropDescriptor},
        {"dlib68 0.25", &lOnePass, lAligned(ChipTemplate::Dlib68, 0.25, false)},
        {"dlib68 0.25 mirror", &lOnePass, lAligned(ChipTemplate::Dlib68, 0.25, true)},
        {"dlib5 0.25", &lOnePass, lAligned(ChipTemplate::Dlib5, 0.25, false)},
        {"dlib5 0.25 mirror", &lOnePass, lAligned(ChipTemplate::Dlib5, 0.25, true)},
        {"2 passes, reference crop", &lTwoPasses, ReferenceCropDescriptor},
        {"2 passes, dlib68 0.25", &lTwoPasses, lAligned(ChipTemplate::Dlib68, 0.25, false)},
        {"2 passes, dlib68 0.25 mirror", &lTwoPasses, lAligned(ChipTemplate::Dlib68, 0.25, true)},
        {"2 passes, dlib5 0.25", &lTwoPasses, lAligned(ChipTemplate::Dlib5, 0.25, false)},
    };
    for (const auto &[lName, lMarks, lExtract] : lVariants) {
        std::map<std::string, Descriptor> lDescriptors;
        for (const auto &[lPicture, lM] : *lMarks)
            lDescriptors[lPicture] = lExtract(aPictures.at(lPicture), lM);
        Scores lScores(aPairs.size());
        for (size_t i = 0; i < aPairs.size(); ++i)
            if (lDescriptors.count(aPairs[i].a) && lDescriptors.count(aPairs[i].b))
                lScores[i] = -DescriptorDistance(lDescriptors[aPairs[i].a], lDescriptors[aPairs[i].b]);
        const double lCut = BestThreshold(aPairs, lScores);
        std::printf("-- %s: best distance threshold %.4f\n", lName.c_str(), -lCut);
        Report(lName.c_str(), aPairs, lScores, lCut);
    }
}

using Faces = std::map<std::string, std::optional<FoundFace>>;

// "name left top width height orient" lines; a picture without a face has no line.
void SaveFaces(const fs::path &aFile, const Faces &aFaces)
{
    std::ofstream lOut(aFile);
    for (const auto &[lName, lFace] : aFaces)
        if (lFace)
            lOut << lName << ' ' << lFace->box.x << ' ' << lFace->box.y << ' ' << lFace->box.width << ' '
                 << lFace->box.height << ' ' << lFace->orient << '\n';
}

Faces LoadFaces(const fs::path &aFile)
{
    Faces lFaces;
    std::ifstream lIn(aFile);
    std::string lName;
    FoundFace lFace;
    while (lIn >> lName >> lFace.box.x >> lFace.box.y >> lFace.box.width >> lFace.box.height >> lFace.orient)
        lFaces[lName] = lFace;
    return lFaces;
}

}  // namespace

int main(int argc, char **argv)
{
    fs::path lPairsFile = testing::SharedDataDir() / "verify" / "pairs.csv";
    bool lStudy = false;
    fs::path lBoxesFile;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pairs") && i + 1 < argc)
            lPairsFile = argv[++i];
        else if (!std::strcmp(argv[i], "--boxes") && i + 1 < argc)
            lBoxesFile = argv[++i];
        else if (!std::strcmp(argv[i], "--study"))
            lStudy = true;
        else {
            std::fprintf(stderr, "usage: eval_verify [--pairs FILE] [--study] [--boxes FILE]\n");
            return 2;
        }
    }
    const std::vector<Pair> lPairs = ReadPairs(lPairsFile);
    if (lPairs.empty()) {
        std::fprintf(stderr, "no pairs in %s\n", lPairsFile.c_str());
        return 1;
    }
    std::map<std::string, cv::Mat> lPictures;
    const bool lKnownBoxes = !lBoxesFile.empty() && fs::exists(lBoxesFile);
    Faces lFaces = lKnownBoxes ? LoadFaces(lBoxesFile) : Faces{};
    std::optional<testing::LargestFaceFinder> lDetector;
    if (!lKnownBoxes)
        lDetector.emplace();
    for (const Pair &lPair : lPairs) {
        for (const std::string &lName : {lPair.a, lPair.b}) {
            if (lPictures.count(lName))
                continue;
            lPictures[lName] = testing::ReadPicture(lPairsFile.parent_path() / lName);
            if (lDetector)
                lFaces[lName] = lPictures[lName].empty() ? std::nullopt : lDetector->Find(lPictures[lName]);
            else
                lFaces.try_emplace(lName, std::nullopt);
        }
    }
    if (!lBoxesFile.empty() && !lKnownBoxes)
        SaveFaces(lBoxesFile, lFaces);
    const auto lNoFace = std::count_if(lFaces.begin(), lFaces.end(), [](const auto &aF) { return !aF.second; });
    std::printf("%zu pairs, %zu pictures, %ld without a face\n", lPairs.size(), lPictures.size(),
                static_cast<long>(lNoFace));
    for (const auto &[lName, lFace] : lFaces)
        if (!lFace)
            std::printf("  no face: %s\n", lName.c_str());

    if (lStudy)
        Study(lPairs, lPictures, lFaces);
    const Scores lScores = LibraryScores(lPairs, lPictures, lFaces);
    std::printf("-- the libraries: same person when the score is above 50 (distance below %.4f)\n",
                kSamePersonDistance);
    Report("FaceRec_FacePairMatching", lPairs, lScores, 50);
    const double lBest = BestThreshold(lPairs, lScores);
    std::printf("best score threshold on these pairs: %.3f\n", lBest);
    return 0;
}
