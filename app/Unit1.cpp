#include "Unit1.h"

#include "AnalysisSettings.h"
#include "FileSystem.h"
#include "Base64.h"
#include "DebugOutput.h"
#include "PictureFile.h"

#include <QGuiApplication>
#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int kBarHeight = 41;

// The wait cursor for as long as a picture is being analysed.
class TBusyCursor {
public:
    TBusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor &) = delete;
    TBusyCursor &operator=(const TBusyCursor &) = delete;
};

QFont TahomaFont(int APixelSize, bool ABold)
{
    QFont lFont("Tahoma");
    lFont.setPixelSize(APixelSize);
    lFont.setBold(ABold);
    return lFont;
}

QWidget *NewPanel(QWidget *AParent, const char *AName)
{
    auto *lPanel = new QWidget(AParent);
    lPanel->setObjectName(AName);
    return lPanel;
}

// A bar docked to the bottom of a pane with its load button at a fixed place.
QWidget *NewButtonBar(QWidget *AParent, const char *AName, QPushButton *&AButton, const char *AButtonName,
                      QPoint AButtonPos)
{
    QWidget *lBar = NewPanel(AParent, AName);
    lBar->setFixedHeight(kBarHeight);
    AButton = new QPushButton(QStringLiteral("载入"), lBar);
    AButton->setObjectName(AButtonName);
    AButton->setGeometry(QRect(AButtonPos, QSize(75, 25)));
    return lBar;
}

// The picture fills the pane above its button bar.
void StackPane(QWidget *APane, TImage *AImg, QWidget *ABar)
{
    auto *lLayout = new QVBoxLayout(APane);
    lLayout->setContentsMargins(0, 0, 0, 0);
    lLayout->setSpacing(0);
    lLayout->addWidget(AImg, 1);
    lLayout->addWidget(ABar);
}

}  // namespace

TForm1::TForm1(QWidget *aParent) : QWidget(aParent)
{
    BuildControls();
    OnWarning = [this](const QString &AText) { QMessageBox::warning(this, windowTitle(), AText); };
    OnException = [this](const std::exception &AError) { OnWarning(QString::fromUtf8(AError.what())); };
    FormCreate(this);
}

TForm1::~TForm1()
{
    FormDestroy(this);
}

void TForm1::BuildControls()
{
    setWindowTitle(QStringLiteral("Form1"));
    setFont(TahomaFont(11, false));

    pnl5 = NewPanel(this, "pnl5");
    pnl5->setFixedHeight(kBarHeight);
    lbl1 = new QLabel(QStringLiteral("0.0%"), pnl5);
    lbl1->setObjectName("lbl1");
    lbl1->setFont(TahomaFont(21, true));
    lbl1->move(24, 10);
    lbl1->adjustSize();

    spl1 = new QSplitter(Qt::Horizontal, this);
    spl1->setObjectName("spl1");
    spl1->setHandleWidth(3);
    spl1->setChildrenCollapsible(false);

    pnl1 = NewPanel(spl1, "pnl1");
    img1 = new TImage(pnl1);
    img1->setObjectName("img1");
    pnl3 = NewButtonBar(pnl1, "pnl3", btn1, "btn1", QPoint(24, 8));
    StackPane(pnl1, img1, pnl3);

    pnl2 = NewPanel(spl1, "pnl2");
    img2 = new TImage(pnl2);
    img2->setObjectName("img2");
    pnl4 = NewButtonBar(pnl2, "pnl4", btn2, "btn2", QPoint(28, 8));
    StackPane(pnl2, img2, pnl4);

    spl1->addWidget(pnl1);
    spl1->addWidget(pnl2);
    spl1->setStretchFactor(0, 0);
    spl1->setStretchFactor(1, 1);  // the right pane takes what the left one leaves

    auto *lLayout = new QVBoxLayout(this);
    lLayout->setContentsMargins(0, 0, 0, 0);
    lLayout->setSpacing(0);
    lLayout->addWidget(pnl5);
    lLayout->addWidget(spl1, 1);

    resize(742, 584);
    spl1->setSizes({361, 742 - 361 - spl1->handleWidth()});

    connect(btn1, &QPushButton::clicked, this, [this] { RunHandler([this] { btn1Click(btn1); }); });
    connect(btn2, &QPushButton::clicked, this, [this] { RunHandler([this] { btn2Click(btn2); }); });
}

void TForm1::RunHandler(const std::function<void()> &AHandler)
{
    try {
        AHandler();
    } catch (const std::exception &lError) {
        if (OnException)
            OnException(lError);
    }
}

void TForm1::FormCreate(QObject *)
{
    FAnalyzer = std::make_unique<TFaceAnalyzer>();
    FAnalyzer->SetOnLog([this](const std::u16string &Msg) { DoLog(Msg); });
    FFaceModels1 = std::make_unique<TFaceModels>();
    FFaceModels2 = std::make_unique<TFaceModels>();
    FFaceInfo1 = std::make_unique<TFaceBaseInfoList>();
    FFaceInfo2 = std::make_unique<TFaceBaseInfoList>();
    // An engine that cannot start stays empty; the analysis then skips what needs it, and the user is told once
    // the window is shown.
    FEngineFailures = quorvex::face::StartEngines(*FAnalyzer, true);
    OpenDialog1.Filter = "图片文件(*.jpg,*.jpeg,*.bmp)|*.jpg;*.jpeg;*.bmp";
}

