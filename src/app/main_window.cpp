#include "app/main_window.h"

#include "appearance/apply_colors.h"
#include "appearance/grid_line.h"
#include "game/board_frame.h"
#include "game/cell_label.h"
#include "help/help_texts.h"
#include "link/quit_signals.h"
#include "platform/seam.h"
#include "platform/topmost.h"
#include "platform/twips.h"
#include "platform/window_chrome.h"
#include "session/session_lifecycle.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>

#include <limits>

namespace {

const QColor kGrey(128, 128, 128);
const QColor kCellText(0, 0, 192);
const QColor kGameOverText(0, 0, 128);

QFont sansSerif(qreal points, bool bold)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

void paintBackground(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void paintText(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    // Every colour group, so that a disabled board keeps its marks' colour.
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

template <typename W> W *place(W *widget, const char *name, const QRect &rect)
{
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(rect);
    return widget;
}

} // namespace

namespace mainlayout {

QSize clientSizeForOuter(int outerWidthTwips, int outerHeightTwips)
{
    return twips::size(outerWidthTwips - 90, outerHeightTwips - 405);
}

} // namespace mainlayout

MainWindow::MainWindow(UiSeam &seam, gwlink::LinkNamespace ns, QWidget *parent)
    : QMainWindow(parent), m_seam(seam), m_ns(ns), m_channel(ns), m_buffers(ns),
      m_links(m_channel, ns), m_messages(m_channel, seam, m_session),
      m_game(m_messages, m_session, m_buffers, seam), m_boardStatus(m_game, m_session),
      m_dispatcher(m_buffers, m_session),
      m_logViewer([this](QWidget *window) { applyTopmostRule(window); }),
      m_palettes(this, {[this](QWidget *w) { applyTopmostRule(w); },
                        [this](appearance::ColorSetting setting, int index) {
                            colorIndex(setting) = qint16(index);
                        }}),
      m_about([this](QWidget *w) { applyTopmostRule(w); })
{
    setObjectName(QStringLiteral("frmMAIN"));
    setWindowTitle(QStringLiteral("IRC Gridwick Version 2.0 (32-bit)"));
    setWindowIcon(QIcon(QStringLiteral(":/gridwick/gridwick-32.png")));
    // A fixed single border with a minimise button and a close box, no maximise button.
    platform::setMinimiseWithoutMaximise(this);
    setFont(sansSerif(8.25, false));
    paintBackground(this, kGrey);
    move(twips::point(1515, 1905));
    setFixedSize(mainlayout::clientSizeForOuter(6930, 3375)); // 6840 x 2970 client

    // The menu bar belongs inside the window, never to a desktop-wide bar.
    menuBar()->setNativeMenuBar(false);
    m_menus = buildMainMenus(menuBar(), this);
    connect(m_menus.MNU_BOARDONLY, &QAction::triggered, this, [this] {
        putBackCheckMark(m_menus.MNU_BOARDONLY);
        onBoardOnlyClicked();
    });
    connect(m_menus.MNU_ONTOP, &QAction::triggered, this, [this] {
        putBackCheckMark(m_menus.MNU_ONTOP);
        onAlwaysOnTopClicked();
    });
    connect(m_menus.MNU_EXIT, &QAction::triggered, this, &MainWindow::onExitClicked);
    connect(m_menus.MNU_VIEWLOG, &QAction::triggered, this, [this] { m_logViewer.viewLog(); });

    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);
    buildControls(client);
    wireSession();
    wireGame();
    wireChat();
    wireKeyboard();
    connectColorsAndHelp();
}

MainWindow::~MainWindow() = default;

void MainWindow::wireSession()
{
    LifecycleHooks hooks;
    hooks.applyTopmostRule = [this](QWidget *secondary) { applyTopmostRule(secondary); };
    hooks.SaveSettings = [this] { SaveSettings(m_settings); };
    m_lifecycle = std::make_unique<SessionLifecycle>(
        m_session, m_messages, m_buffers, m_seam, m_log, *m_chatLog,
        SessionMenus{m_menus.MNU_NEWSESSION, m_menus.MNU_ENDSESSION, m_menus.MNU_NEWGAME,
                     m_menus.MNU_SCORE},
        this, std::move(hooks));
    SessionLifecycle *lifecycle = m_lifecycle.get();

    // The session's own routes; wireGame() and wireChat() fill the game's and the chat's.
    InboundRoutes &routes = m_dispatcher.routes();
    routes.incomingRequest = [this, lifecycle](int n) {
        requestAttention();
        lifecycle->incomingRequest(n);
    };
    routes.requestAccepted = [lifecycle](int n) { lifecycle->requestAccepted(n); };
    routes.requestDenied = [lifecycle](int n) { lifecycle->requestDenied(n); };
    routes.endedByPeer = [lifecycle](int n) { lifecycle->endedByPeer(n); };
    m_buffers.setDispatcher([this](int n) { m_dispatcher.DispatchInbound(n); });

    connect(m_menus.MNU_NEWSESSION, &QAction::triggered, lifecycle,
            &SessionLifecycle::onNewSession);
    connect(m_menus.MNU_ENDSESSION, &QAction::triggered, lifecycle,
            &SessionLifecycle::onEndSession);
    connect(m_btnDone, &QPushButton::clicked, lifecycle, &SessionLifecycle::onDone);
}

void MainWindow::wireGame()
{
    // The view only follows the engine: the captions, the turn, the banner.
    game::GameEngine *engine = &m_game;
    for (int i = 0; i < game::kCellCount; ++i) {
        game::CellLabel *cell = m_cells[size_t(i)];
        connect(cell, &game::CellLabel::clicked, engine, [engine, i] { engine->cellClicked(i); });
    }
    connect(
        engine, &game::GameEngine::captionChanged, this,
        [this](int cell, const QString &caption) { m_cells[size_t(cell)]->showCaption(caption); });
    // The turn: the frame's look (as a disabled frame while it waits) and the cursor, a
    // pointing hand where a click plays.
    connect(engine, &game::GameEngine::boardEnabledChanged, this, [this](bool enabled) {
        m_frameBoard->setTakesMoves(enabled);
        m_frameBoard->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    });
    // The sentence that says whose turn it is: the board's name for a screen reader, which
    // hears each change of it, and its tooltip.
    const auto showStatus = [this](const QString &sentence) {
        m_frameBoard->setAccessibleName(sentence);
        m_frameBoard->setToolTip(sentence);
    };
    showStatus(m_boardStatus.sentence());
    connect(&m_boardStatus, &game::BoardStatus::changed, this,
            [showStatus](const QString &sentence, bool) { showStatus(sentence); });
    // Our request is out or a session is open exactly while End Session is enabled.
    m_boardStatus.setSessionExists(m_menus.MNU_ENDSESSION->isEnabled());
    connect(m_menus.MNU_ENDSESSION, &QAction::enabledChanged, &m_boardStatus,
            &game::BoardStatus::setSessionExists);
    // The peer's move or New Game has given this side its turn: ask for attention when the
    // window is in the background (a local action happens in the active window, where it
    // does nothing).
    connect(engine, &game::GameEngine::boardEnabledChanged, this, [this](bool enabled) {
        if (enabled)
            requestAttention();
    });
    connect(engine, &game::GameEngine::gameOverShownChanged, m_frameGameOver, &QWidget::setVisible);

    InboundRoutes &routes = m_dispatcher.routes();
    routes.HandleGameMessage = [engine](int n) { return engine->HandleGameMessage(n); };
    routes.CheckLossOrDraw = [engine] { engine->CheckLossOrDraw(); };
    m_channel.setAfterEachLine([engine] { engine->CheckWinOrDraw(); });

    connect(m_menus.MNU_NEWGAME, &QAction::triggered, engine, &game::GameEngine::NewGame);
    connect(m_menus.MNU_SCORE, &QAction::triggered, engine, &game::GameEngine::ShowScore);
}

void MainWindow::wireChat()
{
    m_chat = std::make_unique<chat::MessageWindow>(*m_chatLog, *m_chatSend, m_session, m_messages,
                                                   m_buffers, m_log);
    m_dispatcher.routes().receiveChat = [this](int n) {
        requestAttention();
        // Clears the buffer itself, then scrolls the transcript.
        m_chat->receiveChat(n);
    };
    // KeyDown of CHATSEND: Enter sends, other keys type.
    m_chatSend->installEventFilter(new chat::SendKeyFilter([this] { m_chat->onSendKey(); }, this));
    // A line that comes in while a keyboard player is on the board leaves the focus there:
    // moving it into CHATSEND would pull the player off the board on every line. In the
    // board-only layout CHATSEND lies outside the window, so the focus stays wherever it is
    // outside the message window.
    m_chat->setFocusStays([this] {
        const QWidget *focus = focusWidget();
        if (m_menus.MNU_BOARDONLY->isChecked())
            return !focus || !m_frameMessage->isAncestorOf(focus);
        return focus && m_frameBoard->isAncestorOf(focus);
    });
}

void MainWindow::wireKeyboard()
{
    m_boardFocus = std::make_unique<game::BoardFocus>(m_cells);
    // Window shortcuts that press the two buttons; their captions stay "Menu" and "Done", so
    // nothing is underlined.
    auto *menuKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_M), this);
    connect(menuKey, &QShortcut::activated, this, [this] {
        m_optionsByMouse = false;
        m_btnOptions->click();
    });
    auto *doneKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_D), this);
    connect(doneKey, &QShortcut::activated, m_btnDone, &QPushButton::click);
    m_btnOptions->installEventFilter(this);

    m_frameBoard->setAccessibleDescription(
        QStringLiteral("Arrows move between the cells; Enter or Space plays the cell; keypad 1 "
                       "to 9 play the cell at that place."));
    m_frameGameOver->setAccessibleName(QStringLiteral("Game Over"));
    m_chatLog->setAccessibleName(QStringLiteral("Chat transcript"));
    m_chatSend->setAccessibleName(QStringLiteral("Chat message"));
    m_chatSend->setAccessibleDescription(QStringLiteral("Enter sends it."));
    m_btnOptions->setAccessibleDescription(QStringLiteral("Alt+M"));
    m_btnDone->setAccessibleDescription(QStringLiteral("Alt+D"));
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_btnOptions) {
        // The release that clicks comes before the click; any key after it is not a mouse's.
        if (event->type() == QEvent::MouseButtonRelease)
            m_optionsByMouse = true;
        else if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
            m_optionsByMouse = false;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    m_lifecycle->onMainWindowClosing();
    event->accept();
    m_seam.endProgram(0);
}

