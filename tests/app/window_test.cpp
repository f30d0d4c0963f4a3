// The window against the scripted face libraries: layout, resizing, loading a picture into a pane, the boxes
// drawn on it, and what the similarity label shows.
#include "Unit1.h"

#include "VendorDouble.h"
#include "Bitmap.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using vendor_double::Fn;
using vendor_double::Response;

// A 240 x 180 picture with a smooth pattern, written as JPEG, BMP, PNG and as a damaged JPEG.
class Pictures {
public:
    // All the files are written once here. The JPEG must be saved before the damaged file, which
    // is made from its bytes.
    Pictures()
    {
        QImage lImage(240, 180, QImage::Format_RGB888);
        // Each pixel's colour tells its position: (10, 170) is red 10, green 170, blue 90. The
        // largest values are 239, 179 and 209, so no channel overflows.
        for (int y = 0; y < lImage.height(); ++y)
            for (int x = 0; x < lImage.width(); ++x)
                lImage.setPixel(x, y, qRgb(x, y, (x + y) / 2));
        source.SetImage(lImage);
        source.SaveToFile(Bmp());
        lImage.save(QString::fromStdString(Jpeg()), "JPG", 95);
        lImage.save(QString::fromStdString(Png()), "PNG");
        std::ifstream lIn(Jpeg(), std::ios::binary);
        std::string lBytes((std::istreambuf_iterator<char>(lIn)), std::istreambuf_iterator<char>());
        // Keeps only the first third of the JPEG: it still begins like one, but its picture data
        // is cut off.
        std::ofstream(Broken(), std::ios::binary).write(lBytes.data(), static_cast<std::streamsize>(lBytes.size() / 3));
    }
    // The capital extension also checks that the window accepts names regardless of case.
    std::string Jpeg() const { return Path("face.JPG"); }
    std::string Bmp() const { return Path("face.bmp"); }
    std::string Png() const { return Path("face.png"); }
    std::string Broken() const { return Path("broken.jpeg"); }

    platform::Bitmap source;

private:
    std::string Path(const char *aName) const { return FDir.filePath(aName).toStdString(); }
    QTemporaryDir FDir;
};

// Scripts one analysed picture: the faces found with their ages and genders, and one feature per face.
void ScriptPicture(const std::vector<IMG_RECT> &aFaces, const std::vector<int32_t> &aAges,
                   const std::vector<int32_t> &aGenders, const std::vector<std::vector<uint8_t>> &aFeatures)
{
    vendor_double::Script(Fn::FaceDet_StillImageFaceDetection, Response{.faces = aFaces});
    // Without faces there is nothing to estimate or extract, so no further answers are scripted.
    if (aFaces.empty())
        return;
    vendor_double::Script(Fn::AgeEst_AgeEstimation_StaticImage, Response{.values = aAges});
    vendor_double::Script(Fn::GenderEst_GenderEstimation_StaticImage, Response{.values = aGenders});
    // Ages and genders are answered for all faces in one response, but features are extracted face
    // by face and need one response each.
    for (const std::vector<uint8_t> &lFeature : aFeatures)
        vendor_double::Script(Fn::FaceRec_ExtractFRFeature, Response{.feature = lFeature});
}

// The face lies well inside the 240 x 180 picture. Only the feature varies between callers, which
// lets a test recognise the pane a model came from by its bytes.
void ScriptOneFace(std::vector<uint8_t> aFeature)
{
    ScriptPicture({{40, 60, 120, 150}}, {30}, {1}, {std::move(aFeature)});
}

