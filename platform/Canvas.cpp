#include "Canvas.h"

#include "Bitmap.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdlib>

namespace platform {

namespace {

// Families tried in order; the CJK faces come first so that Chinese labels never fall back to empty boxes.
const QStringList kCjkFamilies = {"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Droid Sans Fallback", "sans-serif"};

QColor ToQColor(TColor aColor)
{
    return QColor(aColor & 0xFF, (aColor >> 8) & 0xFF, (aColor >> 16) & 0xFF);
}

// Points to pixels at 96 dots per inch, rounded half away from zero as the platform's MulDiv does. A size of 0
// asks for the default height; a negative size means the same height as its absolute value.
int PixelSize(int aPoints)
{
    const int lMagnitude = aPoints == 0 ? Font{}.Size : std::abs(aPoints);
    return (lMagnitude * 96 + 36) / 72;
}

QFont ToQFont(const Font &aFont)
{
    QFont lResult;
    QStringList lFamilies = kCjkFamilies;
    if (!aFont.Name.empty())
        lFamilies.prepend(QString::fromStdString(aFont.Name));
    lResult.setFamilies(lFamilies);
    lResult.setPixelSize(PixelSize(aFont.Size));
    lResult.setStyleStrategy(aFont.Quality == FontQuality::ClearType ? QFont::PreferAntialias : QFont::PreferDefault);
    return lResult;
}

}  // namespace

Canvas::Canvas(Bitmap &aTarget) : FTarget(aTarget) {}

void Canvas::RoundRect(int aX1, int aY1, int aX2, int aY2, int aEw, int aEh)
{
    QImage &lImage = FTarget.Image();
    if (lImage.isNull())  // nothing to draw on
        return;
    QPainter lPainter(&lImage);
    lPainter.setRenderHint(QPainter::Antialiasing, false);
    lPainter.setPen(QPen(ToQColor(FPen.Color), FPen.Width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    if (FBrush.Style == BrushStyle::Clear)
        lPainter.setBrush(Qt::NoBrush);
    else
        lPainter.setBrush(ToQColor(FBrush.Color));
    // The platform's rectangles leave out their right column and bottom row; Qt strokes a rectangle one pen
    // width beyond its size, so the outline of (x, y, w - 1, h - 1) lands on the platform's pixels.
    const QRect lRect(std::min(aX1, aX2), std::min(aY1, aY2), std::abs(aX2 - aX1) - 1, std::abs(aY2 - aY1) - 1);
    if (aEw > 0 && aEh > 0)
        lPainter.drawRoundedRect(lRect, aEw / 2.0, aEh / 2.0, Qt::AbsoluteSize);
    else
        lPainter.drawRect(lRect);
}

TextSize Canvas::TextExtent(const std::string &aText) const
{
    const QFontMetrics lMetrics(ToQFont(FFont));
    return {lMetrics.horizontalAdvance(QString::fromStdString(aText)), lMetrics.height()};
}

void Canvas::TextOut(int x, int y, const std::string &aText)
{
    QImage &lImage = FTarget.Image();
    if (lImage.isNull())  // nothing to draw on
        return;
    const QString lQtext = QString::fromStdString(aText);
    QPainter lPainter(&lImage);
    lPainter.setFont(ToQFont(FFont));
    const QFontMetrics lMetrics = lPainter.fontMetrics();
    if (FBrush.Style == BrushStyle::Solid)
        lPainter.fillRect(x, y, lMetrics.horizontalAdvance(lQtext), lMetrics.height(), ToQColor(FBrush.Color));
    lPainter.setPen(ToQColor(FFont.Color));
    lPainter.drawText(x, y + lMetrics.ascent(), lQtext);
}

void Canvas::Refresh()
{
    if (FOnChange)
        FOnChange();
}

}  // namespace platform
