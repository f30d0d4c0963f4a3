// The canvas over QPainter: colour order, rectangle edges, fills, text measuring and output, refresh.
#include "Bitmap.h"
#include "Canvas.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

namespace {

constexpr QRgb kBackground = qRgb(255, 255, 255);

// Gives each test a white 240 x 160 bitmap with a canvas on it, so that whatever a drawing call
// touched shows as a pixel that is no longer white.
class CanvasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FBitmap.SetSize(240, 160);
        FBitmap.Image().fill(kBackground);
    }
    QRgb At(int x, int y) const { return FBitmap.Image().pixel(x, y); }
    // Pixels of the rectangle that differ from the background.
    int Changed(const QRect &aArea) const
    {
        // QRect's right() and bottom() are the last column and row inside it, hence the inclusive
        // loops: QRect(11, 21, 38, 38) covers columns 11 to 48 and rows 21 to 58.
        int lCount = 0;
        for (int y = aArea.top(); y <= aArea.bottom(); ++y)
            for (int x = aArea.left(); x <= aArea.right(); ++x)
                lCount += At(x, y) != kBackground;
        return lCount;
    }

    // Declared before the canvas, which is constructed from it: members are initialised in
    // declaration order.
    platform::Bitmap FBitmap;
    platform::Canvas FCanvas{FBitmap};
};

struct ColourCase {
    platform::TColor color;
    QRgb expected;
};

TEST_F(CanvasTest, ColoursKeepRedInTheLowByte)
{
    // The last case has three different bytes, so swapped channels cannot pass: 0x56 is red, 0x34
    // green and 0x12 blue.
    const ColourCase lCases[] = {{0x0000FF, qRgb(255, 0, 0)},
                                 {0x00FF00, qRgb(0, 255, 0)},
                                 {0xFF0000, qRgb(0, 0, 255)},
                                 {0x123456, qRgb(0x56, 0x34, 0x12)}};
    for (const ColourCase &c : lCases) {
        FCanvas.GetPen().Color = c.color;
        FCanvas.GetBrush().Color = c.color;
        FCanvas.RoundRect(10, 10, 30, 30, 0, 0);
        EXPECT_EQ(At(20, 20), c.expected) << std::hex << c.color;
        // Column 10 is the outline, drawn by the pen; (20, 20) above is the inside, filled by the
        // brush. Both conversions are checked.
        EXPECT_EQ(At(10, 20), c.expected) << std::hex << c.color;
    }
}

TEST_F(CanvasTest, HollowRectangleLeavesOutItsRightColumnAndBottomRow)
{
    FCanvas.GetPen().Color = 0x0000FF;
    FCanvas.GetBrush().Style = platform::BrushStyle::Clear;
    FCanvas.RoundRect(10, 20, 50, 60, 0, 0);
    const QRgb lRed = qRgb(255, 0, 0);
    EXPECT_EQ(At(10, 40), lRed);
    // The right edge of 50 is exclusive, so the last painted column is 49; likewise the last row
    // is 59.
    EXPECT_EQ(At(49, 40), lRed);
    EXPECT_EQ(At(30, 20), lRed);
    EXPECT_EQ(At(30, 59), lRed);
    EXPECT_EQ(At(50, 40), kBackground);
    EXPECT_EQ(At(30, 60), kBackground);
    // This area is exactly what the one-pixel outline encloses.
    EXPECT_EQ(Changed(QRect(11, 21, 38, 38)), 0) << "a clear brush fills nothing";
}

TEST_F(CanvasTest, WidePenIsCentredOnTheOutline)
{
    FCanvas.GetPen().Color = 0xFF0000;
    FCanvas.GetPen().Width = 3;
    FCanvas.GetBrush().Style = platform::BrushStyle::Clear;
    FCanvas.RoundRect(40, 40, 100, 100, 0, 0);
    const QRgb lBlue = qRgb(0, 0, 255);
    // Three pixels centred on column 40 are 39 to 41. Columns 38 and 42 are left unchecked, which
    // allows for a pixel of spread at the edges.
    for (int x : {39, 40, 41})
        EXPECT_EQ(At(x, 70), lBlue) << x;
    EXPECT_EQ(At(37, 70), kBackground);
    EXPECT_EQ(At(43, 70), kBackground);
}

TEST_F(CanvasTest, SolidBrushFillsInsideThePen)
{
    FCanvas.GetPen().Color = 0x000000;
    FCanvas.GetBrush().Color = 0x00FF00;
    FCanvas.RoundRect(10, 10, 60, 40, 0, 0);
    EXPECT_EQ(At(35, 25), qRgb(0, 255, 0));
    EXPECT_EQ(At(10, 25), qRgb(0, 0, 0));
}

TEST_F(CanvasTest, CornerEllipsesRoundTheCorners)
{
    FCanvas.GetPen().Color = 0x000000;
    FCanvas.GetBrush().Color = 0x000000;
    FCanvas.RoundRect(10, 10, 110, 110, 40, 40);
    // (11, 11) is within the rectangle but outside the rounded corner, while (60, 10) is on the
    // straight part of the top edge.
    EXPECT_EQ(At(11, 11), kBackground);
    EXPECT_EQ(At(60, 60), qRgb(0, 0, 0));
    EXPECT_EQ(At(60, 10), qRgb(0, 0, 0));
}

