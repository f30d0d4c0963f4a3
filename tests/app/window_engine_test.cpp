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
std::optional<double> LabelScore(const QString &aLabel)
{
    // The anchored pattern wants the prefix and exactly two decimals, so the initial caption
    // "0.0%" does not match and gives nullopt, while "相似度：87.13%" gives 87.13.
    static const QRegularExpression sPattern(QStringLiteral("^相似度：(\\d+\\.\\d\\d)%$"));
    const QRegularExpressionMatch lMatch = sPattern.match(aLabel);
    if (!lMatch.hasMatch())
        return std::nullopt;
    return lMatch.captured(1).toDouble();
}

// Derived fixtures call OpenWindow from their own SetUp, after preparing whatever the engines read
// when the window is constructed.
class WindowFixture : public ::testing::Test {
protected:
    void OpenWindow()
    {
        FForm = std::make_unique<TForm1>();
        // std::exchange hands the chosen file over once and leaves nullopt behind, so a dialog
        // that opens without a preceding Load counts as cancelled.
        FForm->OpenDialog1.Chooser = [this](const TOpenDialog &) { return std::exchange(FNextFile, std::nullopt); };
        // The handler has to be in place before show(), because a failed engine start is reported
        // once the window is visible.
        FForm->OnWarning = [this](const QString &aText) { FWarnings.push_back(aText); };
        FForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
        // Delivers events still queued after the window is exposed, so a start warning is already
        // in FWarnings when the test body begins.
        QCoreApplication::processEvents();
    }
    void Load(QPushButton *aButton, const std::string &aFile)
    {
        // The click runs the button's handler before it returns, so the file must be set first.
        FNextFile = aFile;
        QTest::mouseClick(aButton, Qt::LeftButton);
    }
    std::string Path(const std::string &aName) const
    {
        return FDir.filePath(QString::fromStdString(aName)).toStdString();
    }

    // Declared before FForm and so destroyed after it: the pictures on disk outlive the window
    // that loaded them.
    QTemporaryDir FDir;
    std::unique_ptr<TForm1> FForm;
    std::vector<QString> FWarnings;
    std::optional<std::string> FNextFile;
};

// With no models the engines cannot start: the window still opens and shows pictures, without boxes.
class WindowWithoutEngine : public WindowFixture {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(Path("empty-models"));
        // This must come before OpenWindow, since the engines start in the window's constructor.
        // The last argument, 1, replaces a value that is already set.
        setenv("QUORVEX_MODELS", Path("empty-models").c_str(), 1);
        OpenWindow();
    }
    // FForm is a member of the base class and would otherwise be destroyed only after
    // FModelsGuard, a member of this derived class.
    void TearDown() override { FForm.reset(); }  // before the guard puts the models back
    test_support::ModelsVariableGuard FModelsGuard;
};

TEST_F(WindowWithoutEngine, OpensAndShowsPicturesWithoutBoxes)
{
    EXPECT_TRUE(FForm->isVisible());
    ASSERT_EQ(FWarnings.size(), 1u) << "the user is told once that the engines did not start";
    EXPECT_TRUE(FWarnings[0].contains(QStringLiteral("detection (MERR_MODEL_UNAVAILABLE)")))
        << FWarnings[0].toStdString();
    EXPECT_TRUE(FWarnings[0].contains(QString::fromStdString(Path("empty-models")))) << FWarnings[0].toStdString();
    Load(FForm->btn1, DemoPicture(1));
    Load(FForm->btn2, DemoPicture(2));
    // Each shown picture is compared with a separate decoding of the same file, so a single drawn
    // pixel would make the images differ.
    for (const auto &[img, file] : {std::pair{FForm->img1, DemoPicture(1)}, std::pair{FForm->img2, DemoPicture(2)}}) {
        platform::Bitmap lDecoded;
        ASSERT_TRUE(TFaceAnalyzer::ReadJpegFile(file, lDecoded));
        EXPECT_EQ(img->Picture().Image(), lDecoded.Image()) << file << " is shown as it is, with no box drawn";
    }
    EXPECT_TRUE(FForm->FaceInfo1().empty());
    EXPECT_TRUE(FForm->FaceInfo2().empty());
    EXPECT_EQ(FForm->lbl1->text(), "0.0%");
}

// Tests based on this fixture are skipped, not failed, when models are missing: a skip in SetUp
// also keeps the test body from running.
class WindowWithEngine : public WindowFixture {
protected:
    void SetUp() override
    {
        if (const std::string lMissing = test_support::MissingModels(); !lMissing.empty())
            GTEST_SKIP() << lMissing;
        OpenWindow();
    }

