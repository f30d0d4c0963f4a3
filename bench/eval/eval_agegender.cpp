// Evaluation command (not a test): age and gender on ../shared/data/agegender/labels.csv.
//
//   eval_agegender [--labels FILE] [--study]
//
// Each picture goes through the detection library (the product's settings); its largest face goes through
// AgeEst_AgeEstimation_StaticImage and GenderEst_GenderEstimation_StaticImage. Printed: the share of pictures
// with a face, the age's mean absolute error and the gender accuracy over those (an unknown gender counts as
// wrong), and the share of unknown genders. --study compares the crops and mirroring on the engine's
// internals, and the gender accuracy and unknown share at several confidence levels.
#include "attributes/FaceAttributes.h"
#include "age_estimation.h"
#include "face_detection.h"
#include "gender_estimation.h"
#include "support/CsvFile.h"
#include "support/PictureFile.h"
#include "runtime/ModelFolder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvex::engine;

namespace {

// Measures how well ages and genders are estimated on a list of labelled pictures. Each label row
// becomes a Sample that the stages fill in turn: main loads the picture, DetectLargest adds the
// face and its orientation, and both the library run and Study read them. Detection therefore has
// to come first, and a sample whose face is still empty is passed over by both. Results are summed
// in a Figures, which Print turns into averages. Engine owns the memory and handle of each library
// engine for as long as its scope lasts.
struct Sample {
    std::string file;
    int age;
    int gender;  // 0 male, 1 female
    cv::Mat picture;
    // Stays empty when the picture is empty, detection fails or no face is found.
    std::optional<IMG_RECT> face;
    int32_t orient = FACE_ORIENT_0;
};

// Rows with fewer than three fields are skipped. In the others the second and third fields must
// start with a number, as std::stoi throws otherwise and nothing here catches it.
std::vector<Sample> ReadLabels(const fs::path &aFile)
{
    std::vector<Sample> lSamples;
    for (const auto &lRow : testing::ReadCsv(aFile))
        if (lRow.size() >= 3)
            lSamples.push_back({lRow[0], std::stoi(lRow[1]), std::stoi(lRow[2]), {}, std::nullopt});
    return lSamples;
}

// The block of one library engine, freed with it.
class Engine {
public:
    using Init = MRESULT (*)(MPVoid, int32_t, MHandle *);
    using Uninit = MRESULT (*)(MHandle);
    Engine(Init aInit, Uninit aUninit, int32_t aBlock)
        : FBlock(std::malloc(static_cast<size_t>(aBlock))), FUninit(aUninit)
    {
        if (aInit(FBlock, aBlock, &FHandle) != MERR_NONE)
            throw std::runtime_error("engine did not start");
    }
    ~Engine()
    {
        // The engine is shut down before its block goes, since it was started inside that memory.
        FUninit(FHandle);
        std::free(FBlock);
    }
    MHandle Handle() const { return FHandle; }

private:
    void *FBlock;
    Uninit FUninit;
    MHandle FHandle = nullptr;
};

// Binds the detector's three extra arguments, so that its start function fits the Init signature
// Engine expects.
MRESULT InitDetection(MPVoid aMem, int32_t aSize, MHandle *aHandle)
{
    return FaceDet_InitialFaceEngine(aMem, aSize, aHandle, FaceDet_OPF_0_HIGHER_EXT, 16, 10);
}

void DetectLargest(std::vector<Sample> &aSamples)
{
    // 40 << 20 is 41,943,040 bytes (40 MiB), well within the int32_t that carries the size.
    Engine lDetection(InitDetection, FaceDet_UninitialFaceEngine, 40 << 20);
    for (Sample &lSample : aSamples) {
        if (lSample.picture.empty())
            continue;
        IMG_OFFSCREEN lImage = testing::OffscreenOf(lSample.picture);
        LPFaceDet_FACERES lRes = nullptr;
        if (FaceDet_StillImageFaceDetection(lDetection.Handle(), &lImage, &lRes) != MERR_NONE)
            continue;
        for (int i = 0; i < lRes->nFace; ++i) {
            const IMG_RECT &lR = lRes->rcFace[i];
            const auto lArea = [](const IMG_RECT &aR) {
                // The width is widened before the multiplication, so the product is computed in 64
                // bits.
                return static_cast<int64_t>(aR.right - aR.left) * (aR.bottom - aR.top);
            };
            // The comparison is strict, so the first of equally large faces stays: with areas 400,
            // 900 and 900 the second is kept.
            if (!lSample.face || lArea(lR) > lArea(*lSample.face)) {
                lSample.face = lR;
                // Must change together with the box: the estimators are given both as one face.
                lSample.orient = lRes->lfaceOrient[i];
            }
        }
    }
}

// Running sums over the faces that got an estimate; ageError is the total of absolute errors in
// years, not yet a mean.
struct Figures {
    int faces = 0, genderRight = 0, genderUnknown = 0;
    double ageError = 0;
};

// The face share is taken over all samples, the age and gender figures over the faces: 190 faces
// of 200 samples with an ageError of 760 give 0.950 and an MAE of 4.00. Without faces these two
// are 0/0 in floating point and print as NaN. The last figure is a plain count.
void Print(const char *aName, const Figures &aF, size_t aSamples)
{
    std::printf("%-34s faces %3d/%zu (%.3f)  age MAE %.2f  gender %.4f  unknown %d\n", aName, aF.faces, aSamples,
                static_cast<double>(aF.faces) / static_cast<double>(aSamples), aF.ageError / aF.faces,
                static_cast<double>(aF.genderRight) / aF.faces, aF.genderUnknown);
}

void Study(const std::vector<Sample> &aSamples)
{
    struct Variant {
        const char *name;
        AttributeOptions options;
    };
    const ChipSpec lChip{112, 0.25, ChipTemplate::Dlib68};
    const ChipSpec lTight{112, 0.15, ChipTemplate::Dlib68};
    const std::vector<Variant> lVariants = {
        {"landmark box +20%", {true, false, lChip, false, 1}},
        {"landmark box +20% mirror", {true, false, lChip, true, 1}},
        {"aligned dlib68 pad 0.25 mirror", {false, true, lChip, true, 1}},
        {"aligned dlib68 pad 0.15 mirror", {false, true, lTight, true, 1}},
        {"box + aligned 0.15 mirror", {true, true, lTight, true, 1}},
        {"2 passes: landmark box +20%", {true, false, lChip, false, 2}},
        {"2 passes: landmark box +20% mirror", {true, false, lChip, true, 2}},
        {"2 passes: aligned 0.15 mirror", {false, true, lTight, true, 2}},
        {"2 passes: box + aligned 0.15 mirror", {true, true, lTight, true, 2}},
    };
    for (const Variant &lVariant : lVariants) {
        Figures lF;
        std::vector<std::pair<double, bool>> lGender;  // confidence, right
        for (const Sample &lSample : aSamples) {
            if (!lSample.face)
                continue;
            const IMG_RECT &lR = *lSample.face;
            // Clips the box to the picture, as a detected face may reach past its edge: left -5
            // and right 95 become x 0 and width 95.
            const cv::Rect lBox = cv::Rect(lR.left, lR.top, lR.right - lR.left, lR.bottom - lR.top) &
                                  cv::Rect(0, 0, lSample.picture.cols, lSample.picture.rows);
            const AttributeEstimate lEst = EstimateAttributes(LoadAttributeNets(ModelFolder()), lSample.picture, lBox,
                                                              lSample.orient, lVariant.options);
            // A failed estimate leaves the face out of this variant's figures, so the variants may
            // be averaged over different numbers of faces.
            if (!lEst.valid)
                continue;
            ++lF.faces;
            // Rounds to whole years, at least 1: an estimate of 0.3 becomes 1, which against a
            // label of 3 is an error of 2.
            lF.ageError += std::abs(std::max(1.0, std::round(lEst.age)) - lSample.age);
            const bool lFemale = lEst.female > 0.5;
            lF.genderRight += lFemale == (lSample.gender == 1);
            // Confidence is the probability of the likelier gender, hence at least 0.5: a female
            // value of 0.2 is male at 0.8.
            lGender.emplace_back(std::max(lEst.female, 1 - lEst.female), lFemale == (lSample.gender == 1));
        }
        Print(lVariant.name, lF, aSamples.size());
        // Re-scores the stored estimates without running the networks again. Unknowns stay in the
        // divisor and so count as wrong: four right answers at 0.52, 0.65, 0.75 and 0.95 give 2
        // unknown and 0.5 right at level 0.7.
        for (const double lLevel : {0.55, 0.6, 0.7, 0.8}) {
            int lRight = 0, lUnknown = 0;
            for (const auto &[lConfidence, lIsRight] : lGender) {
                lUnknown += lConfidence < lLevel;
                lRight += lConfidence >= lLevel && lIsRight;
            }
            std::printf("    unknown below %.2f: %d unknown, gender right %.4f of all faces\n", lLevel, lUnknown,
                        static_cast<double>(lRight) / static_cast<double>(lGender.size()));
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    fs::path lLabels = testing::SharedDataDir() / "agegender" / "labels.csv";
    bool lStudy = false;
    for (int i = 1; i < argc; ++i) {
        // A trailing --labels without a value fails this test and ends in the usage message.
        if (!std::strcmp(argv[i], "--labels") && i + 1 < argc)
            lLabels = argv[++i];
        else if (!std::strcmp(argv[i], "--study"))
            lStudy = true;
        else {
            std::fprintf(stderr, "usage: eval_agegender [--labels FILE] [--study]\n");
            return 2;
        }
    }
    std::vector<Sample> lSamples = ReadLabels(lLabels);
    if (lSamples.empty()) {
        std::fprintf(stderr, "no labels in %s\n", lLabels.c_str());
        return 1;
    }
    // File names are taken relative to the folder of the labels file, so --labels moves the
    // pictures along with it.
    for (Sample &lSample : lSamples)
        lSample.picture = testing::ReadPicture(lLabels.parent_path() / lSample.file);
    DetectLargest(lSamples);
    if (lStudy)
        Study(lSamples);

    Engine lAge(AgeEst_InitAgeEngine, AgeEst_UninitAgeEngine, 30 << 20);
    Engine lGender(GenderEst_InitGenderEngine, GenderEst_UninitGenderEngine, 30 << 20);
    Figures lF;
    for (Sample &lSample : lSamples) {
        if (!lSample.face)
            continue;
        IMG_OFFSCREEN lImage = testing::OffscreenOf(lSample.picture);
        IMG_RECT lRect = *lSample.face;
        int32_t lOrient = lSample.orient;
        // The inputs point at the local rectangle and orientation, which must outlive both calls;
        // the 1 is the number of faces.
        AgeEst_AGEFACEINPUT lAgeIn{&lRect, &lOrient, 1};
        AgeEst_AGERESULT lAgeRes{};
        GenderEst_GENDERFACEINPUT lGenderIn{&lRect, &lOrient, 1};
        GenderEst_GENDERRESULT lGenderRes{};
        // The result arrays are read after both calls succeeded and reported one face. An age of 0
        // counts as no estimate. A face dropped here also lowers the printed face share, and it is
        // dropped for age and gender alike, so both cover the same faces.
        if (AgeEst_AgeEstimation_StaticImage(lAge.Handle(), &lImage, &lAgeIn, &lAgeRes) != MERR_NONE ||
            GenderEst_GenderEstimation_StaticImage(lGender.Handle(), &lImage, &lGenderIn, &lGenderRes) != MERR_NONE ||
            lAgeRes.lFaceNumber != 1 || lGenderRes.lFaceNumber != 1 || lAgeRes.pAgeResultArray[0] == 0)
            continue;
        ++lF.faces;
        lF.ageError += std::abs(lAgeRes.pAgeResultArray[0] - lSample.age);
        lF.genderRight += lGenderRes.pGenderResultArray[0] == lSample.gender;
        lF.genderUnknown += lGenderRes.pGenderResultArray[0] == GENDER_UNKNOWN;
    }
    Print("the libraries", lF, lSamples.size());
    return 0;
}
