// The analysis every program runs on a picture: faces, age and gender, features, with a timing line per stage;
// and its file forms.
#include "AnalysisSteps.h"
#include "FaceAnalyzer.h"

#include "FileSystem.h"
#include "TickCount.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace analysis_steps;

TFaceAnalyzer::TAnalysisEnd TFaceAnalyzer::AnalysePicture(const platform::Bitmap &ABitmap,
                                                          TFaceBaseInfoList &AFaceInfos, const TFeatureSink &AOnFeature)
{
    if (FFaceDetectionEngine == nullptr) {
        return {};
    }
    TPicturePixels lPixels;
    const uint32_t lStart = platform::GetTickCount();
    if (!lPixels.ReadBmp(ABitmap)) {
        return {};
    }
    LogTiming(kLoadDataPrefix, lStart);
    return AnalysePixels(lPixels, AFaceInfos, AOnFeature);
}

TFaceAnalyzer::TAnalysisEnd TFaceAnalyzer::AnalysePixels(const TPicturePixels &APixels, TFaceBaseInfoList &AFaceInfos,
                                                         const TFeatureSink &AOnFeature)
{
    const LPFaceDet_FACERES pFaceRes = DetectFaces(APixels);
    if (pFaceRes == nullptr) {
        return {};
    }
    IMG_OFFSCREEN offInput = APixels.Offscreen();
    TFaceRegionList lFaceRegions;
    ExtractFaceBoxs(*pFaceRes, lFaceRegions);
    return AnalyseFaceRegions(lFaceRegions, offInput, AFaceInfos, AOnFeature);
}

TFaceAnalyzer::TAnalysisEnd TFaceAnalyzer::AnalyseFaceRegions(const TFaceRegionList &AFaceRegions,
                                                              IMG_OFFSCREEN &AOffInput, TFaceBaseInfoList &AFaceInfos,
                                                              const TFeatureSink &AOnFeature)
{
    if (AFaceRegions.empty()) {
        return {true, true};
    }
    const TTimingSink lTiming = [this](std::u16string_view APrefix, uint32_t AStartTick) {
        LogTiming(APrefix, AStartTick);
    };
    const bool lAttributes = MergeFaceAttributes(AFaceRegions, AOffInput, {FFaceAgeEngine, FFaceGenderEngine},
                                                 kStillImageEstimators, AFaceInfos, lTiming);

    const uint32_t lStart = platform::GetTickCount();
    for (size_t i = 0; i < AFaceRegions.size(); ++i) {
        FaceRec_FACEMODEL lModel{nullptr, 0};
        if (!ExtractFaceFeature(AOffInput, AFaceRegions[i], lModel)) {
            continue;
        }
        const TFeatureBuffer lFeature(lModel.pbFeature);
        if (lFeature != nullptr) {  // an attempt without an output record succeeds without bytes: nothing to hand
            AOnFeature(i, lModel);
        }
    }
    LogTiming(kFeaturePrefix, lStart);
    return {true, lAttributes && FFaceRecognitionEngine != nullptr};
}

TFaceAnalysis
TFaceAnalyzer::Collected(const std::function<TAnalysisEnd(TFaceBaseInfoList &, const TFeatureSink &)> &AAnalyse)
{
    const TThreadsInForce lThreads(FThreads);
    TFaceBaseInfoList lInfos;
    std::vector<std::vector<uint8_t>> lFeatures;
    const TAnalysisEnd lEnd = AAnalyse(lInfos, [&lFeatures](size_t AFace, const FaceRec_FACEMODEL &AFeature) {
        lFeatures.resize(std::max(lFeatures.size(), AFace + 1));
        lFeatures[AFace].assign(AFeature.pbFeature, AFeature.pbFeature + AFeature.lFeatureSize);
    });
    TFaceAnalysis lAnalysis{lEnd.Detected, lEnd.Complete, {}};
    lFeatures.resize(lInfos.size());
    for (size_t i = 0; i < lInfos.size(); ++i) {
        lAnalysis.Faces.push_back({lInfos[i], std::move(lFeatures[i])});
    }
    return lAnalysis;
}

TFaceAnalysis TFaceAnalyzer::AnalyseFaces(const platform::Bitmap &ABitmap)
{
    return Collected([&](TFaceBaseInfoList &AInfos, const TFeatureSink &AOnFeature) {
        return AnalysePicture(ABitmap, AInfos, AOnFeature);
    });
}

