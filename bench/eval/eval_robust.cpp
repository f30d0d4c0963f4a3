// Evaluation command (not a test): detection that holds up to turned, cropped, enlarged, shrunk, grey,
// compressed and mirrored pictures, on ../shared/data/robust/pairs.csv (a,b,same,variant).
//
//   eval_robust [--pairs FILE] [--upright DIR]... [--no-upright] [--half A|B] [--variant NAME]...
//               [--shape-study FILE] [--cut-big] [--rule NAME=VALUE]...
//
// Each picture goes through the detection library with the product's settings (all orientations, scale 16,
// at most 10 faces); its first face goes through the recognition library, and a pair is judged the same
// person when FaceRec_FacePairMatching gives 50 or more (the command line's rule). Printed per variant: the
// share of same-person pairs judged the same, the share of pairs where a picture had no face, the false
// accepts of different-person pairs, and how often the first face of the variant picture (column b) has the
// orientation that undoes the applied turn (each variant picture without a face, or with the wrong
// orientation, and each same-person pair judged different is named). Then, for the upright pictures of
// ../shared/data/verify and ../shared/data/agegender (or each --upright DIR), the faces found and how many were
// reported turned.
//
// Every figure is given per half of the dev people, so that a rule fitted on one half is checked on the
// other: the people (verify/identities.csv; each age/gender crop is its own person) sorted by name and dealt
// alternately to halves A and B. A variant picture belongs to the person of the original it is paired with as
// the same person. --half restricts the run to one half, --variant to some variants (while fitting a rule).
// --shape-study writes, per picture, what the landmark network makes of its first face in each orientation
// (see ShapeStudy), to judge that evidence on.
// --cut-big runs, instead of the pairs, the study of big faces cut by the picture's edge beside a small face
// (see CutBigStudy), per half; --variant then names edges (left, right, top, bottom).
// --rule changes one of the detection search's rules (engine/detect/SearchRules.h, e.g. check.margin=1.5), so
// that a rule can be fitted on this set; the changed rules are printed first.
#include "detect/ViewGeometry.h"
#include "detect/SearchRules.h"
#include "face_detection.h"
#include "face_recognition.h"
#include "landmarks/FaceRegion.h"
#include "recognition/FaceAlignment.h"
#include "libraries/DetectionLibrary.h"
#include "nets/FaceNet.h"
#include "nets/LandmarkNet.h"
#include "runtime/ModelFolder.h"
#include "support/CsvFile.h"
#include "support/PictureFile.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    IMG_RECT box{};                  // the first face's
    std::vector<IMG_RECT> boxes;     // every face's, the first first
    std::vector<int32_t> orients;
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
        return Analyse(testing::ReadPicture(aFile), aWithFeature);
    }

    Found Analyse(const cv::Mat &aPicture, bool aWithFeature)
    {
        Found lFound;
        if (aPicture.empty())
            return lFound;
        IMG_OFFSCREEN lImage = testing::OffscreenOf(aPicture);
        LPFaceDet_FACERES lRes = nullptr;
        if (FaceDet_StillImageFaceDetection(FDet, &lImage, &lRes) != MERR_NONE || lRes->nFace < 1)
            return lFound;
        lFound.faces = lRes->nFace;
        for (int i = 0; i < lRes->nFace; ++i) {
            lFound.turned += lRes->lfaceOrient[i] != FACE_ORIENT_0;
            lFound.boxes.push_back(lRes->rcFace[i]);
            lFound.orients.push_back(lRes->lfaceOrient[i]);
        }
        lFound.orient = lRes->lfaceOrient[0];
        lFound.box = lRes->rcFace[0];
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

// --shape-study: what the landmark network makes of each picture's first face seen in each orientation, as
// evidence for judging orientations: UprightMisfit of its points, and how far they drift in the picture (root
// mean square, in shares of the face's side) when the view moves by a tenth of the face's side along both
// axes (near 0 where the points follow the face, near 0.14 where they keep their place in the view), and
// their MirrorGap (how they part from the points on the view's mirror image). One CSV line per picture, for
// surroundings of 1 and 1.5 times the face's longer side.
class ShapeStudy {
public:
    explicit ShapeStudy(const fs::path &aFile)
        : FOut(aFile), FLandmarks(SharedFaceNet(FaceNetKind::Landmarks, ModelFolder()))
    {
        FOut << "half,variant,file,expected,found,width,height";
        for (const double lSurround : kSurrounds)
            for (const int32_t lOrient : kAllOrients)
                FOut << ",m" << lSurround << "_" << lOrient << ",d" << lSurround << "_" << lOrient << ",g" << lSurround
                     << "_" << lOrient;
        FOut << "\n";
    }

    void Add(const std::string &aHalf, const std::string &aVariant, const fs::path &aFile, int32_t aExpected,
             const Found &aFound)
    {
        if (aFound.faces < 1)
            return;
        const cv::Mat lPicture = testing::ReadPicture(aFile);
        const Detection lFace{static_cast<double>(aFound.box.left),
                              static_cast<double>(aFound.box.top),
                              static_cast<double>(aFound.box.right),
                              static_cast<double>(aFound.box.bottom),
                              1,
                              aFound.orient};
        const double lSide = std::max(lFace.right - lFace.left, lFace.bottom - lFace.top);
        FOut << aHalf << "," << aVariant << "," << aFile.filename().string() << "," << aExpected << "," << aFound.orient
             << "," << lFace.right - lFace.left << "," << lFace.bottom - lFace.top;
        for (const double lSurround : kSurrounds) {
            const cv::Rect lRegion = SurroundOf(lFace, lSurround);
            const int lStep = static_cast<int>(std::lround(kShift * lSide));
            for (const int32_t lOrient : kAllOrients) {
                const std::vector<Detection> lHere = MarksOnView(lPicture, {lRegion, lOrient});
                const std::vector<Detection> lThere =
                    MarksOnView(lPicture, {lRegion + cv::Point(lStep, lStep), lOrient});
                double lSum = 0;
                for (size_t k = kFirstMark; k < lHere.size(); ++k)
                    lSum += std::pow(lHere[k].left - lThere[k].left, 2) + std::pow(lHere[k].top - lThere[k].top, 2);
                FOut << "," << 1 - lHere[0].score << ","
                     << std::sqrt(lSum / static_cast<double>(lHere.size() - kFirstMark)) / lSide << ","
                     << lHere[1].score;
            }
        }
        FOut << "\n";
    }

private:
    // The network's misfit and mirror gap as the scores of two finds, then its points as finds of no size
    // (from kFirstMark on), all in picture coordinates: they map back from the view as any find does.
    std::vector<Detection> MarksOnView(const cv::Mat &aPicture, const View &aView)
    {
        const Detector lMarks = [this](const cv::Mat &aInput) {
            const Landmarks68 lPoints = LandmarksInCrop(FLandmarks->Run(aInput).at(0), aInput.cols, aInput.rows);
            const Landmarks68 lMirrored =
                LandmarksInCrop(FLandmarks->Run(aInput, true).at(0), aInput.cols, aInput.rows);
            const double lGap = MirrorGap(lPoints, lMirrored, aInput.cols, std::max(aInput.cols, aInput.rows));
            std::vector<Detection> lFinds{{0, 0, 0, 0, 1 - UprightMisfit(lPoints), FACE_ORIENT_0},
                                          {0, 0, 0, 0, lGap, FACE_ORIENT_0}};
            for (const cv::Point2d &lPoint : lPoints.points)
                lFinds.push_back({lPoint.x, lPoint.y, lPoint.x, lPoint.y, 1, FACE_ORIENT_0});
            return lFinds;
        };
        return DetectInView(aPicture, aView, FLandmarks->InputSize(), lMarks);
    }

    static constexpr double kSurrounds[] = {1.0, 1.5};
    static constexpr double kShift = 0.1;
    static constexpr size_t kFirstMark = 2;
    std::ofstream FOut;
    std::shared_ptr<FaceNet> FLandmarks;
};

// The dev people in two fixed halves (see the header): "A" or "B" per picture of verify/ and agegender/.
class PeopleHalves {
public:
    explicit PeopleHalves(const fs::path &aData)
    {
        for (const auto &lRow : testing::ReadCsv(aData / "verify" / "identities.csv"))
            if (lRow.size() >= 2)
                FPerson[Key(aData / "verify" / lRow[0])] = lRow[1];
        for (const auto &lRow : testing::ReadCsv(aData / "agegender" / "labels.csv"))
            if (!lRow.empty())
                FPerson[Key(aData / "agegender" / lRow[0])] = "crop " + lRow[0];
        std::set<std::string> lPeople;
        for (const auto &[lPicture, lPerson] : FPerson)
            lPeople.insert(lPerson);
        bool lA = true;
        for (const std::string &lPerson : lPeople) {
            FHalf[lPerson] = lA ? "A" : "B";
            lA = !lA;
        }
    }

    // "?" for a picture of nobody known.
    std::string HalfOf(const fs::path &aPicture) const
    {
        const auto lPerson = FPerson.find(Key(aPicture));
        return lPerson == FPerson.end() ? "?" : FHalf.at(lPerson->second);
    }

private:
    static std::string Key(const fs::path &aPicture) { return fs::weakly_canonical(aPicture).string(); }

    std::map<std::string, std::string> FPerson, FHalf;
};

// What a run looks at: one half of the people or both, some variants or all.
struct Selection {
    std::string half;  // empty: both
    std::set<std::string> variants;

    bool Takes(const std::string &aHalf) const { return half.empty() || aHalf == half; }
    bool TakesVariant(const std::string &aVariant) const { return variants.empty() || variants.count(aVariant); }
};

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
        "%-12s same %.3f (%d/%d)  no face %.3f (%d/%d)  false accepts %.3f (%d/%d)  orientation %.3f (%d/%d of %zu)\n",
        aName.c_str(), Share(aT.judgedSame, aT.same), aT.judgedSame, aT.same, Share(aT.noFace, aT.pairs), aT.noFace,
        aT.pairs, Share(aT.falseAccept, aT.diff), aT.falseAccept, aT.diff, Share(aT.orientRight, aT.orientFound),
        aT.orientRight, aT.orientFound, aT.variantPictures.size());
}

