#include "session/session_lifecycle.h"

#include "bridge/receive_buffers.h"
#include "chat/session_log.h"
#include "platform/seam.h"
#include "platform/trim_blanks.h"
#include "session/notices.h"
#include "session/session_dialogs.h"
#include "state/handler_guard.h"
#include "state/messages.h"
#include "state/session_state.h"

#include <QAction>
#include <QLineEdit>
#include <QPushButton>

SessionLifecycle::SessionLifecycle(SessionState &state, MessageSet &messages,
                                   ReceiveBuffers &buffers, UiSeam &seam, chat::SessionLog &log,
                                   QPlainTextEdit &CHATLOG, SessionMenus menus,
                                   QWidget *dialogParent, LifecycleHooks hooks)
    : m_state(state), m_messages(messages), m_buffers(buffers), m_seam(seam), m_log(log),
      m_transcript(CHATLOG), m_menus(menus), m_dialogParent(dialogParent), m_hooks(std::move(hooks))
{
}

SessionLifecycle::~SessionLifecycle()
{
    delete m_frmASK.data();
}

void SessionLifecycle::applyTopmostRule(QWidget *window) const
{
    if (m_hooks.applyTopmostRule)
        m_hooks.applyTopmostRule(window);
}

void SessionLifecycle::setSessionMenus()
{
    m_menus.MNU_ENDSESSION->setEnabled(true);
    m_menus.MNU_NEWGAME->setEnabled(true);
    m_menus.MNU_SCORE->setEnabled(true);
    m_menus.MNU_NEWSESSION->setEnabled(false);
}

void SessionLifecycle::setIdleMenus()
{
    m_menus.MNU_NEWSESSION->setEnabled(true);
    m_menus.MNU_ENDSESSION->setEnabled(false);
    m_menus.MNU_NEWGAME->setEnabled(false);
    m_menus.MNU_SCORE->setEnabled(false);
}

// ---- New Session and frmREQ

void SessionLifecycle::onNewSession()
{
    HandlerGuard guard(m_newSessionRunning);
    if (!guard.entered())
        return;

    // Loaded afresh every time: the box starts with "Nick", the last nick asked is forgotten.
    RequestDialog dialog(m_dialogParent);
    applyTopmostRule(&dialog);
    connect(dialog.btnOK(), &QPushButton::clicked, this, [this, &dialog] { onRequestOk(dialog); });
    connect(dialog.btnCANCEL(), &QPushButton::clicked, this,
            [this, &dialog] { onRequestCancel(dialog); });
    m_frmREQ = &dialog;
    m_seam.runModal(dialog);
    m_frmREQ = nullptr;

    // The modal loop has run: pokes may have been dispatched while the dialog was open, so
    // the door takes PeerNick as it is now, whichever button closed the dialog.
    m_messages.sendDoor(m_state.PeerNick());
}

void SessionLifecycle::onRequestOk(RequestDialog &frmREQ)
{
    HandlerGuard guard(m_requestOkRunning);
    if (!guard.entered())
        return;

    m_state.setPeerNick(platform::trimBlanks(frmREQ.txtNICK()->text()));
    // The request is out from its first line on: its answer, and other nicks' requests, may
    // be dispatched while its lines go.
    m_state.setRequestedNick(m_state.PeerNick());
    // A line that does not reach the IRC client does not stop the request.
    m_messages.sendRequests();
    // Since we're spinning the event loop between the lines, a poke may have been dispatched
    // meanwhile: the notice names PeerNick as it is now, and the menus follow the state as
    // it is now (an answer that came already may have set the idle menus).
    m_transcript.empty();
    m_transcript.append(notices::requesting(m_state.PeerNick()));
    if (m_state.SessionOpen() || m_state.RequestedNick())
        setSessionMenus();
    frmREQ.done(QDialog::Accepted);
}

void SessionLifecycle::onRequestCancel(RequestDialog &frmREQ)
{
    HandlerGuard guard(m_requestCancelRunning);
    if (!guard.entered())
        return;
    frmREQ.done(QDialog::Rejected);
}

// ---- An incoming request and frmASK

void SessionLifecycle::incomingRequest(int n)
{
    m_state.setPeerNick(m_buffers.data(n));
    // The box answers the latest requester, as PeerNick does.
    m_state.setAskingNick(m_state.PeerNick());
    if (!m_frmASK) {
        // One instance: a second request while it is open leaves the box as it is.
        auto *dialog = new AskDialog(m_dialogParent);
        dialog->ASK()->setText(m_state.PeerNick());
        applyTopmostRule(dialog);
        connect(dialog->btnOK(), &QPushButton::clicked, this, &SessionLifecycle::onAskOk);
        connect(dialog->btnCANCEL(), &QPushButton::clicked, this, &SessionLifecycle::onAskCancel);
        m_frmASK = dialog;
    }
    // Not modal: show() returns at once, and the main window stays usable.
    m_frmASK->show();
    m_frmASK->raise();
    m_frmASK->activateWindow();
    m_buffers.clear(n);
}

void SessionLifecycle::unloadAsk()
{
    AskDialog *dialog = m_frmASK.data();
    m_frmASK = nullptr;
    m_state.setAskingNick(std::nullopt);
    if (!dialog)
        return;
    dialog->hide();
    // Its own button's click handler may still be on the stack.
    dialog->deleteLater();
}