void MainWindow::watchQuitSignals(platform::QuitSignals &quitSignals)
{
    quitSignals.watch([this](int) { closeForQuit(); },
                      // The user insists: no more lines to IRC, no log line.
                      [this](int) { m_seam.endProgram(1); });
}

void MainWindow::closeForQuit()
{
    // Read now, not when the signal came: a nested loop may have run since.
    if (m_lifecycle->isEnding())
        return;
    if (!isVisible()) {
        // Start-up opens the door only as its dialog closes, right before the window shows.
        m_seam.endProgram(0);
        return;
    }
    // close() runs closeEvent() at once, a modal box or dialog open or not.
    close();
}

void MainWindow::buildControls(QWidget *client)
{
    // Places and sizes in twips, as left, top, width, height inside the container.
    m_frameBoard = place(new game::BoardFrame(QStringLiteral("Board Window"), client), "frameBOARD",
                         twips::rect(0, 0, 3375, 2895));
    paintBackground(m_frameBoard, kGrey);

    // The line at x=1200 is black; the other three take the system's window-text colour.
    const QColor windowText = palette().color(QPalette::WindowText);
    m_lines[0] = place(new GridLine(Qt::black, m_frameBoard), "Line1",
                       QRect(twips::point(1200, 240), twips::point(1200, 2760)));
    m_lines[1] = place(new GridLine(windowText, m_frameBoard), "Line2",
                       QRect(twips::point(2160, 240), twips::point(2160, 2760)));
    m_lines[2] = place(new GridLine(windowText, m_frameBoard), "Line3",
                       QRect(twips::point(240, 1080), twips::point(3120, 1080)));
    m_lines[3] = place(new GridLine(windowText, m_frameBoard), "Line4",
                       QRect(twips::point(240, 1920), twips::point(3120, 1920)));

    static constexpr const char *kCellNames[9] = {"TSL", "TSC", "TSR", "MSL", "MSC",
                                                  "MSR", "BSL", "BSC", "BSR"};
    static constexpr int kColumns[3] = {240, 1200, 2160};
    static constexpr int kRows[3] = {240, 1080, 1920};
    QFont markFont(QStringLiteral("Times New Roman"), 36, QFont::Bold);
    for (int i = 0; i < 9; ++i) {
        auto *cell = place(new game::CellLabel(i, m_frameBoard), kCellNames[i],
                           twips::rect(kColumns[i % 3], kRows[i / 3], 975, 825));
        cell->setAlignment(Qt::AlignCenter);
        cell->setFont(markFont);
        paintText(cell, kCellText);
        cell->setAutoFillBackground(false); // transparent: the board shows through
        m_cells[size_t(i)] = cell;
    }
    // Until a game starts the board takes no clicks (the engine's turn; the frame is drawn as
    // a disabled one and stays enabled, so that its cells take the focus).
    m_frameBoard->setTakesMoves(false);

    // The banner lies over the board, above it in stacking order, and is shown at load.
    m_frameGameOver = place(new QGroupBox(client), "frameGOVER", twips::rect(240, 1200, 2895, 615));
    paintBackground(m_frameGameOver, kGrey);
    m_lblGameOver = place(new QLabel(QStringLiteral("Game Over"), m_frameGameOver), "lblGOVER",
                          twips::rect(0, 0, 2895, 615));
    m_lblGameOver->setAlignment(Qt::AlignCenter);
    m_lblGameOver->setFont(sansSerif(24, true));
    paintText(m_lblGameOver, kGameOverText);
    paintBackground(m_lblGameOver, kGrey);
    m_frameGameOver->raise();

    m_frameMessage = place(new QGroupBox(QStringLiteral("Message Window"), client), "frameMESSAGE",
                           twips::rect(3480, 0, 3255, 2415));
    paintBackground(m_frameMessage, kGrey);
    m_chatLog =
        place(new QPlainTextEdit(m_frameMessage), "CHATLOG", twips::rect(120, 240, 3015, 1575));
    m_chatLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_chatLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves on to the next control, as in every other box of the window.
    m_chatLog->setTabChangesFocus(true);
    m_chatSend =
        place(new QLineEdit(m_frameMessage), "CHATSEND", twips::rect(120, 1920, 3015, 375));
    m_chatSend->setFont(sansSerif(8.25, true));
    // No length limit (a line box stops at 32767 characters unless told otherwise).
    m_chatSend->setMaxLength(std::numeric_limits<int>::max());

    m_btnOptions = place(new QPushButton(QStringLiteral("Menu"), client), "btnOPTIONS",
                         twips::rect(3480, 2520, 1575, 375));
    m_btnDone = place(new QPushButton(QStringLiteral("Done"), client), "btnDONE",
                      twips::rect(5160, 2520, 1575, 375));
    connect(m_btnOptions, &QPushButton::clicked, this, &MainWindow::onOptionsClicked);

    // Tab order CHATSEND, btnDONE, btnOPTIONS, CHATLOG, then the board as one more stop (one
    // cell of it at a time, see BoardFocus); the frames take no focus.
    m_frameBoard->setFocusPolicy(Qt::NoFocus);
    m_frameMessage->setFocusPolicy(Qt::NoFocus);
    setTabOrder(m_chatSend, m_btnDone);
    setTabOrder(m_btnDone, m_btnOptions);
    setTabOrder(m_btnOptions, m_chatLog);
    setTabOrder(m_chatLog, m_cells[0]);
    for (size_t i = 1; i < m_cells.size(); ++i)
        setTabOrder(m_cells[i - 1], m_cells[i]);
    m_chatSend->setFocus(Qt::OtherFocusReason);
    const std::array<QWidget *, 4> outside = {m_chatSend, m_btnDone, m_btnOptions, m_chatLog};
    for (size_t i = 0; i < outside.size(); ++i)
        m_outsideControls[i] = {outside[i], outside[i]->focusPolicy()};
}

