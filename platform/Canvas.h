// A drawing surface over a bitmap: the stand-in for the platform's canvas, painting with QPainter.
// Colours are in the platform's form: 0x00BBGGRR (low byte red).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class Bitmap;

using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;

enum class BrushStyle { Solid, Clear };
enum class FontQuality { Default = 0, ClearType = 5 };

struct Pen {
    TColor Color = clBlack;
    int Width = 1;
};
struct Brush {
    TColor Color = clWhite;
    BrushStyle Style = BrushStyle::Solid;
};
struct Font {
    std::string Name;  // empty: the default sans-serif face with CJK coverage
    int Size = 9;      // points (96 dpi: 1 pt = 4/3 px)
    TColor Color = clBlack;
    FontQuality Quality = FontQuality::Default;
};

struct TextSize {
    int cx = 0;
    int cy = 0;
};

class Canvas {
public:
    explicit Canvas(Bitmap &aTarget);

    Pen &GetPen() { return FPen; }
    Brush &GetBrush() { return FBrush; }
    Font &GetFont() { return FFont; }

    // Outline with the pen, filled with the brush unless it is clear; corner ellipses of ew x eh.
    void RoundRect(int aX1, int aY1, int aX2, int aY2, int aEw, int aEh);
    // Text in UTF-8, measured and drawn in the current font. TextOut paints the background opaque in the brush
    // colour unless the brush is clear.
    TextSize TextExtent(const std::string &aText) const;
    void TextOut(int x, int y, const std::string &aText);
    // Tells whoever shows the bitmap that it changed: calls the change callback, when one is set.
    void Refresh();
    void SetOnChange(std::function<void()> aOnChange) { FOnChange = std::move(aOnChange); }

private:
    Bitmap &FTarget;
    Pen FPen;
    Brush FBrush;
    Font FFont;
    std::function<void()> FOnChange;
};

}  // namespace platform