// The half of each variant picture: its same-person original's.
std::map<std::string, std::string> VariantHalves(const std::vector<std::vector<std::string>> &aRows,
                                                 const fs::path &aDir, const PeopleHalves &aHalves)
{
    std::map<std::string, std::string> lHalf;
    for (const auto &lRow : aRows)
        if (lRow.size() >= 4 && lRow[2] == "1")
            lHalf[lRow[1]] = aHalves.HalfOf(aDir / lRow[0]);
    return lHalf;
}

void EvaluatePairs(Engines &aEngines, const fs::path &aPairsFile, const PeopleHalves &aHalves,
                   const Selection &aSelection, ShapeStudy *aStudy)
{
    const auto lRows = testing::ReadCsv(aPairsFile);
    const std::map<std::string, std::string> lHalfOf = VariantHalves(lRows, aPairsFile.parent_path(), aHalves);
    std::map<std::string, Found> lFound;
    auto lGet = [&](const std::string &aName) -> const Found & {
        auto lIt = lFound.find(aName);
        if (lIt == lFound.end())
            lIt = lFound.emplace(aName, aEngines.Analyse(aPairsFile.parent_path() / aName, true)).first;
        return lIt->second;
    };
    std::map<std::string, Tally> lTallies;
    for (const auto &lRow : lRows) {
        if (lRow.size() < 4 || !aSelection.TakesVariant(lRow[3]))
            continue;
        const std::string &lVariant = lRow[3];
        const auto lHalfIt = lHalfOf.find(lRow[1]);
        const std::string lHalf = lHalfIt == lHalfOf.end() ? "?" : lHalfIt->second;
        if (!aSelection.Takes(lHalf))
            continue;
        const Found &lA = lGet(lRow[0]);
        const Found &lB = lGet(lRow[1]);
        const bool lSame = lRow[2] == "1";
        const bool lHaveBoth = lA.feature && lB.feature;
        const std::optional<float> lScore = lHaveBoth ? aEngines.Score(*lA.feature, *lB.feature) : std::nullopt;
        const bool lJudgedSame = lScore && *lScore >= kSameScore;
        const bool lNewPicture = !lTallies[lHalf + " " + lVariant].variantPictures.count(lRow[1]);
        const bool lRightOrient = lB.faces > 0 && lB.orient == ExpectedOrient(lVariant);
        const std::string lKind = ExpectedOrient(lVariant) == FACE_ORIENT_0 ? "upright" : "turned";
        if (aStudy && lNewPicture)
            aStudy->Add(lHalf, lVariant, aPairsFile.parent_path() / lRow[1], ExpectedOrient(lVariant), lB);
        for (const std::string &lName : {lVariant, lKind, std::string("all")}) {
            Tally &lT = lTallies[lHalf + " " + lName];
            ++lT.pairs;
            lT.noFace += !lHaveBoth;
            (lSame ? lT.same : lT.diff) += 1;
            if (lSame)
                lT.judgedSame += lJudgedSame;
            else
                lT.falseAccept += lJudgedSame;
            if (lNewPicture) {
                lT.orientFound += lB.faces > 0;
                lT.orientRight += lRightOrient;
            }
            lT.variantPictures.insert(lRow[1]);
        }
        if (lNewPicture && lB.faces > 0 && !lRightOrient)
            std::printf("  %s orientation %d, not %d: %s\n", lHalf.c_str(), lB.orient, ExpectedOrient(lVariant),
                        lRow[1].c_str());
        if (lNewPicture && lB.faces == 0)
            std::printf("  %s no face: %s\n", lHalf.c_str(), lRow[1].c_str());
        if (lSame && lHaveBoth && !lJudgedSame)
            std::printf("  %s judged different: %s, %s\n", lHalf.c_str(), lRow[0].c_str(), lRow[1].c_str());
    }
    std::printf("%zu pictures\n", lFound.size());
    for (const auto &[lName, lT] : lTallies)
        PrintTally(lName, lT);
}

