// The settings the window and the command line analyse and annotate pictures with, so that both show the same
// faces drawn the same way.
#pragma once

#include "ErrorNames.h"
#include "FaceAnalyzer.h"

#include "Canvas.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvex::face {

constexpr int32_t kMaxFaces = 10;
constexpr int32_t kDetectionScale = 16;
constexpr platform::TColor kFaceBoxColor = 0xFF0000;  // blue: the platform keeps blue in the high byte
constexpr int32_t kFaceBoxPenWidth = 3;
constexpr int32_t kFaceTextSize = 12;

// Maximum faces and scale; they take effect when the engines are initialised.
inline void ApplyAnalysisSettings(TFaceAnalyzer &analyzer)
{
    analyzer.SetMaxFace(kMaxFaces);
    analyzer.SetScale(kDetectionScale);
}

// Starts the engines with Deinitial false: tracking first when asked for, then detection, recognition, age and
// gender. Returns "" when all started, else those that did not with their codes' names
// ("detection (MERR_MODEL_UNAVAILABLE), age (MERR_NO_MEMORY)").
inline std::string StartEngines(TFaceAnalyzer &analyzer, bool withTracking)
{
    std::string failed;
    const auto start = [&failed](const char *name, int32_t code) {
        if (code != 0)
            failed += (failed.empty() ? "" : ", ") + std::string(name) + " (" + ErrorName(code) + ")";
    };
    if (withTracking)
        start("tracking", analyzer.InitialFaceTrackingEngine(false));
    start("detection", analyzer.InitialFaceDetectionEngine(false));
    start("recognition", analyzer.InitialFaceRecognitionEngine(false));
    start("age", analyzer.InitialFaceAgeEngine(false));
    start("gender", analyzer.InitialFaceGenderEngine(false));
    return failed;
}

// A numbered box with age and gender for each face, in list order from 1.
inline void DrawFaces(platform::Canvas &canvas, const TFaceBaseInfoList &faces)
{
    for (size_t i = 0; i < faces.size(); ++i)
        TFaceAnalyzer::DrawFaceRectAgeGender(canvas, static_cast<int32_t>(i + 1), faces[i], kFaceBoxColor,
                                             kFaceBoxPenWidth, true, kFaceTextSize);
}

// The extension of a file name with its dot, in lower case ("" when there is none).
inline std::string LowerExtension(const std::string &path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

}  // namespace quorvex::face
