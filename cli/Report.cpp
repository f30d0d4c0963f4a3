/*
 * Turns the results of comparisons and analyses into output text, in two forms chosen by the
 * caller's JSON flag: a JSON object, or plain text in which names and errors pass through
 * TextSafe. Small formatters for boxes, features and numbers supply the pieces. A result that
 * failed prints its error in place of its values.
 */
#include "Report.h"

#include "Json.h"

#include "Base64.h"

#include <algorithm>
#include <cstdio>

namespace quorvex::cli {

std::string FeatureText(const std::vector<uint8_t> &aFeature)
{
    std::string lText = platform::Base64::Encode(aFeature);
    // Both CR and LF go, because a feature must stay on one line of the output.
    lText.erase(std::remove_if(lText.begin(), lText.end(), [](char c) { return c == '\r' || c == '\n'; }), lText.end());
    return lText;
}

const char *GenderWord(int32_t aGender)
{
    // Codes other than 0 and 1, such as -1, give "unknown".
    return aGender == 0 ? "male" : aGender == 1 ? "female" : "unknown";
}

std::string BoxJson(const IMG_RECT &aBox)
{
    return "[" + std::to_string(aBox.left) + "," + std::to_string(aBox.top) + "," + std::to_string(aBox.right) + "," +
           std::to_string(aBox.bottom) + "]";
}

std::string SimilarityText(float aSimilarity)
{
    char lScore[32];
    // Rounds rather than cuts: 61.426 becomes "61.43".
    std::snprintf(lScore, sizeof lScore, "%.2f", static_cast<double>(aSimilarity));
    return lScore;
}

std::string SecondsText(double aSeconds)
{
    return JsonNumber(static_cast<float>(aSeconds), 2);
}

std::string BoxText(const IMG_RECT &aBox)
{
    return std::to_string(aBox.left) + " " + std::to_string(aBox.top) + " " + std::to_string(aBox.right) + " " +
           std::to_string(aBox.bottom);
}

namespace {

std::string FaceJson(const TAnalysedFace &aFace)
{
    JsonObject lObject;
    lObject.Raw("box", BoxJson(aFace.Info.FaceRect))
        .Integer("orient", aFace.Info.FaceOrient)
        .Integer("age", aFace.Info.Age)
        .Integer("gender", aFace.Info.Gender);
    // A face without a feature gets null, so a reader can tell it from an encoded one.
    if (!aFace.Feature.empty())
        lObject.String("feature", FeatureText(aFace.Feature));
    else
        lObject.Null("feature");
    return lObject.Text();
}

std::string AnalysisJson(const PictureReport &aReport)
{
    JsonObject lObject;
    lObject.String("file", aReport.file);
    // Any code but kExitOk leaves out the size and the faces, even if the report holds some.
    if (aReport.code != kExitOk)
        return lObject.String("error", aReport.error).Text();
    std::string lFaces = "[";
    // The text starts as "[", so its size exceeds 1 only from the second face on and the first
    // gets no comma; no faces give "[]".
    for (const TAnalysedFace &lFace : aReport.faces)
        lFaces += (lFaces.size() > 1 ? "," : "") + FaceJson(lFace);
    return lObject.Integer("width", aReport.width).Integer("height", aReport.height).Raw("faces", lFaces + "]").Text();
}

}  // namespace

std::string ComparisonLine(const Comparison &aRow, bool aJson)
{
    // The verdict uses the unrounded value: 49.996 prints as "50.00" in the text and is still
    // "different people". Without a similarity it stays false, and the optional is not read.
    const bool lSame = aRow.similarity && *aRow.similarity >= kSamePersonThreshold;
    if (aJson) {
        JsonObject lObject;
        lObject.String("a", aRow.a).String("b", aRow.b);
        if (aRow.similarity)
            lObject.Number("similarity", *aRow.similarity, 2).Boolean("same_person", lSame);  // as the window shows it
        else
            lObject.String("error", aRow.error);
        return lObject.Text();
    }
    if (!aRow.similarity)
        return TextSafe(aRow.a + "  " + aRow.b + "  error: " + aRow.error);
    return TextSafe(aRow.a + "  " + aRow.b + "  " + SimilarityText(*aRow.similarity) + "  " +
                    (lSame ? "same person" : "different people"));
}

std::string AnalysisLines(const PictureReport &aReport, bool aJson)
{
    if (aJson)
        return AnalysisJson(aReport);
    if (aReport.code != kExitOk)
        return TextSafe(aReport.file + "  error: " + aReport.error);
    std::string lText = TextSafe(aReport.file) + "  " + std::to_string(aReport.width) + " x " +
                        std::to_string(aReport.height) + "  " + std::to_string(aReport.faces.size()) +
                        (aReport.faces.size() == 1 ? " face" : " faces");
    for (size_t i = 0; i < aReport.faces.size(); ++i) {
        const TFaceBaseInfo &lInfo = aReport.faces[i].Info;
        lText += "\n  face " + std::to_string(i + 1) + "  box " + BoxText(lInfo.FaceRect) + "  orient " +
                 std::to_string(lInfo.FaceOrient) + "  age " + std::to_string(lInfo.Age) + "  " +
                 GenderWord(lInfo.Gender);
        lText +=
            "\n    feature " + (aReport.faces[i].Feature.empty() ? "(none)" : FeatureText(aReport.faces[i].Feature));
    }
    return lText;
}

}  // namespace quorvex::cli