// Per half: the pictures below aDir, those with a face, the faces found and those reported turned.
void EvaluateUpright(Engines &aEngines, const fs::path &aDir, const PeopleHalves &aHalves, const Selection &aSelection,
                     ShapeStudy *aStudy)
{
    struct Count {
        int pictures = 0, withFace = 0, faces = 0, turned = 0;
    };
    std::map<std::string, Count> lCounts;
    for (const auto &lEntry : fs::recursive_directory_iterator(aDir)) {
        if (!lEntry.is_regular_file() || lEntry.path().extension() == ".csv" || lEntry.path().extension() == ".md")
            continue;
        const std::string lHalf = aHalves.HalfOf(lEntry.path());
        if (!aSelection.Takes(lHalf))
            continue;
        const Found lFound = aEngines.Analyse(lEntry.path(), false);
        if (aStudy)
            aStudy->Add(lHalf, "original", lEntry.path(), FACE_ORIENT_0, lFound);
        Count &lC = lCounts[lHalf];
        ++lC.pictures;
        lC.withFace += lFound.faces > 0;
        lC.faces += lFound.faces;
        lC.turned += lFound.turned;
        if (lFound.turned)
            std::printf("  %s %d turned: %s\n", lHalf.c_str(), lFound.turned, lEntry.path().c_str());
    }
    for (const auto &[lHalf, lC] : lCounts)
        std::printf("%s %-40s pictures %d  with a face %.3f (%d)  faces %d  turned %d\n", lHalf.c_str(), aDir.c_str(),
                    lC.pictures, Share(lC.withFace, lC.pictures), lC.withFace, lC.faces, lC.turned);
}

