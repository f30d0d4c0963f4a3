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
    Pictures()
    {
        QImage image(240, 180, QImage::Format_RGB888);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb(x, y, (x + y) / 2));
        source.SetImage(image);
        source.SaveToFile(Bmp());
        image.save(QString::fromStdString(Jpeg()), "JPG", 95);
        image.save(QString::fromStdString(Png()), "PNG");
        std::ifstream in(Jpeg(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(Broken(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 3));
    }
    std::string Jpeg() const { return Path("face.JPG"); }
    std::string Bmp() const { return Path("face.bmp"); }
    std::string Png() const { return Path("face.png"); }
    std::string Broken() const { return Path("broken.jpeg"); }

    platform::Bitmap source;

private:
    std::string Path(const char *name) const { return dir.filePath(name).toStdString(); }
    QTemporaryDir dir;
};

// Scripts one analysed picture: the faces found with their ages and genders, and one feature per face.
void ScriptPicture(const std::vector<IMG_RECT> &faces, const std::vector<int32_t> &ages,
                   const std::vector<int32_t> &genders, const std::vector<std::vector<uint8_t>> &features)
{
    vendor_double::Script(Fn::FaceDet_StillImageFaceDetection, Response{.faces = faces});
    if (faces.empty())
        return;
    vendor_double::Script(Fn::AgeEst_AgeEstimation_StaticImage, Response{.values = ages});
    vendor_double::Script(Fn::GenderEst_GenderEstimation_StaticImage, Response{.values = genders});
    for (const std::vector<uint8_t> &feature : features)
        vendor_double::Script(Fn::FaceRec_ExtractFRFeature, Response{.feature = feature});
}

void ScriptOneFace(std::vector<uint8_t> feature)
{
    ScriptPicture({{40, 60, 120, 150}}, {30}, {1}, {std::move(feature)});
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vendor_double::Reset();
        form = std::make_unique<TForm1>();
        form->OpenDialog1.Chooser = [this](const TOpenDialog &) { return std::exchange(nextFile, std::nullopt); };
        form->OnException = [this](const std::exception &error) { exceptions.push_back(error.what()); };
        form->OnWarning = [this](const QString &text) { warnings.push_back(text); };
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        vendor_double::ClearCalls();
    }
    void TearDown() override
    {
        form.reset();
        vendor_double::Reset();
    }

    // Clicks the pane's load button with `file` chosen in the dialog (nullopt: the dialog is cancelled).
    void Load(QPushButton *button, std::optional<std::string> file)
    {
        nextFile = std::move(file);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QString Label() const { return form->lbl1->text(); }

    Pictures pictures;
    std::unique_ptr<TForm1> form;
    std::optional<std::string> nextFile;
    std::vector<std::string> exceptions;
    std::vector<QString> warnings;
};

TEST_F(WindowTest, ControlsHaveTheirDesignNamesCaptionsAndPlaces)
{
    EXPECT_EQ(form->windowTitle(), "Form1");
    EXPECT_EQ(form->lbl1->text(), "0.0%");
    EXPECT_EQ(form->lbl1->pos(), QPoint(24, 10));
    EXPECT_TRUE(form->lbl1->font().bold());
    EXPECT_EQ(form->lbl1->font().pixelSize(), 21);
    EXPECT_EQ(form->pnl5->height(), 41);
    EXPECT_EQ(form->pnl3->height(), 41);
    EXPECT_EQ(form->pnl4->height(), 41);
    EXPECT_EQ(form->btn1->text(), "载入");
    EXPECT_EQ(form->btn2->text(), "载入");
    EXPECT_EQ(form->btn1->geometry(), QRect(24, 8, 75, 25));
    EXPECT_EQ(form->btn2->geometry(), QRect(28, 8, 75, 25));
    EXPECT_EQ(form->img1->parentWidget(), form->pnl1);
    EXPECT_EQ(form->img2->parentWidget(), form->pnl2);
    EXPECT_EQ(form->btn1->parentWidget(), form->pnl3);
    EXPECT_EQ(form->btn2->parentWidget(), form->pnl4);
    for (const char *name : {"pnl1", "pnl2", "pnl3", "pnl4", "pnl5", "img1", "img2", "btn1", "btn2", "lbl1", "spl1"})
        EXPECT_NE(form->findChild<QWidget *>(name), nullptr) << name;
    EXPECT_EQ(form->OpenDialog1.Filter, "图片文件(*.jpg,*.jpeg,*.bmp)|*.jpg;*.jpeg;*.bmp");
}

