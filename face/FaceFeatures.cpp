// Feature extraction and matching. Every feature handed out is a fresh malloc copy of the library's bytes: the
// library's own buffer is only valid until its next call.
#include "AnalysisSteps.h"
#include "FaceAnalyzer.h"

#include "TickCount.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

using analysis_steps::TFeatureBuffer;
using analysis_steps::TPicturePixels;

uint8_t *analysis_steps::CopyFeature(const FaceRec_FACEMODEL &AVendorModel)
{
    if (AVendorModel.lFeatureSize <= 0) {
        return nullptr;
    }
    auto *lCopy = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(AVendorModel.lFeatureSize)));
    if (lCopy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(lCopy, AVendorModel.pbFeature, static_cast<size_t>(AVendorModel.lFeatureSize));
    return lCopy;
}

namespace {

// The retry's face box: one pixel wider and taller. Saturates instead of overflowing at the integer's end.
void GrowByOnePixel(IMG_RECT &ARect)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    ARect.right = ARect.right == kMax ? kMax : ARect.right + 1;
    ARect.bottom = ARect.bottom == kMax ? kMax : ARect.bottom + 1;
}

}  // namespace

bool TFaceAnalyzer::ExtractFaceFeature(const IMG_OFFSCREEN &AFaceInput, const FaceRec_FACEINPUT &AFaceRegion,
                                       FaceRec_FACEMODEL &AFaceModel)
{
    const TThreadsInForce lThreads(FThreads);
    IMG_OFFSCREEN lFaceInput = AFaceInput;
    FaceRec_FACEINPUT lFaceRegion = AFaceRegion;
    if (FFaceRecognitionEngine == nullptr) {
        return false;
    }
    AFaceModel = {nullptr, 0};
    FaceRec_FACEMODEL tmpFaceModels{nullptr, 0};
    const auto lExtract = [&](LPFaceRec_FACEMODEL AOutput) {
        return FaceRec_ExtractFRFeature(FFaceRecognitionEngine, &lFaceInput, &lFaceRegion, AOutput) == 0;
    };

    bool lResult = false;
    try {
        lResult = lExtract(&tmpFaceModels);
    } catch (...) {
        // The library signals an internal fault by throwing; a slightly larger box often gets past it.
        GrowByOnePixel(lFaceRegion.rcFace);
        try {
            lResult = lExtract(&tmpFaceModels);
        } catch (...) {
            // Last attempt without an output record; its exception goes to the caller. Bytes an earlier attempt
            // may have left in tmpFaceModels were invalidated by this call, so they must not be copied.
            tmpFaceModels = {nullptr, 0};
            lResult = lExtract(nullptr);
        }
    }

    if (lResult) {
        AFaceModel.pbFeature = analysis_steps::CopyFeature(tmpFaceModels);
        AFaceModel.lFeatureSize = tmpFaceModels.lFeatureSize;
    }
    return lResult;
}

bool TFaceAnalyzer::ExtractFaceFeatures(const IMG_OFFSCREEN &AFaceInput, const TFaceRegionList &AFaceRegions,
                                        std::unique_ptr<TFaceModels> &AFaceModels)
{
    const IMG_OFFSCREEN lFaceInput = AFaceInput;
    TFaceFullInfo lFaceModel;
    if (FFaceRecognitionEngine == nullptr) {
        return false;
    }
    if (!AFaceModels) {
        AFaceModels = std::make_unique<TFaceModels>();
    }
    for (const FaceRec_FACEINPUT &lFaceRegion : AFaceRegions) {
        if (!ExtractFaceFeature(lFaceInput, lFaceRegion, lFaceModel.Model)) {
            continue;
        }
        // Held here until the collection has taken it, so a failing append cannot leak it.
        TFeatureBuffer lFeature(lFaceModel.Model.pbFeature);
        if (lFeature == nullptr) {
            continue;  // an attempt without an output record succeeds without bytes: no model to compare
        }
        AFaceModels->AddModel(lFaceModel);
        lFeature.release();
    }
    return true;
}