void MainWindow::setOutsideControlsReachable(bool reachable)
{
    // A control outside the window is still "visible" to Qt, so Tab would reach it, and a
    // keyboard player could type a chat line unseen. Without a focus policy the board's stop
    // is the only one left; the tab order itself stays as it is for the full layout.
    QWidget *focus = focusWidget();
    bool focusOutside = !focus;
    for (const auto &[widget, policy] : m_outsideControls) {
        widget->setFocusPolicy(reachable ? policy : Qt::NoFocus);
        focusOutside = focusOutside || focus == widget;
    }
    if (!reachable && focusOutside) {
        // The focus waits on the window itself, which draws no mark (a cell would): a mouse
        // player sees nothing new, and the next Tab enters the board.
        setFocus(Qt::OtherFocusReason);
    } else if (reachable && (!focus || focus == this)) {
        // Back where the window starts, unless a keyboard player is on a cell.
        m_chatSend->setFocus(Qt::OtherFocusReason);
    }
}

void MainWindow::putBackCheckMark(QAction *action)
{
    // Qt flips a checkable item's mark before it reports the click; the toggles decide by the
    // state before the click and set the mark themselves.
    action->setChecked(!action->isChecked());
}

void MainWindow::enterBoardOnlyLayout()
{
    // The board frame alone under the "File" menu bar; the rest lies outside the window.
    setFixedSize(mainlayout::clientSizeForOuter(3470, 3550));
    m_menus.MNU_BOARDONLY->setChecked(true);
    m_menus.MNU_FILE->menuAction()->setVisible(true);
    menuBar()->setVisible(true);
    // Place the board under the bar now rather than at the next layout pass.
    layout()->activate();
    setOutsideControlsReachable(false);
    m_settings.BoardOnly = 1;
}

