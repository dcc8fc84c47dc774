/*
 * Builds the widgets of a dialog with a single input line from the names, texts and rectangles in
 * a LineDialogLayout. The dialog owns them through Qt's parent chain, so the returned pointers
 * last no longer than it does. No signals are connected here; the buttons' effect is left to the
 * caller.
 */
#include "platform/dialog_frame.h"

#include "platform/window_chrome.h"

#include <QDialog>
#include <QFont>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

namespace platform {

namespace {

QPushButton *button(const QString &caption, const char *name, const QRect &rect, QWidget *parent)
{
    auto *b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(rect);
    // A QPushButton inside a QDialog starts as auto-default, which would let Enter press it.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

} // namespace

QFont dialogFont(bool bold)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(8.25);
    font.setBold(bold);
    return font;
}

LineDialogParts layOutLineDialog(QDialog *dialog, const LineDialogLayout &layout)
{
    dialog->setObjectName(QLatin1String(layout.name));
    dialog->setWindowTitle(layout.title);
    setTitleAndBorderOnly(dialog);
    keepOutOfTaskbar(dialog);
    dialog->setFont(dialogFont());
    dialog->move(layout.place);
    dialog->setFixedSize(layout.client);

    LineDialogParts parts;
    parts.frame = new QGroupBox(layout.frameTitle, dialog);
    parts.frame->setObjectName(QLatin1String(layout.frameName));
    parts.frame->setGeometry(layout.frame);
    parts.frame->setFocusPolicy(Qt::NoFocus);
    // A child of the frame, so layout.line counts from the frame's corner, while the button
    // rectangles count from the dialog's.
    parts.line = new QLineEdit(layout.text, parts.frame);
    parts.line->setObjectName(QLatin1String(layout.lineName));
    parts.line->setGeometry(layout.line);
    parts.ok = button(QStringLiteral("OK"), "btnOK", layout.ok, dialog);
    parts.cancel = button(QStringLiteral("Cancel"), "btnCANCEL", layout.cancel, dialog);

    QWidget::setTabOrder(parts.line, parts.ok);
    QWidget::setTabOrder(parts.ok, parts.cancel);
    parts.line->setFocus(Qt::OtherFocusReason);
    return parts;
}

} // namespace platform