namespace {

IMG_RECT InPicturePixels(const IMG_RECT &ARect, const platform::PictureRows &ARows)
{
    return {ARows.PictureX(ARect.left), ARows.PictureY(ARect.top), ARows.PictureX(ARect.right),
            ARows.PictureY(ARect.bottom)};
}

IMG_RECT InRowsPixels(const IMG_RECT &ARect, const platform::PictureRows &ARows)
{
    return {ARows.RowX(ARect.left), ARows.RowY(ARect.top), ARows.RowX(ARect.right), ARows.RowY(ARect.bottom)};
}

// How far around its box, in multiples of the box's longer side, the per-face steps may read a face's pixels:
// the landmarks' second look reaches a third of the face above their bounds, the aligned chips a quarter of
// the face beyond the landmarks, plus the reach of the chips' reduction filter.
constexpr double kFaceSurroundings = 1.0;

int32_t LongerSide(const IMG_RECT &ABox)
{
    return std::max(ABox.right - ABox.left, ABox.bottom - ABox.top);
}

// The part of the picture the per-face steps read: the faces with their surroundings, within the picture.
platform::PixelRegion FacesSurroundings(const std::vector<IMG_RECT> &ABoxes, int32_t AWidth, int32_t AHeight)
{
    platform::PixelRegion lRegion{AWidth, AHeight, 0, 0};
    for (const IMG_RECT &lBox : ABoxes) {
        const auto lReach = static_cast<int32_t>(std::ceil(kFaceSurroundings * LongerSide(lBox)));
        lRegion.left = std::min(lRegion.left, lBox.left - lReach);
        lRegion.top = std::min(lRegion.top, lBox.top - lReach);
        lRegion.right = std::max(lRegion.right, lBox.right + lReach);
        lRegion.bottom = std::max(lRegion.bottom, lBox.bottom + lReach);
    }
    return {std::max(lRegion.left, 0), std::max(lRegion.top, 0), std::min(lRegion.right, AWidth),
            std::min(lRegion.bottom, AHeight)};
}

// The reduction (1, 2, 4 or 8) at which the per-face steps read the faces of ABoxes (in the picture's pixels):
// the largest that leaves the smallest of them kFaceDetailDecoded pixels.
int32_t DetailReduction(const std::vector<IMG_RECT> &ABoxes)
{
    int32_t lSmallest = std::numeric_limits<int32_t>::max();
    for (const IMG_RECT &lBox : ABoxes) {
        lSmallest = std::min(lSmallest, LongerSide(lBox));
    }
    for (const int32_t lReduction : {8, 4, 2}) {
        if (lSmallest / lReduction >= TFaceAnalyzer::kFaceDetailDecoded) {
            return lReduction;
        }
    }
    return 1;
}

}  // namespace

TFaceAnalyzer::TAnalysisEnd TFaceAnalyzer::AnalyseRows(const platform::PictureRows &ARows,
                                                       const TPicturePixels &APixels, TFaceBaseInfoList &AFaceInfos,
                                                       const TFeatureSink &AOnFeature)
{
    const LPFaceDet_FACERES pFaceRes = DetectFaces(APixels);
    if (pFaceRes == nullptr) {
        return {};
    }
    TFaceRegionList lFaceRegions;
    ExtractFaceBoxs(*pFaceRes, lFaceRegions);
    if (!ARows.Reduced() || lFaceRegions.empty()) {
        IMG_OFFSCREEN offInput = APixels.Offscreen();
        return AnalyseFaceRegions(lFaceRegions, offInput, AFaceInfos, AOnFeature);
    }
    std::vector<IMG_RECT> lBoxes;  // in the picture's pixels, as reported
    for (const FaceRec_FACEINPUT &lFace : lFaceRegions) {
        lBoxes.push_back(InPicturePixels(lFace.rcFace, ARows));
    }
    const size_t lFirst = AFaceInfos.size();
    TAnalysisEnd lEnd;
    if (const int32_t lDetail = DetailReduction(lBoxes); lDetail >= ARows.reduction) {
        // The rows show every face in detail enough.
        IMG_OFFSCREEN offInput = APixels.Offscreen();
        lEnd = AnalyseFaceRegions(lFaceRegions, offInput, AFaceInfos, AOnFeature);
    } else {
        // Smaller faces are read from the picture decoded again where they lie, reduced no more than leaves
        // them their detail: from the detection's rows their networks would see less of it, and find other
        // landmarks, ages and features.
        platform::PictureRows lDetailRows =
            ARows.decodeRegion(FacesSurroundings(lBoxes, ARows.pictureWidth, ARows.pictureHeight), lDetail);
        for (size_t i = 0; i < lFaceRegions.size(); ++i) {
            lFaceRegions[i].rcFace = InRowsPixels(lBoxes[i], lDetailRows);
        }
        TPicturePixels lPixels;
        lPixels.Adopt(lDetailRows);
        IMG_OFFSCREEN offInput = lPixels.Offscreen();
        lEnd = AnalyseFaceRegions(lFaceRegions, offInput, AFaceInfos, AOnFeature);
    }
    // The boxes are reported in the picture's pixels, whichever pixels the per-face steps read.
    for (size_t i = lFirst; i < AFaceInfos.size() && i - lFirst < lBoxes.size(); ++i) {
        AFaceInfos[i].FaceRect = lBoxes[i - lFirst];
    }
    return lEnd;
}

