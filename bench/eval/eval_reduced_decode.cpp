// Evaluation command (not a test): the faces found in pictures decoded at the size the analysis needs, as the
// command line and the index read them, against the same pictures decoded whole, as the window reads them.
//
//   eval_reduced_decode [FOLDER_OR_PICTURE]...
//   (default: ../shared/data/verify/img, ../shared/data/robust/img and the six demo pictures)
//
// Every picture decoded reduced goes through TFaceAnalyzer::AnalyseFaces both ways, with the product's engines
// (a picture too small to reduce has the same pixels either way, and is only counted). A face of the whole
// decode counts as found again when a face of the reduced one has every side within 2 % of the face's longer
// side. Printed per folder: the pictures, how many were decoded reduced, the faces of each decode of those, the
// faces found again (and how many of them within 1 %), the largest side deviation, the ages that differ (and the
// largest difference), the genders that differ and the similarity of each face's two features (lowest and mean,
// 0 to 100); then each picture whose faces differ, by name. The same figures follow for the whole picture shifted
// by one pixel (its first column left out): how far the engine's results move on their own, for a change no
// larger than that.
#include "AnalysisSettings.h"
#include "FaceEngine.h"
#include "Pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

constexpr double kTolerance = 0.02;

struct Tally {
    int pictures = 0, reduced = 0;  // reduced: decoded reduced, and so compared
    int facesWhole = 0, facesReduced = 0, foundAgain = 0;
    int withinOnePercent = 0;   // of those found again
    double worstDeviation = 0;  // share of the face's longer side
    int agesDiffering = 0, worstAgeDifference = 0, gendersDiffering = 0;
    int similarities = 0;
    double similaritySum = 0;
    double lowestSimilarity = 100;
    std::vector<std::string> differing;

    // The figures of another tally (not its list of pictures).
    void Add(const Tally &aOther)
    {
        pictures += aOther.pictures;
        reduced += aOther.reduced;
        facesWhole += aOther.facesWhole;
        facesReduced += aOther.facesReduced;
        foundAgain += aOther.foundAgain;
        withinOnePercent += aOther.withinOnePercent;
        worstDeviation = std::max(worstDeviation, aOther.worstDeviation);
        agesDiffering += aOther.agesDiffering;
        worstAgeDifference = std::max(worstAgeDifference, aOther.worstAgeDifference);
        gendersDiffering += aOther.gendersDiffering;
        similarities += aOther.similarities;
        similaritySum += aOther.similaritySum;
        lowestSimilarity = std::min(lowestSimilarity, aOther.lowestSimilarity);
    }
};

// The largest distance between two boxes' sides, as a share of the first box's longer side.
double Deviation(const IMG_RECT &aWhole, const IMG_RECT &aReduced)
{
    const double lSide = std::max(aWhole.right - aWhole.left, aWhole.bottom - aWhole.top);
    const int lWorst = std::max({std::abs(aWhole.left - aReduced.left), std::abs(aWhole.top - aReduced.top),
                                 std::abs(aWhole.right - aReduced.right), std::abs(aWhole.bottom - aReduced.bottom)});
    return lSide > 0 ? lWorst / lSide : 0;
}

const TAnalysedFace *Closest(const TAnalysedFace &aFace, const std::vector<TAnalysedFace> &aFaces, double &aDeviation)
{
    const TAnalysedFace *lBest = nullptr;
    aDeviation = 1e9;
    for (const TAnalysedFace &lCandidate : aFaces) {
        const double lDeviation = Deviation(aFace.Info.FaceRect, lCandidate.Info.FaceRect);
        if (lDeviation < aDeviation) {
            aDeviation = lDeviation;
            lBest = &lCandidate;
        }
    }
    return lBest;
}

// Tallies the faces of aOther against those of the whole decode; returns how many were found again.
int Tell(TFaceAnalyzer &aAnalyzer, const std::vector<TAnalysedFace> &aWhole, const std::vector<TAnalysedFace> &aOther,
         Tally &aTally)
{
    aTally.facesWhole += static_cast<int>(aWhole.size());
    aTally.facesReduced += static_cast<int>(aOther.size());
    int lFoundAgain = 0;
    for (const TAnalysedFace &lFace : aWhole) {
        double lDeviation = 0;
        const TAnalysedFace *lMatch = Closest(lFace, aOther, lDeviation);
        if (lMatch == nullptr || lDeviation > kTolerance)
            continue;
        ++lFoundAgain;
        aTally.withinOnePercent += lDeviation <= 0.01;
        aTally.worstDeviation = std::max(aTally.worstDeviation, lDeviation);
        const int lAgeDifference = std::abs(lFace.Info.Age - lMatch->Info.Age);
        aTally.agesDiffering += lAgeDifference != 0;
        aTally.worstAgeDifference = std::max(aTally.worstAgeDifference, lAgeDifference);
        aTally.gendersDiffering += lFace.Info.Gender != lMatch->Info.Gender;
        if (lFace.Feature.empty() || lMatch->Feature.empty())
            continue;
        if (const std::optional<float> lScore = cli::Similarity(aAnalyzer, lFace.Feature, lMatch->Feature)) {
            ++aTally.similarities;
            aTally.similaritySum += *lScore;
            aTally.lowestSimilarity = std::min<double>(aTally.lowestSimilarity, *lScore);
        }
    }
    aTally.foundAgain += lFoundAgain;
    return lFoundAgain;
}