// --cut-big: a face about half the picture's width, cut by one of its edges, beside a small face, as a close
// photo of a parent with a child. Each verify/ picture whose face leaves room around it (its box at most
// kRoomShare of the picture's width) is the big face: a window 2.2 × 1.65 times its box width, placed so that
// an edge cuts the box by a tenth, a fifth or three tenths, enlarged to 960 × 720 (the picture's own pixels
// mirrored where the window leaves it); compositions that cut the eyes, nose or mouth (landmarks 27-67) are
// left out. The small face is an age/gender crop of the same half, 0.25 box widths in the other half of the
// picture. Per half and edge: the big face found (a reported box overlapping its box, clipped, by IoU 0.4),
// first and upright; the small face found (a box centred on it); the first face judged the same person as the
// big face's original picture.
class CutBigStudy {
public:
    CutBigStudy(Engines &aEngines, const fs::path &aData, const PeopleHalves &aHalves)
        : FEngines(aEngines), FLandmarks(SharedFaceNet(FaceNetKind::Landmarks, ModelFolder()))
    {
        for (const auto &lRow : testing::ReadCsv(aData / "agegender" / "labels.csv"))
            if (!lRow.empty() && lRow[0] != "file")
                FSmall[aHalves.HalfOf(aData / "agegender" / lRow[0])].push_back(aData / "agegender" / lRow[0]);
    }