TEST(VclFilter, TranslatesToQtFilterSyntax)
{
    EXPECT_EQ(VclFilterToQt("图片文件(*.jpg,*.jpeg,*.bmp)|*.jpg;*.jpeg;*.bmp"),
              "图片文件(*.jpg,*.jpeg,*.bmp) (*.jpg *.jpeg *.bmp)");
    EXPECT_EQ(VclFilterToQt("Pictures|*.jpg|All|*.*"), "Pictures (*.jpg);;All (*.*)");
    EXPECT_EQ(VclFilterToQt(""), "");
}

TEST_F(WindowTest, LeftPaneTakesHalfTheOuterWidthRoundedHalfToEven)
{
    const std::pair<int, int> cases[] = {{743, 372}, {745, 372}, {744, 372}, {742, 371}, {1001, 500}, {1003, 502}};
    // The outer width includes the window frame, as far as the platform reports one.
    const int frame = form->frameGeometry().width() - form->width();
    for (const auto &[outer, left] : cases) {
        form->resize(outer - frame, 600);
        QCoreApplication::processEvents();
        ASSERT_EQ(form->frameGeometry().width(), outer);
        EXPECT_EQ(form->pnl1->width(), left) << outer;
        EXPECT_EQ(form->pnl1->width() + form->spl1->handleWidth() + form->pnl2->width(), form->width()) << outer;
    }
}

TEST_F(WindowTest, LabelComparesTheFirstFacesOnceBothPanesHoldOne)
{
    ScriptOneFace({1, 2, 3, 4});
    Load(form->btn1, pictures.Jpeg());
    EXPECT_EQ(Label(), "0.0%") << "one loaded pane never changes the label";
    EXPECT_TRUE(vendor_double::CallsOf(Fn::FaceRec_FacePairMatching).empty());

    ScriptOneFace({9, 8, 7, 6});
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 0.5f});
    Load(form->btn2, pictures.Bmp());
    EXPECT_EQ(Label(), "相似度：0.50%") << "the score is shown as returned, unscaled";
    const std::vector<vendor_double::Call> matches = vendor_double::CallsOf(Fn::FaceRec_FacePairMatching);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].model1Bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(matches[0].model2Bytes, (std::vector<uint8_t>{9, 8, 7, 6}));
    // The right pane's model is compared through its decoded copy, not the stored buffer.
    EXPECT_NE(matches[0].model2.pbFeature, form->FaceModels2().GetFaceModel(0).Model.pbFeature);
}

// Reloading the left pane must compare it with the right pane's face, not with its own decoded copy.
TEST_F(WindowTest, ReloadingTheLeftPaneComparesItWithTheRightPane)
{
    ScriptOneFace({1, 2, 3, 4});
    Load(form->btn1, pictures.Jpeg());
    ScriptOneFace({9, 8, 7, 6});
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 12.5f});
    Load(form->btn2, pictures.Jpeg());
    vendor_double::ClearCalls();

    ScriptOneFace({5, 5, 5, 5});
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 87.125f});
    Load(form->btn1, pictures.Bmp());
    const std::vector<vendor_double::Call> matches = vendor_double::CallsOf(Fn::FaceRec_FacePairMatching);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].model1Bytes, (std::vector<uint8_t>{5, 5, 5, 5}));
    EXPECT_EQ(matches[0].model2Bytes, (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(Label(), "相似度：87.13%");
}

TEST_F(WindowTest, FailedMatchLeavesTheLabel)
{
    ScriptOneFace({1, 2});
    Load(form->btn1, pictures.Jpeg());
    ScriptOneFace({3, 4});
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.code = 5, .score = 70.0f});
    Load(form->btn2, pictures.Jpeg());
    EXPECT_EQ(vendor_double::CallsOf(Fn::FaceRec_FacePairMatching).size(), 1u);
    EXPECT_EQ(Label(), "0.0%");
}

