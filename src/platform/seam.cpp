#include "platform/seam.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>

#include <cstdio>
#include <unistd.h>

void QtUiSeam::processPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtUiSeam::showMessage(const QString &text, const QString &title)
{
    // Owned by the window in front, a modal dialog first, so that the box is not hidden
    // behind it, even when that window stays on top.
    QWidget *owner = QApplication::activeModalWidget();
    if (!owner)
        owner = QApplication::activeWindow();
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, owner);
    if (owner && owner->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
}

int QtUiSeam::runModal(QDialog &dialog)
{
    return dialog.exec();
}

void QtUiSeam::endProgram(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}
