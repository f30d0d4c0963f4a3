// Evaluation of the detection library (not a test): recall and precision on shared/data/detect, faces per
// demo picture, share of the age/gender and verification crops with a face, and EXIF-rotated pictures found
// at the right orientation. Prints one line per figure.
//
//   eval_detection [--data DIR]   (default: the shared data folder beside the repository)
#include "face_detection.h"
#include "support/CsvFile.h"
#include "support/PictureFile.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quorvex::engine::testing::OffscreenOf;
using quorvex::engine::testing::ReadCsv;
using quorvex::engine::testing::ReadPicture;

namespace {

// Runs pictures through the face detector and prints counts from the results. main calls one
// evaluation after another; each sets up its own Engine with its settings, reads pictures with
// ReadPicture, hands them to Detect and tallies the returned rectangles and orientation codes. The
// evaluations share no state, so their order changes only the order of the output. An engine that
// cannot start ends the whole process with status 2, while poor figures leave the exit status at
// 0.
constexpr int32_t kBlockSize = 40 << 20;

// Owns one detector handle together with the memory block given to it. It cannot be copied,
// because two objects would then release the same handle.
class Engine {
public:
    Engine(int32_t aPriority, int32_t aScale, int32_t aMaxFace) : FBlock(static_cast<size_t>(kBlockSize))
    {
        if (FaceDet_InitialFaceEngine(FBlock.data(), kBlockSize, &FHandle, aPriority, aScale, aMaxFace) != MERR_NONE) {
            std::fprintf(stderr, "cannot start the detection engine (models missing?)\n");
            std::exit(2);
        }
    }
    // The destructor body runs before the members are destroyed, so FBlock still exists while the
    // engine shuts down.
    ~Engine() { FaceDet_UninitialFaceEngine(FHandle); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Faces of a picture, or an empty list when it cannot be read; aMs receives the detection time.
    std::vector<std::pair<IMG_RECT, int32_t>> Detect(const cv::Mat &aPicture, double *aMs = nullptr)
    {
        std::vector<std::pair<IMG_RECT, int32_t>> lFaces;
        IMG_OFFSCREEN lImage = OffscreenOf(aPicture);
        LPFaceDet_FACERES lRes = nullptr;
        const auto lStart = std::chrono::steady_clock::now();
        // lRes is read only after a successful call. A failed call therefore gives the same empty
        // list as a picture without faces.
        if (FaceDet_StillImageFaceDetection(FHandle, &lImage, &lRes) == MERR_NONE)
            for (int i = 0; i < lRes->nFace; ++i)
                lFaces.emplace_back(lRes->rcFace[i], lRes->lfaceOrient[i]);
        // The time is set on failure too. It covers the call and the copying of its results, but
        // not the OffscreenOf conversion.
        if (aMs)
            *aMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - lStart).count();
        return lFaces;
    }

private:
    std::vector<unsigned char> FBlock;
    MHandle FHandle = nullptr;
};

double Iou(const IMG_RECT &a, const IMG_RECT &b)
{
    // Clamping at 0 matters for boxes apart in both directions: two negative extents would
    // otherwise multiply into a positive overlap.
    const double lW = std::max(0, std::min(a.right, b.right) - std::max(a.left, b.left));
    const double lH = std::max(0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    const double lInter = lW * lH;
    // Two 10x10 boxes shifted by 5 in x share 50, so the union is 100 + 100 - 50 = 150 and the
    // result is 0.33.
    const double lUnion =
        double(a.right - a.left) * (a.bottom - a.top) + double(b.right - b.left) * (b.bottom - b.top) - lInter;
    return lUnion > 0 ? lInter / lUnion : 0;
}

// A labelled face. One marked ignore can still be claimed by a found face, but it then counts
// neither as a hit nor as a false alarm, and it is left out of the recall total.
struct Truth {
    IMG_RECT box;
    bool ignore;
};

void EvalDetect(const fs::path &aData, int32_t aPriority, int32_t aScale)
{
    // Groups the boxes by picture, so that each picture is detected once. Only pictures with a row
    // of at least seven columns are evaluated.
    std::map<std::string, std::vector<Truth>> lTruth;
    for (const auto &lRow : ReadCsv(aData / "detect" / "boxes.csv"))
        if (lRow.size() >= 7)
            lTruth[lRow[0]].push_back(
                {{std::stoi(lRow[1]), std::stoi(lRow[2]), std::stoi(lRow[3]), std::stoi(lRow[4])}, lRow[6] == "1"});
    Engine lEngine(aPriority, aScale, FACEDET_MAXFACE_MAX);
    int lTruePos = 0, lFalsePos = 0, lFaces = 0;
    for (const auto &[lFile, lBoxes] : lTruth) {
        const cv::Mat lPicture = ReadPicture(aData / "detect" / lFile);
        const auto lFound = lEngine.Detect(lPicture);
        std::vector<bool> lUsed(lBoxes.size(), false);
        for (const auto &[lRect, lOrient] : lFound) {
            // Each found face claims the best unclaimed truth box with IoU >= 0.5.
            int lBest = -1;
            // Rises with each better box. With overlaps of 0.6 and 0.7 the second wins; on a tie
            // the later box does.
            double lBestIou = 0.5;
            for (size_t i = 0; i < lBoxes.size(); ++i)
                if (!lUsed[i] && Iou(lRect, lBoxes[i].box) >= lBestIou)
                    lBest = static_cast<int>(i), lBestIou = Iou(lRect, lBoxes[i].box);
            if (lBest < 0)
                ++lFalsePos;
            else {
                // A box can be claimed once, so a second detection of the same face becomes a
                // false positive unless it overlaps another free box enough. This holds for
                // ignored boxes too.
                lUsed[static_cast<size_t>(lBest)] = true;
                lTruePos += lBoxes[static_cast<size_t>(lBest)].ignore ? 0 : 1;
            }
        }
        // With three boxes, one ignored, and three found faces claiming one normal box, the
        // ignored one and nothing, recall is 1/2 and precision 1/2.
        for (const Truth &lT : lBoxes)
            lFaces += lT.ignore ? 0 : 1;
    }
    std::printf("detect (priority %d, scale %d): recall %.3f (%d/%d), precision %.3f (%d/%d)\n", aPriority, aScale,
                lFaces ? double(lTruePos) / lFaces : 0.0, lTruePos, lFaces,
                lTruePos + lFalsePos ? double(lTruePos) / (lTruePos + lFalsePos) : 0.0, lTruePos, lTruePos + lFalsePos);
}

void EvalDemo(int32_t aPriority)
{
    Engine lEngine(aPriority, 16, FACEDET_MAXFACE_MAX);
    std::printf("demo pictures (priority %d, scale 16): faces", aPriority);
    std::string lTimes;
    for (int i = 1; i <= 6; ++i) {
        double lMs = 0;
        const cv::Mat lPicture = ReadPicture(quorvex::engine::testing::DemoPicture(i));
        std::printf(" %zu", lEngine.Detect(lPicture, &lMs).size());
        // Adding 0.5 before the cast rounds to the nearest millisecond: 12.6 becomes 13. The times
        // are collected here because the face counts are already being printed on the same line.
        lTimes += " " + std::to_string(static_cast<int>(lMs + 0.5));
    }
    std::printf(" (face-api: 3 3 3 4 5 4); ms per picture%s\n", lTimes.c_str());
}

void EvalCrops(const fs::path &aDir, const char *aName, int32_t aPriority)
{
    if (!fs::is_directory(aDir))
        return;
    Engine lEngine(aPriority, 16, 10);
    int lTotal = 0, lWithFace = 0;
    for (const auto &lEntry : fs::recursive_directory_iterator(aDir)) {
        if (!lEntry.is_regular_file())
            continue;
        const cv::Mat lPicture = ReadPicture(lEntry.path());
        // Files that do not load as pictures stay out of the total, so they do not lower the
        // share.
        if (lPicture.empty())
            continue;
        ++lTotal;
        // Counts crops, not faces: a crop with three faces adds 1.
        lWithFace += lEngine.Detect(lPicture).empty() ? 0 : 1;
    }
    std::printf("%s (priority %d): face found in %d of %d (%.1f %%)\n", aName, aPriority, lWithFace, lTotal,
                lTotal ? 100.0 * lWithFace / lTotal : 0.0);
}

// The orientation code a face of a picture stored with an EXIF orientation tag carries, unrotated.
int32_t ExpectedOrient(int aExif)
{
    switch (aExif) {
    case 3:
    case 4: return FACE_ORIENT_180;
    case 5:
    case 6: return FACE_ORIENT_90;
    case 7:
    case 8: return FACE_ORIENT_270;
    default: return FACE_ORIENT_0;
    }
}

void EvalExif(const fs::path &aDir)
{
    Engine lEngine(FaceDet_OPF_0_HIGHER_EXT, 16, 10);
    int lTotal = 0, lRight = 0;
    std::string lDetail;
    for (const auto &lEntry : fs::directory_iterator(aDir)) {
        const std::string lName = lEntry.path().filename().string();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (lName.rfind("jpeg_exif_orientation_", 0) != 0)
            continue;
        const int lExif = quorvex::engine::testing::ExifOrientation(lEntry.path());
        const auto lFaces = lEngine.Detect(ReadPicture(lEntry.path()));
        ++lTotal;
        // Only the first face returned is compared, and the empty check must come before front().
        // A picture without a face counts as wrong.
        const bool lOk = !lFaces.empty() && lFaces.front().second == ExpectedOrient(lExif);
        lRight += lOk ? 1 : 0;
        // Each entry reads tag:code, or tag:none without a face, with "!" after a wrong one. The
        // tag is needed because directory order is unspecified.
        lDetail += " " + std::to_string(lExif) +
                   (lFaces.empty() ? ":none" : ":" + std::to_string(lFaces.front().second)) + (lOk ? "" : "!");
    }
    std::printf("EXIF-rotated pictures found at the right orientation: %d of %d (tag:code%s)\n", lRight, lTotal,
                lDetail.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    fs::path lData = quorvex::engine::testing::SharedDataDir();
    // Stopping one short of argc guarantees a value after --data. If the option is repeated the
    // last one wins, and other arguments are ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--data")
            lData = argv[++i];
    // The demo pictures do not depend on lData, so they run before the folder check, and a missing
    // folder still ends with status 0.
    EvalDemo(FaceDet_OPF_0_ONLY);
    EvalDemo(FaceDet_OPF_0_HIGHER_EXT);
    if (!fs::is_directory(lData)) {
        std::printf("no data folder at %s: only the demo pictures were evaluated\n", lData.c_str());
        return 0;
    }
    EvalDetect(lData, FaceDet_OPF_0_ONLY, 16);
    EvalDetect(lData, FaceDet_OPF_0_HIGHER_EXT, 16);
    EvalCrops(lData / "agegender", "agegender crops", FaceDet_OPF_0_ONLY);
    EvalCrops(lData / "agegender", "agegender crops", FaceDet_OPF_0_HIGHER_EXT);
    EvalCrops(lData / "verify", "verify crops", FaceDet_OPF_0_HIGHER_EXT);
    EvalExif(lData / "formats");
    return 0;
}