// Every face gets a blue outline and a label box numbered in list order; the picture shown is the loaded one.
TEST_F(WindowTest, FacesAreOutlinedAndNumberedOnTheShownPicture)
{
    const std::vector<IMG_RECT> faces = {{20, 50, 70, 110}, {100, 60, 150, 120}, {170, 70, 230, 160}};
    ScriptPicture(faces, {25, 40, 61}, {0, 1, 2}, {{1}, {2}, {3}});
    Load(form->btn1, pictures.Bmp());

    ASSERT_EQ(form->FaceInfo1().size(), 3u);
    EXPECT_EQ(form->FaceModels1().GetCount(), 3);
    const QImage &shown = form->img1->Picture().Image();
    ASSERT_EQ(shown.size(), QSize(240, 180));

    const char *texts[] = {"1 性别:男 年龄:25", "2 性别:女 年龄:40", "3 性别:未知 年龄:61"};
    for (size_t i = 0; i < faces.size(); ++i) {
        const IMG_RECT &r = faces[i];
        const int midY = (r.top + r.bottom) / 2;
        EXPECT_EQ(shown.pixel(r.left, midY), qRgb(0, 0, 255)) << "face " << i + 1;
        EXPECT_EQ(shown.pixel(r.right - 1, midY), qRgb(0, 0, 255)) << "face " << i + 1;
        EXPECT_EQ(shown.pixel((r.left + r.right) / 2, midY),
                  pictures.source.Image().pixel((r.left + r.right) / 2, midY))
            << "the face itself is not painted over";

        // The label text equals the expected text written alone over the same box colour.
        platform::Bitmap reference;
        reference.Assign(pictures.source);
        platform::Canvas canvas(reference);
        canvas.GetFont().Size = static_cast<int>(std::lround((r.bottom - r.top) / 15.0));
        const platform::TextSize size = canvas.TextExtent(texts[i]);
        canvas.GetFont().Color = platform::clWhite;
        canvas.GetFont().Quality = platform::FontQuality::ClearType;
        canvas.GetBrush().Color = 0xFF0000;
        canvas.TextOut(r.left + 5, r.top - size.cy - 3, texts[i]);
        const QRect textArea(r.left + 5, r.top - size.cy - 3, size.cx, size.cy);
        // Later labels may overlap earlier ones; each is compared where nothing drawn later covers it.
        if (i + 1 == faces.size() || textArea.right() < faces[i + 1].left) {
            EXPECT_EQ(shown.copy(textArea), reference.Image().copy(textArea)) << texts[i];
        }
    }
}

