#include "FaceEngine.h"

#include "AnalysisSettings.h"

#include "Verbose.h"

#include <cstdlib>
#include <memory>

namespace quorvex::cli {

namespace {

// The stage timing lines of Analyze, in the form the wrapper writes its own.
constexpr char16_t kDetectionLine[] = u"检测人脸耗时：";
constexpr char16_t kFeatureLine[] = u"提取特征耗时：";

std::string SizeText(const platform::Bitmap &aBitmap)
{
    return std::to_string(aBitmap.Width()) + " x " + std::to_string(aBitmap.Height()) + " pixels";
}

std::vector<uint8_t> Bytes(const FaceRec_FACEMODEL &aModel)
{
    if (aModel.pbFeature == nullptr || aModel.lFeatureSize <= 0)
        return {};
    return {aModel.pbFeature, aModel.pbFeature + aModel.lFeatureSize};
}

// A feature buffer handed out by the wrapper: a malloc block that the receiver frees.
struct FreeFeature {
    void operator()(uint8_t *p) const { std::free(p); }
};

}  // namespace

FaceEngine::FaceEngine(TOnLogEvent aLog, int32_t aThreads)
{
    FAnalyzer.SetOnLog(std::move(aLog));
    FAnalyzer.SetThreads(aThreads);
    face::ApplyAnalysisSettings(FAnalyzer);
}

std::string FaceEngine::Start()
{
    return face::StartEngines(FAnalyzer, false);
}

std::optional<std::vector<uint8_t>> FaceEngine::FirstFeature(const platform::Bitmap &aBitmap, size_t &aFaceCount)
{
    std::unique_ptr<TFaceBaseInfoList> lInfos;
    std::unique_ptr<TFaceModels> lModels;
    const bool lDone = FAnalyzer.DRAGfromBmp(aBitmap, lInfos, lModels);
    aFaceCount = lInfos->size();
    if (!lDone && lModels->GetCount() < 1)
        throw EngineError("the face analysis failed on the picture (" + SizeText(aBitmap) + ")");
    if (lModels->GetCount() < 1)
        return std::nullopt;
    return Bytes(lModels->GetFaceModel(0).Model);
}

std::vector<FaceReport> FaceEngine::Analyze(const platform::Bitmap &aBitmap)
{
    std::unique_ptr<TFaceBaseInfoList> lInfos;
    Clock::time_point lStart = Clock::now();
    if (!FAnalyzer.DetectFacesAndAgeGenderFromBitmap(aBitmap, lInfos))
        throw EngineError("face detection failed on the picture (" + SizeText(aBitmap) + ")");
    LogStage(kDetectionLine, lStart);
    std::vector<FaceReport> lFaces;
    for (const TFaceBaseInfo &lInfo : *lInfos)
        lFaces.push_back({lInfo, std::nullopt});
    if (lFaces.empty())
        return lFaces;

    // One conversion serves every face's extraction.
    TImgDataInfo lPixels;
    const TImgDataGuard lPixelsGuard(lPixels);
    uint8_t *lUnused = nullptr;
    lStart = Clock::now();
    if (!TFaceAnalyzer::ReadBmp(aBitmap, lPixels, lUnused))
        throw EngineError("the picture could not be handed to the face engine (" + SizeText(aBitmap) + ")");
    const IMG_OFFSCREEN lImage = TFaceAnalyzer::BuildOffscreenInput(lPixels);
    for (FaceReport &lFace : lFaces) {
        FaceRec_FACEMODEL lModel{};
        const FaceRec_FACEINPUT lRegion{lFace.info.FaceRect, lFace.info.FaceOrient};
        if (FAnalyzer.ExtractFaceFeature(lImage, lRegion, lModel)) {
            const std::unique_ptr<uint8_t, FreeFeature> lOwned(lModel.pbFeature);
            lFace.feature = Bytes(lModel);
        }
    }
    LogStage(kFeatureLine, lStart);
    return lFaces;
}

void FaceEngine::LogStage(const char16_t *aPrefix, Clock::time_point aStart) const
{
    const TOnLogEvent &lLog = FAnalyzer.GetOnLog();
    if (!lLog)
        return;
    const std::string lDigits = std::to_string(MillisecondsSince(aStart));
    lLog(aPrefix + std::u16string(lDigits.begin(), lDigits.end()));
}

std::optional<float> FaceEngine::Match(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    // The libraries only read the feature bytes.
    const FaceRec_FACEMODEL lModelA{const_cast<uint8_t *>(a.data()), static_cast<int32_t>(a.size())};
    const FaceRec_FACEMODEL lModelB{const_cast<uint8_t *>(b.data()), static_cast<int32_t>(b.size())};
    float lScore = 0;
    if (!FAnalyzer.MatchFace(lModelA, lModelB, lScore))
        return std::nullopt;
    return lScore;
}

}  // namespace quorvex::cli
