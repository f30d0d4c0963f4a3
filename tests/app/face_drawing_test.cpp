// Face annotation: font size from the face height, the label's text, box geometry and colours.
#include "FaceAnalyzer.h"

#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Mid grey matches neither NearWhite nor NearBlack, so untouched pixels are not mistaken for text.
constexpr QRgb kBackground = qRgb(128, 128, 128);
// A TColor has blue in its high byte; the same colour read back from the image is qRgb(0, 0, 255).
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

// The defaults produce the label text "性别:男 年龄:25", which several tests measure.
TFaceBaseInfo Face(int aLeft, int aTop, int aRight, int aBottom, int aAge = 25, int aGender = 0)
{
    TFaceBaseInfo lInfo;
    lInfo.FaceRect = {aLeft, aTop, aRight, aBottom};
    lInfo.Age = aAge;
    lInfo.Gender = aGender;
    return lInfo;
}

// Draws annotations on a grey 400 x 300 bitmap and reads the pixels back. Draw starts from a fresh
// background each time; tests that call TFaceAnalyzer directly draw on what is already there
// unless they call Reset.
class FaceDrawingTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void Reset()
    {
        FBitmap.SetSize(400, 300);
        FBitmap.Image().fill(kBackground);
    }
    QRgb At(int x, int y) const { return FBitmap.Image().pixel(x, y); }
    // The width of `text` in the font the drawing picks for a face of that height.
    platform::TextSize Extent(const std::string &aText, int aFaceHeight)
    {
        platform::Bitmap lScratch;
        platform::Canvas lMeasure(lScratch);
        // Repeats the font rule that the first test checks: a height of 150 gives size 10, and 60
        // gives 4. The scratch bitmap stays empty, since measuring needs no pixels.
        lMeasure.GetFont().Size = static_cast<int>(std::lround(aFaceHeight / 15.0));
        return lMeasure.TextExtent(aText);
    }
    QImage Draw(const TFaceBaseInfo &aFace, int aIndex, bool aDrawIndex, platform::TColor aColor = kBlue,
                int aTextSize = 12)
    {
        Reset();
        TFaceAnalyzer::DrawFaceRectAgeGender(FCanvas, aIndex, aFace, aColor, 1, aDrawIndex, aTextSize);
        // A deep copy, so that the next Reset or drawing on the bitmap does not change an image a
        // test still holds.
        return FBitmap.Image().copy();
    }

    platform::Bitmap FBitmap;
    platform::Canvas FCanvas{FBitmap};
};

