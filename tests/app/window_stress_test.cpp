// The window under stress: a picture bomb loaded into a pane is reported in a message box, before any large
// allocation, and the window goes on working.
#include "Unit1.h"

#include "VendorDouble.h"
#include "support/PictureBombs.h"

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

// Closes the first message box that opens (the window shows it modally, so this runs in its event loop) and keeps
// its text.
class MessageBoxCloser {
public:
    // Create the closer before the action that may open a box: the modal box keeps that action
    // from returning, and only the timer can then close it.
    MessageBoxCloser()
    {
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { CloseOpenBox(); });
        FTimer.start();
    }
    const std::optional<QString> &Text() const { return FText; }

private:
    void CloseOpenBox()
    {
        for (QWidget *lWidget : QApplication::topLevelWidgets()) {
            // The cast gives null for the main window and other widgets that are not message
            // boxes.
            auto *lBox = qobject_cast<QMessageBox *>(lWidget);
            if (lBox && lBox->isVisible()) {
                FText = lBox->text();
                // Stopping the timer keeps the text of the first box; a later one would be neither
                // read nor closed.
                FTimer.stop();
                lBox->accept();
                return;
            }
        }
    }

    QTimer FTimer;
    std::optional<QString> FText;
};

class WindowStressTest : public testing::TestWithParam<test_support::PictureBomb> {
protected:
    void SetUp() override
    {
        // The double's scripts and recorded calls are shared between tests, so they are cleared
        // before the constructor starts the engines.
        vendor_double::Reset();
        FForm = std::make_unique<TForm1>();  // its own message box for failures
        FForm->OpenDialog1.Chooser = [this](const TOpenDialog &) { return std::exchange(FNextFile, std::nullopt); };
        FForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
    }
    void TearDown() override
    {
        // Destroying the window records the engines' stop calls, so the reset has to follow it.
        FForm.reset();
        vendor_double::Reset();
    }

    std::string Write(const std::string &aName, const std::vector<uint8_t> &aBytes) const
    {
        const std::string lPath = FDir.filePath(QString::fromStdString(aName)).toStdString();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(lPath, std::ios::binary)
            .write(reinterpret_cast<const char *>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
        return lPath;
    }
    void Load(const std::string &aFile)
    {
        FNextFile = aFile;
        QTest::mouseClick(FForm->btn1, Qt::LeftButton);
    }

    QTemporaryDir FDir;
    std::unique_ptr<TForm1> FForm;
    std::optional<std::string> FNextFile;
};

TEST_P(WindowStressTest, BombGivesAMessageBoxAndTheWindowGoesOn)
{
    const test_support::PictureBomb &lBomb = GetParam();
    const std::string lFile = Write(lBomb.file, lBomb.bytes);
    {
        // The closer lives only for this block, so the second load below gets a fresh one with no
        // text.
        const MessageBoxCloser lCloser;
        Load(lFile);
        ASSERT_TRUE(lCloser.Text().has_value()) << "no message box for " << lBomb.file;
        EXPECT_TRUE(lCloser.Text()->contains("cannot hold a picture of")) << lCloser.Text()->toStdString();
    }
    // A null override cursor shows that the busy cursor was also removed on the failure path.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(FForm->FaceInfo1().empty());
    // The picture was refused before detection was called.
    EXPECT_TRUE(vendor_double::CallsOf(vendor_double::Fn::FaceDet_StillImageFaceDetection).empty());

    // Still working: a real picture loads into the same pane, and the window follows a resize.
    QImage lImage(64, 48, QImage::Format_RGB888);
    lImage.fill(qRgb(90, 120, 150));
    const std::string lGood = FDir.filePath("good.bmp").toStdString();
    ASSERT_TRUE(lImage.save(QString::fromStdString(lGood), "BMP"));
    {
        const MessageBoxCloser lCloser;
        Load(lGood);
        // The message on the right is evaluated only when the check fails, that is when a text
        // exists, so the dereference is valid.
        EXPECT_FALSE(lCloser.Text().has_value()) << lCloser.Text()->toStdString();
    }
    EXPECT_EQ(FForm->img1->Picture().Width(), 64);
    EXPECT_EQ(FForm->img1->Picture().Height(), 48);
    FForm->resize(900, 600);
    // Runs the event loop for a moment so the resize is carried out before the width is read.
    QTest::qWait(20);
    EXPECT_EQ(FForm->width(), 900);
}

INSTANTIATE_TEST_SUITE_P(Bombs, WindowStressTest, testing::ValuesIn(test_support::PictureBombs()),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "a-b.jpg" becomes "a_b_jpg". Names must stay unique after this, or
                             // the suite cannot be registered.
                             std::string name = info.param.file;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
