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

QColor ToQColor(TColor color)
{
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

// Points to pixels at 96 dots per inch, rounded half away from zero as the platform's MulDiv does. A size of 0
// asks for the default height; a negative size means the same height as its absolute value.
int PixelSize(int points)
{
    const int magnitude = points == 0 ? Font{}.Size : std::abs(points);
    return (magnitude * 96 + 36) / 72;
}

QFont ToQFont(const Font &font)
{
    QFont result;
    QStringList families = kCjkFamilies;
    if (!font.Name.empty())
        families.prepend(QString::fromStdString(font.Name));
    result.setFamilies(families);
    result.setPixelSize(PixelSize(font.Size));
    result.setStyleStrategy(font.Quality == FontQuality::ClearType ? QFont::PreferAntialias : QFont::PreferDefault);
    return result;
}

}  // namespace

Canvas::Canvas(Bitmap &target) : target_(target) {}

void Canvas::RoundRect(int x1, int y1, int x2, int y2, int ew, int eh)
{
    QImage &image = target_.Image();
    if (image.isNull())  // nothing to draw on
        return;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(ToQColor(pen_.Color), pen_.Width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    if (brush_.Style == BrushStyle::Clear)
        painter.setBrush(Qt::NoBrush);
    else
        painter.setBrush(ToQColor(brush_.Color));
    // The platform's rectangles leave out their right column and bottom row; Qt strokes a rectangle one pen
    // width beyond its size, so the outline of (x, y, w - 1, h - 1) lands on the platform's pixels.
    const QRect rect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1) - 1, std::abs(y2 - y1) - 1);
    if (ew > 0 && eh > 0)
        painter.drawRoundedRect(rect, ew / 2.0, eh / 2.0, Qt::AbsoluteSize);
    else
        painter.drawRect(rect);
}

TextSize Canvas::TextExtent(const std::string &text) const
{
    const QFontMetrics metrics(ToQFont(font_));
    return {metrics.horizontalAdvance(QString::fromStdString(text)), metrics.height()};
}

void Canvas::TextOut(int x, int y, const std::string &text)
{
    QImage &image = target_.Image();
    if (image.isNull())  // nothing to draw on
        return;
    const QString qtext = QString::fromStdString(text);
    QPainter painter(&image);
    painter.setFont(ToQFont(font_));
    const QFontMetrics metrics = painter.fontMetrics();
    if (brush_.Style == BrushStyle::Solid)
        painter.fillRect(x, y, metrics.horizontalAdvance(qtext), metrics.height(), ToQColor(brush_.Color));
    painter.setPen(ToQColor(font_.Color));
    painter.drawText(x, y + metrics.ascent(), qtext);
}

void Canvas::Refresh()
{
    if (onChange_)
        onChange_();
}

}  // namespace platform