void MainWindow::enterFullLayout()
{
    setFixedSize(mainlayout::clientSizeForOuter(6930, 3375));
    m_menus.MNU_BOARDONLY->setChecked(false);
    m_menus.MNU_FILE->menuAction()->setVisible(false);
    menuBar()->setVisible(false);
    layout()->activate();
    setOutsideControlsReachable(true);
    m_settings.BoardOnly = 0;
}

void MainWindow::onBoardOnlyClicked()
{
    if (!m_menus.MNU_BOARDONLY->isChecked())
        enterBoardOnlyLayout();
    else
        enterFullLayout();
}

void MainWindow::setMainWindowTopmost(bool topmost)
{
    platform::setTopmost(this, topmost);
}

void MainWindow::onAlwaysOnTopClicked()
{
    if (m_settings.AlwaysOnTop == 0) {
        setMainWindowTopmost(true);
        m_menus.MNU_ONTOP->setChecked(true);
        m_settings.AlwaysOnTop = 1;
    } else if (m_settings.AlwaysOnTop == 1) {
        setMainWindowTopmost(false);
        m_menus.MNU_ONTOP->setChecked(false);
        m_settings.AlwaysOnTop = 0;
    }
    // Any other stored value: the item does nothing for the whole run.
}

void MainWindow::applyTopmostRule(QWidget *secondary) const
{
    if (m_menus.MNU_ONTOP->isChecked())
        platform::setTopmost(secondary, true);
}

