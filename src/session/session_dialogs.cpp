#include "session/session_dialogs.h"

#include "platform/twips.h"
#include "platform/window_chrome.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

namespace {

QFont sansSerif(bool bold)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(8.25);
    font.setBold(bold);
    return font;
}

QPushButton *button(const QString &caption, const char *name, const QRect &rect, QWidget *parent)
{
    auto *b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(rect);
    // Not bound to Enter: only a click or the space bar presses it.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

// What both dialogs share: the chrome, the font, the place on the screen and the buttons.
void frameDialog(QDialog *dialog, const char *name, const QString &caption, const QSize &client)
{
    dialog->setObjectName(QLatin1String(name));
    dialog->setWindowTitle(caption);
    platform::setTitleAndBorderOnly(dialog);
    platform::keepOutOfTaskbar(dialog);
    dialog->setFont(sansSerif(false));
    dialog->move(twips::point(2955, 2820));
    dialog->setFixedSize(client);
}

} // namespace

RequestDialog::RequestDialog(QWidget *parent) : QDialog(parent)
{
    frameDialog(this, "frmREQ", QStringLiteral("Initiate Session"), twips::size(4005, 1395));
    setModal(true);

    m_frame = new QGroupBox(QStringLiteral("Enter Nick"), this);
    m_frame->setObjectName(QStringLiteral("frameREQ"));
    m_frame->setGeometry(twips::rect(120, 120, 3735, 735));
    m_frame->setFocusPolicy(Qt::NoFocus);
    m_txtNICK = new QLineEdit(QStringLiteral("Nick"), m_frame);
    m_txtNICK->setObjectName(QStringLiteral("txtNICK"));
    m_txtNICK->setGeometry(twips::rect(120, 240, 3495, 375));
    m_btnOK = button(QStringLiteral("OK"), "btnOK", twips::rect(240, 960, 1695, 375), this);
    m_btnCANCEL =
        button(QStringLiteral("Cancel"), "btnCANCEL", twips::rect(2040, 960, 1695, 375), this);

    setTabOrder(m_txtNICK, m_btnOK);
    setTabOrder(m_btnOK, m_btnCANCEL);
    m_txtNICK->setFocus(Qt::OtherFocusReason);
}

AskDialog::AskDialog(QWidget *parent) : QDialog(parent)
{
    frameDialog(this, "frmASK", QStringLiteral("Requesting Session"), twips::size(3990, 1395));
    setModal(false);

    m_frame = new QGroupBox(QStringLiteral("Would you like to begin a session with ..."), this);
    m_frame->setObjectName(QStringLiteral("frameASK"));
    m_frame->setGeometry(twips::rect(120, 0, 3735, 855));
    m_frame->setFont(sansSerif(true));
    m_frame->setFocusPolicy(Qt::NoFocus);
    m_ASK = new QLineEdit(m_frame);
    m_ASK->setObjectName(QStringLiteral("ASK"));
    // The bold face is the prompt's; the nick is in the dialog's own font.
    m_ASK->setFont(sansSerif(false));
    m_ASK->setGeometry(twips::rect(240, 360, 3255, 315));
    m_btnOK = button(QStringLiteral("OK"), "btnOK", twips::rect(240, 960, 1695, 375), this);
    m_btnCANCEL =
        button(QStringLiteral("Cancel"), "btnCANCEL", twips::rect(2040, 960, 1695, 375), this);

    setTabOrder(m_ASK, m_btnOK);
    setTabOrder(m_btnOK, m_btnCANCEL);
    m_ASK->setFocus(Qt::OtherFocusReason);
}
