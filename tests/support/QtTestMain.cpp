// Runs GoogleTest inside a QApplication on Qt's offscreen platform, so that widgets and fonts work without a display.
#include <QApplication>
#include <QDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Qt warns on every start when XDG_RUNTIME_DIR is unset, as it is under CI and ctest; a private folder of this
// user keeps the test output to the tests' own lines.
void EnsureRuntimeDir()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const QByteArray lDir = (QDir::tempPath() + "/quorvex-runtime-" + QString::number(::getuid())).toLocal8Bit();
    ::mkdir(lDir.constData(), 0700);
    ::chmod(lDir.constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", lDir);
}

}  // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    EnsureRuntimeDir();
    QApplication lApplication(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
