// Evaluation command (not a test): detection that holds up to turned, cropped, enlarged, shrunk, grey,
// compressed and mirrored pictures, on ../shared/data/robust/pairs.csv (a,b,same,variant).
//
//   eval_robust [--pairs FILE] [--upright DIR]... [--no-upright] [--rule NAME=VALUE]...
//
// Each picture goes through the detection library with the product's settings (all orientations, scale 16,
// at most 10 faces); its first face goes through the recognition library, and a pair is judged the same
// person when FaceRec_FacePairMatching gives 50 or more (the command line's rule). Printed per variant: the
// share of same-person pairs judged the same, the share of pairs where a picture had no face, the false
// accepts of different-person pairs, and how often the first face of the variant picture (column b) has the
// orientation that undoes the applied turn (each variant picture without a face, or with the wrong
// orientation, is named). Then, for the upright pictures of ../shared/data/verify and
// ../shared/data/agegender (or each --upright DIR), the faces found and how many were reported turned.
// --rule changes one of the detection search's rules (engine/detect/SearchRules.h, e.g. check.margin=1.5), so
// that a rule can be fitted on this set; the changed rules are printed first.
#include "detect/SearchRules.h"
#include "face_detection.h"
#include "face_recognition.h"
#include "libraries/DetectionLibrary.h"
#include "support/CsvFile.h"
#include "support/PictureFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvex::engine;

namespace {

constexpr int32_t kBlock = 40 << 20;
constexpr float kSameScore = 50;

struct Found {
    int faces = 0;
    int turned = 0;                  // faces reported with an orientation other than upright
    int32_t orient = FACE_ORIENT_0;  // the first face's
    std::optional<std::vector<uint8_t>> feature;
};

// The product's detection and recognition engines, one picture at a time.
class Engines {
public:
    explicit Engines(const SearchRules &aRules) : FDetBlock(kBlock), FRecBlock(kBlock)
    {
        if (StartDetectionWithRules(FDetBlock.data(), kBlock, &FDet, FaceDet_OPF_0_HIGHER_EXT, 16, 10, aRules) !=
                MERR_NONE ||
            FaceRec_InitialEngine(FRecBlock.data(), kBlock, &FRec) != MERR_NONE)
            throw std::runtime_error("the engines did not start");
    }
    ~Engines()
    {
        FaceDet_UninitialFaceEngine(FDet);
        FaceRec_UninitialEngine(FRec);
    }
    Engines(const Engines &) = delete;
    Engines &operator=(const Engines &) = delete;

    // aWithFeature: also the first face's feature.
    Found Analyse(const fs::path &aFile, bool aWithFeature)
    {
        Found lFound;
        const cv::Mat lPicture = testing::ReadPicture(aFile);
        if (lPicture.empty())
            return lFound;
        IMG_OFFSCREEN lImage = testing::OffscreenOf(lPicture);
        LPFaceDet_FACERES lRes = nullptr;
        if (FaceDet_StillImageFaceDetection(FDet, &lImage, &lRes) != MERR_NONE || lRes->nFace < 1)
            return lFound;
        lFound.faces = lRes->nFace;
        for (int i = 0; i < lRes->nFace; ++i)
            lFound.turned += lRes->lfaceOrient[i] != FACE_ORIENT_0;
        lFound.orient = lRes->lfaceOrient[0];
        FaceRec_FACEINPUT lInput{lRes->rcFace[0], lRes->lfaceOrient[0]};
        FaceRec_FACEMODEL lModel{};
        if (aWithFeature && FaceRec_ExtractFRFeature(FRec, &lImage, &lInput, &lModel) == MERR_NONE)
            lFound.feature.emplace(lModel.pbFeature, lModel.pbFeature + lModel.lFeatureSize);
        return lFound;
    }