bool TFaceAnalyzer::ExtractFaceFeatureFromBmp(const platform::Bitmap &ABitmap, const FaceRec_FACEINPUT &AFaceRegion,
                                              FaceRec_FACEMODEL &AFaceModel)
{
    if (FFaceRecognitionEngine == nullptr) {
        return false;
    }
    TPicturePixels lPixels;
    if (!lPixels.ReadBmp(ABitmap)) {
        return false;
    }
    return ExtractFaceFeature(lPixels.Offscreen(), AFaceRegion, AFaceModel);
}

bool TFaceAnalyzer::ExtractFaceFeaturesFromBmp(const platform::Bitmap &ABitmap, const TFaceRegionList &AFaceRegions,
                                               std::unique_ptr<TFaceModels> &AFaceModels)
{
    if (FFaceRecognitionEngine == nullptr) {
        return false;
    }
    TPicturePixels lPixels;
    if (!lPixels.ReadBmp(ABitmap)) {
        return false;
    }
    return ExtractFaceFeatures(lPixels.Offscreen(), AFaceRegions, AFaceModels);
}

bool TFaceAnalyzer::ExtractFaceFeatureFromBmpFile(const std::string &AFile, const FaceRec_FACEINPUT &AFaceRegion,
                                                  FaceRec_FACEMODEL &AFaceModel)
{
    if (FFaceRecognitionEngine == nullptr) {
        return false;
    }
    TPicturePixels lPixels;
    if (!lPixels.ReadBmpFile(AFile)) {
        return false;
    }
    return ExtractFaceFeature(lPixels.Offscreen(), AFaceRegion, AFaceModel);
}

bool TFaceAnalyzer::ExtractFaceFeaturesFromBmpFile(const std::string &AFile, const TFaceRegionList &AFaceRegions,
                                                   std::unique_ptr<TFaceModels> &AFaceModels)
{
    if (FFaceRecognitionEngine == nullptr) {
        return false;
    }
    TPicturePixels lPixels;
    if (!lPixels.ReadBmpFile(AFile)) {
        return false;
    }
    return ExtractFaceFeatures(lPixels.Offscreen(), AFaceRegions, AFaceModels);
}

bool TFaceAnalyzer::DetectAndRecognitionFacesFromBmp(const platform::Bitmap &ABitmap,
                                                     std::unique_ptr<TFaceRegionList> &AFaceRegions,
                                                     std::unique_ptr<TFaceModels> &AFaceModels)
{
    const TThreadsInForce lThreads(FThreads);
    using namespace analysis_steps;
    if (FFaceDetectionEngine == nullptr) {
        return false;
    }
    if (!AFaceRegions) {
        AFaceRegions = std::make_unique<TFaceRegionList>();
    }

    TPicturePixels lPixels;
    const LPFaceDet_FACERES pFaceRes = ReadAndDetectFaces(ABitmap, lPixels);
    if (pFaceRes == nullptr) {
        return false;
    }
    IMG_OFFSCREEN offInput = lPixels.Offscreen();

    // Only this picture's faces are extracted; the list keeps the caller's earlier entries before them.
    TFaceRegionList lFound;
    ExtractFaceBoxs(*pFaceRes, lFound);
    AFaceRegions->insert(AFaceRegions->end(), lFound.begin(), lFound.end());
    if (!AFaceModels) {
        AFaceModels = std::make_unique<TFaceModels>();
    }
    const uint32_t lStart = platform::GetTickCount();
    const bool lResult = ExtractFaceFeatures(offInput, lFound, AFaceModels);
    LogTiming(kFeaturePrefix, lStart);
    return lResult;
}

bool TFaceAnalyzer::MatchFace(const FaceRec_FACEMODEL &AFaceModel1, const FaceRec_FACEMODEL &AFaceModel2,
                              float &FSimilScore)
{
    if (FFaceRecognitionEngine == nullptr) {
        return false;
    }
    FSimilScore = 0;
    FaceRec_FACEMODEL lFaceModel1 = AFaceModel1;
    FaceRec_FACEMODEL lFaceModel2 = AFaceModel2;
    float mScore = 0;
    const MRESULT x = FaceRec_FacePairMatching(FFaceRecognitionEngine, &lFaceModel1, &lFaceModel2, &mScore);
    if (x != 0) {
        return false;
    }
    FSimilScore = mScore;
    return true;
}