// The window runs against scripted libraries here, and its dialog, errors and warnings are
// redirected into members, so no modal box blocks a test.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must precede the constructor, which already calls the libraries to start the engines.
        vendor_double::Reset();
        FForm = std::make_unique<TForm1>();
        // The file is consumed by the first dialog; after that, nullopt stands for a cancelled
        // one.
        FForm->OpenDialog1.Chooser = [this](const TOpenDialog &) { return std::exchange(FNextFile, std::nullopt); };
        FForm->OnException = [this](const std::exception &aError) { FExceptions.push_back(aError.what()); };
        FForm->OnWarning = [this](const QString &aText) { FWarnings.push_back(aText); };
        FForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
        // Drops the engine start calls, so the tests count only calls they cause themselves.
        vendor_double::ClearCalls();
    }
    void TearDown() override
    {
        // The window goes first because closing it calls the libraries once more; the reset then
        // leaves nothing for the next test.
        FForm.reset();
        vendor_double::Reset();
    }

    // Clicks the pane's load button with `file` chosen in the dialog (nullopt: the dialog is cancelled).
    void Load(QPushButton *aButton, std::optional<std::string> aFile)
    {
        FNextFile = std::move(aFile);
        QTest::mouseClick(aButton, Qt::LeftButton);
    }
    QString Label() const { return FForm->lbl1->text(); }

    Pictures FPictures;
    std::unique_ptr<TForm1> FForm;
    std::optional<std::string> FNextFile;
    std::vector<std::string> FExceptions;
    std::vector<QString> FWarnings;
};

TEST_F(WindowTest, ControlsHaveTheirDesignNamesCaptionsAndPlaces)
{
    EXPECT_EQ(FForm->windowTitle(), "Form1");
    EXPECT_EQ(FForm->lbl1->text(), "0.0%");
    EXPECT_EQ(FForm->lbl1->pos(), QPoint(24, 10));
    EXPECT_TRUE(FForm->lbl1->font().bold());
    EXPECT_EQ(FForm->lbl1->font().pixelSize(), 21);
    EXPECT_EQ(FForm->pnl5->height(), 41);
    EXPECT_EQ(FForm->pnl3->height(), 41);
    EXPECT_EQ(FForm->pnl4->height(), 41);
    EXPECT_EQ(FForm->btn1->text(), "载入");
    EXPECT_EQ(FForm->btn2->text(), "载入");
    EXPECT_EQ(FForm->btn1->geometry(), QRect(24, 8, 75, 25));
    EXPECT_EQ(FForm->btn2->geometry(), QRect(28, 8, 75, 25));
    EXPECT_EQ(FForm->img1->parentWidget(), FForm->pnl1);
    EXPECT_EQ(FForm->img2->parentWidget(), FForm->pnl2);
    EXPECT_EQ(FForm->btn1->parentWidget(), FForm->pnl3);
    EXPECT_EQ(FForm->btn2->parentWidget(), FForm->pnl4);
    // findChild searches by Qt object name, so this checks the names given to the widgets, not
    // just the members of the form.
    for (const char *lName : {"pnl1", "pnl2", "pnl3", "pnl4", "pnl5", "img1", "img2", "btn1", "btn2", "lbl1", "spl1"})
        EXPECT_NE(FForm->findChild<QWidget *>(lName), nullptr) << lName;
    EXPECT_EQ(FForm->OpenDialog1.Filter, "图片文件(*.jpg,*.jpeg,*.bmp)|*.jpg;*.jpeg;*.bmp");
}

// The input alternates descriptions and masks separated by bars. Each pair becomes "description
// (masks)", semicolons between masks become spaces, and pairs are joined with two semicolons.
TEST(VclFilter, TranslatesToQtFilterSyntax)
{
    EXPECT_EQ(VclFilterToQt("图片文件(*.jpg,*.jpeg,*.bmp)|*.jpg;*.jpeg;*.bmp"),
              "图片文件(*.jpg,*.jpeg,*.bmp) (*.jpg *.jpeg *.bmp)");
    EXPECT_EQ(VclFilterToQt("Pictures|*.jpg|All|*.*"), "Pictures (*.jpg);;All (*.*)");
    EXPECT_EQ(VclFilterToQt(""), "");
}

