// The comparison window: two picture panes, each with a load button, and the similarity label above them.
//
// The window owns the one TFaceAnalyzer of the process and, per pane, the face list and the model collection.
// Everything runs on the GUI thread; a picture is analysed synchronously inside its button's click handler.
#pragma once

#include "VclControls.h"

#include "FaceAnalyzer.h"

#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <string>

class TForm1 : public QWidget {
public:
    // Builds the controls, then runs FormCreate.
    explicit TForm1(QWidget *aParent = nullptr);
    // Runs FormDestroy.
    ~TForm1() override;
    TForm1(const TForm1 &) = delete;
    TForm1 &operator=(const TForm1 &) = delete;

    // ---- Controls (names as the window's design gives them) -----------------------------------------------
    QWidget *pnl5;  // top bar holding the similarity label
    QLabel *lbl1;
    QSplitter *spl1;  // holds the two panes; its handle is the draggable pane border
    QWidget *pnl1;    // left pane
    TImage *img1;
    QWidget *pnl3;
    QPushButton *btn1;
    QWidget *pnl2;  // right pane
    TImage *img2;
    QWidget *pnl4;
    QPushButton *btn2;
    TOpenDialog OpenDialog1;

    // ---- Event handlers -----------------------------------------------------------------------------------
    void FormCreate(QObject *aSender);
    void FormDestroy(QObject *aSender);
    void FormResize(QObject *aSender);
    void btn1Click(QObject *aSender);
    void btn2Click(QObject *aSender);

    // Receives an exception that escaped a button's handler; by default it goes to OnWarning.
    std::function<void(const std::exception &)> OnException;
    // Tells the user of a problem (an engine that could not start, a picture that could not be read); by default
    // in a message box.
    std::function<void(const QString &)> OnWarning;

    // Read access to the pane stores.
    const TFaceBaseInfoList &FaceInfo1() const { return *FFaceInfo1; }
    const TFaceBaseInfoList &FaceInfo2() const { return *FFaceInfo2; }
    const TFaceModels &FaceModels1() const { return *FFaceModels1; }
    const TFaceModels &FaceModels2() const { return *FFaceModels2; }

protected:
    void resizeEvent(QResizeEvent *aEvent) override;
    // The first time: says which engines could not start, if any.
    void showEvent(QShowEvent *aEvent) override;

private:
    // The wrapper's log sink: each timing line goes to the debugger output as it stands.
    void DoLog(const std::u16string &Msg);
    // Asks for a picture and analyses it into the pane of AImg; see Unit1.cpp.
    void LoadImg(TImage *AImg, std::unique_ptr<TFaceBaseInfoList> &AFaceInfo,
                 std::unique_ptr<TFaceModels> &AFaceModels);
    // Writes the similarity of the left pane's first face and the right pane's first face into lbl1, one of the
    // two taken from ALoadedModel (the just-loaded pane's model after its text round trip).
    // On a successful match only; otherwise the label stays as ShowNoSimilarity left it.
    void CompareFirstFaces(bool ALeftLoaded, const FaceRec_FACEMODEL &ALoadedModel);
    // The initial caption "0.0%": nothing to compare.
    void ShowNoSimilarity();
    QString EngineFailureText() const;
    void BuildControls();
    void RunHandler(const std::function<void()> &AHandler);

    std::unique_ptr<TFaceAnalyzer> FAnalyzer;
    std::unique_ptr<TFaceModels> FFaceModels1;
    std::unique_ptr<TFaceModels> FFaceModels2;
    std::unique_ptr<TFaceBaseInfoList> FFaceInfo1;
    std::unique_ptr<TFaceBaseInfoList> FFaceInfo2;
    std::string FEngineFailures;  // the engines that could not start, until the user has been told
};