TEST_F(WindowTest, PictureWithoutFacesIsShownUnmarkedAndResetsTheLabel)
{
    ScriptOneFace({1});
    Load(form->btn1, pictures.Jpeg());
    ScriptOneFace({2});
    vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 66.0f});
    Load(form->btn2, pictures.Jpeg());
    ASSERT_EQ(Label(), "相似度：66.00%");

    ScriptPicture({}, {}, {}, {});
    Load(form->btn2, pictures.Bmp());
    EXPECT_TRUE(form->FaceInfo2().empty());
    EXPECT_EQ(form->FaceModels2().GetCount(), 0);
    EXPECT_EQ(form->img2->Picture().Image(), pictures.source.Image()) << "no boxes drawn";
    // On screen the picture is stretched over the whole control.
    const QImage onScreen = form->img2->grab().toImage();
    const QPoint corners[] = {{0, 0}, {onScreen.width() - 1, onScreen.height() - 1}};
    const QPoint sourceCorners[] = {{0, 0}, {239, 179}};
    for (int i = 0; i < 2; ++i) {
        const QColor shown = onScreen.pixelColor(corners[i]);
        const QColor source = pictures.source.Image().pixelColor(sourceCorners[i]);
        EXPECT_NEAR(shown.red(), source.red(), 8) << i;
        EXPECT_NEAR(shown.green(), source.green(), 8) << i;
        EXPECT_NEAR(shown.blue(), source.blue(), 8) << i;
    }
    EXPECT_EQ(Label(), "0.0%") << "one pane has no face: no similarity to show";
    EXPECT_EQ(vendor_double::CallsOf(Fn::FaceRec_FacePairMatching).size(), 1u);
}

// Whatever leaves a pane without a face to compare takes the label back to its initial caption.
TEST_F(WindowTest, NoStaleSimilarityAfterAFailedLoad)
{
    const std::pair<const char *, std::string> loads[] = {
        {"other extension", pictures.Png()}, {"damaged file", pictures.Broken()}, {"missing file", "absent.jpg"}};
    for (const auto &[what, file] : loads) {
        ScriptOneFace({1});
        Load(form->btn1, pictures.Jpeg());
        ScriptOneFace({2});
        vendor_double::Script(Fn::FaceRec_FacePairMatching, Response{.score = 66.0f});
        Load(form->btn2, pictures.Jpeg());
        ASSERT_EQ(Label(), "相似度：66.00%") << what;

        Load(form->btn2, file);
        EXPECT_EQ(Label(), "0.0%") << what;
        EXPECT_EQ(form->FaceModels2().GetCount(), 0) << what;
    }
}

// Photos from the web are often PNG bytes under a .jpg name: the picture is read by its content.
TEST_F(WindowTest, PictureIsReadByItsContentUnderAnAcceptedName)
{
    const std::string disguised = pictures.Png() + ".jpg";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(pictures.Png()), QString::fromStdString(disguised)));
    ScriptOneFace({4, 5});
    Load(form->btn1, disguised);
    EXPECT_TRUE(exceptions.empty());
    EXPECT_EQ(form->FaceModels1().GetCount(), 1);
    EXPECT_EQ(form->img1->Picture().Image().size(), QSize(240, 180));
    EXPECT_EQ(form->img1->Picture().Image().pixel(10, 170), pictures.source.Image().pixel(10, 170));
}

TEST_F(WindowTest, OtherExtensionClearsThePaneDataButKeepsItsPicture)
{
    ScriptOneFace({1, 2, 3});
    Load(form->btn1, pictures.Bmp());
    const QImage before = form->img1->Picture().Image();
    ASSERT_EQ(form->FaceInfo1().size(), 1u);
    vendor_double::ClearCalls();

    Load(form->btn1, pictures.Png());
    EXPECT_TRUE(form->FaceInfo1().empty());
    EXPECT_EQ(form->FaceModels1().GetCount(), 0);
    EXPECT_EQ(form->img1->Picture().Image(), before);
    EXPECT_TRUE(vendor_double::Calls().empty()) << "nothing is analysed";
    EXPECT_EQ(Label(), "0.0%");
}

TEST_F(WindowTest, CancelledDialogChangesNothing)
{
    ScriptOneFace({1, 2, 3});
    Load(form->btn2, pictures.Jpeg());
    const QImage before = form->img2->Picture().Image();
    vendor_double::ClearCalls();

    Load(form->btn2, std::nullopt);
    EXPECT_EQ(form->FaceInfo2().size(), 1u);
    EXPECT_EQ(form->FaceModels2().GetCount(), 1);
    EXPECT_EQ(form->img2->Picture().Image(), before);
    EXPECT_TRUE(vendor_double::Calls().empty());
}