TEST_F(FaceDrawingTest, FontSizeIsAFifteenthOfTheFaceHeightRounded)
{
    // The heights lie on both sides of the rounding points: 23 / 15 is 1.53 and gives 2, 22 / 15
    // is 1.47 and gives 1, 8 / 15 is 0.53 and gives 1, 7 / 15 is 0.47 and gives 0.
    const std::pair<int, int> lCases[] = {{150, 10}, {23, 2}, {22, 1}, {8, 1}, {7, 0}};
    for (const auto &[height, size] : lCases) {
        TFaceAnalyzer::DrawFaceRectAgeGender(FCanvas, 1, Face(50, 100, 150, 100 + height), kBlue, 3, true, 12);
        // The drawing leaves its font set on the canvas, so the chosen size can be read there
        // afterwards; it is not the 12 passed in.
        EXPECT_EQ(FCanvas.GetFont().Size, size) << "height " << height;
        FaceRec_FACEINPUT lRegion{{50, 100, 150, 100 + height}, 0};
        TFaceAnalyzer::DrawFaceRect(FCanvas, 1, lRegion, kBlue, 3, true, 12);
        EXPECT_EQ(FCanvas.GetFont().Size, size) << "height " << height;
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
    // Genders 0 and 1 have their own words, while 2 and -1 both read as unknown. The number is
    // left out for a negative index as well as when drawIndex is false.
    const Case lCases[] = {{1, true, 0, 25, "1 性别:男 年龄:25"}, {2, true, 1, 31, "2 性别:女 年龄:31"},
                           {3, true, 2, 0, "3 性别:未知 年龄:0"}, {12, true, -1, 7, "12 性别:未知 年龄:7"},
                           {-1, true, 0, 40, "性别:男 年龄:40"},  {3, false, 1, 40, "性别:女 年龄:40"}};
    const TFaceBaseInfo lBase = Face(40, 120, 340, 270);
    for (const Case &c : lCases) {
        TFaceBaseInfo lFace = lBase;
        lFace.Gender = c.gender;
        lFace.Age = c.age;
        const QImage lDrawn = Draw(lFace, c.index, c.drawIndex);

        const platform::TextSize lSize = Extent(c.text, 150);
        Reset();
        // A second canvas on the same bitmap begins with default settings, so nothing the drawing
        // left on FCanvas can slip into the reference.
        platform::Canvas lReference(FBitmap);
        lReference.GetFont().Size = 10;
        lReference.GetFont().Color = platform::clWhite;
        lReference.GetFont().Quality = platform::FontQuality::ClearType;
        lReference.GetBrush().Color = kBlue;
        // The text starts 5 pixels right of the face's left edge (40 + 5) and ends 3 rows above
        // its top.
        lReference.TextOut(45, 120 - lSize.cy - 3, c.text);
        const QRect lTextArea(45, 120 - lSize.cy - 3, lSize.cx, lSize.cy);
        // Only the text area is compared, because the reference has neither the outline nor the
        // rest of the label box.
        EXPECT_EQ(lDrawn.copy(lTextArea), FBitmap.Image().copy(lTextArea)) << c.text;
    }
}

TEST_F(FaceDrawingTest, LabelBoxIsAtLeastAsWideAsTheFaceAndTenPixelsWiderThanTheText)
{
    const std::string lText = "1 性别:男 年龄:25";
    const platform::TextSize lSize = Extent(lText, 60);
    // Makes sure the text is wider than the 20-pixel face of the second pass, so that the text and
    // not the face decides the box width there.
    ASSERT_GT(lSize.cx, 20);
    const QRgb lBlue = qRgb(0, 0, 255);
    // A face wider than the text ends the box at its own right edge; a narrow one at left + w + 10.
    for (int lRight : {60 + lSize.cx + 40, 60 + 20}) {
        // For a text 50 pixels wide the first face ends at 150, beyond 60 + 50 + 10 = 120, and
        // sets the edge; the second ends at 80, so the edge is 120.
        const int lBoxRight = std::max(lRight, 60 + lSize.cx + 10);
        Draw(Face(60, 150, lRight, 210), 1, true);
        // The row just below the top of the box, which is at 150 - h - 6.
        const int lLabelRow = 150 - lSize.cy - 5;
        EXPECT_EQ(At(lBoxRight - 1, lLabelRow), lBlue) << lRight;
        EXPECT_EQ(At(lBoxRight, lLabelRow), kBackground) << lRight;
        EXPECT_EQ(At(61, 150 - lSize.cy - 6), lBlue) << "the box starts h + 6 above the face";
        EXPECT_EQ(At(61, 150 - lSize.cy - 7), kBackground);
        EXPECT_EQ(At(60, 180), lBlue) << "the outline";
        EXPECT_EQ(At(61, 180), kBackground) << "the face itself is not filled";
    }
}

TEST_F(FaceDrawingTest, WhiteBoxesGetBlackTextAndEveryOtherColourWhiteText)
{
    const TFaceBaseInfo lFace = Face(40, 120, 340, 270);
    const platform::TextSize lSize = Extent("1 性别:男 年龄:25", 150);
    const QRect lTextArea(45, 120 - lSize.cy - 3, lSize.cx, lSize.cy);
    // Each predicate matches text of the expected colour but neither the box nor text of the other colour.
    struct Case {
        platform::TColor color;
        bool (*isText)(QRgb);
    };
    // 0xFEFFFF is one step of blue away from white, so it must still get white text. NearWhite
    // would match that box itself, so only exact white counts as text there.
    const Case lCases[] = {{platform::clWhite, NearBlack},
                           {kBlue, NearWhite},
                           {0x000000, NearWhite},
                           {0xFEFFFF, [](QRgb c) { return c == qRgb(255, 255, 255); }}};
    for (const Case &c : lCases) {
        const QImage lDrawn = Draw(lFace, 1, true, c.color);
        int lTextPixels = 0;
        for (int y = lTextArea.top(); y <= lTextArea.bottom(); ++y)
            for (int x = lTextArea.left(); x <= lTextArea.right(); ++x)
                lTextPixels += c.isText(lDrawn.pixel(x, y));
        EXPECT_GT(lTextPixels, 30) << std::hex << c.color;
    }
}

TEST_F(FaceDrawingTest, TextSizeArgumentHasNoEffect)
{
    const TFaceBaseInfo lFace = Face(40, 120, 200, 220);
    EXPECT_EQ(Draw(lFace, 1, true, kBlue, 12), Draw(lFace, 1, true, kBlue, 0));
}

TEST_F(FaceDrawingTest, DrawingLeavesTheCanvasSettingsChangedAndRefreshesOnce)
{
    int lRefreshes = 0;
    FCanvas.SetOnChange([&lRefreshes] { ++lRefreshes; });
    // The settings checked below stay on the canvas, so a caller that goes on drawing must set its
    // own pen, brush and font.
    TFaceAnalyzer::DrawFaceRectAgeGender(FCanvas, 1, Face(40, 120, 200, 220), kBlue, 3, true, 12);
    EXPECT_EQ(lRefreshes, 1);
    EXPECT_EQ(FCanvas.GetPen().Color, kBlue);
    EXPECT_EQ(FCanvas.GetPen().Width, 3);
    EXPECT_EQ(FCanvas.GetBrush().Style, platform::BrushStyle::Solid);
    EXPECT_EQ(FCanvas.GetBrush().Color, kBlue);
    EXPECT_EQ(FCanvas.GetFont().Color, platform::clWhite);
    EXPECT_EQ(FCanvas.GetFont().Quality, platform::FontQuality::ClearType);
}

TEST_F(FaceDrawingTest, FaceRectWithoutNumberDrawsTheOutlineOnlyAndStillRefreshes)
{
    int lRefreshes = 0;
    FCanvas.SetOnChange([&lRefreshes] { ++lRefreshes; });
    const FaceRec_FACEINPUT lRegion{{60, 150, 200, 250}, 0};
    // Two ways to have no number: drawIndex false with a valid index, and a negative index with
    // drawIndex true.
    for (const auto &[index, drawIndex] : {std::pair{3, false}, std::pair{-1, true}}) {
        Reset();
        TFaceAnalyzer::DrawFaceRect(FCanvas, index, lRegion, kBlue, 1, drawIndex, 12);
        EXPECT_EQ(At(60, 200), qRgb(0, 0, 255));
        // Column 100 lies between the face's sides, where a label would be. The scan ends at row
        // 148, just short of the outline that starts at 150.
        for (int y = 0; y < 149; ++y)
            ASSERT_EQ(At(100, y), kBackground) << "no label above the face, row " << y;
        EXPECT_EQ(FCanvas.GetBrush().Style, platform::BrushStyle::Clear);
    }
    EXPECT_EQ(lRefreshes, 2);
}

TEST_F(FaceDrawingTest, FaceRectNumberSitsInItsLabelBox)
{
    // The face is only 10 pixels wide, so the label box takes its width from the text: left + w +
    // 10.
    const FaceRec_FACEINPUT lRegion{{60, 150, 70, 250}, 0};
    TFaceAnalyzer::DrawFaceRect(FCanvas, 7, lRegion, kBlue, 1, true, 12);
    const platform::TextSize lSize = Extent("7", 100);
    const QRgb lBlue = qRgb(0, 0, 255);
    // The right edge is exclusive, which makes w + 9 the last blue column and w + 10 the first
    // grey one.
    EXPECT_EQ(At(60 + lSize.cx + 9, 150 - lSize.cy - 5), lBlue) << "box ends at left + w + 10";
    EXPECT_EQ(At(60 + lSize.cx + 10, 150 - lSize.cy - 5), kBackground);
    int lWhite = 0;
    // Starts at the text's top row and stays within the box, because the grey background has red
    // 128 and would be counted as text.
    for (int y = 150 - lSize.cy - 3; y < 147; ++y)
        for (int x = 61; x < 60 + lSize.cx + 9; ++x)
            lWhite += qRed(At(x, y)) > 100;  // the box has no red: any is the antialiased white text
    EXPECT_GT(lWhite, 3) << "the number is written inside the box";
}

TEST_F(FaceDrawingTest, FaceAtThePictureTopGetsALabelOutsideThePicture)
{
    // With the face's top at row 0 the label falls on negative rows. The drawing must cope with
    // that and still leave the outline and an unfilled face.
    Draw(Face(10, 0, 120, 90), 1, true);
    EXPECT_EQ(At(10, 45), qRgb(0, 0, 255));
    EXPECT_EQ(At(60, 45), kBackground);
}

}  // namespace
