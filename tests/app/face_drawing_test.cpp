// Face annotation: font size from the face height, the label's text, box geometry and colours.
#include "FaceAnalyzer.h"

#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

constexpr QRgb kBackground = qRgb(128, 128, 128);
constexpr platform::TColor kBlue = 0xFF0000;

// Text is antialiased: its strokes are recognised by being close to the text colour.
bool NearWhite(QRgb c)
{
    return qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200;
}
bool NearBlack(QRgb c)
{
    return qRed(c) < 60 && qGreen(c) < 60 && qBlue(c) < 60;
}

TFaceBaseInfo Face(int left, int top, int right, int bottom, int age = 25, int gender = 0)
{
    TFaceBaseInfo info;
    info.FaceRect = {left, top, right, bottom};
    info.Age = age;
    info.Gender = gender;
    return info;
}

class FaceDrawingTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void Reset()
    {
        bitmap.SetSize(400, 300);
        bitmap.Image().fill(kBackground);
    }
    QRgb At(int x, int y) const { return bitmap.Image().pixel(x, y); }
    // The width of `text` in the font the drawing picks for a face of that height.
    platform::TextSize Extent(const std::string &text, int faceHeight)
    {
        platform::Bitmap scratch;
        platform::Canvas measure(scratch);
        measure.GetFont().Size = static_cast<int>(std::lround(faceHeight / 15.0));
        return measure.TextExtent(text);
    }
    QImage Draw(const TFaceBaseInfo &face, int index, bool drawIndex, platform::TColor color = kBlue, int textSize = 12)
    {
        Reset();
        TFaceAnalyzer::DrawFaceRectAgeGender(canvas, index, face, color, 1, drawIndex, textSize);
        return bitmap.Image().copy();
    }

    platform::Bitmap bitmap;
    platform::Canvas canvas{bitmap};
};

TEST_F(FaceDrawingTest, FontSizeIsAFifteenthOfTheFaceHeightRounded)
{
    const std::pair<int, int> cases[] = {{150, 10}, {23, 2}, {22, 1}, {8, 1}, {7, 0}};
    for (const auto &[height, size] : cases) {
        TFaceAnalyzer::DrawFaceRectAgeGender(canvas, 1, Face(50, 100, 150, 100 + height), kBlue, 3, true, 12);
        EXPECT_EQ(canvas.GetFont().Size, size) << "height " << height;
        FaceRec_FACEINPUT region{{50, 100, 150, 100 + height}, 0};
        TFaceAnalyzer::DrawFaceRect(canvas, 1, region, kBlue, 3, true, 12);
        EXPECT_EQ(canvas.GetFont().Size, size) << "height " << height;
    }
}

// The label must hold exactly the expected text: the drawn label area equals that text written on its own at
// the label's text position, in white on the box colour.
TEST_F(FaceDrawingTest, LabelShowsNumberGenderAndAge)
{
    struct Case {
        int index;
        bool drawIndex;
        int gender;
        int age;
        std::string text;
    };
    const Case cases[] = {{1, true, 0, 25, "1 性别:男 年龄:25"}, {2, true, 1, 31, "2 性别:女 年龄:31"},
                          {3, true, 2, 0, "3 性别:未知 年龄:0"}, {12, true, -1, 7, "12 性别:未知 年龄:7"},
                          {-1, true, 0, 40, "性别:男 年龄:40"},  {3, false, 1, 40, "性别:女 年龄:40"}};
    const TFaceBaseInfo base = Face(40, 120, 340, 270);
    for (const Case &c : cases) {
        TFaceBaseInfo face = base;
        face.Gender = c.gender;
        face.Age = c.age;
        const QImage drawn = Draw(face, c.index, c.drawIndex);

        const platform::TextSize size = Extent(c.text, 150);
        Reset();
        platform::Canvas reference(bitmap);
        reference.GetFont().Size = 10;
        reference.GetFont().Color = platform::clWhite;
        reference.GetFont().Quality = platform::FontQuality::ClearType;
        reference.GetBrush().Color = kBlue;
        reference.TextOut(45, 120 - size.cy - 3, c.text);
        const QRect textArea(45, 120 - size.cy - 3, size.cx, size.cy);
        EXPECT_EQ(drawn.copy(textArea), bitmap.Image().copy(textArea)) << c.text;
    }
}

TEST_F(FaceDrawingTest, LabelBoxIsAtLeastAsWideAsTheFaceAndTenPixelsWiderThanTheText)
{
    const std::string text = "1 性别:男 年龄:25";
    const platform::TextSize size = Extent(text, 60);
    ASSERT_GT(size.cx, 20);
    const QRgb blue = qRgb(0, 0, 255);
    // A face wider than the text ends the box at its own right edge; a narrow one at left + w + 10.
    for (int right : {60 + size.cx + 40, 60 + 20}) {
        const int boxRight = std::max(right, 60 + size.cx + 10);
        Draw(Face(60, 150, right, 210), 1, true);
        const int labelRow = 150 - size.cy - 5;
        EXPECT_EQ(At(boxRight - 1, labelRow), blue) << right;
        EXPECT_EQ(At(boxRight, labelRow), kBackground) << right;
        EXPECT_EQ(At(61, 150 - size.cy - 6), blue) << "the box starts h + 6 above the face";
        EXPECT_EQ(At(61, 150 - size.cy - 7), kBackground);
        EXPECT_EQ(At(60, 180), blue) << "the outline";
        EXPECT_EQ(At(61, 180), kBackground) << "the face itself is not filled";
    }
}

