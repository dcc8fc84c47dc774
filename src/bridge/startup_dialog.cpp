#include "bridge/startup_dialog.h"

#include "bridge/link_step.h"
#include "platform/dialog_frame.h"
#include "platform/seam.h"
#include "platform/topmost.h"
#include "platform/twips.h"

#include <QLineEdit>
#include <QPushButton>

StartupDialog::StartupDialog(BridgeLinks &links, UiSeam &seam, QWidget *parent)
    : QDialog(parent), m_links(links), m_seam(seam)
{
    // A fixed dialog border with a title and nothing else: no close box, no minimise or
    // maximise button; OK and Cancel are the ways out. Nor an entry in the task bar. Places
    // and sizes in twips.
    const platform::LineDialogParts parts =
        platform::layOutLineDialog(this, {.name = "frmDDES",
                                          .title = QStringLiteral("Start Up"),
                                          .place = twips::point(2955, 2820),
                                          .client = twips::size(4005, 1395),
                                          .frameTitle = QStringLiteral("DDE Server Name"),
                                          .frameName = "frameDDES",
                                          .frame = twips::rect(120, 120, 3735, 735),
                                          .text = QStringLiteral("mIRC"),
                                          .lineName = "txtDDES",
                                          .line = twips::rect(120, 240, 3495, 375),
                                          .ok = twips::rect(240, 960, 1695, 375),
                                          .cancel = twips::rect(2040, 960, 1695, 375)});
    setModal(true);
    m_frame = parts.frame;
    m_txtDDES = parts.line;
    m_btnOK = parts.ok;
    m_btnCANCEL = parts.cancel;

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