    void Run(const fs::path &aData, const PeopleHalves &aHalves, const Selection &aSelection)
    {
        std::map<std::string, size_t> lNextSmall;
        for (const auto &lRow : testing::ReadCsv(aData / "verify" / "identities.csv")) {
            if (lRow.empty() || lRow[0] == "file")
                continue;
            const fs::path lFile = aData / "verify" / lRow[0];
            const std::string lHalf = aHalves.HalfOf(lFile);
            if (!aSelection.Takes(lHalf) || FSmall[lHalf].empty())
                continue;
            const cv::Mat lPicture = testing::ReadPicture(lFile);
            const Found lSource = FEngines.Analyse(lPicture, true);
            if (lSource.faces < 1 || !lSource.feature)
                continue;
            const cv::Rect lBox = RectOf(lSource.box);
            if (lBox.width > kRoomShare * lPicture.cols) {
                ++FNoRoom;
                continue;
            }
            const Landmarks68 lMarks =
                UprightLandmarks(*FLandmarks, lPicture, UprightFrame(lPicture.size(), FACE_ORIENT_0), lBox);
            for (const Edge &lEdge : kEdges) {
                if (!aSelection.TakesVariant(lEdge.name))
                    continue;
                for (const double lCut : kCuts) {
                    const std::vector<fs::path> &lSmalls = FSmall[lHalf];
                    const cv::Mat lSmall = testing::ReadPicture(lSmalls[lNextSmall[lHalf]++ % lSmalls.size()]);
                    Compose(lHalf, lEdge, lCut, lFile, lPicture, lBox, lMarks, lSmall, *lSource.feature);
                }
            }
        }
        std::printf("cut-big: %d sources without room around the face, %d compositions cutting the features\n", FNoRoom,
                    FCutFeatures);
        for (const auto &[lName, lT] : FTallies)
            std::printf("%-14s pictures %d  big found %.3f (%d)  big first %.3f (%d)  big upright %.3f (%d)  small "
                        "found %.3f (%d)  judged same %.3f (%d)\n",
                        lName.c_str(), lT.pictures, Share(lT.bigFound, lT.pictures), lT.bigFound,
                        Share(lT.bigFirst, lT.pictures), lT.bigFirst, Share(lT.bigUpright, lT.pictures), lT.bigUpright,
                        Share(lT.smallFound, lT.pictures), lT.smallFound, Share(lT.judgedSame, lT.pictures),
                        lT.judgedSame);
    }

private:
    // Where an edge cuts the big face: its window's top left corner, given the box and the window's size and
    // the cut's share of the box; the small face's centre across the picture's width.
    struct Edge {
        const char *name;
        cv::Point2d (*corner)(const cv::Rect2d &aBox, cv::Size2d aWindow, double aCut);
        double smallX;
    };
    static constexpr Edge kEdges[] = {
        {"left",
         [](const cv::Rect2d &aB, cv::Size2d aW, double aCut) {
             return cv::Point2d(aB.x + aCut * aB.width, aB.y + aB.height / 2 - aW.height / 2);
         },
         0.78},
        {"right",
         [](const cv::Rect2d &aB, cv::Size2d aW, double aCut) {
             return cv::Point2d(aB.br().x - aCut * aB.width - aW.width, aB.y + aB.height / 2 - aW.height / 2);
         },
         0.22},
        {"top",
         [](const cv::Rect2d &aB, cv::Size2d aW, double aCut) {
             return cv::Point2d(aB.x + aB.width / 2 - 0.3 * aW.width, aB.y + aCut * aB.height);
         },
         0.78},
        {"bottom",
         [](const cv::Rect2d &aB, cv::Size2d aW, double aCut) {
             return cv::Point2d(aB.x + aB.width / 2 - 0.3 * aW.width, aB.br().y - aCut * aB.height - aW.height);
         },
         0.78},
    };
    static constexpr double kCuts[] = {0.1, 0.2, 0.3};
    static constexpr double kRoomShare = 0.6;
    static constexpr int kWidth = 960, kHeight = 720;

