#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QDialog;
class QFont;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QWidget;

namespace platform {

// The build the small dialogs share (the start-up dialog, frmREQ and frmASK): a fixed dialog
// with a title and a border only (OK and Cancel are the ways out), out of the taskbar, in
// "MS Sans Serif"; a frame box holding one line; OK and Cancel under it. Places and sizes are
// the callers' own, in pixels from twips.

// "MS Sans Serif" at 8.25 points, the dialogs' face.
QFont dialogFont(bool bold = false);

struct LineDialogLayout
{
    const char *name;
    QString title;
    QPoint place;
    QSize client;
    QString frameTitle;
    const char *frameName;
    QRect frame;
    QString text; // what the line holds at first
    const char *lineName;
    QRect line; // inside the frame
    QRect ok;
    QRect cancel;
};

struct LineDialogParts
{
    QGroupBox *frame = nullptr;
    QLineEdit *line = nullptr;
    QPushButton *ok = nullptr;
    QPushButton *cancel = nullptr;
};

// Lays the dialog out: its name, title, chrome, font, place and fixed client size; the frame
// box (never taking the focus) with the line; "OK" (btnOK) and "Cancel" (btnCANCEL), neither
// bound to Enter (only a click or the space bar presses them). The tab order goes from the
// line to OK to Cancel, and the line has the focus. Modality is the caller's.
LineDialogParts layOutLineDialog(QDialog *dialog, const LineDialogLayout &layout);

} // namespace platform
