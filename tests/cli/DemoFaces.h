// Faces of the demo pictures, cropped into small pictures of one face for the collection's command-line tests.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <filesystem>
#include <string>

namespace test_support {

// A face of a demo picture: its box as the detector gives it.
struct DemoFace {
    int sample;
    QRect box;
};
inline const DemoFace kAnna{1, QRect(QPoint(1476, 199), QPoint(1679, 440))};
inline const DemoFace kAnnaAgain{3, QRect(QPoint(1075, 215), QPoint(1295, 514))};
inline const DemoFace kBea{5, QRect(QPoint(1113, 198), QPoint(1271, 435))};
inline const DemoFace kBeaAgain{6, QRect(QPoint(1180, 305), QPoint(1369, 584))};
inline const DemoFace kStranger{2, QRect(QPoint(1447, 153), QPoint(1641, 396))};

// Saves the face, widened by half its size on each side and scaled by aScale, as aName in aFormat; false when it
// cannot be saved.
inline bool CropDemoFace(const DemoFace &aFace, double aScale, const std::string &aName, const char *aFormat)
{
    const QRect lBox = aFace.box;
    const QImage lImage =
        QImage(
            QString::fromStdString(std::string(QUORVEX_DEMO_DIR) + "/sample" + std::to_string(aFace.sample) + ".jpg"))
            .copy(lBox.adjusted(-lBox.width() / 2, -lBox.height() / 2, lBox.width() / 2, lBox.height() / 2));
    std::filesystem::create_directories(std::filesystem::path(aName).parent_path());
    return lImage.scaled(lImage.size() * aScale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .save(QString::fromStdString(aName), aFormat);
}

}  // namespace test_support
