// Qt stand-ins for the few desktop controls the window needs that Qt has no direct match for: an image control
// that shows a bitmap and lends a canvas onto it, and an open-file dialog whose chooser can be replaced.
#pragma once

#include "Bitmap.h"
#include "Canvas.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

// An image control that shows its picture stretched to the control: every pixel of the control is covered and
// the aspect ratio is not kept (both panes stretch; centring a stretched picture changes nothing). Drawing
// through Canvas() goes into the picture; the control repaints when the canvas is refreshed.
class TImage : public QWidget {
public:
    explicit TImage(QWidget *aParent = nullptr);

    const platform::Bitmap &Picture() const { return FPicture; }
    // Takes a full copy of ABitmap and shows it.
    void SetPicture(const platform::Bitmap &ABitmap);
    platform::Canvas &Canvas() { return FCanvas; }

protected:
    void paintEvent(QPaintEvent *aEvent) override;

private:
    platform::Bitmap FPicture;
    platform::Canvas FCanvas;
};

// Turns a filter in the desktop form ("Description|*.a;*.b|Other|*.c") into Qt's form
// ("Description (*.a *.b);;Other (*.c)").
QString VclFilterToQt(const std::string &AFilter);

// An open-file dialog. Execute asks the chooser for a file (Qt's file dialog unless another chooser is set) and
// keeps the chosen name in FileName; it returns false, leaving FileName as it was, when nothing was chosen.
class TOpenDialog {
public:
    using TChooser = std::function<std::optional<std::string>(const TOpenDialog &)>;

    std::string Filter;    // in the desktop form, see VclFilterToQt
    std::string FileName;  // UTF-8
    TChooser Chooser;      // empty: Qt's file dialog

    bool Execute(QWidget *AParent);
};
