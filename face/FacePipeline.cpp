// The analysis every program runs on a picture: faces, age and gender, features, with a timing line per stage;
// and its file forms.
#include "AnalysisSteps.h"
#include "FaceAnalyzer.h"

#include "FileSystem.h"
#include "TickCount.h"

#include <algorithm>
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
    if (lFaceRegions.empty()) {
        return {true, true};
    }
    const TTimingSink lTiming = [this](std::u16string_view APrefix, uint32_t AStartTick) {
        LogTiming(APrefix, AStartTick);
    };
    const bool lAttributes = MergeFaceAttributes(lFaceRegions, offInput, {FFaceAgeEngine, FFaceGenderEngine},
                                                 kStillImageEstimators, AFaceInfos, lTiming);

    const uint32_t lStart = platform::GetTickCount();
    for (size_t i = 0; i < lFaceRegions.size(); ++i) {
        FaceRec_FACEMODEL lModel{nullptr, 0};
        if (!ExtractFaceFeature(offInput, lFaceRegions[i], lModel)) {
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

}  // namespace

TFaceAnalysis TFaceAnalyzer::AnalyseFaces(platform::PictureRows &&ARows)
{
    if (FFaceDetectionEngine == nullptr) {
        return {};
    }
    TPicturePixels lPixels;
    const uint32_t lStart = platform::GetTickCount();
    lPixels.Adopt(ARows);
    LogTiming(kLoadDataPrefix, lStart);
    TFaceAnalysis lAnalysis = Collected([&](TFaceBaseInfoList &AInfos, const TFeatureSink &AOnFeature) {
        return AnalysePixels(lPixels, AInfos, AOnFeature);
    });
    for (TAnalysedFace &lFace : lAnalysis.Faces) {
        lFace.Info.FaceRect = InPicturePixels(lFace.Info.FaceRect, ARows);
    }
    return lAnalysis;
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