TEST_F(WindowTest, LeftPaneTakesHalfTheOuterWidthRoundedHalfToEven)
{
    // Exact halves go to the even neighbour: 743 / 2 = 371.5 gives 372, 745 / 2 = 372.5 also gives
    // 372, and 1001 / 2 = 500.5 gives 500. The even widths divide exactly.
    const std::pair<int, int> lCases[] = {{743, 372}, {745, 372}, {744, 372}, {742, 371}, {1001, 500}, {1003, 502}};
    // The outer width includes the window frame, as far as the platform reports one.
    const int lFrame = FForm->frameGeometry().width() - FForm->width();
    for (const auto &[outer, left] : lCases) {
        // resize() sets the width without the frame, so the frame is subtracted to reach the
        // wanted outer width.
        FForm->resize(outer - lFrame, 600);
        QCoreApplication::processEvents();
        // Stops here if the platform did not grant the size, since the expected pane width holds
        // only for this outer width.
        ASSERT_EQ(FForm->frameGeometry().width(), outer);
        EXPECT_EQ(FForm->pnl1->width(), left) << outer;
        // The two panes and the splitter handle must fill the window with no gap or overlap.
        EXPECT_EQ(FForm->pnl1->width() + FForm->spl1->handleWidth() + FForm->pnl2->width(), FForm->width()) << outer;
    }
}

TEST_F(WindowTest, LabelComparesTheFirstFacesOnceBothPanesHoldOne)
{
    ScriptOneFace({1, 2, 3, 4});
    Load(FForm->btn1, FPictures.Jpeg());
    EXPECT_EQ(Label(), "0.0%") << "one loaded pane never changes the label";
    EXPECT_TRUE(vendor_double::CallsOf(Fn::FaceRec_FacePairMatching).empty());

    ScriptOneFace({9, 8, 7, 6});
    // The score has to be scripted before the click, because loading the second pane starts the
    // comparison at once.
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 0.5f});
    Load(FForm->btn2, FPictures.Bmp());
    // A value of 0.5 reads as 0.50%, not 50%: the label only adds two decimals and the sign.
    EXPECT_EQ(Label(), "相似度：0.50%") << "the score is shown as returned, unscaled";
    const std::vector<vendor_double::Call> lMatches = vendor_double::CallsOf(Fn::FaceRec_FacePairMatching);
    ASSERT_EQ(lMatches.size(), 1u);
    // The left pane is passed as the first model and the right pane as the second, whichever was
    // loaded last.
    EXPECT_EQ(lMatches[0].model1Bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(lMatches[0].model2Bytes, (std::vector<uint8_t>{9, 8, 7, 6}));
    // The right pane's model is compared through its decoded copy, not the stored buffer.
    EXPECT_NE(lMatches[0].model2.pbFeature, FForm->FaceModels2().GetFaceModel(0).Model.pbFeature);
}

// Reloading the left pane must compare it with the right pane's face, not with its own decoded copy.
TEST_F(WindowTest, ReloadingTheLeftPaneComparesItWithTheRightPane)
{
    ScriptOneFace({1, 2, 3, 4});
    Load(FForm->btn1, FPictures.Jpeg());
    ScriptOneFace({9, 8, 7, 6});
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 12.5f});
    Load(FForm->btn2, FPictures.Jpeg());
    // Forgets the comparison made by the first two loads, so exactly one call is expected from the
    // reload.
    vendor_double::ClearCalls();

    ScriptOneFace({5, 5, 5, 5});
    // 87.125 is exact in binary, so it is a true tie at two decimals; the label must round it up
    // to 87.13, not to the even 87.12.
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 87.125f});
    Load(FForm->btn1, FPictures.Bmp());
    const std::vector<vendor_double::Call> lMatches = vendor_double::CallsOf(Fn::FaceRec_FacePairMatching);
    ASSERT_EQ(lMatches.size(), 1u);
    EXPECT_EQ(lMatches[0].model1Bytes, (std::vector<uint8_t>{5, 5, 5, 5}));
    EXPECT_EQ(lMatches[0].model2Bytes, (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(Label(), "相似度：87.13%");
}

TEST_F(WindowTest, FailedMatchLeavesTheLabel)
{
    ScriptOneFace({1, 2});
    Load(FForm->btn1, FPictures.Jpeg());
    ScriptOneFace({3, 4});
    // The nonzero code marks the call as failed, and the score that comes with it must not reach
    // the label.
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.code = 5, .score = 70.0f});
    Load(FForm->btn2, FPictures.Jpeg());
    EXPECT_EQ(vendor_double::CallsOf(Fn::FaceRec_FacePairMatching).size(), 1u);
    EXPECT_EQ(Label(), "0.0%");
}

