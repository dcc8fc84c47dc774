// gridwick-demo: alice and bob, each with gridwick-irc and the real game in a login scope and
// folder of their own, on an X display: a private Xvfb with openbox, or the desktop's
// (--display). Bob's windows are moved beside alice's as they appear. With --scripted it plays
// a short match through the windows and reports each step; a step counts only on evidence
// the clicking cannot make itself: a window found by its title and the game's process id, a
// line in a GRWLOG.TXT, a line the other gridwick-irc printed, the pixels of a cell. Run by
// tools/demo.sh, which starts the IRC server and removes the folders afterwards.

#include "xdrive/xdrive.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using xdrive::XPlayer;
using xdrive::XSession;
namespace title = xdrive::title;
namespace place = xdrive::place;

namespace {

void say(const QString &line)
{
    std::fputs((line + u'\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// SIGINT, SIGTERM and SIGHUP, read from a signalfd whenever the demo looks: between and
// during its waits, and before it reports a step.
class Interrupts
{
public:
    explicit Interrupts(int fd) : m_fd(fd) {}
    bool seen()
    {
        signalfd_siginfo info;
        while (m_fd >= 0 && read(m_fd, &info, sizeof info) == ssize_t(sizeof info))
            m_seen = true;
        return m_seen;
    }

private:
    int m_fd;
    bool m_seen = false;
};

// Longer than the library's default for the steps that start programs on a loaded machine.
constexpr int kStartWait = 60000;

// The chat lines of the scripted match. Their letters go into the keyboard map before the
// games start, so that the games know them from the first.
const QString kAliceSays = u"Well played, bob! Encore une partie ?"_s;
const QString kBobSays = u"Danke, alice — gern, später."_s;

class Demo
{
public:
    Demo(XSession &x, const QString &binDir, const QString &work, QString shots,
         Interrupts &interrupts)
        : m_x(x), m_alice(u"alice"_s, binDir, work), m_bob(u"bob"_s, binDir, work),
          m_shots(std::move(shots)), m_interrupts(interrupts)
    {
    }

    bool start(const QString &server, QString *error);
    // The user plays both sides; returns when both games have ended or on a signal.
    void arrangeWhileTheyPlay();
    // The scripted match; false (after saying which step) when a step was not seen.
    bool playScriptedMatch();
    // Stops both players and leaves what their programs printed beside their folders
    // (NICK-irc.log, NICK-game.log), for a run kept with --keep.
    void stop()
    {
        for (XPlayer *p : {&m_alice, &m_bob}) {
            p->stop();
            const QString base = QFileInfo(p->folder()).dir().filePath(p->nick());
            QFile irc(base + u"-irc.log"_s);
            if (irc.open(QIODevice::WriteOnly))
                irc.write((p->companionLines().join(u'\n') + u'\n').toUtf8());
            QFile game(base + u"-game.log"_s);
            if (game.open(QIODevice::WriteOnly))
                game.write(p->gameOutput().toUtf8());
        }
    }

private:
    // One step: its actions and its evidence (false with *why when not seen).
    bool step(const QString &name, const std::function<bool(QString *evidence)> &body);
    bool wait(const std::function<bool()> &condition, int timeoutMs = xdrive::kLongWait)
    {
        return xdrive::waitUntil([&] { return m_interrupts.seen() || condition(); }, timeoutMs) &&
               !m_interrupts.seen();
    }
    // A window of p by title; bob's are moved beside alice's as they come.
    QString window(XPlayer &p, const QString &title, int timeoutMs = xdrive::kLongWait);
    void placeBeside(const QString &bobWindow);
    void arrangeBobsWindows();
    void screenshot(const QString &name);

    bool okInStartUp(XPlayer &p, QString *mainWindow, QString *evidence);
    // A line that p's gridwick-irc received from IRC with this CTCP in it.
    bool heard(XPlayer &p, const QString &from, const QString &ctcp, QString *evidence);
    bool loggedLine(XPlayer &p, const std::function<bool(const QString &)> &match,
                    const QString &what, QString *evidence);
    bool move(XPlayer &mover, const QString &moverMain, XPlayer &other, const QString &otherMain,
              const QString &cell, bool wins, QString *evidence);
    bool chat(XPlayer &from, const QString &fromMain, XPlayer &to, const QString &text,
              QString *evidence);
    bool closeBox(XPlayer &p, const QString &title, QString *evidence);
    bool done(XPlayer &p, const QString &mainWindow, QString *evidence);
    bool cellMarked(const QString &mainWindow, int cell) const;

    XSession &m_x;
    XPlayer m_alice;
    XPlayer m_bob;
    QString m_shots;
    Interrupts &m_interrupts;
    int m_step = 0;
    QString m_aliceMain;
    QString m_bobMain;
    QSet<QString> m_placed;
    QRect m_lastArea;
};

bool Demo::start(const QString &server, QString *error)
{
    for (XPlayer *p : {&m_alice, &m_bob}) {
        if (!p->startCompanion(server, error))
            return false;
    }
    for (XPlayer *p : {&m_alice, &m_bob}) {
        if (!p->startGame(m_x, error))
            return false;
    }
    return true;
}

QString Demo::window(XPlayer &p, const QString &title, int timeoutMs)
{
    QString id;
    wait([&] { return !(id = m_x.findWindow(p.gamePid(), title)).isEmpty() || !p.gameRunning(); },
         timeoutMs);
    if (!id.isEmpty() && &p == &m_bob)
        placeBeside(id);
    return id;
}

void Demo::placeBeside(const QString &bobWindow)
{
    if (m_placed.contains(bobWindow))
        return;
    m_placed.insert(bobWindow);
    // Both games put their windows at the same places: bob's go one main window's width
    // (and a gap) to the right of where they stand.
    const QString aliceMain =
        m_aliceMain.isEmpty() ? m_x.findWindow(m_alice.gamePid(), title::kMain) : m_aliceMain;
    const int width = aliceMain.isEmpty() ? 480 : m_x.frameGeometry(aliceMain).width();
    const QRect frame = m_x.frameGeometry(bobWindow);
    if (frame.isEmpty())
        return;
    // A box that opens over bob's main window (centred on it) is beside alice's already.
    if (!aliceMain.isEmpty() && frame.x() > m_x.frameGeometry(aliceMain).right())
        return;
    const QPoint target(frame.x() + width + 16, frame.y());
    m_x.moveWindow(bobWindow, target.x(), target.y());
}

void Demo::arrangeBobsWindows()
{
    for (const auto &w : m_x.windowsOf(m_bob.gamePid()))
        placeBeside(w.first);
}

void Demo::arrangeWhileTheyPlay()
{
    // Polling is fine here: nothing is being proved, the windows only get tidied.
    while (!m_interrupts.seen() && (m_alice.gameRunning() || m_bob.gameRunning())) {
        arrangeBobsWindows();
        xdrive::waitUntil([&] { return m_interrupts.seen(); }, 300);
    }
}

void Demo::screenshot(const QString &name)
{
    if (m_shots.isEmpty())
        return;
    QRect all;
    for (XPlayer *p : {&m_alice, &m_bob}) {
        for (const auto &w : m_x.windowsOf(p->gamePid()))
            all |= m_x.frameGeometry(w.first);
    }
    // Once both games have ended, the place where their windows were.
    if (all.isEmpty())
        all = m_lastArea;
    m_lastArea = all;
    const QImage image = m_x.grabScreen(all.adjusted(-8, -8, 8, 8));
    const QString path =
        m_shots + u"/demo-%1-%2.png"_s.arg(m_step, 2, 10, QLatin1Char('0')).arg(name);
    if (image.isNull() || !image.save(path, "PNG"))
        say(u"  (no screenshot: %1)"_s.arg(path));
}

bool Demo::step(const QString &name, const std::function<bool(QString *evidence)> &body)
{
    ++m_step;
    QString slug = name.toLower();
    slug.replace(QRegularExpression(u"[^a-z0-9]+"_s), u"-"_s);
    slug = slug.left(40);
    while (slug.endsWith(u'-'))
        slug.chop(1);
    say(u"step %1: %2"_s.arg(m_step).arg(name));
    QString evidence;
    const bool seen = body(&evidence) && !m_interrupts.seen();
    if (!m_interrupts.seen())
        screenshot(slug);
    if (!seen) {
        say(u"demo: step %1 (%2) was not seen: %3"_s.arg(m_step).arg(
            name, m_interrupts.seen() ? u"interrupted"_s : evidence));
        return false;
    }
    for (const QString &line : evidence.split(u'\n', Qt::SkipEmptyParts))
        say(u"  seen: "_s + line);
    return true;
}

bool Demo::okInStartUp(XPlayer &p, QString *mainWindow, QString *evidence)
{
    const QString dialog = window(p, title::kStartUp, kStartWait);
    if (dialog.isEmpty()) {
        *evidence = p.nick() + u"'s game shows no \"Start Up\" box"_s;
        return false;
    }
    // A click that comes before the dialog takes input does nothing: click again then. An
    // early click that beat the IRC client leaves the failure box: close it and click again.
    for (int attempt = 0; attempt < 6 && mainWindow->isEmpty() && !m_interrupts.seen(); ++attempt) {
        const QString box = m_x.findWindow(p.gamePid(), title::kNoServer);
        if (!box.isEmpty()) {
            m_x.key(box, u"Return"_s);
            wait([&] { return !m_x.isViewable(box); }, 5000);
        }
        m_x.clickTwips(dialog, xdrive::middle(place::kDialogOk));
        *mainWindow = window(p, title::kMain, 5000);
    }
    if (mainWindow->isEmpty()) {
        *evidence = p.nick() + u"'s main window did not appear"_s;
        return false;
    }
    if (!wait([&] { return !m_x.isViewable(dialog); })) {
        *evidence = p.nick() + u"'s \"Start Up\" box stays open"_s;
        return false;
    }
    *evidence = u"%1's main window \"%2\" (process %3), the \"Start Up\" box gone"_s.arg(
        p.nick(), title::kMain, QString::number(p.gamePid()));
    return true;
}

bool Demo::heard(XPlayer &p, const QString &from, const QString &ctcp, QString *evidence)
{
    // --verbose: "gridwick-irc: <- :alice!~alice@host PRIVMSG bob :\x01GRK REQUESTS\x01".
    const QString prefix = u"gridwick-irc: <- :"_s + from + u'!';
    const QString body = u" PRIVMSG "_s + p.nick() + u" :\\x01"_s + ctcp + u"\\x01"_s;
    qsizetype at = -1;
    wait([&] {
        const QStringList lines = p.companionLines();
        for (qsizetype i = 0; i < lines.size() && at < 0; ++i)
            if (lines[i].startsWith(prefix) && lines[i].endsWith(body))
                at = i;
        return at >= 0;
    });
    if (at < 0) {
        *evidence +=
            u"%1's gridwick-irc did not receive \"%2\" from %3\n"_s.arg(p.nick(), ctcp, from);
        return false;
    }
    // The line starts with the program's own name; say whose it is instead.
    QString line = p.companionLines().at(at);
    if (line.startsWith(u"gridwick-irc: "_s))
        line.remove(0, 14);
    *evidence += u"%1's gridwick-irc: %2\n"_s.arg(p.nick(), line);
    return true;
}

bool Demo::loggedLine(XPlayer &p, const std::function<bool(const QString &)> &match,
                      const QString &what, QString *evidence)
{
    if (!wait([&] {
            const QStringList lines = p.logLines();
            return std::any_of(lines.begin(), lines.end(), match);
        })) {
        *evidence += u"%1's GRWLOG.TXT has no line %2\n"_s.arg(p.nick(), what);
        return false;
    }
    const QStringList lines = p.logLines();
    for (const QString &l : lines) {
        if (match(l)) {
            *evidence += u"%1's GRWLOG.TXT: %2\n"_s.arg(p.nick(), l);
            break;
        }
    }
    return true;
}

bool Demo::cellMarked(const QString &mainWindow, int cell) const
{
    // The middle of the cell, clear of the grid lines: one colour when free, the background and
    // a letter's strokes when it holds a mark.
    const QImage image = m_x.grabWindow(mainWindow);
    const QRect r = place::cell(cell);
    const QRect inner = QRect(xdrive::toPixels(r.topLeft()), xdrive::toPixels(r.bottomRight()))
                            .adjusted(r.width() / 15 / 5, r.height() / 15 / 5, -r.width() / 15 / 5,
                                      -r.height() / 15 / 5);
    if (image.isNull() || !image.rect().contains(inner))
        return false;
    QHash<QRgb, int> counts;
    for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left(); x <= inner.right(); ++x)
            ++counts[image.pixel(x, y)];
    int most = 0;
    for (int n : counts)
        most = std::max(most, n);
    const int total = inner.width() * inner.height();
    return total - most > total / 20;
}

bool Demo::move(XPlayer &mover, const QString &moverMain, XPlayer &other, const QString &otherMain,
                const QString &cell, bool wins, QString *evidence)
{
    const int index = place::cellIndex(cell);
    m_x.clickTwips(moverMain, xdrive::middle(place::cell(index)));
    if (wins) {
        // The whole move goes out before the winner's box opens: the other side gets the
        // last mark and its own box while the winner's is still open.
        for (XPlayer *p : {&mover, &other}) {
            if (window(*p, title::kScore).isEmpty()) {
                *evidence += u"%1's game shows no \"%2\" box"_s.arg(p->nick(), title::kScore);
                return false;
            }
            *evidence += u"%1's \"%2\" box (process %3)\n"_s.arg(p->nick(), title::kScore,
                                                                 QString::number(p->gamePid()));
            if (p == &mover && !heard(other, mover.nick(), u"GRD "_s + cell, evidence))
                return false;
        }
        return true;
    }
    if (!wait([&] { return cellMarked(moverMain, index); })) {
        *evidence = u"no mark appeared in %1's %2"_s.arg(mover.nick(), cell);
        return false;
    }
    *evidence += u"%1's %2 shows a mark (pixels)\n"_s.arg(mover.nick(), cell);
    if (!heard(other, mover.nick(), u"GRD "_s + cell, evidence))
        return false;
    if (!wait([&] { return cellMarked(otherMain, index); })) {
        *evidence += u"no mark appeared in %1's %2"_s.arg(other.nick(), cell);
        return false;
    }
    *evidence += u"%1's %2 shows the mark (pixels)\n"_s.arg(other.nick(), cell);
    return true;
}

bool Demo::chat(XPlayer &from, const QString &fromMain, XPlayer &to, const QString &text,
                QString *evidence)
{
    m_x.clickTwips(fromMain, xdrive::middle(place::kChatSend));
    if (!m_x.typeText(fromMain, text) || !m_x.key(fromMain, u"Return"_s)) {
        *evidence = u"cannot type into %1's window"_s.arg(from.nick());
        return false;
    }
    const QString line = from.nick() + u'>' + text;
    return heard(to, from.nick(), u"GRD "_s + text, evidence) &&
           loggedLine(
               to, [&](const QString &l) { return l == line; }, u'"' + line + u'"', evidence) &&
           loggedLine(
               from, [&](const QString &l) { return l == line; }, u'"' + line + u'"', evidence);
}

bool Demo::closeBox(XPlayer &p, const QString &boxTitle, QString *evidence)
{
    const QString box = window(p, boxTitle);
    if (box.isEmpty()) {
        *evidence = u"%1's game shows no \"%2\" box"_s.arg(p.nick(), boxTitle);
        return false;
    }
    *evidence +=
        u"%1's \"%2\" box (process %3)\n"_s.arg(p.nick(), boxTitle, QString::number(p.gamePid()));
    // Its OK button is the default.
    m_x.key(box, u"Return"_s);
    if (!wait([&] { return !m_x.isViewable(box); })) {
        *evidence += u"the box stays open"_s;
        return false;
    }
    *evidence += u"the box closed\n"_s;
    return true;
}

bool Demo::done(XPlayer &p, const QString &mainWindow, QString *evidence)
{
    const qint64 pid = p.gamePid();
    m_x.clickTwips(mainWindow, xdrive::middle(place::kDoneButton));
    int code = -1;
    wait([&] { return !p.gameRunning(); });
    if (!p.gameRunning())
        code = p.waitForGameExit(0);
    if (code != 0) {
        *evidence = u"%1's game did not end with status 0"_s.arg(p.nick());
        return false;
    }
    *evidence = u"%1's game (process %2) ended with status 0"_s.arg(p.nick(), QString::number(pid));
    return true;
}

bool Demo::playScriptedMatch()
{
    const QString alice = m_alice.nick();
    const QString bob = m_bob.nick();
    if (!step(u"both start: gridwick-irc registered, the \"Start Up\" boxes shown"_s,
              [&](QString *e) {
                  for (XPlayer *p : {&m_alice, &m_bob}) {
                      if (!wait([&] { return p->registered(); }, kStartWait)) {
                          *e = p->nick() + u"'s gridwick-irc did not register"_s;
                          return false;
                      }
                      *e += u"%1's gridwick-irc: registered as %1\n"_s.arg(p->nick());
                      if (window(*p, title::kStartUp, kStartWait).isEmpty()) {
                          *e += p->nick() + u"'s game shows no \"Start Up\" box"_s;
                          return false;
                      }
                      *e += u"%1's \"Start Up\" box (process %2)\n"_s.arg(
                          p->nick(), QString::number(p->gamePid()));
                  }
                  return true;
              }))
        return false;
    if (!step(u"alice: OK in \"Start Up\""_s,
              [&](QString *e) { return okInStartUp(m_alice, &m_aliceMain, e); }) ||
        !step(u"bob: OK in \"Start Up\""_s,
              [&](QString *e) { return okInStartUp(m_bob, &m_bobMain, e); }))
        return false;

    if (!step(u"alice: Menu > New Session, bob's nick, OK"_s, [&](QString *e) {
            if (!m_x.chooseMenuItem(m_aliceMain, m_alice.gamePid(), xdrive::MenuItem::NewSession)) {
                *e = u"alice's menu did not open"_s;
                return false;
            }
            const QString req = window(m_alice, title::kInitiateSession);
            if (req.isEmpty()) {
                *e = u"alice's game shows no \"Initiate Session\" box"_s;
                return false;
            }
            *e += u"alice's \"Initiate Session\" box (process %1)\n"_s.arg(m_alice.gamePid());
            m_x.clickTwips(req, xdrive::middle(place::kDialogText));
            m_x.key(req, u"ctrl+a"_s);
            m_x.typeText(req, bob);
            m_x.clickTwips(req, xdrive::middle(place::kDialogOk));
            if (!heard(m_bob, alice, u"GRK REQUESTS"_s, e) ||
                !heard(m_bob, alice, u"GRD "_s + alice, e))
                return false;
            if (window(m_bob, title::kRequestingSession).isEmpty()) {
                *e += u"bob's game shows no \"Requesting Session\" box"_s;
                return false;
            }
            *e += u"bob's \"Requesting Session\" box (process %1)\n"_s.arg(m_bob.gamePid());
            return true;
        }))
        return false;

    if (!step(u"bob: OK in \"Requesting Session\" (accept)"_s, [&](QString *e) {
            const QString ask = window(m_bob, title::kRequestingSession);
            m_x.clickTwips(ask, xdrive::middle(place::kDialogOk));
            auto started = [](const QString &peer) {
                return [peer](const QString &l) {
                    return l.startsWith(u"Session Started With "_s + peer + u" At: "_s);
                };
            };
            return heard(m_alice, bob, u"GRK ACCEPTS"_s, e) &&
                   loggedLine(m_bob, started(alice), u"\"Session Started With alice At: ...\""_s,
                              e) &&
                   loggedLine(m_alice, started(bob), u"\"Session Started With bob At: ...\""_s, e);
        }))
        return false;

    // The "Game Over" banner on bob's board, to see it go.
    const QRect bannerPx(xdrive::toPixels(place::kGameOver.topLeft()),
                         xdrive::toPixels(place::kGameOver.bottomRight()));
    const QImage bannerBefore = m_x.grabWindow(m_bobMain).copy(bannerPx);
    if (!step(u"alice: Menu > New Game (bob plays X and begins)"_s, [&](QString *e) {
            if (!m_x.chooseMenuItem(m_aliceMain, m_alice.gamePid(), xdrive::MenuItem::NewGame)) {
                *e = u"alice's menu did not open"_s;
                return false;
            }
            if (!heard(m_bob, alice, u"GRD START"_s, e))
                return false;
            if (!wait([&] { return m_x.grabWindow(m_bobMain).copy(bannerPx) != bannerBefore; })) {
                *e += u"bob's \"Game Over\" banner stays"_s;
                return false;
            }
            *e += u"bob's \"Game Over\" banner gone (pixels)\n"_s;
            return true;
        }))
        return false;

    struct Move
    {
        bool byBob;
        const char *cell;
    };
    // X down the diagonal from the top left; O on the top row.
    const Move moves[] = {
        {true, "TSL"}, {false, "TSC"}, {true, "MSC"}, {false, "TSR"}, {true, "BSR"}};
    for (const Move &m : moves) {
        const QString cell = QString::fromLatin1(m.cell);
        const bool wins = &m == &moves[std::size(moves) - 1];
        XPlayer &mover = m.byBob ? m_bob : m_alice;
        XPlayer &other = m.byBob ? m_alice : m_bob;
        if (!step(u"%1 plays %2%3"_s.arg(mover.nick(), cell,
                                         wins ? u" and wins: both \"Score:\" boxes open"_s
                                              : QString()),
                  [&](QString *e) {
                      return move(mover, m.byBob ? m_bobMain : m_aliceMain, other,
                                  m.byBob ? m_aliceMain : m_bobMain, cell, wins, e);
                  }))
            return false;
    }
    if (!step(u"bob closes his \"Score:\" box"_s,
              [&](QString *e) { return closeBox(m_bob, title::kScore, e); }) ||
        !step(u"alice closes her \"Score:\" box (she lost)"_s,
              [&](QString *e) { return closeBox(m_alice, title::kScore, e); }))
        return false;

    if (!step(u"alice chats to bob"_s,
              [&](QString *e) { return chat(m_alice, m_aliceMain, m_bob, kAliceSays, e); }) ||
        !step(u"bob chats to alice"_s,
              [&](QString *e) { return chat(m_bob, m_bobMain, m_alice, kBobSays, e); }))
        return false;

    if (!step(u"alice: Menu > End Session"_s, [&](QString *e) {
            if (!m_x.chooseMenuItem(m_aliceMain, m_alice.gamePid(), xdrive::MenuItem::EndSession)) {
                *e = u"alice's menu did not open"_s;
                return false;
            }
            auto ended = [](const QString &l) { return l.startsWith(u"Session Ended At: "_s); };
            return heard(m_bob, alice, u"GRK ENDS"_s, e) &&
                   loggedLine(m_alice, ended, u"\"Session Ended At: ...\""_s, e) &&
                   loggedLine(m_bob, ended, u"\"Session Ended At: ...\""_s, e);
        }))
        return false;

    return step(u"alice: Done"_s, [&](QString *e) { return done(m_alice, m_aliceMain, e); }) &&
           step(u"bob: Done"_s, [&](QString *e) { return done(m_bob, m_bobMain, e); });
}

} // namespace

int main(int argc, char *argv[])
{
    // SIGINT, SIGTERM and SIGHUP are read from a signalfd in the event loop; the programs
    // started here get an empty mask (xdrive::startsWithNoSignalBlocked).
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    // Started in the background of a shell script, SIGINT comes ignored; Ctrl+C is for us.
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        std::signal(s, SIG_DFL);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &quitSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(u"Two players on one display (see tools/demo.sh)."_s);
    parser.addHelpOption();
    const QCommandLineOption server(u"server"_s, u"The IRC server, HOST:PORT."_s, u"address"_s);
    const QCommandLineOption work(u"work"_s, u"The folder for the players' folders."_s,
                                  u"folder"_s);
    const QCommandLineOption shots(u"screenshots"_s, u"Where the step pictures go."_s, u"folder"_s);
    const QCommandLineOption display(
        u"display"_s, u"Use this X display and its window manager, not a private Xvfb."_s,
        u"display"_s);
    const QCommandLineOption scripted(u"scripted"_s, u"Play the scripted match."_s);
    parser.addOptions({server, work, shots, display, scripted});
    parser.process(app);
    if (!parser.isSet(server) || !parser.isSet(work)) {
        say(u"gridwick-demo: --server and --work are needed"_s);
        return 2;
    }

    const int signalFd = signalfd(-1, &quitSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    Interrupts interrupts(signalFd);

    XSession x;
    QString error;
    const bool ready = parser.isSet(display) ? x.attach(parser.value(display), &error)
                                             : x.start(&error) && x.startWindowManager(&error);
    if (!ready) {
        say(u"gridwick-demo: "_s + error);
        return 1;
    }
    if (!parser.isSet(display))
        say(u"gridwick-demo: a private X server on display %1, with openbox"_s.arg(x.display()));
    if (parser.isSet(shots))
        QDir().mkpath(parser.value(shots));

    if (parser.isSet(scripted) && !x.addToKeyboard(kAliceSays + kBobSays)) {
        say(u"gridwick-demo: no free key codes for the letters of the chat lines"_s);
        return 1;
    }
    Demo demo(x, QCoreApplication::applicationDirPath(), parser.value(work), parser.value(shots),
              interrupts);
    if (!demo.start(parser.value(server), &error)) {
        say(u"gridwick-demo: "_s + error);
        return 1;
    }
    int status = 0;
    if (parser.isSet(scripted)) {
        QElapsedTimer clock;
        clock.start();
        if (demo.playScriptedMatch()) {
            say(u"gridwick-demo: every step seen, in %1 s"_s.arg(clock.elapsed() / 1000));
        } else {
            status = 1;
        }
    } else {
        demo.arrangeWhileTheyPlay();
    }
    if (interrupts.seen()) {
        say(u"gridwick-demo: interrupted, stopping"_s);
        status = 130;
    }
    demo.stop();
    close(signalFd);
    return status;
}
