// Face annotation: an outline around the face and a filled label box sitting on the face's top edge.
#include "FaceAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Label text starts this far right of the box's left edge.
constexpr int kLabelTextIndent = 5;

std::string GenderText(int32_t AGender)
{
    switch (AGender) {
    case 0: return "性别:男";
    case 1: return "性别:女";
    default: return "性别:未知";
    }
}

// -1 stands for "no number".
bool ShowsIndex(int32_t AFaceIdx, bool ADrawIndex)
{
    return ADrawIndex && AFaceIdx != -1;
}

// Pen, hollow brush, a font that grows with the face (a fifteenth of its height, in points), and the outline.
void DrawOutline(platform::Canvas &ACanvas, const IMG_RECT &ARect, platform::TColor AColor, int32_t AWidth)
{
    ACanvas.GetPen().Color = AColor;
    ACanvas.GetPen().Width = AWidth;
    ACanvas.GetBrush().Style = platform::BrushStyle::Clear;
    ACanvas.GetFont().Size = static_cast<int>(std::lround((ARect.bottom - ARect.top) / 15.0));
    ACanvas.GetFont().Color = AColor;
    ACanvas.RoundRect(ARect.left, ARect.top, ARect.right, ARect.bottom, 0, 0);
}

// A box filled in AColor on the face's top edge, at least as wide as the face and 10 pixels wider than the text,
// with the text in black on white boxes and in white on every other colour.
void DrawLabel(platform::Canvas &ACanvas, const IMG_RECT &ARect, platform::TColor AColor, const std::string &AText)
{
    const platform::TextSize lSize = ACanvas.TextExtent(AText);
    ACanvas.GetBrush().Style = platform::BrushStyle::Solid;
    ACanvas.GetBrush().Color = AColor;
    ACanvas.GetFont().Color = ACanvas.GetBrush().Color == platform::clWhite ? platform::clBlack : platform::clWhite;
    ACanvas.GetFont().Quality = platform::FontQuality::ClearType;
    ACanvas.RoundRect(ARect.left, ARect.top - lSize.cy - 6, std::max(ARect.right, ARect.left + lSize.cx + 10),
                      ARect.top, 0, 0);
    ACanvas.TextOut(ARect.left + kLabelTextIndent, ARect.top - lSize.cy - 3, AText);
}

}  // namespace

void TFaceAnalyzer::DrawFaceRectAgeGender(platform::Canvas &ACanvas, int32_t AFaceIdx, const TFaceBaseInfo &AFaceInfo,
                                          platform::TColor AColor, int32_t AWidth, bool ADrawIndex,
                                          int32_t /*ATextSize*/)
{
    DrawOutline(ACanvas, AFaceInfo.FaceRect, AColor, AWidth);
    const std::string lIndex = ShowsIndex(AFaceIdx, ADrawIndex) ? std::to_string(AFaceIdx) + " " : "";
    const std::string lText = lIndex + GenderText(AFaceInfo.Gender) + " 年龄:" + std::to_string(AFaceInfo.Age);
    DrawLabel(ACanvas, AFaceInfo.FaceRect, AColor, lText);
    ACanvas.Refresh();
}

void TFaceAnalyzer::DrawFaceRect(platform::Canvas &ACanvas, int32_t AFaceIdx, const FaceRec_FACEINPUT &AFaceInfo,
                                 platform::TColor AColor, int32_t AWidth, bool ADrawIndex, int32_t /*ATextSize*/)
{
    DrawOutline(ACanvas, AFaceInfo.rcFace, AColor, AWidth);
    if (ShowsIndex(AFaceIdx, ADrawIndex))
        DrawLabel(ACanvas, AFaceInfo.rcFace, AColor, std::to_string(AFaceIdx));
    ACanvas.Refresh();
}