    struct CutTally {
        int pictures = 0, bigFound = 0, bigFirst = 0, bigUpright = 0, smallFound = 0, judgedSame = 0;
    };

    static cv::Rect RectOf(const IMG_RECT &aR) { return {aR.left, aR.top, aR.right - aR.left, aR.bottom - aR.top}; }

    static double IouOf(const cv::Rect2d &aA, const cv::Rect2d &aB)
    {
        const double lInter = (aA & aB).area();
        return lInter > 0 ? lInter / (aA.area() + aB.area() - lInter) : 0;
    }

    void Compose(const std::string &aHalf, const Edge &aEdge, double aCut, const fs::path &aFile,
                 const cv::Mat &aPicture, const cv::Rect &aBox, const Landmarks68 &aMarks, const cv::Mat &aSmall,
                 const std::vector<uint8_t> &aFeature)
    {
        const cv::Size2d lWindow(2.2 * aBox.width, 1.65 * aBox.width);
        const cv::Point2d lCorner = aEdge.corner(aBox, lWindow, aCut);
        const double lScale = kWidth / lWindow.width;
        const cv::Rect2d lFrame(0, 0, kWidth, kHeight);
        for (int i = 27; i < 68; ++i)
            if (!lFrame.contains((aMarks.points[static_cast<size_t>(i)] - lCorner) * lScale)) {
                ++FCutFeatures;
                return;
            }
        const cv::Mat lMove =
            (cv::Mat_<double>(2, 3) << lScale, 0, -lCorner.x * lScale, 0, lScale, -lCorner.y * lScale);
        cv::Mat lComposed;
        cv::warpAffine(aPicture, lComposed, lMove, cv::Size(kWidth, kHeight), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        const int lSmallSide = static_cast<int>(std::lround(0.25 * aBox.width * lScale));
        const cv::Rect lSmallAt(static_cast<int>(std::lround(aEdge.smallX * kWidth)) - lSmallSide / 2,
                                kHeight / 2 - lSmallSide / 2, lSmallSide, lSmallSide);
        cv::Mat lSmall;
        cv::resize(aSmall, lSmall, lSmallAt.size(), 0, 0, cv::INTER_AREA);
        lSmall.copyTo(lComposed(lSmallAt));
        const cv::Rect2d lBig =
            cv::Rect2d((cv::Point2d(aBox.tl()) - lCorner) * lScale, (cv::Point2d(aBox.br()) - lCorner) * lScale) &
            lFrame;
        const Found lFound = FEngines.Analyse(lComposed, true);
        bool lBigFound = false, lBigUpright = false, lSmallFound = false;
        for (size_t i = 0; i < lFound.boxes.size(); ++i) {
            const cv::Rect lR = RectOf(lFound.boxes[i]);
            if (IouOf(lBig, lR) >= 0.4 && !lBigFound) {
                lBigFound = true;
                lBigUpright = lFound.orients[i] == FACE_ORIENT_0;
            }
            lSmallFound |= lSmallAt.contains((lR.tl() + lR.br()) / 2);
        }
        const bool lBigFirst = lFound.faces > 0 && IouOf(lBig, RectOf(lFound.box)) >= 0.4;
        const std::optional<float> lScore = lFound.feature ? FEngines.Score(*lFound.feature, aFeature) : std::nullopt;
        const bool lJudgedSame = lScore && *lScore >= kSameScore;
        char lCutText[16];
        std::snprintf(lCutText, sizeof lCutText, "%.1f", aCut);
        for (const std::string &lName : {aHalf + " " + aEdge.name, aHalf + " cut " + lCutText, aHalf + " all"}) {
            CutTally &lT = FTallies[lName];
            ++lT.pictures;
            lT.bigFound += lBigFound;
            lT.bigFirst += lBigFirst;
            lT.bigUpright += lBigUpright;
            lT.smallFound += lSmallFound;
            lT.judgedSame += lJudgedSame;
        }
        if (!lBigFound || !lBigFirst || !lBigUpright || !lSmallFound || !lJudgedSame)
            std::printf("  %s %s %.1f: big %s%s%s, small %s, %s (%d faces): %s\n", aHalf.c_str(), aEdge.name, aCut,
                        lBigFound ? "found" : "missed", lBigFound && !lBigFirst ? " not first" : "",
                        lBigFound && !lBigUpright ? " turned" : "", lSmallFound ? "found" : "missed",
                        lJudgedSame ? "same" : "not judged the same", lFound.faces, aFile.c_str());
    }

    Engines &FEngines;
    std::shared_ptr<FaceNet> FLandmarks;
    std::map<std::string, std::vector<fs::path>> FSmall;
    std::map<std::string, CutTally> FTallies;
    int FNoRoom = 0, FCutFeatures = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    fs::path lPairs = testing::SharedDataDir() / "robust" / "pairs.csv";
    std::vector<fs::path> lUpright;
    bool lNoUpright = false;
    Selection lSelection;
    std::optional<ShapeStudy> lStudy;
    bool lCutBig = false;
    SearchRules lRules;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pairs") && i + 1 < argc)
            lPairs = argv[++i];
        else if (!std::strcmp(argv[i], "--upright") && i + 1 < argc)
            lUpright.emplace_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-upright"))
            lNoUpright = true;
        else if (!std::strcmp(argv[i], "--half") && i + 1 < argc &&
                 (!std::strcmp(argv[i + 1], "A") || !std::strcmp(argv[i + 1], "B")))
            lSelection.half = argv[++i];
        else if (!std::strcmp(argv[i], "--shape-study") && i + 1 < argc)
            lStudy.emplace(argv[++i]);
        else if (!std::strcmp(argv[i], "--cut-big"))
            lCutBig = true;
        else if (!std::strcmp(argv[i], "--variant") && i + 1 < argc)
            lSelection.variants.insert(argv[++i]);
        else if (!std::strcmp(argv[i], "--rule") && i + 1 < argc && SetRule(lRules, argv[i + 1]))
            std::printf("rule %s\n", argv[++i]);
        else {
            std::fprintf(stderr, "usage: eval_robust [--pairs FILE] [--upright DIR]... [--no-upright] [--half A|B] "
                                 "[--variant NAME]... [--shape-study FILE] [--cut-big] [--rule NAME=VALUE]...\nrules:");
            for (const std::string &lName : RuleNames())
                std::fprintf(stderr, " %s", lName.c_str());
            std::fprintf(stderr, "\n");
            return 2;
        }
    }
    if (lUpright.empty() && !lNoUpright)
        lUpright = {testing::SharedDataDir() / "verify" / "img", testing::SharedDataDir() / "agegender" / "img"};
    const PeopleHalves lHalves(testing::SharedDataDir());
    Engines lEngines(lRules);
    if (lCutBig) {
        CutBigStudy(lEngines, testing::SharedDataDir(), lHalves).Run(testing::SharedDataDir(), lHalves, lSelection);
        return 0;
    }
    if (!lPairs.empty() && lPairs != "-")
        EvaluatePairs(lEngines, lPairs, lHalves, lSelection, lStudy ? &*lStudy : nullptr);
    for (const fs::path &lDir : lUpright)
        EvaluateUpright(lEngines, lDir, lHalves, lSelection, lStudy ? &*lStudy : nullptr);
    return 0;
}