TEST_F(WindowTest, DamagedPictureIsReportedAndLeavesNoBusyCursor)
{
    ScriptOneFace({1, 2, 3});
    Load(form->btn1, pictures.Jpeg());
    vendor_double::ClearCalls();

    Load(form->btn1, pictures.Broken());
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].rfind(pictures.Broken() + ": a JPEG picture that could not be decoded", 0), 0u)
        << exceptions[0];
    EXPECT_TRUE(form->FaceInfo1().empty());
    EXPECT_EQ(form->FaceModels1().GetCount(), 0);
    EXPECT_TRUE(vendor_double::CallsOf(Fn::FaceDet_StillImageFaceDetection).empty());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(WindowTest, TimingLinesGoToTheDebuggerOutput)
{
    ScriptOneFace({1, 2, 3});
    testing::internal::CaptureStderr();
    Load(form->btn1, pictures.Jpeg());
    const std::string output = testing::internal::GetCapturedStderr();
    for (const char *prefix :
         {"载入数据耗时：", "检测人脸耗时：", "检测年龄耗时：", "检测性别耗时：", "提取特征耗时："})
        EXPECT_NE(output.find(prefix), std::string::npos) << prefix;
}

TEST_F(WindowTest, EngineThatCannotStartIsReportedOnceAfterTheWindowIsShown)
{
    EXPECT_TRUE(warnings.empty()) << "all engines started";
    form.reset();
    vendor_double::Reset();
    vendor_double::Script(Fn::FaceDet_InitialFaceEngine, Response{.code = 7});
    vendor_double::Script(Fn::GenderEst_InitGenderEngine, Response{.code = 3});
    TForm1 failing;
    failing.OnWarning = [this](const QString &text) { warnings.push_back(text); };
    QCoreApplication::processEvents();
    EXPECT_TRUE(warnings.empty()) << "not before the window is shown";
    failing.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&failing));
    QCoreApplication::processEvents();
    ASSERT_EQ(warnings.size(), 1u);
    for (const char *words :
         {"detection (MERR_MODEL_UNAVAILABLE)", "gender (MERR_UNSUPPORTED_IMAGE)", "QUORVEX_MODELS", "models"})
        EXPECT_TRUE(warnings[0].contains(QString::fromUtf8(words))) << words << " in " << warnings[0].toStdString();
    EXPECT_FALSE(warnings[0].contains(QStringLiteral("recognition")));

    failing.hide();
    failing.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(warnings.size(), 1u) << "once";
}

TEST_F(WindowTest, EnginesStartInOrderAndStopWhenTheWindowCloses)
{
    vendor_double::Reset();
    form.reset();
    const std::vector<Fn> released = vendor_double::CallSequence();
    EXPECT_EQ(released, (std::vector<Fn>{Fn::FaceDet_UninitialFaceEngine, Fn::FaceTrk_UninitialFaceEngine,
                                         Fn::FaceRec_UninitialEngine, Fn::AgeEst_UninitAgeEngine,
                                         Fn::GenderEst_UninitGenderEngine}));

    vendor_double::Reset();
    TForm1 another;
    EXPECT_EQ(vendor_double::CallSequence(),
              (std::vector<Fn>{Fn::FaceTrk_InitialFaceEngine, Fn::FaceDet_InitialFaceEngine, Fn::FaceRec_InitialEngine,
                               Fn::AgeEst_InitAgeEngine, Fn::GenderEst_InitGenderEngine}));
    const vendor_double::Call detection = vendor_double::CallsOf(Fn::FaceDet_InitialFaceEngine).at(0);
    EXPECT_EQ(detection.maxFaces, 10);
    EXPECT_EQ(detection.scale, 16);
}

}  // namespace
