#include "platform/seam.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <unistd.h>

void QtUiSeam::processPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtUiSeam::showMessage(const QString &text, const QString &title)
{
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok);
    box.exec();
}

void QtUiSeam::endProgram(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}
