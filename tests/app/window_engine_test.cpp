// The window with the real face engine: the demo pictures and crops made from them, the similarity label, the
// boxes on the shown picture, a screenshot, and the window without any engine.
#include "Unit1.h"
#include "support/DemoPictures.h"
#include "support/InstalledModels.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using test_support::DemoPicture;

// The similarity the label shows, or nullopt while it shows no comparison.
std::optional<double> LabelScore(const QString &label)
{
    static const QRegularExpression pattern(QStringLiteral("^相似度：(\\d+\\.\\d\\d)%$"));
    const QRegularExpressionMatch match = pattern.match(label);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toDouble();
}

class WindowFixture : public ::testing::Test {
protected:
    void OpenWindow()
    {
        form = std::make_unique<TForm1>();
        form->OpenDialog1.Chooser = [this](const TOpenDialog &) { return std::exchange(nextFile, std::nullopt); };
        form->OnWarning = [this](const QString &text) { warnings.push_back(text); };
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        QCoreApplication::processEvents();
    }
    void Load(QPushButton *button, const std::string &file)
    {
        nextFile = file;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    std::string Path(const std::string &name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }

    QTemporaryDir dir;
    std::unique_ptr<TForm1> form;
    std::vector<QString> warnings;
    std::optional<std::string> nextFile;
};

// With no models the engines cannot start: the window still opens and shows pictures, without boxes.
class WindowWithoutEngine : public WindowFixture {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(Path("empty-models"));
        setenv("QUORVEX_MODELS", Path("empty-models").c_str(), 1);
        OpenWindow();
    }
    void TearDown() override { form.reset(); }  // before the guard puts the models back
    test_support::ModelsVariableGuard modelsGuard;
};

TEST_F(WindowWithoutEngine, OpensAndShowsPicturesWithoutBoxes)
{
    EXPECT_TRUE(form->isVisible());
    ASSERT_EQ(warnings.size(), 1u) << "the user is told once that the engines did not start";
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("detection (MERR_MODEL_UNAVAILABLE)")))
        << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QString::fromStdString(Path("empty-models")))) << warnings[0].toStdString();
    Load(form->btn1, DemoPicture(1));
    Load(form->btn2, DemoPicture(2));
    for (const auto &[img, file] : {std::pair{form->img1, DemoPicture(1)}, std::pair{form->img2, DemoPicture(2)}}) {
        platform::Bitmap decoded;
        ASSERT_TRUE(TFaceAnalyzer::ReadJpegFile(file, decoded));
        EXPECT_EQ(img->Picture().Image(), decoded.Image()) << file << " is shown as it is, with no box drawn";
    }
    EXPECT_TRUE(form->FaceInfo1().empty());
    EXPECT_TRUE(form->FaceInfo2().empty());
    EXPECT_EQ(form->lbl1->text(), "0.0%");
}

class WindowWithEngine : public WindowFixture {
protected:
    void SetUp() override
    {
        if (const std::string missing = test_support::MissingModels(); !missing.empty())
            GTEST_SKIP() << missing;
        OpenWindow();
    }

    // A crop around a face of the shown left picture, half a face wider on each side, scaled and saved.
    std::string CropOfLeftFace(const std::string &picture, size_t face, double scale, const std::string &name)
    {
        const IMG_RECT &r = form->FaceInfo1().at(face).FaceRect;
        const QRect box(QPoint(r.left, r.top), QPoint(r.right, r.bottom));
        const QImage crop =
            QImage(QString::fromStdString(picture))
                .copy(box.adjusted(-box.width() / 2, -box.height() / 2, box.width() / 2, box.height() / 2));
        EXPECT_TRUE(crop.scaled(crop.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .save(QString::fromStdString(Path(name))));
        return Path(name);
    }
};

TEST_F(WindowWithEngine, LabelTellsTheSamePersonFromDifferentPeople)
{
    EXPECT_TRUE(warnings.empty()) << "every engine started";
    Load(form->btn1, DemoPicture(1));
    ASSERT_GE(form->FaceInfo1().size(), 2u);
    ASSERT_GE(form->FaceModels1().GetCount(), 1);
    EXPECT_EQ(form->lbl1->text(), "0.0%");

    Load(form->btn2, CropOfLeftFace(DemoPicture(1), 0, 0.8, "same.bmp"));
    ASSERT_EQ(form->FaceInfo2().size(), 1u);
    const std::optional<double> same = LabelScore(form->lbl1->text());
    ASSERT_TRUE(same) << form->lbl1->text().toStdString();
    EXPECT_GE(*same, 50.0);
    EXPECT_LE(*same, 100.0);

    Load(form->btn2, CropOfLeftFace(DemoPicture(1), 1, 1.0, "other.jpg"));
    const std::optional<double> other = LabelScore(form->lbl1->text());
    ASSERT_TRUE(other) << form->lbl1->text().toStdString();
    EXPECT_LT(*other, 50.0);

    // Reloading the left pane compares it with the right pane (another person), not with itself.
    Load(form->btn1, Path("same.bmp"));
    const std::optional<double> reloaded = LabelScore(form->lbl1->text());
    ASSERT_TRUE(reloaded);
    EXPECT_LT(*reloaded, 50.0);
}

TEST_F(WindowWithEngine, EveryFaceIsOutlinedInBlueOnTheShownPicture)
{
    Load(form->btn1, DemoPicture(1));
    ASSERT_GE(form->FaceInfo1().size(), 2u);
    const QImage &shown = form->img1->Picture().Image();
    ASSERT_EQ(shown.size(), QSize(1920, 1280));
    for (const TFaceBaseInfo &face : form->FaceInfo1()) {
        const IMG_RECT &r = face.FaceRect;
        EXPECT_EQ(shown.pixel(r.left, (r.top + r.bottom) / 2), qRgb(0, 0, 255));
        EXPECT_EQ(shown.pixel((r.left + r.right) / 2, r.bottom - 1), qRgb(0, 0, 255));
        EXPECT_EQ(shown.pixel(r.left + 2, r.top - 4), qRgb(0, 0, 255)) << "the label box above the face";
        EXPECT_GT(face.Age, 0);
        EXPECT_TRUE(face.Gender == 0 || face.Gender == 1);
    }
}

TEST_F(WindowWithEngine, ScreenshotWithBothPanesLoaded)
{
    form->resize(1200, 560);
    Load(form->btn1, DemoPicture(1));
    Load(form->btn2, CropOfLeftFace(DemoPicture(1), 0, 1.0, "right.jpg"));
    ASSERT_TRUE(LabelScore(form->lbl1->text()));
    QCoreApplication::processEvents();
    const QString file = QStringLiteral(QUORVEX_TEST_ARTEFACT_DIR "/window-screenshot.png");
    ASSERT_TRUE(form->grab().save(file)) << file.toStdString();
    EXPECT_EQ(QImage(file).size(), form->size());
}

}  // namespace