void SessionLifecycle::onAskOk()
{
    HandlerGuard guard(m_askOkRunning);
    if (!guard.entered() || !m_frmASK)
        return;

    // An emptied box names nobody: there is no one to answer, so the box waits for a nick.
    const QString accepted = platform::trimBlanks(m_frmASK->ASK()->text());
    if (accepted.isEmpty())
        return;
    m_state.setPeerNick(accepted);
    m_messages.sendAccepts();
    // Since we're spinning the event loop between the lines, a poke may have been dispatched
    // meanwhile. The asker's ENDS empties PeerNick: it has withdrawn and ignores our accept,
    // so no session opens (the withdrawal has written its notice and set the idle menus),
    // and the box goes. Every step below reads PeerNick as it is now.
    if (m_state.PeerNick() != accepted) {
        unloadAsk();
        return;
    }
    m_transcript.empty();
    m_transcript.append(notices::starting(m_state.PeerNick()));
    m_log.appendSessionStart(m_state.PeerNick());
    setSessionMenus();
    m_messages.sendDoor(m_state.PeerNick());
    m_state.setSessionOpen(true);
    // The session answers any request of ours still out.
    m_state.setRequestedNick(std::nullopt);
    m_state.resetScore();
    unloadAsk();
}

void SessionLifecycle::onAskCancel()
{
    HandlerGuard guard(m_askCancelRunning);
    if (!guard.entered() || !m_frmASK)
        return;

    // The box may outlive the request it was opened for: a session of ours may have opened
    // meanwhile (an accept of our own request), and it keeps its partner.
    const bool wasOpen = m_state.SessionOpen();
    const QString partner = m_state.PeerNick();
    m_state.setPeerNick(platform::trimBlanks(m_frmASK->ASK()->text()));
    // A line that does not reach the IRC client does not keep the dialog open.
    m_messages.sendDenied();
    // Pokes may have been dispatched between the lines; the answer is given all the same.
    // A session open before keeps its partner; one that opened between the lines (the nick
    // in the box accepting our own request) is PeerNick already. Otherwise a request of our
    // own that is still out keeps its nick: its answer must still be heard, and End Session
    // must still reach it.
    if (m_state.SessionOpen()) {
        if (wasOpen)
            m_state.setPeerNick(partner);
    } else {
        m_state.setPeerNick(m_state.RequestedNick().value_or(QString()));
    }
    unloadAsk();
}

// ---- The answers to our request

void SessionLifecycle::requestAccepted(int n)
{
    m_transcript.append(notices::accepted(m_state.PeerNick()));
    m_messages.sendDoor(m_state.PeerNick());
    m_log.appendSessionStart(m_state.PeerNick());
    m_state.setSessionOpen(true);
    m_state.setRequestedNick(std::nullopt);
    // The clearing runs the dispatcher nested; the score is reset only after it.
    m_buffers.clear(n);
    m_state.resetScore();
}

void SessionLifecycle::requestDenied(int n)
{
    m_transcript.append(notices::denied(m_state.PeerNick()));
    setIdleMenus();
    m_messages.sendDoor(messages::kDoorOpen);
    m_state.setPeerNick(QString());
    m_state.setRequestedNick(std::nullopt);
    m_buffers.clear(n);
}

// ---- The ends of a session

void SessionLifecycle::endedByPeer(int n)
{
    m_transcript.append(notices::endedByPeer(m_state.PeerNick()));
    // Only a session that had started ends in the log: a request withdrawn writes nothing.
    if (m_state.SessionOpen())
        m_log.appendSessionEnd();
    setIdleMenus();
    m_state.setSessionOpen(false);
    m_messages.sendDoor(messages::kDoorOpen);
    // The sender is PeerNick (the dispatcher checked it): the requester whose box is open has
    // withdrawn, the nick we asked has ended our request.
    if (m_state.AskingNick() == m_state.PeerNick())
        m_state.setAskingNick(std::nullopt);
    m_state.setRequestedNick(std::nullopt);
    m_state.setPeerNick(QString());
    // An open frmASK stays open: OK in it still opens a session.
    m_buffers.clear(n);
}

void SessionLifecycle::onEndSession()
{
    HandlerGuard guard(m_endSessionRunning);
    if (!guard.entered())
        return;

    // Sent whether or not a session is open: a request still unanswered is withdrawn too.
    m_messages.sendEnds();
    // Since we're spinning the event loop between the lines, a poke may have been dispatched
    // meanwhile: the notice names PeerNick as it is now.
    m_transcript.append(notices::closedByUser(m_state.PeerNick()));
    m_log.appendSessionEnd();
    setIdleMenus();
    m_state.setSessionOpen(false);
    m_state.setPeerNick(QString());
    m_state.setRequestedNick(std::nullopt);
    m_messages.sendDoor(messages::kDoorOpen);
}

void SessionLifecycle::onDone()
{
    HandlerGuard guard(m_doneRunning);
    if (!guard.entered())
        return;

    if (m_hooks.SaveSettings)
        m_hooks.SaveSettings();
    if (m_state.SessionOpen()) {
        m_messages.sendEnds();
        // The end line belongs to the session just told to end, even if a poke dispatched
        // between the lines has ended it meanwhile.
        m_log.appendSessionEnd();
    }
    m_messages.sendDoor(messages::kDoorClosed);
    // Ends at once: no other handler runs after this, the closing path included.
    m_seam.endProgram(0);
}

void SessionLifecycle::onMainWindowClosing()
{
    HandlerGuard guard(m_closingRunning);
    if (!guard.entered())
        return;

    if (m_state.SessionOpen()) {
        // Back to back: the window is going away, nothing is dispatched any more.
        m_messages.sendEndsOnClose();
        m_log.appendSessionEnd();
    }
    m_messages.sendDoor(messages::kDoorClosed);
}
