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

std::string SizeText(const platform::Bitmap &bitmap)
{
    return std::to_string(bitmap.Width()) + " x " + std::to_string(bitmap.Height()) + " pixels";
}

std::vector<uint8_t> Bytes(const FaceRec_FACEMODEL &model)
{
    if (model.pbFeature == nullptr || model.lFeatureSize <= 0)
        return {};
    return {model.pbFeature, model.pbFeature + model.lFeatureSize};
}

// A feature buffer handed out by the wrapper: a malloc block that the receiver frees.
struct FreeFeature {
    void operator()(uint8_t *p) const { std::free(p); }
};

}  // namespace

FaceEngine::FaceEngine(TOnLogEvent log)
{
    analyzer_.SetOnLog(std::move(log));
    face::ApplyAnalysisSettings(analyzer_);
}

std::string FaceEngine::Start()
{
    return face::StartEngines(analyzer_, false);
}

std::optional<std::vector<uint8_t>> FaceEngine::FirstFeature(const platform::Bitmap &bitmap, size_t &faceCount)
{
    std::unique_ptr<TFaceBaseInfoList> infos;
    std::unique_ptr<TFaceModels> models;
    const bool done = analyzer_.DRAGfromBmp(bitmap, infos, models);
    faceCount = infos->size();
    if (!done && models->GetCount() < 1)
        throw EngineError("the face analysis failed on the picture (" + SizeText(bitmap) + ")");
    if (models->GetCount() < 1)
        return std::nullopt;
    return Bytes(models->GetFaceModel(0).Model);
}

std::vector<FaceReport> FaceEngine::Analyze(const platform::Bitmap &bitmap)
{
    std::unique_ptr<TFaceBaseInfoList> infos;
    Clock::time_point start = Clock::now();
    if (!analyzer_.DetectFacesAndAgeGenderFromBitmap(bitmap, infos))
        throw EngineError("face detection failed on the picture (" + SizeText(bitmap) + ")");
    LogStage(kDetectionLine, start);
    std::vector<FaceReport> faces;
    for (const TFaceBaseInfo &info : *infos)
        faces.push_back({info, std::nullopt});
    if (faces.empty())
        return faces;

    // One conversion serves every face's extraction.
    TImgDataInfo pixels;
    const TImgDataGuard pixelsGuard(pixels);
    uint8_t *unused = nullptr;
    start = Clock::now();
    if (!TFaceAnalyzer::ReadBmp(bitmap, pixels, unused))
        throw EngineError("the picture could not be handed to the face engine (" + SizeText(bitmap) + ")");
    const IMG_OFFSCREEN image = TFaceAnalyzer::BuildOffscreenInput(pixels);
    for (FaceReport &face : faces) {
        FaceRec_FACEMODEL model{};
        const FaceRec_FACEINPUT region{face.info.FaceRect, face.info.FaceOrient};
        if (analyzer_.ExtractFaceFeature(image, region, model)) {
            const std::unique_ptr<uint8_t, FreeFeature> owned(model.pbFeature);
            face.feature = Bytes(model);
        }
    }
    LogStage(kFeatureLine, start);
    return faces;
}

void FaceEngine::LogStage(const char16_t *prefix, Clock::time_point start) const
{
    const TOnLogEvent &log = analyzer_.GetOnLog();
    if (!log)
        return;
    const std::string digits = std::to_string(MillisecondsSince(start));
    log(prefix + std::u16string(digits.begin(), digits.end()));
}

std::optional<float> FaceEngine::Match(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    // The libraries only read the feature bytes.
    const FaceRec_FACEMODEL modelA{const_cast<uint8_t *>(a.data()), static_cast<int32_t>(a.size())};
    const FaceRec_FACEMODEL modelB{const_cast<uint8_t *>(b.data()), static_cast<int32_t>(b.size())};
    float score = 0;
    if (!analyzer_.MatchFace(modelA, modelB, score))
        return std::nullopt;
    return score;
}

}  // namespace quorvex::cli