// Every face gets a blue outline and a label box numbered in list order; the picture shown is the loaded one.
TEST_F(WindowTest, FacesAreOutlinedAndNumberedOnTheShownPicture)
{
    const std::vector<IMG_RECT> lFaces = {{20, 50, 70, 110}, {100, 60, 150, 120}, {170, 70, 230, 160}};
    // The genders 0, 1 and 2 cover the three wordings expected below: 男, 女 and, for a value that
    // is neither 0 nor 1, 未知.
    ScriptPicture(lFaces, {25, 40, 61}, {0, 1, 2}, {{1}, {2}, {3}});
    Load(FForm->btn1, FPictures.Bmp());

    ASSERT_EQ(FForm->FaceInfo1().size(), 3u);
    EXPECT_EQ(FForm->FaceModels1().GetCount(), 3);
    const QImage &lShown = FForm->img1->Picture().Image();
    ASSERT_EQ(lShown.size(), QSize(240, 180));

    const char *lTexts[] = {"1 性别:男 年龄:25", "2 性别:女 年龄:40", "3 性别:未知 年龄:61"};
    for (size_t i = 0; i < lFaces.size(); ++i) {
        const IMG_RECT &r = lFaces[i];
        // Half the face height is clear of the top and bottom edges, so a blue pixel there belongs
        // to a side of the outline. For the first face this is y = 80, with the sides at x = 20
        // and x = 69.
        const int lMidY = (r.top + r.bottom) / 2;
        EXPECT_EQ(lShown.pixel(r.left, lMidY), qRgb(0, 0, 255)) << "face " << i + 1;
        EXPECT_EQ(lShown.pixel(r.right - 1, lMidY), qRgb(0, 0, 255)) << "face " << i + 1;
        // The centre pixel must equal the source, which shows that the rectangle is outlined and
        // not filled.
        EXPECT_EQ(lShown.pixel((r.left + r.right) / 2, lMidY),
                  FPictures.source.Image().pixel((r.left + r.right) / 2, lMidY))
            << "the face itself is not painted over";

        // The label text equals the expected text written alone over the same box colour.
        platform::Bitmap lReference;
        // Each reference starts from the unmarked source, so it holds one label and nothing from
        // the other faces.
        lReference.Assign(FPictures.source);
        platform::Canvas lCanvas(lReference);
        // The font grows with the face: a height of 60 gives size 4, and the third face's height
        // of 90 gives size 6.
        lCanvas.GetFont().Size = static_cast<int>(std::lround((r.bottom - r.top) / 15.0));
        // The extent depends on the font size, so it is measured after the size is set.
        const platform::TextSize lSize = lCanvas.TextExtent(lTexts[i]);
        lCanvas.GetFont().Color = platform::clWhite;
        // The comparison is pixel by pixel, so the reference needs the same smoothing as the
        // window's text.
        lCanvas.GetFont().Quality = platform::FontQuality::ClearType;
        // Canvas colours keep blue in the high byte, so 0xFF0000 is the same blue as qRgb(0, 0,
        // 255).
        lCanvas.GetBrush().Color = 0xFF0000;
        // The text starts 5 pixels right of the face's left edge and ends 3 pixels above its top.
        lCanvas.TextOut(r.left + 5, r.top - lSize.cy - 3, lTexts[i]);
        const QRect lTextArea(r.left + 5, r.top - lSize.cy - 3, lSize.cx, lSize.cy);
        // Later labels may overlap earlier ones; each is compared where nothing drawn later covers it.
        if (i + 1 == lFaces.size() || lTextArea.right() < lFaces[i + 1].left) {
            EXPECT_EQ(lShown.copy(lTextArea), lReference.Image().copy(lTextArea)) << lTexts[i];
        }
    }
}