    // A crop around a face of the shown left picture, half a face wider on each side, scaled and saved.
    std::string CropOfLeftFace(const std::string &aPicture, size_t aFace, double aScale, const std::string &aName)
    {
        // The rectangle comes from the left pane's current results, so aPicture must be the file
        // loaded there, and at() throws if aFace is out of range.
        const IMG_RECT &r = FForm->FaceInfo1().at(aFace).FaceRect;
        // A QRect built from two points includes both corners, so its width is right - left + 1.
        const QRect lBox(QPoint(r.left, r.top), QPoint(r.right, r.bottom));
        // For a box from 100 to 199, width 100, the crop runs from 50 to 249 and is 200 wide.
        const QImage lCrop =
            QImage(QString::fromStdString(aPicture))
                .copy(lBox.adjusted(-lBox.width() / 2, -lBox.height() / 2, lBox.width() / 2, lBox.height() / 2));
        // save() gets no format, so Qt picks it from the suffix of aName.
        EXPECT_TRUE(lCrop.scaled(lCrop.size() * aScale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .save(QString::fromStdString(Path(aName))));
        return Path(aName);
    }
};

TEST_F(WindowWithEngine, LabelTellsTheSamePersonFromDifferentPeople)
{
    EXPECT_TRUE(FWarnings.empty()) << "every engine started";
    Load(FForm->btn1, DemoPicture(1));
    // The crops below use faces 0 and 1, so two faces are needed.
    ASSERT_GE(FForm->FaceInfo1().size(), 2u);
    ASSERT_GE(FForm->FaceModels1().GetCount(), 1);
    EXPECT_EQ(FForm->lbl1->text(), "0.0%");

    // Scaling to 0.8 makes the engine work on different pixels of the same face instead of an
    // exact copy.
    Load(FForm->btn2, CropOfLeftFace(DemoPicture(1), 0, 0.8, "same.bmp"));
    ASSERT_EQ(FForm->FaceInfo2().size(), 1u);
    const std::optional<double> lSame = LabelScore(FForm->lbl1->text());
    ASSERT_TRUE(lSame) << FForm->lbl1->text().toStdString();
    EXPECT_GE(*lSame, 50.0);
    EXPECT_LE(*lSame, 100.0);

    // The left pane still shows the demo picture, so its second face can be cropped now; this has
    // to happen before the left pane is reloaded.
    Load(FForm->btn2, CropOfLeftFace(DemoPicture(1), 1, 1.0, "other.jpg"));
    const std::optional<double> lOther = LabelScore(FForm->lbl1->text());
    ASSERT_TRUE(lOther) << FForm->lbl1->text().toStdString();
    EXPECT_LT(*lOther, 50.0);

    // Reloading the left pane compares it with the right pane (another person), not with itself.
    Load(FForm->btn1, Path("same.bmp"));
    // The left pane now holds face 0 and the right pane face 1. A comparison of the left pane with
    // itself would score high and fail the check below.
    const std::optional<double> lReloaded = LabelScore(FForm->lbl1->text());
    ASSERT_TRUE(lReloaded);
    EXPECT_LT(*lReloaded, 50.0);
}

TEST_F(WindowWithEngine, EveryFaceIsOutlinedInBlueOnTheShownPicture)
{
    Load(FForm->btn1, DemoPicture(1));
    ASSERT_GE(FForm->FaceInfo1().size(), 2u);
    const QImage &lShown = FForm->img1->Picture().Image();
    ASSERT_EQ(lShown.size(), QSize(1920, 1280));
    for (const TFaceBaseInfo &lFace : FForm->FaceInfo1()) {
        const IMG_RECT &r = lFace.FaceRect;
        EXPECT_EQ(lShown.pixel(r.left, (r.top + r.bottom) / 2), qRgb(0, 0, 255));
        // The bottom edge is drawn at r.bottom - 1, because the rectangle's right and bottom lie
        // just outside the outline.
        EXPECT_EQ(lShown.pixel((r.left + r.right) / 2, r.bottom - 1), qRgb(0, 0, 255));
        EXPECT_EQ(lShown.pixel(r.left + 2, r.top - 4), qRgb(0, 0, 255)) << "the label box above the face";
        EXPECT_GT(lFace.Age, 0);
        EXPECT_TRUE(lFace.Gender == 0 || lFace.Gender == 1);
    }
}

TEST_F(WindowWithEngine, ScreenshotWithBothPanesLoaded)
{
    FForm->resize(1200, 560);
    Load(FForm->btn1, DemoPicture(1));
    Load(FForm->btn2, CropOfLeftFace(DemoPicture(1), 0, 1.0, "right.jpg"));
    // A score on the label proves that both panes hold a face before the picture is taken.
    ASSERT_TRUE(LabelScore(FForm->lbl1->text()));
    QCoreApplication::processEvents();
    const QString lFile = QStringLiteral(QUORVEX_TEST_ARTEFACT_DIR "/window-screenshot.png");
    ASSERT_TRUE(FForm->grab().save(lFile)) << lFile.toStdString();
    // Reading the file back checks that it was really written. The sizes agree at a device pixel
    // ratio of 1, as grab() works in device pixels.
    EXPECT_EQ(QImage(lFile).size(), FForm->size());
}

}  // namespace
