#include "FaceEngine.h"

#include "AnalysisSettings.h"

#include <cstdlib>
#include <memory>

namespace quorvex::cli {

namespace {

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

} // namespace

FaceEngine::FaceEngine(TOnLogEvent log)
{
    analyzer_.SetOnLog(std::move(log));
    face::ApplyAnalysisSettings(analyzer_);
}

std::string FaceEngine::Start()
{
    std::string failed;
    const auto start = [&failed](const char *name, int32_t code) {
        if (code != 0)
            failed += (failed.empty() ? "" : ", ") + std::string(name) + " (code " + std::to_string(code) + ")";
    };
    start("detection", analyzer_.InitialFaceDetectionEngine(false));
    start("recognition", analyzer_.InitialFaceRecognitionEngine(false));
    start("age", analyzer_.InitialFaceAgeEngine(false));
    start("gender", analyzer_.InitialFaceGenderEngine(false));
    return failed;
}

std::optional<std::vector<uint8_t>> FaceEngine::FirstFeature(const platform::Bitmap &bitmap, size_t &faceCount)
{
    std::unique_ptr<TFaceBaseInfoList> infos;
    std::unique_ptr<TFaceModels> models;
    analyzer_.DRAGfromBmp(bitmap, infos, models);
    faceCount = infos->size();
    if (models->GetCount() < 1)
        return std::nullopt;
    return Bytes(models->GetFaceModel(0).Model);
}

std::vector<FaceReport> FaceEngine::Analyze(const platform::Bitmap &bitmap)
{
    std::unique_ptr<TFaceBaseInfoList> infos;
    analyzer_.DetectFacesAndAgeGenderFromBitmap(bitmap, infos);
    std::vector<FaceReport> faces;
    for (const TFaceBaseInfo &info : *infos)
        faces.push_back({info, std::nullopt});
    if (faces.empty())
        return faces;

    // One conversion serves every face's extraction.
    TImgDataInfo pixels;
    const TImgDataGuard pixelsGuard(pixels);
    uint8_t *unused = nullptr;
    if (!TFaceAnalyzer::ReadBmp(bitmap, pixels, unused))
        return faces;
    const IMG_OFFSCREEN image = TFaceAnalyzer::BuildOffscreenInput(pixels);
    for (FaceReport &face : faces) {
        FaceRec_FACEMODEL model{};
        const FaceRec_FACEINPUT region{face.info.FaceRect, face.info.FaceOrient};
        if (analyzer_.ExtractFaceFeature(image, region, model)) {
            const std::unique_ptr<uint8_t, FreeFeature> owned(model.pbFeature);
            face.feature = Bytes(model);
        }
    }
    return faces;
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

} // namespace quorvex::cli