TEST_F(FaceDrawingTest, WhiteBoxesGetBlackTextAndEveryOtherColourWhiteText)
{
    const TFaceBaseInfo face = Face(40, 120, 340, 270);
    const platform::TextSize size = Extent("1 性别:男 年龄:25", 150);
    const QRect textArea(45, 120 - size.cy - 3, size.cx, size.cy);
    // Each predicate matches text of the expected colour but neither the box nor text of the other colour.
    struct Case {
        platform::TColor color;
        bool (*isText)(QRgb);
    };
    const Case cases[] = {{platform::clWhite, NearBlack},
                          {kBlue, NearWhite},
                          {0x000000, NearWhite},
                          {0xFEFFFF, [](QRgb c) { return c == qRgb(255, 255, 255); }}};
    for (const Case &c : cases) {
        const QImage drawn = Draw(face, 1, true, c.color);
        int textPixels = 0;
        for (int y = textArea.top(); y <= textArea.bottom(); ++y)
            for (int x = textArea.left(); x <= textArea.right(); ++x)
                textPixels += c.isText(drawn.pixel(x, y));
        EXPECT_GT(textPixels, 30) << std::hex << c.color;
    }
}

TEST_F(FaceDrawingTest, TextSizeArgumentHasNoEffect)
{
    const TFaceBaseInfo face = Face(40, 120, 200, 220);
    EXPECT_EQ(Draw(face, 1, true, kBlue, 12), Draw(face, 1, true, kBlue, 0));
}

TEST_F(FaceDrawingTest, DrawingLeavesTheCanvasSettingsChangedAndRefreshesOnce)
{
    int refreshes = 0;
    canvas.SetOnChange([&refreshes] { ++refreshes; });
    TFaceAnalyzer::DrawFaceRectAgeGender(canvas, 1, Face(40, 120, 200, 220), kBlue, 3, true, 12);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(canvas.GetPen().Color, kBlue);
    EXPECT_EQ(canvas.GetPen().Width, 3);
    EXPECT_EQ(canvas.GetBrush().Style, platform::BrushStyle::Solid);
    EXPECT_EQ(canvas.GetBrush().Color, kBlue);
    EXPECT_EQ(canvas.GetFont().Color, platform::clWhite);
    EXPECT_EQ(canvas.GetFont().Quality, platform::FontQuality::ClearType);
}

TEST_F(FaceDrawingTest, FaceRectWithoutNumberDrawsTheOutlineOnlyAndStillRefreshes)
{
    int refreshes = 0;
    canvas.SetOnChange([&refreshes] { ++refreshes; });
    const FaceRec_FACEINPUT region{{60, 150, 200, 250}, 0};
    for (const auto &[index, drawIndex] : {std::pair{3, false}, std::pair{-1, true}}) {
        Reset();
        TFaceAnalyzer::DrawFaceRect(canvas, index, region, kBlue, 1, drawIndex, 12);
        EXPECT_EQ(At(60, 200), qRgb(0, 0, 255));
        for (int y = 0; y < 149; ++y)
            ASSERT_EQ(At(100, y), kBackground) << "no label above the face, row " << y;
        EXPECT_EQ(canvas.GetBrush().Style, platform::BrushStyle::Clear);
    }
    EXPECT_EQ(refreshes, 2);
}

TEST_F(FaceDrawingTest, FaceRectNumberSitsInItsLabelBox)
{
    const FaceRec_FACEINPUT region{{60, 150, 70, 250}, 0};
    TFaceAnalyzer::DrawFaceRect(canvas, 7, region, kBlue, 1, true, 12);
    const platform::TextSize size = Extent("7", 100);
    const QRgb blue = qRgb(0, 0, 255);
    EXPECT_EQ(At(60 + size.cx + 9, 150 - size.cy - 5), blue) << "box ends at left + w + 10";
    EXPECT_EQ(At(60 + size.cx + 10, 150 - size.cy - 5), kBackground);
    int white = 0;
    for (int y = 150 - size.cy - 3; y < 147; ++y)
        for (int x = 61; x < 60 + size.cx + 9; ++x)
            white += qRed(At(x, y)) > 100;  // the box has no red: any is the antialiased white text
    EXPECT_GT(white, 3) << "the number is written inside the box";
}

TEST_F(FaceDrawingTest, FaceAtThePictureTopGetsALabelOutsideThePicture)
{
    Draw(Face(10, 0, 120, 90), 1, true);
    EXPECT_EQ(At(10, 45), qRgb(0, 0, 255));
    EXPECT_EQ(At(60, 45), kBackground);
}

}  // namespace