TEST_F(WindowTest, PictureWithoutFacesIsShownUnmarkedAndResetsTheLabel)
{
    ScriptOneFace({1});
    Load(FForm->btn1, FPictures.Jpeg());
    ScriptOneFace({2});
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 66.0f});
    Load(FForm->btn2, FPictures.Jpeg());
    // Makes sure a similarity is on show, as otherwise the reset checked below would prove
    // nothing.
    ASSERT_EQ(Label(), "相似度：66.00%");

    ScriptPicture({}, {}, {}, {});
    Load(FForm->btn2, FPictures.Bmp());
    EXPECT_TRUE(FForm->FaceInfo2().empty());
    EXPECT_EQ(FForm->FaceModels2().GetCount(), 0);
    EXPECT_EQ(FForm->img2->Picture().Image(), FPictures.source.Image()) << "no boxes drawn";
    // On screen the picture is stretched over the whole control.
    const QImage lOnScreen = FForm->img2->grab().toImage();
    // The control's first and last pixels should show the picture's corners (0, 0) and (239, 179),
    // whatever the size of the control.
    const QPoint lCorners[] = {{0, 0}, {lOnScreen.width() - 1, lOnScreen.height() - 1}};
    const QPoint lSourceCorners[] = {{0, 0}, {239, 179}};
    for (int i = 0; i < 2; ++i) {
        const QColor lShown = lOnScreen.pixelColor(lCorners[i]);
        const QColor lSource = FPictures.source.Image().pixelColor(lSourceCorners[i]);
        // Stretching can blend neighbouring pixels, so each channel may differ by up to 8.
        EXPECT_NEAR(lShown.red(), lSource.red(), 8) << i;
        EXPECT_NEAR(lShown.green(), lSource.green(), 8) << i;
        EXPECT_NEAR(lShown.blue(), lSource.blue(), 8) << i;
    }
    EXPECT_EQ(Label(), "0.0%") << "one pane has no face: no similarity to show";
    // The one call comes from the earlier pair of loads; the load without faces must not start
    // another.
    EXPECT_EQ(vendor_double::CallsOf(Fn::FaceRec_FacePairMatching).size(), 1u);
}

// Whatever leaves a pane without a face to compare takes the label back to its initial caption.
TEST_F(WindowTest, NoStaleSimilarityAfterAFailedLoad)
{
    // The three files fail at different stages: the name is refused, the content cannot be
    // decoded, or there is no file to open.
    const std::pair<const char *, std::string> lLoads[] = {
        {"other extension", FPictures.Png()}, {"damaged file", FPictures.Broken()}, {"missing file", "absent.jpg"}};
    for (const auto &[what, file] : lLoads) {
        // Each round loads both panes again to bring a similarity back. The failed load of the
        // previous round left the right pane without a model, so reloading the left one starts no
        // comparison and one scripted score is enough.
        ScriptOneFace({1});
        Load(FForm->btn1, FPictures.Jpeg());
        ScriptOneFace({2});
        vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 66.0f});
        Load(FForm->btn2, FPictures.Jpeg());
        ASSERT_EQ(Label(), "相似度：66.00%") << what;

        Load(FForm->btn2, file);
        EXPECT_EQ(Label(), "0.0%") << what;
        EXPECT_EQ(FForm->FaceModels2().GetCount(), 0) << what;
    }
}

