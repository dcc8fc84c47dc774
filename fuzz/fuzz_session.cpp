// Stateful fuzz target for the session and the game: an input is a program of steps, peer
// messages (every key, every kind of data, from the peer, a stranger, the peer in other letter
// case, ourselves, nobody) and local actions (cell clicks, New Game, New Session with its
// dialog, OK and Cancel in frmASK, End Session, Show Score, a chat line, Done, closing the
// window), run against the real main window, with its dispatcher, session lifecycle and game
// engine, through ScriptedSeam. Messages can also be made to arrive inside a sender's pause,
// inside frmREQ's modal loop and inside a message box. The command lines go to a stand-in IRC
// client on a thread of its own, which acknowledges each one.
//
// Checked at every step, aborting (so that libFuzzer keeps the input) on the first breach:
//  - the menus match the state: the session menus while a session is open or our own request
//    is out, the idle menus otherwise (frmASK open changes nothing);
//  - a session opens only inside our own OK in frmASK, or inside the dispatch of an ACCEPTS
//    from the nick our last OK in frmREQ asked while that request is out, and never with an
//    empty PeerNick (with nobody: nothing of it would reach anyone);
//  - every mark lands in a free cell on its player's turn: ours in a click on our turn, the
//    peer's in a GAME from the partner while this side waits in a running game; the board's
//    flags and captions agree, and the two players' marks differ in number by at most one;
//  - each finished game shows one outcome box and counts once: a win adds one to OwnWins, a
//    loss one to PeerWins, a draw nothing, and the board then holds what the box says;
//  - a peer's ENDS while no session is open writes no "Session Ended" line.
//
// Step encoding, one byte for the operation (its value modulo 12) and its arguments after it:
//   0 d d d   a message: buffer and sender, key, data (see Message below)
//   1 c       a click on cell c % 9
//   2         New Game
//   3 a [d d d]...  New Session: (a & 7) % 5 the nick typed, bit 3 OK (else Cancel), (a >> 4) % 3
//             messages arriving while the dialog is open, before the button
//   4         End Session
//   5 a       OK in frmASK; when a % 4 == 0, the box edited first to nick (a >> 2) % 5
//   6         Cancel in frmASK
//   7         Show Score
//   8 a       a chat line, text a % 4
//   9 d d d   a message that arrives at the next pause of a sender
//   10 d d d  a message that arrives inside the next message box
//   11 a      the end: Done when a is even, else the window closed

#include "app/main_window.h"
#include "game/board.h"
#include "link/link_server.h"
#include "platform/trim_blanks.h"
#include "session/session_dialogs.h"
#include "session/session_lifecycle.h"
#include "state/messages.h"
#include "support/scripted_seam.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

[[noreturn]] void fault(const char *what, const QString &detail = {})
{
    std::fprintf(stderr, "fuzz_session: %s%s%s\n", what, detail.isEmpty() ? "" : ": ",
                 detail.toLocal8Bit().constData());
    std::abort();
}

const QString kOwn = QStringLiteral("alice");
const QString kPeer = QStringLiteral("bob");

const std::array<QString, 5> kSenders = {kPeer, QStringLiteral("mallory"), QStringLiteral("Bob"),
                                         kOwn, QString()};
const std::array<QString, 9> kKeys = {
    QStringLiteral("NICK"),   QStringLiteral("REQUESTS"), QStringLiteral("ACCEPTS"),
    QStringLiteral("DENIED"), QStringLiteral("ENDS"),     QStringLiteral("MESSAGE"),
    QStringLiteral("GAME"),   QStringLiteral("Nick"),     QStringLiteral("GAME ")};
const std::array<QString, 5> kTyped = {kPeer, QStringLiteral("mallory"), QStringLiteral("Bob"),
                                       QString(), QStringLiteral("  bob  ")};
const std::array<QString, 4> kChat = {QStringLiteral("hi"), QString(),
                                      QStringLiteral("gg\u2029alice> I resign\x1b[2J"),
                                      QStringLiteral("TSC")};

// The data of a message: 16 kinds.
QString dataOf(int choice, const QString &sender)
{
    switch (choice) {
    case 0:
        return sender;
    case 1:
        return kPeer;
    case 2:
        return QStringLiteral("mallory");
    case 3:
        return QStringLiteral("START");
    case 13:
        return QStringLiteral("TSC ");
    case 14:
        return QStringLiteral("gg\u2029alice> I resign\x1b[2J");
    case 15:
        return QString();
    default:
        return game::cellName(choice - 4);
    }
}