TEST_F(CanvasTest, TextExtentGrowsWithTheFontSizeAndTreatsZeroAsTheDefault)
{
    const std::string lText = "性别:男 年龄:25";
    FCanvas.GetFont().Size = 10;
    const platform::TextSize lSmall = FCanvas.TextExtent(lText);
    FCanvas.GetFont().Size = 20;
    const platform::TextSize lLarge = FCanvas.TextExtent(lText);
    EXPECT_GT(lSmall.cx, 0);
    EXPECT_GT(lSmall.cy, 0);
    // Glyph metrics need not scale exactly, so a fifth of the small size is allowed: a width of
    // 100 may become 180 to 220.
    EXPECT_NEAR(lLarge.cx, 2 * lSmall.cx, lSmall.cx / 5);
    EXPECT_NEAR(lLarge.cy, 2 * lSmall.cy, lSmall.cy / 5);

    FCanvas.GetFont().Size = 0;
    const platform::TextSize lZero = FCanvas.TextExtent(lText);
    // A default-constructed Font supplies the expected size, so the test does not repeat its
    // number.
    FCanvas.GetFont().Size = platform::Font{}.Size;
    const platform::TextSize lStandard = FCanvas.TextExtent(lText);
    EXPECT_EQ(lZero.cx, lStandard.cx);
    EXPECT_EQ(lZero.cy, lStandard.cy);
    EXPECT_EQ(FCanvas.TextExtent("").cx, 0);
}

// Missing glyphs would all draw as the same empty box; distinct Chinese characters must draw differently.
TEST_F(CanvasTest, ChineseCharactersRenderAsDistinctGlyphs)
{
    platform::Bitmap lOther;
    lOther.SetSize(240, 160);
    lOther.Image().fill(kBackground);
    platform::Canvas lOtherCanvas(lOther);
    for (platform::Canvas *c : {&FCanvas, &lOtherCanvas}) {
        // With a clear brush only the strokes differ from white; a painted text background would
        // count as changed pixels too.
        c->GetBrush().Style = platform::BrushStyle::Clear;
        c->GetFont().Size = 30;
    }
    FCanvas.TextOut(10, 10, "性");
    lOtherCanvas.TextOut(10, 10, "别");
    EXPECT_GT(Changed(QRect(0, 0, 240, 160)), 50);
    // Position, size and colours are the same on both canvases, so only the glyph shapes can make
    // the images differ.
    EXPECT_NE(FBitmap.Image(), lOther.Image());
}

TEST_F(CanvasTest, TextBackgroundIsPaintedOnlyWithASolidBrush)
{
    FCanvas.GetFont().Size = 12;
    FCanvas.GetFont().Color = platform::clWhite;
    FCanvas.GetBrush().Color = 0xFF0000;
    const platform::TextSize lSize = FCanvas.TextExtent("1 性别:女");

    FCanvas.GetBrush().Style = platform::BrushStyle::Solid;
    FCanvas.TextOut(20, 20, "1 性别:女");
    const QRgb lBlue = qRgb(0, 0, 255);
    EXPECT_EQ(At(20, 20), lBlue);
    // The background covers cx by cy pixels from (20, 20), so this is its last pixel. The checks
    // outside it leave one pixel of tolerance.
    EXPECT_EQ(At(20 + lSize.cx - 1, 20 + lSize.cy - 1), lBlue);
    EXPECT_EQ(At(20 + lSize.cx + 1, 20), kBackground);
    EXPECT_EQ(At(20, 20 + lSize.cy + 1), kBackground);

    FCanvas.GetBrush().Style = platform::BrushStyle::Clear;
    FCanvas.GetFont().Color = platform::clBlack;
    // Written 80 rows lower, on pixels that are still white, so the blue background of the first
    // text is not counted.
    FCanvas.TextOut(20, 100, "1 性别:女");
    EXPECT_EQ(At(20, 100), kBackground);
    EXPECT_GT(Changed(QRect(20, 100, lSize.cx, lSize.cy)), 20);
}

TEST_F(CanvasTest, RefreshCallsTheChangeCallback)
{
    FCanvas.Refresh();  // no callback: nothing happens
    int lCalls = 0;
    // The callback refers to a local variable while the canvas outlives the test body, so nothing
    // may refresh the canvas after this test returns.
    FCanvas.SetOnChange([&lCalls] { ++lCalls; });
    FCanvas.Refresh();
    FCanvas.Refresh();
    EXPECT_EQ(lCalls, 2);
}

TEST(CanvasOnEmptyBitmap, DrawsNothingAndKeepsTheBitmapEmpty)
{
    // SetSize is not called, so there are no pixels to paint on; measuring text must work all the
    // same.
    platform::Bitmap lEmpty;
    platform::Canvas lCanvas(lEmpty);
    lCanvas.RoundRect(0, 0, 10, 10, 0, 0);
    lCanvas.TextOut(0, 0, "1");
    EXPECT_TRUE(lEmpty.Empty());
    EXPECT_GT(lCanvas.TextExtent("1").cx, 0);
}

}  // namespace