void TForm1::FormDestroy(QObject *)
{
    // Feature buffers go back to the heap before the engines are released.
    FFaceModels1.reset();
    FFaceModels2.reset();
    FFaceInfo1.reset();
    FFaceInfo2.reset();
    FAnalyzer.reset();
}

void TForm1::showEvent(QShowEvent *aEvent)
{
    QWidget::showEvent(aEvent);
    if (FEngineFailures.empty())
        return;
    // After the window has appeared, so that the message stands in front of it; once only.
    QTimer::singleShot(0, this, [this, lText = EngineFailureText()] {
        if (OnWarning)
            OnWarning(lText);
    });
    FEngineFailures.clear();
}

QString TForm1::EngineFailureText() const
{
    const QByteArray lVariable = qgetenv("QUORVEX_MODELS");
    const QString lBeside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("models"));
    return QStringLiteral("The face engines could not start: %1.\n\nThe face models are looked for in the folder "
                          "named by QUORVEX_MODELS (%2), else in %3 beside the program.\n\nPictures can still be "
                          "viewed, but no face will be found.")
        .arg(QString::fromStdString(FEngineFailures),
             lVariable.isEmpty() ? QStringLiteral("not set") : QString::fromLocal8Bit(lVariable), lBeside);
}

void TForm1::resizeEvent(QResizeEvent *aEvent)
{
    QWidget::resizeEvent(aEvent);
    FormResize(this);
}

void TForm1::FormResize(QObject *)
{
    // Half the outer width, halves rounded to the even neighbour (the default rounding mode).
    const int lLeft = static_cast<int>(std::lrint(frameGeometry().width() / 2.0));
    spl1->setSizes({lLeft, std::max(0, spl1->width() - spl1->handleWidth() - lLeft)});
}

void TForm1::DoLog(const std::u16string &Msg)
{
    platform::OutputDebugString(Msg);
}

void TForm1::btn1Click(QObject *)
{
    LoadImg(img1, FFaceInfo1, FFaceModels1);
}

void TForm1::btn2Click(QObject *)
{
    LoadImg(img2, FFaceInfo2, FFaceModels2);
}

// Replaces the pane's faces with those of the chosen picture, shows the picture with a numbered box and label
// per face, and, when both panes hold a face model, writes the similarity of their first faces into lbl1.
// A name with another extension leaves the old picture on screen with the pane's data cleared. The picture is
// read by its content (a PNG named .jpg is read); one that cannot be read is reported naming the file. Whenever
// a pane is left without a face to compare, the label returns to "0.0%", so that it never shows a stale figure.
void TForm1::LoadImg(TImage *AImg, std::unique_ptr<TFaceBaseInfoList> &AFaceInfo,
                     std::unique_ptr<TFaceModels> &AFaceModels)
{
    if (!OpenDialog1.Execute(this))
        return;
    const TBusyCursor lBusy;
    AFaceInfo->clear();
    AFaceModels->Clear();
    ShowNoSimilarity();

    const std::string lFileName = OpenDialog1.FileName;
    const std::string sExt = platform::LowerExtension(lFileName);
    if (sExt != ".jpg" && sExt != ".jpeg" && sExt != ".bmp")
        return;
    platform::Bitmap lBitmap;
    lBitmap.SetPixelFormat(platform::PixelFormat::Bit24);
    platform::ReadPictureFile(lFileName, lBitmap);

    FAnalyzer->DRAGfromBmp(lBitmap, AFaceInfo, AFaceModels);

    AImg->SetPicture(lBitmap);
    quorvex::face::DrawFaces(AImg->Canvas(), *AFaceInfo);

    // The first feature travels through its Base64 text and back, as a stored feature would.
    const TFaceFullInfo lModel = AFaceModels->GetFaceModel(0);
    const std::string str =
        platform::Base64::Encode(lModel.Model.pbFeature, static_cast<size_t>(std::max(0, lModel.Model.lFeatureSize)));
    std::vector<uint8_t> b = platform::Base64::Decode(str);
    const FaceRec_FACEMODEL tmp{b.data(), lModel.Model.lFeatureSize};

    CompareFirstFaces(&AFaceModels == &FFaceModels1, tmp);
}

void TForm1::ShowNoSimilarity()
{
    lbl1->setText(QStringLiteral("0.0%"));
    lbl1->adjustSize();
}

void TForm1::CompareFirstFaces(bool ALeftLoaded, const FaceRec_FACEMODEL &ALoadedModel)
{
    if (FFaceModels1->GetCount() < 1 || FFaceModels2->GetCount() < 1)
        return;
    const FaceRec_FACEMODEL lLeft = ALeftLoaded ? ALoadedModel : FFaceModels1->GetFaceModel(0).Model;
    const FaceRec_FACEMODEL lRight = ALeftLoaded ? FFaceModels2->GetFaceModel(0).Model : ALoadedModel;
    float score = 0;
    if (FAnalyzer->MatchFace(lLeft, lRight, score)) {
        lbl1->setText(QString::asprintf("相似度：%.2f%%", static_cast<double>(score)));
        lbl1->adjustSize();
    }
}