    std::optional<float> Score(const std::vector<uint8_t> &aA, const std::vector<uint8_t> &aB)
    {
        std::vector<uint8_t> lA = aA, lB = aB;  // the interface takes non-const pointers
        FaceRec_FACEMODEL lMA{lA.data(), static_cast<int32_t>(lA.size())},
            lMB{lB.data(), static_cast<int32_t>(lB.size())};
        float lScore = 0;
        if (FaceRec_FacePairMatching(FRec, &lMA, &lMB, &lScore) != MERR_NONE)
            return std::nullopt;
        return lScore;
    }

private:
    std::vector<unsigned char> FDetBlock, FRecBlock;
    MHandle FDet = nullptr, FRec = nullptr;
};

// The code that turns a variant's face upright: ImageMagick's -rotate turns clockwise.
int32_t ExpectedOrient(const std::string &aVariant)
{
    if (aVariant == "rot90")
        return FACE_ORIENT_270;
    if (aVariant == "rot270")
        return FACE_ORIENT_90;
    if (aVariant == "rot180")
        return FACE_ORIENT_180;
    return FACE_ORIENT_0;
}

struct Tally {
    int same = 0, judgedSame = 0, diff = 0, falseAccept = 0, pairs = 0, noFace = 0;
    std::set<std::string> variantPictures;
    int orientRight = 0, orientFound = 0;
};

double Share(int aPart, int aWhole)
{
    return aWhole ? static_cast<double>(aPart) / aWhole : 0;
}

void PrintTally(const std::string &aName, const Tally &aT)
{
    std::printf(
        "%-10s same %.3f (%d/%d)  no face %.3f (%d/%d)  false accepts %.3f (%d/%d)  orientation %.3f (%d/%d of %zu)\n",
        aName.c_str(), Share(aT.judgedSame, aT.same), aT.judgedSame, aT.same, Share(aT.noFace, aT.pairs), aT.noFace,
        aT.pairs, Share(aT.falseAccept, aT.diff), aT.falseAccept, aT.diff, Share(aT.orientRight, aT.orientFound),
        aT.orientRight, aT.orientFound, aT.variantPictures.size());
}

void EvaluatePairs(Engines &aEngines, const fs::path &aPairsFile)
{
    std::map<std::string, Found> lFound;
    auto lGet = [&](const std::string &aName) -> const Found & {
        auto lIt = lFound.find(aName);
        if (lIt == lFound.end())
            lIt = lFound.emplace(aName, aEngines.Analyse(aPairsFile.parent_path() / aName, true)).first;
        return lIt->second;
    };
    std::map<std::string, Tally> lTallies;
    Tally lAll, lUpright, lTurned;
    for (const auto &lRow : testing::ReadCsv(aPairsFile)) {
        if (lRow.size() < 4)
            continue;
        const std::string &lVariant = lRow[3];
        const Found &lA = lGet(lRow[0]);
        const Found &lB = lGet(lRow[1]);
        const bool lSame = lRow[2] == "1";
        const bool lHaveBoth = lA.feature && lB.feature;
        const std::optional<float> lScore = lHaveBoth ? aEngines.Score(*lA.feature, *lB.feature) : std::nullopt;
        const bool lJudgedSame = lScore && *lScore >= kSameScore;
        const bool lNewPicture = !lTallies[lVariant].variantPictures.count(lRow[1]);
        const bool lRightOrient = lB.faces > 0 && lB.orient == ExpectedOrient(lVariant);
        for (Tally *lT :
             {&lTallies[lVariant], &lAll, ExpectedOrient(lVariant) == FACE_ORIENT_0 ? &lUpright : &lTurned}) {
            ++lT->pairs;
            lT->noFace += !lHaveBoth;
            (lSame ? lT->same : lT->diff) += 1;
            if (lSame)
                lT->judgedSame += lJudgedSame;
            else
                lT->falseAccept += lJudgedSame;
            if (lNewPicture) {
                lT->orientFound += lB.faces > 0;
                lT->orientRight += lRightOrient;
            }
            lT->variantPictures.insert(lRow[1]);
        }
        if (lNewPicture && lB.faces > 0 && !lRightOrient)
            std::printf("  orientation %d, not %d: %s\n", lB.orient, ExpectedOrient(lVariant), lRow[1].c_str());
        if (lNewPicture && lB.faces == 0)
            std::printf("  no face: %s\n", lRow[1].c_str());
    }
    std::printf("%zu pictures\n", lFound.size());
    for (const auto &[lName, lT] : lTallies)
        PrintTally(lName, lT);
    PrintTally("upright", lUpright);
    PrintTally("turned", lTurned);
    PrintTally("all", lAll);
}

// Faces found and faces reported turned over every picture below aDir.
void EvaluateUpright(Engines &aEngines, const fs::path &aDir)
{
    int lPictures = 0, lWithFace = 0, lFaces = 0, lTurned = 0;
    for (const auto &lEntry : fs::recursive_directory_iterator(aDir)) {
        if (!lEntry.is_regular_file() || lEntry.path().extension() == ".csv" || lEntry.path().extension() == ".md")
            continue;
        const Found lFound = aEngines.Analyse(lEntry.path(), false);
        ++lPictures;
        lWithFace += lFound.faces > 0;
        lFaces += lFound.faces;
        lTurned += lFound.turned;
        if (lFound.turned)
            std::printf("  %d turned: %s\n", lFound.turned, lEntry.path().c_str());
    }
    std::printf("%-40s pictures %d  with a face %.3f (%d)  faces %d  turned %d\n", aDir.c_str(), lPictures,
                Share(lWithFace, lPictures), lWithFace, lFaces, lTurned);
}

}  // namespace

int main(int argc, char **argv)
{
    fs::path lPairs = testing::SharedDataDir() / "robust" / "pairs.csv";
    std::vector<fs::path> lUpright;
    bool lNoUpright = false;
    SearchRules lRules;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pairs") && i + 1 < argc)
            lPairs = argv[++i];
        else if (!std::strcmp(argv[i], "--upright") && i + 1 < argc)
            lUpright.emplace_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-upright"))
            lNoUpright = true;
        else if (!std::strcmp(argv[i], "--rule") && i + 1 < argc && SetRule(lRules, argv[i + 1]))
            std::printf("rule %s\n", argv[++i]);
        else {
            std::fprintf(stderr, "usage: eval_robust [--pairs FILE] [--upright DIR]... [--no-upright] "
                                 "[--rule NAME=VALUE]...\nrules:");
            for (const std::string &lName : RuleNames())
                std::fprintf(stderr, " %s", lName.c_str());
            std::fprintf(stderr, "\n");
            return 2;
        }
    }
    if (lUpright.empty() && !lNoUpright)
        lUpright = {testing::SharedDataDir() / "verify" / "img", testing::SharedDataDir() / "agegender" / "img"};
    Engines lEngines(lRules);
    if (!lPairs.empty() && lPairs != "-")
        EvaluatePairs(lEngines, lPairs);
    for (const fs::path &lDir : lUpright)
        EvaluateUpright(lEngines, lDir);
    return 0;
}
