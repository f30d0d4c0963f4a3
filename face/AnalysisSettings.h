// How the window and the command line start the engines and annotate pictures, so that both show the same faces
// drawn the same way. The analysis itself runs with TFaceAnalyzer's defaults (see AnalyseFaces).
#pragma once

#include "ErrorNames.h"
#include "FaceAnalyzer.h"

#include "Canvas.h"

#include <cstdint>
#include <string>

namespace quorvex::face {

constexpr platform::TColor kFaceBoxColor = 0xFF0000;  // blue: the platform keeps blue in the high byte
constexpr int32_t kFaceBoxPenWidth = 3;
constexpr int32_t kFaceTextSize = 12;

// Starts the engines with Deinitial false: tracking first when asked for, then detection, recognition, age and
// gender. Returns "" when all started, else those that did not with their codes' names
// ("detection (MERR_MODEL_UNAVAILABLE), age (MERR_NO_MEMORY)").
inline std::string StartEngines(TFaceAnalyzer &aAnalyzer, bool aWithTracking)
{
    std::string lFailed;
    const auto lStart = [&lFailed](const char *aName, int32_t aCode) {
        if (aCode != 0)
            lFailed += (lFailed.empty() ? "" : ", ") + std::string(aName) + " (" + ErrorName(aCode) + ")";
    };
    if (aWithTracking)
        lStart("tracking", aAnalyzer.InitialFaceTrackingEngine(false));
    lStart("detection", aAnalyzer.InitialFaceDetectionEngine(false));
    lStart("recognition", aAnalyzer.InitialFaceRecognitionEngine(false));
    lStart("age", aAnalyzer.InitialFaceAgeEngine(false));
    lStart("gender", aAnalyzer.InitialFaceGenderEngine(false));
    return lFailed;
}

// A numbered box with age and gender for each face, in list order from 1.
inline void DrawFaces(platform::Canvas &aCanvas, const TFaceBaseInfoList &aFaces)
{
    for (size_t i = 0; i < aFaces.size(); ++i)
        TFaceAnalyzer::DrawFaceRectAgeGender(aCanvas, static_cast<int32_t>(i + 1), aFaces[i], kFaceBoxColor,
                                             kFaceBoxPenWidth, true, kFaceTextSize);
}

}  // namespace quorvex::face
