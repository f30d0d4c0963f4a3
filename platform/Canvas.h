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
    explicit Canvas(Bitmap &target);

    Pen &GetPen() { return pen_; }
    Brush &GetBrush() { return brush_; }
    Font &GetFont() { return font_; }

    // Outline with the pen, filled with the brush unless it is clear; corner ellipses of ew x eh.
    void RoundRect(int x1, int y1, int x2, int y2, int ew, int eh);
    // Text in UTF-8, measured and drawn in the current font. TextOut paints the background opaque in the brush
    // colour unless the brush is clear.
    TextSize TextExtent(const std::string &text) const;
    void TextOut(int x, int y, const std::string &text);
    // Tells whoever shows the bitmap that it changed: calls the change callback, when one is set.
    void Refresh();
    void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

private:
    Bitmap &target_;
    Pen pen_;
    Brush brush_;
    Font font_;
    std::function<void()> onChange_;
};

}  // namespace platform
