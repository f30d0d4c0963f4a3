/*
 * Keeps one bitmap per control, which the canvas draws into and painting stretches over the
 * widget, and reduces both file choosers to one optional name.
 */
#include "VclControls.h"

#include <QFileDialog>
#include <QPainter>
#include <QStringList>

TImage::TImage(QWidget *aParent) : QWidget(aParent), FCanvas(FPicture)
{
    // The canvas alters FPicture without passing through SetPicture, so its change callback has to
    // request the repaint.
    FCanvas.SetOnChange([this] { update(); });
}

void TImage::SetPicture(const platform::Bitmap &ABitmap)
{
    FPicture.Assign(ABitmap);
    update();
}

void TImage::paintEvent(QPaintEvent *)
{
    const QImage &lImage = FPicture.Image();
    if (lImage.isNull())
        return;
    QPainter lPainter(this);
    lPainter.setRenderHint(QPainter::SmoothPixmapTransform);
    lPainter.drawImage(rect(), lImage);
}

QString VclFilterToQt(const std::string &AFilter)
{
    const QStringList lParts = QString::fromStdString(AFilter).split(u'|');
    QStringList lFilters;
    // Steps over description and pattern pairs; a trailing description without a pattern is
    // dropped, so "A|*.a;*.b|B" gives "A (*.a *.b)".
    for (qsizetype i = 0; i + 1 < lParts.size(); i += 2)
        lFilters << lParts[i] + " (" + QString(lParts[i + 1]).replace(u';', u' ') + ")";
    return lFilters.join(";;");
}

bool TOpenDialog::Execute(QWidget *AParent)
{
    std::optional<std::string> lChosen;
    if (Chooser) {
        lChosen = Chooser(*this);
    } else {
        const QString lFile = QFileDialog::getOpenFileName(AParent, QString(), QString(), VclFilterToQt(Filter));
        if (!lFile.isEmpty())
            lChosen = lFile.toStdString();
    }
    // An empty name from a chooser counts as cancelled, like no value.
    if (!lChosen || lChosen->empty())
        return false;
    FileName = *lChosen;
    return true;
}
