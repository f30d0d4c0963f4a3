// Face detection and tracking on a bitmap or a bitmap file: the faces found are appended to the caller's list.
#include "AnalysisSteps.h"
#include "FaceAnalyzer.h"

#include "FileSystem.h"
#include "TickCount.h"

using analysis_steps::FindFaces;
using analysis_steps::kDetectFacesPrefix;
using analysis_steps::kLoadDataPrefix;
using analysis_steps::TFaceFinder;
using analysis_steps::TPicturePixels;

namespace {

// The steps both bitmap forms share; only the engine and the finder differ.
template <typename TFaceRes>
bool FindFacesFromBmp(TFaceFinder<TFaceRes> AFinder, MHandle AEngine, const platform::Bitmap &ABitmap,
                      TFaceRegionList &AFaceRegions)
{
    if (AEngine == nullptr) {
        return false;
    }
    TPicturePixels lPixels;
    if (!lPixels.ReadBmp(ABitmap)) {
        return false;
    }
    IMG_OFFSCREEN offInput = lPixels.Offscreen();
    return FindFaces(AFinder, AEngine, offInput, AFaceRegions) == 0;
}

// Loads a Windows bitmap file into a temporary bitmap for one of the bitmap forms. False, with nothing read, when
// the engine is absent or the file does not exist; the reader's exception for an unreadable file passes through.
template <typename TFromBmp> bool FindFacesFromBmpFile(MHandle AEngine, const std::string &AFile, TFromBmp AFromBmp)
{
    if (AEngine == nullptr || !platform::FileExists(AFile)) {
        return false;
    }
    platform::Bitmap lBitmap;
    lBitmap.LoadFromFile(AFile);
    return AFromBmp(lBitmap);
}

}  // namespace

bool TFaceAnalyzer::DetectFacesFromBmp(const platform::Bitmap &ABitmap, TFaceRegionList &AFaceRegions)
{
    const TThreadsInForce lThreads(FThreads);
    return FindFacesFromBmp(FaceDet_StillImageFaceDetection, FFaceDetectionEngine, ABitmap, AFaceRegions);
}

bool TFaceAnalyzer::TrackFacesFromBmp(const platform::Bitmap &ABitmap, TFaceRegionList &AFaceRegions)
{
    const TThreadsInForce lThreads(FThreads);
    return FindFacesFromBmp(FaceTrk_FaceFeatureDetect, FFaceTrackingEngine, ABitmap, AFaceRegions);
}

bool TFaceAnalyzer::DetectFacesFromBmpFile(const std::string &AFile, TFaceRegionList &AFaceRegions)
{
    return FindFacesFromBmpFile(FFaceDetectionEngine, AFile, [&](const platform::Bitmap &lBitmap) {
        return DetectFacesFromBmp(lBitmap, AFaceRegions);
    });
}

bool TFaceAnalyzer::TrackFacesFromBmpFile(const std::string &AFile, TFaceRegionList &AFaceRegions)
{
    return FindFacesFromBmpFile(FFaceTrackingEngine, AFile, [&](const platform::Bitmap &lBitmap) {
        return TrackFacesFromBmp(lBitmap, AFaceRegions);
    });
}

LPFaceDet_FACERES TFaceAnalyzer::ReadAndDetectFaces(const platform::Bitmap &ABitmap, TPicturePixels &APixels)
{
    uint32_t lStart = platform::GetTickCount();
    if (!APixels.ReadBmp(ABitmap)) {
        return nullptr;
    }
    LogTiming(kLoadDataPrefix, lStart);
    return DetectFaces(APixels);
}

LPFaceDet_FACERES TFaceAnalyzer::DetectFaces(const TPicturePixels &APixels)
{
    IMG_OFFSCREEN offInput = APixels.Offscreen();
    LPFaceDet_FACERES pFaceRes = nullptr;
    const uint32_t lStart = platform::GetTickCount();
    const MRESULT nRet = FaceDet_StillImageFaceDetection(FFaceDetectionEngine, &offInput, &pFaceRes);
    LogTiming(kDetectFacesPrefix, lStart);
    return nRet == 0 ? pFaceRes : nullptr;
}

void TFaceAnalyzer::ExtractFaceBoxs(const FaceDet_FACERES &AFaces, TFaceRegionList &AFaceRegions)
{
    for (int32_t i = 0; i < AFaces.nFace; ++i) {
        AFaceRegions.push_back({AFaces.rcFace[i], AFaces.lfaceOrient[i]});
    }
}

void TFaceAnalyzer::ExtractFaceBoxs(const FaceTrk_FACERES &AFaces, TFaceRegionList &AFaceRegions)
{
    for (int32_t i = 0; i < AFaces.nFace; ++i) {
        AFaceRegions.push_back({AFaces.rcFace[i], AFaces.lfaceOrient});
    }
}