// Photos from the web are often PNG bytes under a .jpg name: the picture is read by its content.
TEST_F(WindowTest, PictureIsReadByItsContentUnderAnAcceptedName)
{
    // The name ends up as face.png.jpg, which passes the extension check although the bytes are
    // PNG.
    const std::string lDisguised = FPictures.Png() + ".jpg";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(FPictures.Png()), QString::fromStdString(lDisguised)));
    ScriptOneFace({4, 5});
    Load(FForm->btn1, lDisguised);
    EXPECT_TRUE(FExceptions.empty());
    EXPECT_EQ(FForm->FaceModels1().GetCount(), 1);
    EXPECT_EQ(FForm->img1->Picture().Image().size(), QSize(240, 180));
    // PNG is lossless, so the pixel must match the source exactly; a JPEG could only come close.
    EXPECT_EQ(FForm->img1->Picture().Image().pixel(10, 170), FPictures.source.Image().pixel(10, 170));
}

TEST_F(WindowTest, OtherExtensionClearsThePaneDataButKeepsItsPicture)
{
    ScriptOneFace({1, 2, 3});
    Load(FForm->btn1, FPictures.Bmp());
    // This QImage keeps the present pixels even if the window later replaces its own picture.
    const QImage lBefore = FForm->img1->Picture().Image();
    ASSERT_EQ(FForm->FaceInfo1().size(), 1u);
    // From here on, any recorded call would come from the refused file.
    vendor_double::ClearCalls();

    Load(FForm->btn1, FPictures.Png());
    EXPECT_TRUE(FForm->FaceInfo1().empty());
    EXPECT_EQ(FForm->FaceModels1().GetCount(), 0);
    EXPECT_EQ(FForm->img1->Picture().Image(), lBefore);
    EXPECT_TRUE(vendor_double::Calls().empty()) << "nothing is analysed";
    EXPECT_EQ(Label(), "0.0%");
}

TEST_F(WindowTest, CancelledDialogChangesNothing)
{
    ScriptOneFace({1, 2, 3});
    Load(FForm->btn2, FPictures.Jpeg());
    const QImage lBefore = FForm->img2->Picture().Image();
    vendor_double::ClearCalls();

    // The nullopt makes the dialog report no file, and the pane must keep its faces, models and
    // picture.
    Load(FForm->btn2, std::nullopt);
    EXPECT_EQ(FForm->FaceInfo2().size(), 1u);
    EXPECT_EQ(FForm->FaceModels2().GetCount(), 1);
    EXPECT_EQ(FForm->img2->Picture().Image(), lBefore);
    EXPECT_TRUE(vendor_double::Calls().empty());
}