// The faces of the whole picture less its first column, their boxes put back where they lie in the picture: what
// the engine makes of a change as slight as a one-pixel shift, the yardstick for the reduced decode's changes.
std::vector<TAnalysedFace> ShiftedFaces(TFaceAnalyzer &aAnalyzer, const platform::Bitmap &aWhole)
{
    platform::Bitmap lShifted;
    lShifted.SetImage(aWhole.Image().copy(1, 0, aWhole.Width() - 1, aWhole.Height()));
    std::vector<TAnalysedFace> lFaces = aAnalyzer.AnalyseFaces(lShifted).Faces;
    for (TAnalysedFace &lFace : lFaces) {
        ++lFace.Info.FaceRect.left;
        ++lFace.Info.FaceRect.right;
    }
    return lFaces;
}

void Compare(TFaceAnalyzer &aAnalyzer, const std::string &aPath, Tally &aReduced, Tally &aShifted)
{
    platform::PictureRows lRows = cli::ReadPictureForAnalysis(aPath);
    ++aReduced.pictures;
    ++aShifted.pictures;
    if (!lRows.Reduced())
        return;  // the same pixels either way
    ++aReduced.reduced;
    ++aShifted.reduced;
    const std::vector<TAnalysedFace> lSmall = aAnalyzer.AnalyseFaces(std::move(lRows)).Faces;
    platform::Bitmap lBitmap;
    cli::ReadPicture(aPath, lBitmap);
    const std::vector<TAnalysedFace> lWhole = aAnalyzer.AnalyseFaces(lBitmap).Faces;
    const int lFoundAgain = Tell(aAnalyzer, lWhole, lSmall, aReduced);
    if (lFoundAgain != static_cast<int>(lWhole.size()) || lSmall.size() != lWhole.size())
        aReduced.differing.push_back(aPath + " (" + std::to_string(lWhole.size()) + " faces whole, " +
                                     std::to_string(lSmall.size()) + " reduced, " + std::to_string(lFoundAgain) +
                                     " found again)");
    Tell(aAnalyzer, lWhole, ShiftedFaces(aAnalyzer, lBitmap), aShifted);
}

std::vector<std::string> PicturesOf(const fs::path &aPlace)
{
    std::vector<std::string> lPictures;
    if (!fs::is_directory(aPlace)) {
        lPictures.push_back(aPlace.string());
        return lPictures;
    }
    for (const fs::directory_entry &lEntry : fs::recursive_directory_iterator(aPlace))
        if (lEntry.is_regular_file() && cli::IsPictureName(lEntry.path().string()))
            lPictures.push_back(lEntry.path().string());
    std::sort(lPictures.begin(), lPictures.end());
    return lPictures;
}

void Print(const std::string &aName, const char *aOther, const Tally &aTally)
{
    std::printf("%s, %s: %d pictures (%d decoded reduced); faces: %d whole, %d %s, %d found again within 2 %% "
                "(%d within 1 %%, largest deviation %.2f %% of the face); ages differing %d (at most %d years), "
                "genders differing %d; feature similarity lowest %.1f, mean %.1f over %d faces\n",
                aName.c_str(), aOther, aTally.pictures, aTally.reduced, aTally.facesWhole, aTally.facesReduced, aOther,
                aTally.foundAgain, aTally.withinOnePercent, aTally.worstDeviation * 100, aTally.agesDiffering,
                aTally.worstAgeDifference, aTally.gendersDiffering, aTally.similarities ? aTally.lowestSimilarity : 0,
                aTally.similarities ? aTally.similaritySum / aTally.similarities : 0, aTally.similarities);
    for (const std::string &lPicture : aTally.differing)
        std::printf("  differs: %s\n", lPicture.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each folder's line as soon as it is known
    std::vector<fs::path> lPlaces(argv + 1, argv + argc);
    if (lPlaces.empty()) {
        const fs::path lData = QUORVEX_SHARED_DATA_DIR;
        lPlaces = {lData / "verify" / "img", lData / "robust" / "img"};
        for (int i = 1; i <= 6; ++i)
            lPlaces.push_back(fs::path(QUORVEX_DEMO_DIR) / ("sample" + std::to_string(i) + ".jpg"));
    }
    TFaceAnalyzer lAnalyzer;
    if (const std::string lFailed = face::StartEngines(lAnalyzer, false); !lFailed.empty()) {
        std::fprintf(stderr, "the engines did not start: %s\n", lFailed.c_str());
        return 1;
    }
    Tally lAll, lAllShifted;
    for (const fs::path &lPlace : lPlaces) {
        Tally lTally, lShifted;
        for (const std::string &lPicture : PicturesOf(lPlace)) {
            try {
                Compare(lAnalyzer, lPicture, lTally, lShifted);
            } catch (const std::exception &lError) {
                std::printf("  skipped: %s\n", lError.what());
            }
        }
        Print(lPlace.string(), "reduced", lTally);
        Print(lPlace.string(), "shifted", lShifted);
        lAll.Add(lTally);
        lAllShifted.Add(lShifted);
    }
    Print("all", "reduced", lAll);
    Print("all", "shifted", lAllShifted);
    return 0;
}
