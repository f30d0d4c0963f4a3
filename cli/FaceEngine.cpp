/*
 * Runs the analyser on a picture's rows and turns its flags into exceptions or empty optionals.
 * The rows are handed over to the analyser, so a picture has to be read again before it can be
 * analysed again. FirstFeature narrows FirstFace to the bytes that Similarity compares.
 */
#include "FaceEngine.h"

#include "PictureRows.h"

#include <algorithm>

namespace quorvex::cli {

namespace {

std::string SizeText(const platform::PictureRows &aRows)
{
    return std::to_string(aRows.pictureWidth) + " x " + std::to_string(aRows.pictureHeight) + " pixels";
}

}  // namespace

platform::PictureRows ReadPictureForAnalysis(const std::string &aPath)
{
    return platform::ReadPictureRows(aPath, TFaceAnalyzer::AnalysisSide(TFaceAnalyzer::kDefaultScale));
}

std::vector<TAnalysedFace> EveryFace(TFaceAnalyzer &aAnalyzer, platform::PictureRows &&aRows)
{
    TFaceAnalysis lAnalysis = aAnalyzer.AnalyseFaces(std::move(aRows));
    // Only failed detection throws. Complete is not tested, so callers must check each face's
    // Feature for being empty.
    if (!lAnalysis.Detected)
        throw EngineError("face detection failed on the picture (" + SizeText(aRows) + ")");
    // The move is needed: a member of a local is not moved by a plain return, and the faces would
    // be copied.
    return std::move(lAnalysis.Faces);
}

std::optional<TAnalysedFace> FirstFace(TFaceAnalyzer &aAnalyzer, platform::PictureRows &&aRows, size_t &aFaceCount)
{
    TFaceAnalysis lAnalysis = aAnalyzer.AnalyseFaces(std::move(aRows));
    // Counts the faces without a feature too, and is set before the throw. If only the second of
    // three has a feature, the count is 3 and the second face is returned.
    aFaceCount = lAnalysis.Faces.size();
    const auto lFirst = std::find_if(lAnalysis.Faces.begin(), lAnalysis.Faces.end(),
                                     [](const TAnalysedFace &aFace) { return !aFace.Feature.empty(); });
    // An incomplete analysis is good enough once one face has a feature. This test comes before
    // the nullopt below, which thus means a complete analysis without a feature.
    if (!lAnalysis.Complete && lFirst == lAnalysis.Faces.end())
        throw EngineError("the face analysis failed on the picture (" + SizeText(aRows) + ")");
    if (lFirst == lAnalysis.Faces.end())
        return std::nullopt;
    return std::move(*lFirst);
}

std::optional<std::vector<uint8_t>> FirstFeature(TFaceAnalyzer &aAnalyzer, platform::PictureRows &&aRows,
                                                 size_t &aFaceCount)
{
    std::optional<TAnalysedFace> lFace = FirstFace(aAnalyzer, std::move(aRows), aFaceCount);
    if (!lFace)
        return std::nullopt;
    return std::move(lFace->Feature);
}

std::optional<float> Similarity(TFaceAnalyzer &aAnalyzer, std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    // The libraries only read the feature bytes.
    const FaceRec_FACEMODEL lModelA{const_cast<uint8_t *>(a.data()), static_cast<int32_t>(a.size())};
    const FaceRec_FACEMODEL lModelB{const_cast<uint8_t *>(b.data()), static_cast<int32_t>(b.size())};
    float lScore = 0;
    // A refusal gives nullopt, so that it cannot be mistaken for a similarity of 0.
    if (!aAnalyzer.MatchFace(lModelA, lModelB, lScore))
        return std::nullopt;
    return lScore;
}

}  // namespace quorvex::cli