TEST_F(WindowTest, DamagedPictureIsReportedAndLeavesNoBusyCursor)
{
    ScriptOneFace({1, 2, 3});
    Load(FForm->btn1, FPictures.Jpeg());
    // Clears the detection call of the good picture, so the check below concerns only the damaged
    // one.
    vendor_double::ClearCalls();

    Load(FForm->btn1, FPictures.Broken());
    ASSERT_EQ(FExceptions.size(), 1u);
    // rfind with position 0 returns 0 only if the message starts with this text, so further detail
    // may follow it.
    EXPECT_EQ(FExceptions[0].rfind(FPictures.Broken() + ": a JPEG picture that could not be decoded", 0), 0u)
        << FExceptions[0];
    EXPECT_TRUE(FForm->FaceInfo1().empty());
    EXPECT_EQ(FForm->FaceModels1().GetCount(), 0);
    EXPECT_TRUE(vendor_double::CallsOf(Fn::FaceDet_StillImageFaceDetection).empty());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(WindowTest, TimingLinesGoToTheDebuggerOutput)
{
    ScriptOneFace({1, 2, 3});
    // Capturing starts just before the load and ends with GetCapturedStderr, so only the output of
    // this load is searched.
    testing::internal::CaptureStderr();
    Load(FForm->btn1, FPictures.Jpeg());
    const std::string lOutput = testing::internal::GetCapturedStderr();
    // Only the labels are checked, as the measured times differ from run to run.
    for (const char *lPrefix :
         {"载入数据耗时：", "检测人脸耗时：", "检测年龄耗时：", "检测性别耗时：", "提取特征耗时："})
        EXPECT_NE(lOutput.find(lPrefix), std::string::npos) << lPrefix;
}

TEST_F(WindowTest, EngineThatCannotStartIsReportedOnceAfterTheWindowIsShown)
{
    EXPECT_TRUE(FWarnings.empty()) << "all engines started";
    // The working window is closed before the reset, so its stop calls are cleared too and the
    // failures scripted next are left for the new window.
    FForm.reset();
    vendor_double::Reset();
    // Both failures must be scripted before lFailing is constructed, since its constructor starts
    // the engines. The codes 7 and 3 are expected in the warning under their names.
    vendor_double::Script(Fn::FaceDet_InitialFaceEngine, Response{.code = 7});
    vendor_double::Script(Fn::GenderEst_InitGenderEngine, Response{.code = 3});
    TForm1 lFailing;
    lFailing.OnWarning = [this](const QString &aText) { FWarnings.push_back(aText); };
    // Runs queued events while the window is still hidden, so a warning that was merely posted
    // from the constructor would show up here.
    QCoreApplication::processEvents();
    EXPECT_TRUE(FWarnings.empty()) << "not before the window is shown";
    lFailing.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&lFailing));
    // The warning arrives through the event loop after showing, so pending events are run before
    // counting.
    QCoreApplication::processEvents();
    ASSERT_EQ(FWarnings.size(), 1u);
    for (const char *lWords :
         {"detection (MERR_MODEL_UNAVAILABLE)", "gender (MERR_UNSUPPORTED_IMAGE)", "QUORVEX_MODELS", "models"})
        EXPECT_TRUE(FWarnings[0].contains(QString::fromUtf8(lWords))) << lWords << " in " << FWarnings[0].toStdString();
    // Two engines fail but a single warning lists them both, and an engine that started is not
    // named in it.
    EXPECT_FALSE(FWarnings[0].contains(QStringLiteral("recognition")));

    // Showing the window a second time must not repeat the report.
    lFailing.hide();
    lFailing.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(FWarnings.size(), 1u) << "once";
}

TEST_F(WindowTest, EnginesStartInOrderAndStopWhenTheWindowCloses)
{
    // Clearing first leaves only the calls made while the window is destroyed.
    vendor_double::Reset();
    FForm.reset();
    const std::vector<Fn> lReleased = vendor_double::CallSequence();
    // Stopping is not the reverse of starting: detection stops before tracking, while at the start
    // tracking comes first. A change to either sequence has to be made here as well.
    EXPECT_EQ(lReleased, (std::vector<Fn>{Fn::FaceDet_UninitialFaceEngine, Fn::FaceTrk_UninitialFaceEngine,
                                          Fn::FaceRec_UninitialEngine, Fn::AgeEst_UninitAgeEngine,
                                          Fn::GenderEst_UninitGenderEngine}));

    vendor_double::Reset();
    // This window is never shown, so the recorded start calls come from the constructor alone.
    TForm1 lAnother;
    EXPECT_EQ(vendor_double::CallSequence(),
              (std::vector<Fn>{Fn::FaceTrk_InitialFaceEngine, Fn::FaceDet_InitialFaceEngine, Fn::FaceRec_InitialEngine,
                               Fn::AgeEst_InitAgeEngine, Fn::GenderEst_InitGenderEngine}));
    // at(0) throws if detection was not started, which fails the test instead of reading past an
    // empty list.
    const vendor_double::Call lDetection = vendor_double::CallsOf(Fn::FaceDet_InitialFaceEngine).at(0);
    EXPECT_EQ(lDetection.maxFaces, 10);
    EXPECT_EQ(lDetection.scale, 16);
}

}  // namespace
