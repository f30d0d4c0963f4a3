#include "Report.h"

#include "Json.h"

#include "Base64.h"

#include <algorithm>
#include <cstdio>

namespace quorvex::cli {

namespace {

// Base64 of the feature without the line breaks the encoder puts after every 76 characters.
std::string FeatureText(const std::vector<uint8_t> &feature)
{
    std::string text = platform::Base64::Encode(feature);
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
    return text;
}

const char *GenderWord(int32_t gender)
{
    return gender == 0 ? "male" : gender == 1 ? "female" : "unknown";
}

std::string FaceJson(const FaceReport &face)
{
    const IMG_RECT &r = face.info.FaceRect;
    JsonObject object;
    object
        .Raw("box", "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
                        std::to_string(r.bottom) + "]")
        .Integer("orient", face.info.FaceOrient)
        .Integer("age", face.info.Age)
        .Integer("gender", face.info.Gender);
    if (face.feature)
        object.String("feature", FeatureText(*face.feature));
    else
        object.Null("feature");
    return object.Text();
}

std::string AnalysisJson(const PictureReport &report)
{
    JsonObject object;
    object.String("file", report.file);
    if (report.code != kExitOk)
        return object.String("error", report.error).Text();
    std::string faces = "[";
    for (const FaceReport &face : report.faces)
        faces += (faces.size() > 1 ? "," : "") + FaceJson(face);
    return object.Integer("width", report.width).Integer("height", report.height).Raw("faces", faces + "]").Text();
}

}  // namespace

std::string ComparisonLine(const Comparison &row, bool json)
{
    const bool same = row.similarity && *row.similarity >= kSamePersonThreshold;
    if (json) {
        JsonObject object;
        object.String("a", row.a).String("b", row.b);
        if (row.similarity)
            object.Number("similarity", *row.similarity, 2).Boolean("same_person", same);  // as the window shows it
        else
            object.String("error", row.error);
        return object.Text();
    }
    if (!row.similarity)
        return TextSafe(row.a + "  " + row.b + "  error: " + row.error);
    char score[32];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(*row.similarity));
    return TextSafe(row.a + "  " + row.b + "  " + score + "  " + (same ? "same person" : "different people"));
}

std::string AnalysisLines(const PictureReport &report, bool json)
{
    if (json)
        return AnalysisJson(report);
    if (report.code != kExitOk)
        return TextSafe(report.file + "  error: " + report.error);
    std::string text = TextSafe(report.file) + "  " + std::to_string(report.width) + " x " +
                       std::to_string(report.height) + "  " + std::to_string(report.faces.size()) +
                       (report.faces.size() == 1 ? " face" : " faces");
    for (size_t i = 0; i < report.faces.size(); ++i) {
        const TFaceBaseInfo &info = report.faces[i].info;
        const IMG_RECT &r = info.FaceRect;
        text += "\n  face " + std::to_string(i + 1) + "  box " + std::to_string(r.left) + " " + std::to_string(r.top) +
                " " + std::to_string(r.right) + " " + std::to_string(r.bottom) + "  orient " +
                std::to_string(info.FaceOrient) + "  age " + std::to_string(info.Age) + "  " + GenderWord(info.Gender);
        text += "\n    feature " + (report.faces[i].feature ? FeatureText(*report.faces[i].feature) : "(none)");
    }
    return text;
}

}  // namespace quorvex::cli