TFaceAnalysis TFaceAnalyzer::AnalyseFaces(platform::PictureRows &&ARows)
{
    if (FFaceDetectionEngine == nullptr) {
        return {};
    }
    TPicturePixels lPixels;
    const uint32_t lStart = platform::GetTickCount();
    lPixels.Adopt(ARows);
    LogTiming(kLoadDataPrefix, lStart);
    return Collected([&](TFaceBaseInfoList &AInfos, const TFeatureSink &AOnFeature) {
        return AnalyseRows(ARows, lPixels, AInfos, AOnFeature);
    });
}

int32_t TFaceAnalyzer::AnalysisSide(int32_t AScale)
{
    // An unusable scale (the engine refuses it anyway) keeps the picture whole.
    if (AScale <= 0 || AScale > std::numeric_limits<int32_t>::max() / kSmallestFaceDecoded) {
        return std::numeric_limits<int32_t>::max();
    }
    return AScale * kSmallestFaceDecoded;
}

const std::vector<uint8_t> *TFaceAnalysis::FirstFeature() const
{
    for (const TAnalysedFace &lFace : Faces) {
        if (!lFace.Feature.empty()) {
            return &lFace.Feature;
        }
    }
    return nullptr;
}

bool TFaceAnalyzer::DRAGfromBmp(const platform::Bitmap &ABitmap, std::unique_ptr<TFaceBaseInfoList> &AFaceInfos,
                                std::unique_ptr<TFaceModels> &AFaceModels)
{
    const TThreadsInForce lThreads(FThreads);
    if (!AFaceInfos) {
        AFaceInfos = std::make_unique<TFaceBaseInfoList>();
    }
    if (!AFaceModels) {
        AFaceModels = std::make_unique<TFaceModels>();
    }
    TFaceModels &lModels = *AFaceModels;
    return AnalysePicture(ABitmap, *AFaceInfos,
                          [&lModels](size_t, const FaceRec_FACEMODEL &AFeature) {
                              TFaceFullInfo lFaceModel;
                              TFeatureBuffer lCopy(CopyFeature(AFeature));
                              lFaceModel.Model = {lCopy.get(), AFeature.lFeatureSize};
                              lModels.AddModel(lFaceModel);
                              lCopy.release();  // the collection owns it now
                          })
        .Complete;
}

namespace {

using TBitmapReader = bool (*)(const std::string &, platform::Bitmap &);

// The file forms: load the file with AReader into a temporary bitmap, then run the pipeline on it. A missing file
// or a reader returning false gives false with nothing created; the reader's exceptions pass through.
bool DRAGfromFile(TFaceAnalyzer &AAnalyzer, TBitmapReader AReader, const std::string &AFileName,
                  std::unique_ptr<TFaceBaseInfoList> &AFaceInfos, std::unique_ptr<TFaceModels> &AFaceModels)
{
    if (!platform::FileExists(AFileName)) {
        return false;
    }
    platform::Bitmap lBitmap;
    if (!AReader(AFileName, lBitmap)) {
        return false;
    }
    return AAnalyzer.DRAGfromBmp(lBitmap, AFaceInfos, AFaceModels);
}

}  // namespace

bool TFaceAnalyzer::DRAGfromBmpFile(const std::string &AFileName, std::unique_ptr<TFaceBaseInfoList> &AFaceInfos,
                                    std::unique_ptr<TFaceModels> &AFaceModels)
{
    return DRAGfromFile(*this, ReadBmpFile, AFileName, AFaceInfos, AFaceModels);
}

bool TFaceAnalyzer::DRAGfromJPGFile(const std::string &AFileName, std::unique_ptr<TFaceBaseInfoList> &AFaceInfos,
                                    std::unique_ptr<TFaceModels> &AFaceModels)
{
    return DRAGfromFile(*this, ReadJpegFile, AFileName, AFaceInfos, AFaceModels);
}
