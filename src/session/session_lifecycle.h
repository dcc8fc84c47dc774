#pragma once

#include "chat/transcript.h"
#include "session/session_dialogs.h"

#include <QObject>
#include <QPointer>

#include <functional>

class MessageSet;
class QAction;
class QDialog;
class QPlainTextEdit;
class ReceiveBuffers;
class SessionState;
class UiSeam;
namespace chat {
class SessionLog;
}

// The session items of the main menu.
struct SessionMenus
{
    QAction *MNU_NEWSESSION = nullptr;
    QAction *MNU_ENDSESSION = nullptr;
    QAction *MNU_NEWGAME = nullptr;
    QAction *MNU_SCORE = nullptr;
};

// What the lifecycle needs from the window above it.
struct LifecycleHooks
{
    // Makes a secondary window topmost when "Always On Top" is checked, at its load.
    std::function<void(QWidget *secondary)> applyTopmostRule;
    // Done saves the settings first.
    std::function<void()> SaveSettings;
};

// How a session is asked for, answered, opened and ended, from both sides and at the end of
// the program: New Session with frmREQ, an incoming request with frmASK, End Session, Done,
// the closing of the main window, and the session actions of the dispatcher.
//
// Every handler may be paused (between the two lines of a message, inside frmREQ's modal
// loop) while a poke is dispatched; after each such point it reads the state again. A user
// handler that is still running ignores a second activation.
class SessionLifecycle : public QObject
{
    Q_OBJECT
public:
    SessionLifecycle(SessionState &state, MessageSet &messages, ReceiveBuffers &buffers,
                     UiSeam &seam, chat::SessionLog &log, QPlainTextEdit &CHATLOG,
                     SessionMenus menus, QWidget *dialogParent, LifecycleHooks hooks = {});
    ~SessionLifecycle() override;

    // ---- User commands.
    // Click of MNU_NEWSESSION: frmREQ modally, then the door to PeerNick.
    void onNewSession();
    // Click of btnOK / btnCANCEL in frmREQ.
    void onRequestOk(RequestDialog &frmREQ);
    void onRequestCancel(RequestDialog &frmREQ);
    // Click of btnOK / btnCANCEL in frmASK.
    void onAskOk();
    void onAskCancel();
    // Click of MNU_ENDSESSION.
    void onEndSession();
    // Click of btnDONE: saves, tells the partner, closes the door and ends the program.
    void onDone();
    // The main window goes away other than through Done. The settings are not saved; the
    // caller ends the program afterwards.
    void onMainWindowClosing();
    // Done or the closing path is running: the program ends when it is through.
    bool isEnding() const { return m_doneRunning || m_closingRunning; }

    // ---- The dispatcher's actions for buffer n, each once its condition holds.
    void incomingRequest(int n);
    void requestAccepted(int n);
    void requestDenied(int n);
    void endedByPeer(int n);

    // The open dialogs, or null: frmREQ while New Session runs it, frmASK while it is loaded.
    RequestDialog *frmREQ() const { return m_frmREQ; }
    AskDialog *frmASK() const { return m_frmASK; }

    // End Session, New Game and Show Score enabled, New Session disabled, in this order.
    void setSessionMenus();
    // New Session enabled, End Session, New Game and Show Score disabled, in this order.
    void setIdleMenus();

private:
    void applyTopmostRule(QWidget *window) const;
    void unloadAsk();

    SessionState &m_state;
    MessageSet &m_messages;
    ReceiveBuffers &m_buffers;
    UiSeam &m_seam;
    chat::SessionLog &m_log;
    chat::Transcript m_transcript;
    SessionMenus m_menus;
    QWidget *m_dialogParent;
    LifecycleHooks m_hooks;

    QPointer<RequestDialog> m_frmREQ;
    QPointer<AskDialog> m_frmASK;

    // One flag per user handler: set while it runs (see HandlerGuard).
    bool m_newSessionRunning = false;
    bool m_requestOkRunning = false;
    bool m_requestCancelRunning = false;
    bool m_askOkRunning = false;
    bool m_askCancelRunning = false;
    bool m_endSessionRunning = false;
    bool m_doneRunning = false;
    bool m_closingRunning = false;
};