void MainWindow::onExitClicked()
{
    // The program ends whether or not the file could be written; nothing is sent to the IRC
    // client and no closing handler runs.
    SaveSettings(m_settings);
    m_seam.endProgram(0);
}

void MainWindow::onOptionsClicked()
{
    const bool byMouse = m_optionsByMouse;
    m_optionsByMouse = false;
    QMenu *menu = m_menus.MNU_MENU;
    // popup() returns at once, so no event loop nests here.
    if (byMouse) {
        menu->popup(QCursor::pos());
        return;
    }
    // From the keyboard the mouse's place means nothing: under the button, or under the menu
    // bar when the button lies outside the board-only window.
    const QRect button(m_btnOptions->mapTo(this, QPoint(0, 0)), m_btnOptions->size());
    const int barBottom = menuBar()->isVisible() ? menuBar()->geometry().bottom() + 1 : 0;
    menu->popup(rect().contains(button)
                    ? m_btnOptions->mapToGlobal(QPoint(0, m_btnOptions->height()))
                    : mapToGlobal(QPoint(0, barBottom)));
    for (QAction *item : menu->actions()) {
        if (item->isEnabled() && item->isVisible()) {
            menu->setActiveAction(item);
            break;
        }
    }
}

StartupHooks MainWindow::startupHooks()
{
    StartupHooks hooks;
    hooks.resetSessionState = [this] { m_session.setSessionOpen(false); };
    hooks.ApplyColorSettings = [this] {
        appearance::ApplyColorSettings(
            this, [this](appearance::ColorSetting setting) { return int(colorIndex(setting)); });
    };
    return hooks;
}

