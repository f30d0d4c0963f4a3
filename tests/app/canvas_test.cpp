// The canvas over QPainter: colour order, rectangle edges, fills, text measuring and output, refresh.
#include "Bitmap.h"
#include "Canvas.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

namespace {

constexpr QRgb kBackground = qRgb(255, 255, 255);

class CanvasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bitmap.SetSize(240, 160);
        bitmap.Image().fill(kBackground);
    }
    QRgb At(int x, int y) const { return bitmap.Image().pixel(x, y); }
    // Pixels of the rectangle that differ from the background.
    int Changed(const QRect &area) const
    {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                count += At(x, y) != kBackground;
        return count;
    }

    platform::Bitmap bitmap;
    platform::Canvas canvas{bitmap};
};

struct ColourCase {
    platform::TColor color;
    QRgb expected;
};

TEST_F(CanvasTest, ColoursKeepRedInTheLowByte)
{
    const ColourCase cases[] = {{0x0000FF, qRgb(255, 0, 0)},
                                {0x00FF00, qRgb(0, 255, 0)},
                                {0xFF0000, qRgb(0, 0, 255)},
                                {0x123456, qRgb(0x56, 0x34, 0x12)}};
    for (const ColourCase &c : cases) {
        canvas.GetPen().Color = c.color;
        canvas.GetBrush().Color = c.color;
        canvas.RoundRect(10, 10, 30, 30, 0, 0);
        EXPECT_EQ(At(20, 20), c.expected) << std::hex << c.color;
        EXPECT_EQ(At(10, 20), c.expected) << std::hex << c.color;
    }
}

TEST_F(CanvasTest, HollowRectangleLeavesOutItsRightColumnAndBottomRow)
{
    canvas.GetPen().Color = 0x0000FF;
    canvas.GetBrush().Style = platform::BrushStyle::Clear;
    canvas.RoundRect(10, 20, 50, 60, 0, 0);
    const QRgb red = qRgb(255, 0, 0);
    EXPECT_EQ(At(10, 40), red);
    EXPECT_EQ(At(49, 40), red);
    EXPECT_EQ(At(30, 20), red);
    EXPECT_EQ(At(30, 59), red);
    EXPECT_EQ(At(50, 40), kBackground);
    EXPECT_EQ(At(30, 60), kBackground);
    EXPECT_EQ(Changed(QRect(11, 21, 38, 38)), 0) << "a clear brush fills nothing";
}

TEST_F(CanvasTest, WidePenIsCentredOnTheOutline)
{
    canvas.GetPen().Color = 0xFF0000;
    canvas.GetPen().Width = 3;
    canvas.GetBrush().Style = platform::BrushStyle::Clear;
    canvas.RoundRect(40, 40, 100, 100, 0, 0);
    const QRgb blue = qRgb(0, 0, 255);
    for (int x : {39, 40, 41})
        EXPECT_EQ(At(x, 70), blue) << x;
    EXPECT_EQ(At(37, 70), kBackground);
    EXPECT_EQ(At(43, 70), kBackground);
}

TEST_F(CanvasTest, SolidBrushFillsInsideThePen)
{
    canvas.GetPen().Color = 0x000000;
    canvas.GetBrush().Color = 0x00FF00;
    canvas.RoundRect(10, 10, 60, 40, 0, 0);
    EXPECT_EQ(At(35, 25), qRgb(0, 255, 0));
    EXPECT_EQ(At(10, 25), qRgb(0, 0, 0));
}

TEST_F(CanvasTest, CornerEllipsesRoundTheCorners)
{
    canvas.GetPen().Color = 0x000000;
    canvas.GetBrush().Color = 0x000000;
    canvas.RoundRect(10, 10, 110, 110, 40, 40);
    EXPECT_EQ(At(11, 11), kBackground);
    EXPECT_EQ(At(60, 60), qRgb(0, 0, 0));
    EXPECT_EQ(At(60, 10), qRgb(0, 0, 0));
}

