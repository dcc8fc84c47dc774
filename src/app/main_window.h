#pragma once

#include "app/menus.h"
#include "app/settings.h"
#include "app/startup.h"
#include "appearance/color_palettes.h"
#include "bridge/command_channel.h"
#include "bridge/link_step.h"
#include "bridge/receive_buffers.h"
#include "chat/log_viewer.h"
#include "chat/message_window.h"
#include "chat/session_log.h"
#include "game/board_focus.h"
#include "game/board_frame.h"
#include "game/board_status.h"
#include "game/game_engine.h"
#include "help/about_box.h"
#include "platform/attention.h"
#include "session/dispatcher.h"
#include "state/messages.h"
#include "state/session_state.h"

#include <QColor>
#include <QMainWindow>

#include <array>
#include <memory>
#include <utility>

class GridLine;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class SessionLifecycle;
class UiSeam;
namespace platform {
class QuitSignals;
}

// frmMAIN: the board, the message window, "Menu" and "Done", the menu tree, and the parts that
// are never shown (the send buffer, the receive buffers). It holds the
// program's state for the whole run; start-up (startup.h) fills it before the window appears.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(UiSeam &seam, gwlink::LinkNamespace ns = gwlink::LinkNamespace::standard(),
                        QWidget *parent = nullptr);
    ~MainWindow() override;

    UiSeam &seam() { return m_seam; }
    // The start-up steps the window's subsystems fill (colours, the closed session). Every
    // driver of the game (main, test drivers, the screenshot tool) starts with these, so
    // they all run the same composition.
    StartupHooks startupHooks();
    Settings &settings() { return m_settings; }
    const MainMenus &menus() const { return m_menus; }
    CommandChannel &commandChannel() { return m_channel; }
    ReceiveBuffers &receiveBuffers() { return m_buffers; }
    BridgeLinks &bridgeLinks() { return m_links; }
    const gwlink::LinkNamespace &linkNamespace() const { return m_ns; }
    SessionState &sessionState() { return m_session; }
    MessageSet &messageSet() { return m_messages; }
    game::GameEngine &game() { return m_game; }
    // The board's phase and its sentence (the board's accessible name and tooltip).
    game::BoardStatus &boardStatus() { return m_boardStatus; }
    // The board's keys and its one stop in the tab order.
    game::BoardFocus &boardFocus() { return *m_boardFocus; }
    chat::SessionLog &sessionLog() { return m_log; }
    InboundDispatcher &dispatcher() { return m_dispatcher; }
    SessionLifecycle &lifecycle() { return *m_lifecycle; }
    // frmLOG, loaded by "View Log".
    chat::LogViewerLauncher &logViewer() { return m_logViewer; }
    // The message window: Enter in CHATSEND, the MESSAGE route, the transcript.
    chat::MessageWindow &chat() { return *m_chat; }

    // Asks the desktop for attention when the main window is not the active window: for a
    // session request, a chat line, a move that gives this side its turn.
    void requestAttention() { m_attention.request(); }
    platform::Attention &attention() { return m_attention; }

    // The five palette windows behind "Options", and the About box.
    const appearance::ColorPalettes &colorPalettes() const { return m_palettes; }
    const help::AboutBoxLoader &aboutBox() const { return m_about; }

    // Always enabled, so that its cells take the focus: whose turn it is is the engine's
    // (game().boardEnabled()), shown by the frame's look and its cursor.
    game::BoardFrame *frameBOARD() const { return m_frameBoard; }
    // TSL, TSC, TSR, MSL, MSC, MSR, BSL, BSC, BSR in that order.
    const std::array<game::CellLabel *, 9> &cells() const { return m_cells; }
    // Line1, Line2 (vertical), Line3, Line4 (horizontal).
    const std::array<GridLine *, 4> &gridLines() const { return m_lines; }
    QGroupBox *frameGOVER() const { return m_frameGameOver; }
    QLabel *lblGOVER() const { return m_lblGameOver; }
    QGroupBox *frameMESSAGE() const { return m_frameMessage; }
    QPlainTextEdit *CHATLOG() const { return m_chatLog; }
    QLineEdit *CHATSEND() const { return m_chatSend; }
    QPushButton *btnOPTIONS() const { return m_btnOptions; }
    QPushButton *btnDONE() const { return m_btnDone; }

    // The window options. Enter or leave the board-only layout as the toggle does (size, check
    // mark, "File" menu bar, BoardOnly); the window keeps its left and top edge.
    void enterBoardOnlyLayout();
    void enterFullLayout();
    // The main window alone becomes topmost or normal; nothing else changes.
    void setMainWindowTopmost(bool topmost);
    // Makes a secondary window topmost when "Always On Top" carries its check mark, at the
    // window's load. Reads the mark, not the setting; later toggles do not reach the window.
    // Subsystems below the app get it from the window as a callback.
    void applyTopmostRule(QWidget *secondary) const;

    // Click of MNU_BOARDONLY: decides by the check mark.
    void onBoardOnlyClicked();
    // Click of MNU_ONTOP: decides by the setting AlwaysOnTop; values other than 0 and 1 make
    // it do nothing.
    void onAlwaysOnTopClicked();
    // Click of MNU_EXIT: saves the settings and ends the program at once, telling no one.
    void onExitClicked();
    // Click of btnOPTIONS: pops the "Menu" submenu up at the mouse position for a click of the
    // mouse; pressed from the keyboard (Space, Alt+M, an assistive tool), under the button, or
    // under the menu bar in the board-only layout, where the button lies outside the window,
    // with its first enabled item active.
    void onOptionsClicked();

    // Ctrl+C, a closed terminal, a logout: SIGINT, SIGTERM or SIGHUP take the window's
    // closing path, as its close box does (ENDS while a session is open, the door closed),
    // even from inside a modal box; while Done or that path already runs, they wait for it
    // to end the program. Before start-up has shown the window, nothing has been opened
    // towards IRC yet: the program ends as "Cancel" ends it. A second signal ends the
    // program at once. (The desktop session's own end needs nothing here: Qt turns it into a
    // Quit event, which closes the window through closeEvent.) Every driver of the game
    // calls this before start-up.
    void watchQuitSignals(platform::QuitSignals &quitSignals);
    void closeForQuit();