qint16 &MainWindow::colorIndex(appearance::ColorSetting setting)
{
    switch (setting) {
    case appearance::ColorSetting::Mark:
        return m_settings.MarkColorIndex;
    case appearance::ColorSetting::Back:
        return m_settings.BackColorIndex;
    case appearance::ColorSetting::Fore:
        return m_settings.ForeColorIndex;
    case appearance::ColorSetting::Font:
        return m_settings.FontColorIndex;
    case appearance::ColorSetting::FontBack:
        return m_settings.FontBackColorIndex;
    }
    Q_UNREACHABLE();
}

void MainWindow::connectColorsAndHelp()
{
    using appearance::ColorSetting;
    const std::pair<QAction *, ColorSetting> paletteItems[] = {
        {m_menus.MNU_XOCOLOR, ColorSetting::Mark},
        {m_menus.MNU_BKCOLOR, ColorSetting::Back},
        {m_menus.MNU_FORECOLOR, ColorSetting::Fore},
        {m_menus.MNU_FONTCOLOR, ColorSetting::Font},
        {m_menus.MNU_FONTBKCOLOR, ColorSetting::FontBack},
    };
    for (const auto &[item, setting] : paletteItems)
        connect(item, &QAction::triggered, this, [this, s = setting] { m_palettes.open(s); });

    for (const help::HelpText &entry : help::helpTexts()) {
        QAction *item = findChild<QAction *>(QLatin1String(entry.item));
        Q_ASSERT_X(item, "connectColorsAndHelp", entry.item);
        connect(item, &QAction::triggered, this, [this, &entry] {
            // Modal: the event loop runs until OK. Nothing is read or changed after it.
            m_seam.showMessage(entry.boxText(), entry.boxTitle());
        });
    }
    connect(m_menus.MNU_ABOUT, &QAction::triggered, this, [this] { m_about.open(); });
}
