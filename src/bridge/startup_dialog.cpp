#include "bridge/startup_dialog.h"

#include "bridge/link_step.h"
#include "platform/seam.h"
#include "platform/topmost.h"
#include "platform/twips.h"
#include "platform/window_chrome.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

namespace {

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

} // namespace

StartupDialog::StartupDialog(BridgeLinks &links, UiSeam &seam, QWidget *parent)
    : QDialog(parent), m_links(links), m_seam(seam)
{
    setObjectName(QStringLiteral("frmDDES"));
    setWindowTitle(QStringLiteral("Start Up"));
    // A fixed dialog border with a title and nothing else: no close box, no minimise or
    // maximise button; OK and Cancel are the ways out. Nor an entry in the task bar.
    platform::setTitleAndBorderOnly(this);
    platform::keepOutOfTaskbar(this);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(8.25);
    setFont(font);
    setModal(true);
    // Places and sizes in twips.
    move(twips::point(2955, 2820));
    setFixedSize(twips::size(4005, 1395));

    m_frame = new QGroupBox(QStringLiteral("DDE Server Name"), this);
    m_frame->setObjectName(QStringLiteral("frameDDES"));
    m_frame->setGeometry(twips::rect(120, 120, 3735, 735));
    m_frame->setFocusPolicy(Qt::NoFocus);
    m_txtDDES = new QLineEdit(QStringLiteral("mIRC"), m_frame);
    m_txtDDES->setObjectName(QStringLiteral("txtDDES"));
    m_txtDDES->setGeometry(twips::rect(120, 240, 3495, 375));
    m_btnOK = button(QStringLiteral("OK"), "btnOK", twips::rect(240, 960, 1695, 375), this);
    m_btnCANCEL =
        button(QStringLiteral("Cancel"), "btnCANCEL", twips::rect(2040, 960, 1695, 375), this);

    setTabOrder(m_txtDDES, m_btnOK);
    setTabOrder(m_btnOK, m_btnCANCEL);
    m_txtDDES->setFocus(Qt::OtherFocusReason);

    connect(m_btnOK, &QPushButton::clicked, this, &StartupDialog::onOkClicked);
    connect(m_btnCANCEL, &QPushButton::clicked, this, &StartupDialog::onCancelClicked);

    // Topmost whatever the "Always On Top" setting says.
    platform::setTopmost(this, true);
}

void StartupDialog::onOkClicked()
{
    if (m_links.linkStep(m_txtDDES->text())) {
        accept();
        return;
    }
    // The box nests the event loop: pokes into the receive buffers are handled meanwhile.
    // Nothing here is read after it, and the dialog stays open as it was.
    m_seam.showMessage(QStringLiteral("DDE Server Does Not Exist ..."),
                       QStringLiteral("DDE Server Does Not Exist"));
}

void StartupDialog::onCancelClicked()
{
    m_seam.endProgram(0);
}