protected:
    // The close box and the window manager's close: the session's closing path, then the
    // program ends. Done and Exit end the program before any close can happen.
    void closeEvent(QCloseEvent *event) override;
    // Sees whether btnOPTIONS was pressed with the mouse.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildControls(QWidget *client);
    void wireSession();
    void wireGame();
    void wireChat();
    void wireKeyboard();
    void putBackCheckMark(QAction *action);
    // Whether the controls that the board-only layout leaves outside the window take the
    // keyboard focus.
    void setOutsideControlsReachable(bool reachable);
    void connectColorsAndHelp();
    qint16 &colorIndex(appearance::ColorSetting setting);

    UiSeam &m_seam;
    gwlink::LinkNamespace m_ns;
    Settings m_settings;
    CommandChannel m_channel;
    ReceiveBuffers m_buffers;
    BridgeLinks m_links;
    MainMenus m_menus;
    SessionState m_session;
    MessageSet m_messages;
    game::GameEngine m_game;
    game::BoardStatus m_boardStatus;
    chat::SessionLog m_log;
    InboundDispatcher m_dispatcher;
    std::unique_ptr<SessionLifecycle> m_lifecycle;
    chat::LogViewerLauncher m_logViewer;
    std::unique_ptr<chat::MessageWindow> m_chat;
    platform::Attention m_attention{*this};
    appearance::ColorPalettes m_palettes;
    help::AboutBoxLoader m_about;

    game::BoardFrame *m_frameBoard = nullptr;
    std::array<game::CellLabel *, 9> m_cells{};
    std::unique_ptr<game::BoardFocus> m_boardFocus;
    std::array<GridLine *, 4> m_lines{};
    QGroupBox *m_frameGameOver = nullptr;
    QLabel *m_lblGameOver = nullptr;
    QGroupBox *m_frameMessage = nullptr;
    QPlainTextEdit *m_chatLog = nullptr;
    QLineEdit *m_chatSend = nullptr;
    QPushButton *m_btnOptions = nullptr;
    QPushButton *m_btnDone = nullptr;
    // The message window's boxes and the two buttons with their own focus policies, for
    // setOutsideControlsReachable().
    std::array<std::pair<QWidget *, Qt::FocusPolicy>, 4> m_outsideControls{};
    // The last press of btnOPTIONS came from the mouse (its release was seen).
    bool m_optionsByMouse = false;
};

namespace mainlayout {

// The window's client size for an outer size in twips: the frame around the full layout
// takes 90 twips across and 405 down (6930x3375 outer around 6840x2970 client).
QSize clientSizeForOuter(int outerWidthTwips, int outerHeightTwips);

} // namespace mainlayout
