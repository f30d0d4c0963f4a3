// The combined analysis the window runs for every picture: faces, age and gender, features, with a timing line
// per stage.
#include "AnalysisSteps.h"
#include "FaceAnalyzer.h"

#include "FileSystem.h"
#include "TickCount.h"

#include <memory>

using namespace analysis_steps;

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
    if (FFaceDetectionEngine == nullptr) {
        return false;
    }

    TPicturePixels lPixels;
    const LPFaceDet_FACERES pFaceRes = ReadAndDetectFaces(ABitmap, lPixels);
    if (pFaceRes == nullptr) {
        return false;
    }
    IMG_OFFSCREEN offInput = lPixels.Offscreen();

    bool lResult = true;
    TFaceRegionList lFaceRegions;
    ExtractFaceBoxs(*pFaceRes, lFaceRegions);
    if (lFaceRegions.empty()) {
        return lResult;
    }
    const TTimingSink lTiming = [this](std::u16string_view APrefix, uint32_t AStartTick) {
        LogTiming(APrefix, AStartTick);
    };
    if (!MergeFaceAttributes(lFaceRegions, offInput, {FFaceAgeEngine, FFaceGenderEngine}, kStillImageEstimators,
                             *AFaceInfos, lTiming)) {
        lResult = false;
    }

    const uint32_t lStart = platform::GetTickCount();
    if (!ExtractFaceFeatures(offInput, lFaceRegions, AFaceModels)) {
        lResult = false;
    }
    LogTiming(kFeaturePrefix, lStart);
    return lResult;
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