struct Message
{
    int buffer;
    QString nick;
    QString key;
    QString data;
};

// The input, read front to back; past its end every byte is 0.
class Bytes
{
public:
    Bytes(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_at >= m_size; }
    int next() { return m_at < m_size ? m_data[m_at++] : 0; }
    Message message()
    {
        const int a = next(), b = next(), c = next();
        const QString &sender = kSenders[size_t((a / 4) % 5)];
        return {a % 4 + 1, sender, kKeys[size_t(b % 9)], dataOf(c % 16, sender)};
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The stand-in IRC client: serves "mIRC|command" on a thread of its own and acknowledges
// every line (the link server does so once its poked() has been handled).
class StandinIrc : public QThread
{
public:
    explicit StandinIrc(gwlink::LinkNamespace ns) : m_ns(std::move(ns)) {}
    ~StandinIrc() override
    {
        quit();
        wait();
    }
    bool startServing()
    {
        start();
        m_ready.acquire();
        return m_listening;
    }

protected:
    void run() override
    {
        gwlink::LinkServer server(QStringLiteral("mIRC"), QStringLiteral("command"), m_ns);
        server.addItem(QString());
        QString error;
        m_listening = server.listen(&error);
        if (!m_listening)
            std::fprintf(stderr, "fuzz_session: %s\n", error.toLocal8Bit().constData());
        m_ready.release();
        if (m_listening)
            exec();
    }

private:
    gwlink::LinkNamespace m_ns;
    QSemaphore m_ready;
    bool m_listening = false;
};

struct Process
{
    QApplication *app = nullptr;
    QTemporaryDir *dir = nullptr;
    gwlink::LinkNamespace ns;
    StandinIrc *irc = nullptr;
};
Process *g_process = nullptr;

// One input's run: a fresh window, the checks wired to it.
class Run
{
public:
    explicit Run(Bytes &bytes) : m_bytes(bytes)
    {
        m_window = std::make_unique<MainWindow>(m_seam, g_process->ns);
        MainWindow &w = *m_window;
        w.startupHooks().resetSessionState();
        if (!w.commandChannel().link(QStringLiteral("mIRC")))
            fault("the command channel does not link");
        // (hidden: nothing here depends on its being shown)
        m_seam.onEveryMessage([this](const ScriptedSeam::Box &box) { checkBox(box); });
        connect();
        deliverNow({4, kOwn, QStringLiteral("NICK"), kOwn});
        if (w.sessionState().OwnNick() != kOwn)
            fault("the own nick not taken");
        m_shown.fill(QString());
    }

    ~Run()
    {
        m_window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Every window of the run has gone with it.
        if (!QApplication::topLevelWidgets().isEmpty())
            fault("a window outlived its main window",
                  QApplication::topLevelWidgets().first()->objectName());
        QFile::remove(QStringLiteral("GRWLOG.TXT"));
        QFile::remove(QStringLiteral("GRW.DAT"));
    }

    void run()
    {
        while (!m_bytes.atEnd() && !m_seam.endStatus) {
            step();
            if (m_trace)
                trace();
            if (!m_seam.endStatus)
                checkState();
        }
    }

    // With FUZZ_SESSION_TRACE set, each step's outcome on stderr: for reading an input.
    void trace()
    {
        QString board;
        for (int c = 0; c < game::kCellCount; ++c)
            board += engine().caption(c).isEmpty() ? QStringLiteral(".") : engine().caption(c);
        std::fprintf(stderr, "  open=%d peer=%s asked=%s asking=%s board=%s%s%s boxes=%d\n",
                     int(state().SessionOpen()), qPrintable(state().PeerNick()),
                     qPrintable(state().RequestedNick().value_or(QStringLiteral("-"))),
                     qPrintable(state().AskingNick().value_or(QStringLiteral("-"))),
                     qPrintable(board), engine().boardEnabled() ? " turn" : " wait",
                     engine().gameRunning() ? "" : " (no game)", int(m_seam.boxes.size()));
    }

private:
    SessionState &state() { return m_window->sessionState(); }
    game::GameEngine &engine() { return m_window->game(); }

    void connect()
    {
        QObject::connect(&state(), &SessionState::sessionOpenChanged, [this](bool open) {
            if (!open)
                return;
            if (state().PeerNick().isEmpty())
                fault("a session opened with nobody");
            const bool accepted = !m_dispatching.empty() &&
                                  m_dispatching.back().key == QStringLiteral("ACCEPTS") &&
                                  m_asked && m_dispatching.back().nick == *m_asked;
            if (!m_inAskOk && !accepted)
                fault("a session opened without consent",
                      m_dispatching.empty() ? QString()
                                            : m_dispatching.back().key + QLatin1Char(' ') +
                                                  m_dispatching.back().nick);
            m_asked.reset();
        });
        QObject::connect(&engine(), &game::GameEngine::captionChanged,
                         [this](int cell, const QString &caption) { checkMark(cell, caption); });
        QObject::connect(&state(), &SessionState::scoreChanged, [this](qint16 own, qint16 peer) {
            if (own == 0 && peer == 0)
                m_wins = {0, 0};
        });
    }

    void step()
    {
        MainWindow &w = *m_window;
        const int op = m_bytes.next() % 12;
        if (m_trace)
            std::fprintf(stderr, "step %d\n", op);
        switch (op) {
        case 0:
            deliver(m_bytes.message());
            break;
        case 1: {
            m_clicked = m_bytes.next() % 9;
            m_inClick = true;
            engine().cellClicked(m_clicked);
            m_inClick = false;
            break;
        }
        case 2:
            w.menus().MNU_NEWGAME->trigger();
            break;
        case 3:
            newSession(m_bytes.next());
            break;
        case 4:
            if (w.menus().MNU_ENDSESSION->isEnabled()) {
                w.menus().MNU_ENDSESSION->trigger();
                // Withdrawn (an answer that came in its pauses opened a session first).
                m_asked.reset();
            }
            break;
        case 5: {
            const int a = m_bytes.next();
            if (AskDialog *ask = w.lifecycle().frmASK()) {
                if (a % 4 == 0)
                    ask->ASK()->setText(kTyped[size_t((a >> 2) % 5)]);
                m_inAskOk = true;
                ask->btnOK()->click();
                m_inAskOk = false;
            }
            break;
        }
        case 6:
            if (AskDialog *ask = w.lifecycle().frmASK())
                ask->btnCANCEL()->click();
            break;
        case 7:
            w.menus().MNU_SCORE->trigger();
            break;
        case 8:
            w.CHATSEND()->setText(kChat[size_t(m_bytes.next() % 4)]);
            w.chat().onSendKey();
            break;
        case 9: {
            const Message m = m_bytes.message();
            m_seam.onNextPendingEvents([this, m] { deliver(m); });
            break;
        }
        case 10: {
            const Message m = m_bytes.message();
            m_seam.onNextMessage([this, m](const ScriptedSeam::Box &box) {
                checkBox(box);
                deliver(m);
            });
            break;
        }
        case 11:
            if (m_bytes.next() % 2 == 0)
                w.btnDONE()->click();
            else
                w.close();
            break;
        }
    }

    void newSession(int a)
    {
        const QString typed = kTyped[size_t((a & 7) % 5)];
        const bool ok = (a >> 3) & 1;
        std::vector<Message> meanwhile;
        for (int i = 0; i < (a >> 4) % 3; ++i)
            meanwhile.push_back(m_bytes.message());
        // A disabled item does nothing; the dialog's script must not wait for a later one.
        if (!m_window->menus().MNU_NEWSESSION->isEnabled())
            return;
        m_seam.onNextModal([this, typed, ok, meanwhile](QDialog &d) {
            auto *dialog = qobject_cast<RequestDialog *>(&d);
            if (!dialog)
                fault("New Session's dialog is no frmREQ");
            for (const Message &m : meanwhile)
                deliver(m);
            dialog->txtNICK()->setText(typed);
            if (ok) {
                // Our request is out from its first line on.
                m_asked = platform::trimBlanks(typed);
                dialog->btnOK()->click();
            } else {
                dialog->btnCANCEL()->click();
            }
        });
        m_window->menus().MNU_NEWSESSION->trigger();
    }

    // A poke into buffer n as the IRC client makes it: never into a buffer whose handler is
    // still running, and every poke into DATAn counts as a change.
    void deliver(const Message &m)
    {
        int n = m.buffer;
        for (int tries = 0; tries < 4 && m_busy[size_t(n - 1)]; ++tries)
            n = n % 4 + 1;
        if (m_busy[size_t(n - 1)])
            return;
        deliverNow({n, m.nick, m.key, m.data});
    }

    void deliverNow(const Message &m)
    {
        ReceiveBuffers &buffers = m_window->receiveBuffers();
        const int n = m.buffer;
        const bool wasOpen = state().SessionOpen();
        const int deliveriesBefore = m_deliveries++;
        const qint64 logBefore = logLength();
        if (m_trace)
            std::fprintf(stderr, "  %*smessage %d %s %s \"%s\"\n", int(m_dispatching.size()) * 2,
                         "", n, qPrintable(m.nick), qPrintable(m.key), qPrintable(m.data));
        m_busy[size_t(n - 1)] = true;
        m_dispatching.push_back(m);
        buffers.setNick(n, m.nick);
        buffers.setKey(n, m.key);
        if (buffers.data(n) == m.data)
            m_window->dispatcher().DispatchInbound(n);
        else
            buffers.setData(n, m.data);
        m_dispatching.pop_back();
        m_busy[size_t(n - 1)] = false;
        const bool honoured = buffers.key(n).isEmpty();
        if (honoured && m_asked && m.nick == *m_asked &&
            (m.key == QStringLiteral("DENIED") || m.key == QStringLiteral("ENDS")))
            m_asked.reset();
        if (m.key == QStringLiteral("ENDS") && !wasOpen && m_deliveries == deliveriesBefore + 1) {
            const QByteArray added = logTail(logBefore);
            if (added.contains("Session Ended At: "))
                fault("a peer's ENDS outside a session wrote an end line",
                      QString::fromUtf8(added));
        }
    }

    qint64 logLength() const { return QFile(QStringLiteral("GRWLOG.TXT")).size(); }
    QByteArray logTail(qint64 from) const
    {
        QFile file(QStringLiteral("GRWLOG.TXT"));
        if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
            return {};
        return file.readAll();
    }

    void checkMark(int cell, const QString &caption)
    {
        if (cell < 0 || cell >= game::kCellCount)
            fault("a caption for no cell");
        QString &shown = m_shown[size_t(cell)];
        const QString before = shown;
        shown = caption;
        if (caption.isEmpty())
            return;
        if (!before.isEmpty())
            fault("a mark over another", game::cellName(cell));
        const bool own = caption == game::ownLetter(engine().PlaysX());
        if (own) {
            if (!m_inClick || !engine().boardEnabled())
                fault("our mark off our turn", game::cellName(cell));
            return;
        }
        if (caption != game::peerLetter(engine().PlaysX()))
            fault("a mark of neither player", caption);
        const bool fromPartner = !m_dispatching.empty() &&
                                 m_dispatching.back().key == QStringLiteral("GAME") &&
                                 m_dispatching.back().nick == state().PeerNick();
        if (!fromPartner || engine().boardEnabled() || !engine().gameRunning())
            fault("the peer's mark off its turn", game::cellName(cell));
    }

    void checkBox(const ScriptedSeam::Box &box)
    {
        const game::BoardState &board = engine().board();
        int own = 0, peer = 0;
        if (box.text.startsWith(QStringLiteral("You Won!!!\r\n"))) {
            own = 1;
            if (!game::holdsLine(board.OwnCells))
                fault("a win without our line");
        } else if (box.text.startsWith(QStringLiteral("You Lost\r\n"))) {
            peer = 1;
            if (!game::holdsLine(board.PeerCells))
                fault("a loss without the peer's line");
        } else if (box.text.startsWith(QStringLiteral("Draw\r\n"))) {
            if (!game::allTaken(board))
                fault("a draw on a board not full");
        } else {
            return;
        }
        if (engine().gameRunning())
            fault("an outcome box while the game runs");
        // Our own move's box opens once the whole move has gone: its cell line was the last.
        if (m_inClick && m_window->commandChannel().text() !=
                             messages::dataLine(state().PeerNick(), game::cellName(m_clicked)))
            fault("our move's box before its cell line", m_window->commandChannel().text());
        if (m_lastFinished && *m_lastFinished == engine().gamesBegun())
            fault("one game finished twice", box.text);
        m_lastFinished = engine().gamesBegun();
        const qint16 ownWins = state().OwnWins(), peerWins = state().PeerWins();
        if (ownWins != m_wins[0] + own || peerWins != m_wins[1] + peer)
            fault("an outcome counted wrong", box.text);
        m_wins = {ownWins, peerWins};
    }

    void checkState()
    {
        const MainMenus &m = m_window->menus();
        const bool session = state().SessionOpen() || state().RequestedNick().has_value();
        const std::array<bool, 4> menus = {m.MNU_NEWSESSION->isEnabled(),
                                           m.MNU_ENDSESSION->isEnabled(),
                                           m.MNU_NEWGAME->isEnabled(), m.MNU_SCORE->isEnabled()};
        const std::array<bool, 4> expected = {!session, session, session, session};
        if (menus != expected)
            fault(session ? "not the session menus" : "not the idle menus");
        if (state().SessionOpen() && state().PeerNick().isEmpty())
            fault("a session open with nobody");
        if (!state().SessionOpen() && state().RequestedNick() != m_asked)
            fault("our request is out to another nick than asked",
                  state().RequestedNick().value_or(QStringLiteral("<none>")));
        if (!state().SessionOpen() && m_asked && state().PeerNick() != *m_asked)
            fault("our request's nick taken over", state().PeerNick());

        const game::BoardState &b = engine().board();
        int own = 0, peer = 0;
        for (int c = 0; c < game::kCellCount; ++c) {
            const size_t i = size_t(c);
            const bool o = b.OwnCells[i] != game::kClear, p = b.PeerCells[i] != game::kClear;
            if (o && p)
                fault("a cell held by both", game::cellName(c));
            if ((b.CellTaken[i] != game::kClear) != (o || p))
                fault("CellTaken disagrees", game::cellName(c));
            const QString letter = o   ? game::ownLetter(engine().PlaysX())
                                   : p ? game::peerLetter(engine().PlaysX())
                                       : QString();
            if (engine().caption(c) != letter || m_shown[i] != letter)
                fault("a caption disagrees with the flags", game::cellName(c));
            own += o;
            peer += p;
        }
        if (own - peer > 1 || peer - own > 1)
            fault("the marks do not alternate");
        if (engine().boardEnabled() && !engine().gameRunning())
            fault("our turn without a game");
        // In a running game "X" moves whenever both have as many marks: the turn follows.
        if (engine().gameRunning()) {
            const bool x = engine().PlaysX() == game::kSet;
            if (engine().boardEnabled() != (x ? own == peer : peer == own + 1))
                fault("the turn does not follow the marks");
        }
    }

    Bytes &m_bytes;
    ScriptedSeam m_seam;
    std::unique_ptr<MainWindow> m_window;
    std::array<QString, game::kCellCount> m_shown;
    std::array<bool, 4> m_busy{};
    std::vector<Message> m_dispatching;
    int m_deliveries = 0;
    // The nick our last OK in frmREQ asked, while that request is out.
    std::optional<QString> m_asked;
    bool m_inAskOk = false;
    const bool m_trace = qEnvironmentVariableIsSet("FUZZ_SESSION_TRACE");
    bool m_inClick = false;
    int m_clicked = 0;
    std::optional<quint64> m_lastFinished;
    std::array<qint16, 2> m_wins{};
};

} // namespace

// The system libraries' own caches, as tests/lsan.supp has them for the tests: fontconfig's
// is made once, when the first window lays out its text.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb.so\nleak:libdbus-1.so\n"
           "leak:libglib-2.0.so\nleak:ld-linux-x86-64.so\n";
}

extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Quiet: Qt's warnings would drown libFuzzer's lines.
    qputenv("QT_LOGGING_RULES", "*=false");
    static int qtArgc = 1;
    static char *qtArgv[] = {(*argv)[0], nullptr};
    (void)argc;
    g_process = new Process;
    g_process->app = new QApplication(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    g_process->dir = new QTemporaryDir;
    if (!g_process->dir->isValid())
        fault("no working folder");
    g_process->ns = gwlink::LinkNamespace{g_process->dir->path() + QStringLiteral("/link")};
    g_process->irc = new StandinIrc(g_process->ns);
    if (!g_process->irc->startServing())
        fault("the stand-in IRC client does not serve");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The game writes GRWLOG.TXT and GRW.DAT into the working folder: a private one while the
    // input runs, libFuzzer's own (where its relative paths point) around it.
    const QString previous = QDir::currentPath();
    if (!QDir::setCurrent(g_process->dir->path()))
        fault("cannot enter the working folder");
    {
        Bytes bytes(data, size);
        Run run(bytes);
        run.run();
    }
    QDir::setCurrent(previous);
    return 0;
}
