// The program entry: the application, the one main window, the message loop.
#include "Unit1.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>

int main(int argc, char *argv[])
{
    QApplication lApplication(argc, argv);
    try {
        TForm1 Form1;
        Form1.show();
        return lApplication.exec();
    } catch (const std::exception &lError) {
        QMessageBox::critical(nullptr, QStringLiteral("Quorvex"), QString::fromUtf8(lError.what()));
        return 1;
    }
}
