/*
 * Builds the two session dialogs from tables of names, texts and twip rectangles, which
 * platform::layOutLineDialog turns into controls. The constructors keep the returned pointers for
 * the accessors and connect no button: SessionLifecycle does that, reads the nick from the line
 * and closes the dialog.
 */
#include "session/session_dialogs.h"

#include "platform/dialog_frame.h"
#include "platform/twips.h"

#include <QGroupBox>
#include <QLineEdit>

// Places and sizes in twips.

RequestDialog::RequestDialog(QWidget *parent) : QDialog(parent)
{
    // Each measure is a multiple of 15, so nothing is rounded: the client area of 4005 by 1395
    // twips becomes 267 by 93 pixels.
    const platform::LineDialogParts parts =
        platform::layOutLineDialog(this, {.name = "frmREQ",
                                          .title = QStringLiteral("Initiate Session"),
                                          .place = twips::point(2955, 2820),
                                          .client = twips::size(4005, 1395),
                                          .frameTitle = QStringLiteral("Enter Nick"),
                                          .frameName = "frameREQ",
                                          .frame = twips::rect(120, 120, 3735, 735),
                                          .text = QStringLiteral("Nick"),
                                          .lineName = "txtNICK",
                                          .line = twips::rect(120, 240, 3495, 375),
                                          .ok = twips::rect(240, 960, 1695, 375),
                                          .cancel = twips::rect(2040, 960, 1695, 375)});
    setModal(true);
    m_frame = parts.frame;
    m_txtNICK = parts.line;
    m_btnOK = parts.ok;
    m_btnCANCEL = parts.cancel;
}

AskDialog::AskDialog(QWidget *parent) : QDialog(parent)
{
    // The line starts without text; incomingRequest() puts the requester's nick in before it shows
    // the dialog.
    const platform::LineDialogParts parts = platform::layOutLineDialog(
        this, {.name = "frmASK",
               .title = QStringLiteral("Requesting Session"),
               .place = twips::point(2955, 2820),
               .client = twips::size(3990, 1395),
               .frameTitle = QStringLiteral("Would you like to begin a session with ..."),
               .frameName = "frameASK",
               .frame = twips::rect(120, 0, 3735, 855),
               .text = QString(),
               .lineName = "ASK",
               .line = twips::rect(240, 360, 3255, 315),
               .ok = twips::rect(240, 960, 1695, 375),
               .cancel = twips::rect(2040, 960, 1695, 375)});
    // incomingRequest() runs inside the dispatcher and still has its buffer to clear after show().
    setModal(false);
    m_frame = parts.frame;
    m_ASK = parts.line;
    // The bold face is the prompt's; the nick is in the dialog's own font.
    m_frame->setFont(platform::dialogFont(true));
    // Qt hands a widget's font down to its children, so the line needs one of its own to escape
    // the frame's bold.
    m_ASK->setFont(platform::dialogFont(false));
    m_btnOK = parts.ok;
    m_btnCANCEL = parts.cancel;
}
