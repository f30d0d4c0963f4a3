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
    MessageBoxCloser()
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { CloseOpenBox(); });
        timer_.start();
    }
    const std::optional<QString> &Text() const { return text_; }

private:
    void CloseOpenBox()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (box && box->isVisible()) {
                text_ = box->text();
                timer_.stop();
                box->accept();
                return;
            }
        }
    }

    QTimer timer_;
    std::optional<QString> text_;
};

class WindowStressTest : public testing::TestWithParam<test_support::PictureBomb> {
protected:
    void SetUp() override
    {
        vendor_double::Reset();
        form = std::make_unique<TForm1>();  // its own message box for failures
        form->OpenDialog1.Chooser = [this](const TOpenDialog &) { return std::exchange(nextFile, std::nullopt); };
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override
    {
        form.reset();
        vendor_double::Reset();
    }

    std::string Write(const std::string &name, const std::vector<uint8_t> &bytes) const
    {
        const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    void Load(const std::string &file)
    {
        nextFile = file;
        QTest::mouseClick(form->btn1, Qt::LeftButton);
    }

    QTemporaryDir dir;
    std::unique_ptr<TForm1> form;
    std::optional<std::string> nextFile;
};

TEST_P(WindowStressTest, BombGivesAMessageBoxAndTheWindowGoesOn)
{
    const test_support::PictureBomb &bomb = GetParam();
    const std::string file = Write(bomb.file, bomb.bytes);
    {
        const MessageBoxCloser closer;
        Load(file);
        ASSERT_TRUE(closer.Text().has_value()) << "no message box for " << bomb.file;
        EXPECT_TRUE(closer.Text()->contains("cannot hold a picture of")) << closer.Text()->toStdString();
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(form->FaceInfo1().empty());
    EXPECT_TRUE(vendor_double::CallsOf(vendor_double::Fn::FaceDet_StillImageFaceDetection).empty());

    // Still working: a real picture loads into the same pane, and the window follows a resize.
    QImage image(64, 48, QImage::Format_RGB888);
    image.fill(qRgb(90, 120, 150));
    const std::string good = dir.filePath("good.bmp").toStdString();
    ASSERT_TRUE(image.save(QString::fromStdString(good), "BMP"));
    {
        const MessageBoxCloser closer;
        Load(good);
        EXPECT_FALSE(closer.Text().has_value()) << closer.Text()->toStdString();
    }
    EXPECT_EQ(form->img1->Picture().Width(), 64);
    EXPECT_EQ(form->img1->Picture().Height(), 48);
    form->resize(900, 600);
    QTest::qWait(20);
    EXPECT_EQ(form->width(), 900);
}

INSTANTIATE_TEST_SUITE_P(Bombs, WindowStressTest, testing::ValuesIn(test_support::PictureBombs()),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