TEST_F(CanvasTest, TextExtentGrowsWithTheFontSizeAndTreatsZeroAsTheDefault)
{
    const std::string text = "性别:男 年龄:25";
    canvas.GetFont().Size = 10;
    const platform::TextSize small = canvas.TextExtent(text);
    canvas.GetFont().Size = 20;
    const platform::TextSize large = canvas.TextExtent(text);
    EXPECT_GT(small.cx, 0);
    EXPECT_GT(small.cy, 0);
    EXPECT_NEAR(large.cx, 2 * small.cx, small.cx / 5);
    EXPECT_NEAR(large.cy, 2 * small.cy, small.cy / 5);

    canvas.GetFont().Size = 0;
    const platform::TextSize zero = canvas.TextExtent(text);
    canvas.GetFont().Size = platform::Font{}.Size;
    const platform::TextSize standard = canvas.TextExtent(text);
    EXPECT_EQ(zero.cx, standard.cx);
    EXPECT_EQ(zero.cy, standard.cy);
    EXPECT_EQ(canvas.TextExtent("").cx, 0);
}

// Missing glyphs would all draw as the same empty box; distinct Chinese characters must draw differently.
TEST_F(CanvasTest, ChineseCharactersRenderAsDistinctGlyphs)
{
    platform::Bitmap other;
    other.SetSize(240, 160);
    other.Image().fill(kBackground);
    platform::Canvas otherCanvas(other);
    for (platform::Canvas *c : {&canvas, &otherCanvas}) {
        c->GetBrush().Style = platform::BrushStyle::Clear;
        c->GetFont().Size = 30;
    }
    canvas.TextOut(10, 10, "性");
    otherCanvas.TextOut(10, 10, "别");
    EXPECT_GT(Changed(QRect(0, 0, 240, 160)), 50);
    EXPECT_NE(bitmap.Image(), other.Image());
}

TEST_F(CanvasTest, TextBackgroundIsPaintedOnlyWithASolidBrush)
{
    canvas.GetFont().Size = 12;
    canvas.GetFont().Color = platform::clWhite;
    canvas.GetBrush().Color = 0xFF0000;
    const platform::TextSize size = canvas.TextExtent("1 性别:女");

    canvas.GetBrush().Style = platform::BrushStyle::Solid;
    canvas.TextOut(20, 20, "1 性别:女");
    const QRgb blue = qRgb(0, 0, 255);
    EXPECT_EQ(At(20, 20), blue);
    EXPECT_EQ(At(20 + size.cx - 1, 20 + size.cy - 1), blue);
    EXPECT_EQ(At(20 + size.cx + 1, 20), kBackground);
    EXPECT_EQ(At(20, 20 + size.cy + 1), kBackground);

    canvas.GetBrush().Style = platform::BrushStyle::Clear;
    canvas.GetFont().Color = platform::clBlack;
    canvas.TextOut(20, 100, "1 性别:女");
    EXPECT_EQ(At(20, 100), kBackground);
    EXPECT_GT(Changed(QRect(20, 100, size.cx, size.cy)), 20);
}

TEST_F(CanvasTest, RefreshCallsTheChangeCallback)
{
    canvas.Refresh();  // no callback: nothing happens
    int calls = 0;
    canvas.SetOnChange([&calls] { ++calls; });
    canvas.Refresh();
    canvas.Refresh();
    EXPECT_EQ(calls, 2);
}

TEST(CanvasOnEmptyBitmap, DrawsNothingAndKeepsTheBitmapEmpty)
{
    platform::Bitmap empty;
    platform::Canvas canvas(empty);
    canvas.RoundRect(0, 0, 10, 10, 0, 0);
    canvas.TextOut(0, 0, "1");
    EXPECT_TRUE(empty.Empty());
    EXPECT_GT(canvas.TextExtent("1").cx, 0);
}

}  // namespace
