/*
 * Carries out the shared test steps on real game windows: each side owns an X display, a companion
 * and a game, and each step acts on one side and then polls until the effect can be seen. A pair
 * is brought up in a fixed order (server, displays, companions, games), because each stage uses
 * the one before. The main window's id, found at game start and dropped when the game ends, is
 * what the menu, chat and board steps work on. A failed step returns false with the reason and the
 * output of the side where the effect was missing. The board checks look for the default mark
 * colour, so they hold only while that colour is unchanged. The log check needs no window and
 * works on bytes alone.
 */
#include "x_side.h"

#include "support/standin_game.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

using namespace Qt::StringLiterals;

namespace testsupport {

namespace {

// Returns false so that a caller can report and leave in one statement. The error pointer is
// written without a check, so it must not be null.
bool fail(QString *error, const QString &why, const XSide &side)
{
    *error = why + u'\n' + side.diagnostics();
    return false;
}

QPoint middle(const QRect &twipsRect)
{
    return xdrive::middle(twipsRect);
}

} // namespace

XSide::XSide(const QString &nick) : player(nick, binDir()) {}

XSide::~XSide() = default;

QString XSide::missing()
{
    for (const char *tool : {"Xvfb", "xdotool", "xprop", "openbox"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return u"%1 is not installed (./run setup)"_s.arg(QLatin1String(tool));
    }
    return {};
}

bool XSide::startDisplay(QString *error)
{
    // The display must be up before the window manager can run on it; the error text then comes
    // from whichever of the two failed.
    if (!x.start(error) || !x.startWindowManager(error))
        return false;
    // The game reads them with the rest of the map at its start.
    if (!x.addToKeyboard(QString::fromUtf16(kTypedCharacters))) {
        *error = u"cannot add the typed characters to the keyboard map"_s;
        return false;
    }
    return true;
}

bool XSide::startIrc(const QString &server, QString *error)
{
    if (!player.startCompanion(server, error, fastPacing()))
        return false;
    // The wait also ends when the companion stops, so an early exit does not use up the whole
    // wait. That makes the wait's result ambiguous, hence the second look at registered().
    if (!xdrive::waitUntil([&] { return player.registered() || !player.companionRunning(); }) ||
        !player.registered())
        return fail(error, u"gridwick-irc has not registered"_s, *this);
    return true;
}

bool XSide::startGame(QString *error)
{
    // The log's date and time in one known form, whatever the test's own locale.
    qputenv("LC_ALL", "C.UTF-8");
    // The locale is set in the test's own environment, before the game is started, and stays set
    // for the rest of the process.
    if (!player.startGame(x, error))
        return false;
    m_main.clear();
    const QString dialog = waitWindow(xdrive::title::kStartUp);
    if (dialog.isEmpty())
        return fail(error, u"no start-up dialog"_s, *this);
    // Clicked once the window manager has it, so that the click lands on it; should the first
    // click still come too early, the dialog stays and is clicked again. (A click that comes
    // late finds the main window's disabled board there, which takes no click.)
    for (int attempt = 0; attempt < 5 && m_main.isEmpty(); ++attempt) {
        // The dialog has gone although the last wait saw no main window: the click did work and
        // the window is just slow. It now gets the full wait, and no click is sent to a place the
        // dialog has left.
        if (!x.isViewable(dialog)) {
            m_main = waitWindow(xdrive::title::kMain);
            break;
        }
        click(dialog, xdrive::place::kDialogOk);
        // The first four attempts wait 5 seconds each, so a lost click is soon repeated; the fifth
        // and last waits the full kXWait.
        m_main = waitWindow(xdrive::title::kMain, attempt < 4 ? 5000 : kXWait);
    }
    if (m_main.isEmpty() || !x.waitForWindowGone(dialog))
        return fail(error, u"no main window after OK"_s, *this);
    return true;
}

QString XSide::waitWindow(const QString &title, int timeoutMs)
{
    // The timeout covers only the search for the window; the wait for its frame in managed() comes
    // on top of it.
    const QString id = x.waitForWindow(pid(), title, timeoutMs);
    return id.isEmpty() || !managed(id) ? QString() : id;
}

bool XSide::waitWindowGone(const QString &title)
{
    return xdrive::waitUntil([&] { return x.findWindow(pid(), title).isEmpty(); });
}

bool XSide::managed(const QString &window)
{
    // xprop answers "not found" for a property that the window lacks, so the frame counts as
    // present once that text is gone. The wait also ends, with true, when the game is no longer
    // running.
    return xdrive::waitUntil([&] {
        return !player.gameRunning() ||
               !x.property(window, u"_NET_FRAME_EXTENTS"_s).contains(u"not found"_s);
    });
}

bool XSide::click(const QString &window, const QRect &twipsRect)
{
    return x.clickTwips(window, middle(twipsRect));
}

bool XSide::pressButton(const QString &dialog, const QRect &twipsRect)
{
    // Up to five clicks, the first four followed by a wait of 5 seconds and the last by the full
    // one. A dialog that closes between two attempts is noticed by the check at the top and counts
    // as success.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Only while the dialog is there: a click where it was would reach the main window.
        if (!x.isViewable(dialog))
            return true;
        click(dialog, twipsRect);
        if (x.waitForWindowGone(dialog, attempt < 4 ? 5000 : kXWait))
            return true;
    }
    return false;
}

bool XSide::type(const QString &window, const QString &text)
{
    return x.typeText(window, text);
}

bool XSide::key(const QString &window, const QString &keys)
{
    return x.key(window, keys);
}

bool XSide::chooseMenu(xdrive::MenuItem item)
{
    return !m_main.isEmpty() && x.chooseMenuItem(m_main, pid(), item);
}

bool XSide::chooseOption(OptionItem item)
{
    // The submenu is the second open popup, and its item is found by position among 7. The
    // enumerator's value is that position, BackColor being 1, so the order of OptionItem must
    // match the menu.
    return chooseMenu(xdrive::MenuItem::Options) && x.clickMenuItem(pid(), 2, int(item), 7);
}

bool XSide::chooseFileMenu(std::optional<OptionItem> option)
{
    // "File" stands at the left end of the menu bar, which the layout does not place in
    // twips; its menu holds "Menu" and "Exit".
    if (m_main.isEmpty() || !x.click(m_main, 12, 8))
        return false;
    // Without an option the second of the two entries, "Exit", is clicked.
    if (!option)
        return x.clickMenuItem(pid(), 1, 1, 2);
    // The same submenu as in chooseOption(), but one level deeper because "File" comes first:
    // entry 0 of 2, then "Options" among 8, then the option among 7 in the third popup.
    return x.clickMenuItem(pid(), 1, 0, 2) &&
           x.clickMenuItem(pid(), 2, int(xdrive::MenuItem::Options), 8) &&
           x.clickMenuItem(pid(), 3, int(*option), 7);
}

bool XSide::closeBox(const QString &title)
{
    const QString box = waitWindow(title);
    // Its OK button is the default. One Return only: a second one could reach the main window
    // once the box is gone, and send a chat line.
    return !box.isEmpty() && x.key(box, u"Return"_s) && x.waitForWindowGone(box);
}

QString XSide::transcript()
{
    return copyText(m_main, xdrive::place::kChatLog);
}

QString XSide::copyText(const QString &window, const QRect &twipsRect)
{
    if (window.isEmpty())
        return u"<no window>"_s;
    // A failed copy gives a visible marker instead of an empty string, so that a comparison can
    // tell it from a text box that is really empty.
    return x.copyText(window, middle(twipsRect)).value_or(u"<nothing copied>"_s);
}

QRgb XSide::pixel(const QString &window, const QRect &twipsRect)
{
    const QColor c = x.pixelTwips(window, middle(twipsRect));
    // An unreadable pixel becomes 0, with alpha 0. A colour that was read has alpha 255, so a
    // failed read never equals an opaque colour such as kCyan, and waitPixel() goes on waiting.
    return c.isValid() ? c.rgb() : qRgba(0, 0, 0, 0);
}

bool XSide::waitPixel(const QString &window, const QRect &twipsRect, QRgb colour)
{
    return xdrive::waitUntil([&] { return pixel(window, twipsRect) == colour; });
}

int XSide::countColour(const QRect &twipsRect, QRgb colour)
{
    return x.countColour(m_main, twipsRect, colour);
}

bool XSide::waitLogLines(int lines)
{
    // Counts complete CR LF pairs, so a line that is still being written does not count yet.
    return xdrive::waitUntil([&] { return player.logFile().count("\r\n") >= lines; });
}

bool XSide::done(QString *error)
{
    if (!click(m_main, xdrive::place::kDoneButton))
        return fail(error, u"could not click Done"_s, *this);
    const int status = player.waitForGameExit();
    // Dropped whatever the exit status was, so that chooseMenu() and copyText() refuse to act on a
    // window that has gone.
    m_main.clear();
    if (status != 0)
        return fail(error, u"the game ended with %1 after Done"_s.arg(status), *this);
    return true;
}

QString XSide::diagnostics() const
{
    // All three texts go in with one arg() call, so a "%1" or "%2" inside the game's output is not
    // taken for a placeholder.
    return u"--- %1: game output:\n%2\n--- %1: gridwick-irc:\n%3"_s.arg(
        player.nick(), player.gameOutput(), player.companionLines().join(u'\n'));
}

XPair::XPair(IrcServerFixture::Kind kind) : server(kind), alice(u"alice"_s), bob(u"bob"_s) {}

XPair::~XPair()
{
    // Runs before the members are destroyed, while both sides and the server can still be asked
    // for their output.
    if (QTest::currentTestFailed())
        qWarning().noquote() << diagnostics();
}

QString XPair::missing(IrcServerFixture::Kind kind)
{
    const QString x = XSide::missing();
    return x.isEmpty() ? IrcServerFixture::missing(kind) : x;
}

bool XPair::start(QString *error)
{
    if (!server.start(error))
        return false;
    // Both companions have registered before the first game starts, so neither game comes up while
    // the other side is still missing from the server.
    for (XSide *side : {&alice, &bob}) {
        if (!side->startDisplay(error) || !side->startIrc(server.address(), error))
            return false;
    }
    return alice.startGame(error) && bob.startGame(error);
}

QString XPair::diagnostics() const
{
    return alice.diagnostics() + u'\n' + bob.diagnostics() + u"\n--- server:\n"_s + server.output();
}

namespace {

bool hasInk(XSide &side, const QRect &place)
{
    // An unreadable place counts as -1 and so as no ink.
    return side.countColour(place, kCyan) > 0;
}

// "Game Over" shown over an empty board: the banner's text in the mark colour, no mark in
// the top and bottom rows.
bool showsEmptyBoard(XSide &side)
{
    if (!hasInk(side, xdrive::place::kGameOver))
        return false;
    // Cells 3 to 5 are left out because the banner lies over the middle row and its text has the
    // same colour as the marks. An unreadable cell (-1) also fails the test.
    for (int cell : {0, 1, 2, 6, 7, 8}) {
        if (side.countColour(xdrive::place::cell(cell), kCyan) != 0)
            return false;
    }
    return true;
}

} // namespace

bool requestSession(XSide &from, XSide &to, const QString &typed, QString *error)
{
    if (!from.chooseMenu(xdrive::MenuItem::NewSession))
        return fail(error, u"New Session could not be chosen"_s, from);
    const QString req = from.waitWindow(xdrive::title::kInitiateSession);
    if (req.isEmpty())
        return fail(error, u"no \"Initiate Session\" window"_s, from);
    // Ctrl+A selects what the box already holds, so the typed nick replaces it instead of being
    // added to it.
    if (!from.click(req, xdrive::place::kDialogText) || !from.key(req, u"ctrl+a"_s) ||
        !from.type(req, typed))
        return fail(error, u"could not fill in \"Initiate Session\""_s, from);
    if (!from.pressButton(req, xdrive::place::kDialogOk))
        return fail(error, u"\"Initiate Session\" stays open after OK"_s, from);
    if (to.waitWindow(xdrive::title::kRequestingSession).isEmpty())
        return fail(error, u"no \"Requesting Session\" window"_s, to);
    return true;
}

bool answerRequest(XSide &asked, bool accept, QString *error)
{
    const QString ask = asked.waitWindow(xdrive::title::kRequestingSession);
    if (ask.isEmpty())
        return fail(error, u"no \"Requesting Session\" window"_s, asked);
    if (!asked.pressButton(ask, accept ? xdrive::place::kDialogOk : xdrive::place::kDialogCancel))
        return fail(error, u"\"Requesting Session\" stays open"_s, asked);
    return true;
}

bool newGame(XSide &starter, XSide &other, QString *error)
{
    if (!starter.chooseMenu(xdrive::MenuItem::NewGame))
        return fail(error, u"New Game could not be chosen"_s, starter);
    for (XSide *side : {&starter, &other}) {
        // Compares with exactly 0, so an unreadable banner (-1) keeps the wait going instead of
        // passing as hidden.
        if (!xdrive::waitUntil(
                [&] { return side->countColour(xdrive::place::kGameOver, kCyan) == 0; }))
            return fail(error, u"the \"Game Over\" banner stays"_s, *side);
    }
    return true;
}

bool move(XSide &mover, XSide &other, int cell, QString *error)
{
    const QRect place = xdrive::place::cell(cell);
    if (!mover.click(mover.mainWindow(), place))
        return fail(error, u"could not click cell %1"_s.arg(cell), mover);
    // The mover's own board is checked first, which separates a click that had no effect from a
    // move that did not reach the other side. The cell must be empty beforehand: a mark already
    // there would satisfy both waits at once.
    if (!xdrive::waitUntil([&] { return hasInk(mover, place); }))
        return fail(error, u"cell %1 shows no mark after the click"_s.arg(cell), mover);
    if (!xdrive::waitUntil([&] { return hasInk(other, place); }))
        return fail(error, u"cell %1 shows no mark on the other board"_s.arg(cell), other);
    return true;
}

bool finishingMove(XSide &mover, XSide &other, int cell, const QString &moverTitle,
                   const QString &otherTitle, QString *error)
{
    if (!mover.click(mover.mainWindow(), xdrive::place::cell(cell)))
        return fail(error, u"could not click cell %1"_s.arg(cell), mover);
    if (mover.waitWindow(moverTitle).isEmpty())
        return fail(error, u"no \"%1\" box after the last move"_s.arg(moverTitle), mover);
    // The whole move went out before the mover's box opened: the other side's box comes while
    // the mover's is still open.
    if (other.waitWindow(otherTitle).isEmpty())
        return fail(error, u"no \"%1\" box while the mover's is open"_s.arg(otherTitle), other);
    // Looked up once, without waiting: the mover's box must still be open now that the other
    // side's has appeared, which proves that the second did not depend on closing the first.
    if (mover.x.findWindow(mover.pid(), moverTitle).isEmpty())
        return fail(error, u"the mover's \"%1\" box closed by itself"_s.arg(moverTitle), mover);
    if (!mover.closeBox(moverTitle))
        return fail(error, u"the \"%1\" box does not close"_s.arg(moverTitle), mover);
    if (!other.closeBox(otherTitle))
        return fail(error, u"no \"%1\" box on the other side"_s.arg(otherTitle), other);
    for (XSide *side : {&mover, &other}) {
        if (!xdrive::waitUntil([&] { return showsEmptyBoard(*side); }))
            return fail(error, u"the board is not cleared under \"Game Over\""_s, *side);
    }
    return true;
}

bool chat(XSide &from, XSide &to, const QString &text, QString *error, ChatFocus focus)
{
    // Both counts are taken before anything is typed. With 3 lines in a log beforehand, the wait
    // is for a 4th; counted after sending, the new line might already be included and the wait
    // would be for one that never comes.
    const qsizetype fromLines = from.file(u"GRWLOG.TXT"_s).count("\r\n");
    const qsizetype toLines = to.file(u"GRWLOG.TXT"_s).count("\r\n");
    const QString main = from.mainWindow();
    if ((focus == ChatFocus::ClickFirst && !from.click(main, xdrive::place::kChatSend)) ||
        !from.type(main, text) || !from.key(main, u"Return"_s))
        return fail(error, u"could not type the chat line"_s, from);
    if (!from.waitLogLines(int(fromLines + 1)))
        return fail(error, u"the sent line is not logged"_s, from);
    if (!to.waitLogLines(int(toLines + 1)))
        return fail(error, u"the received line is not logged"_s, to);
    return true;
}

QString compareLog(const QByteArray &actual, const QStringList &expected)
{
    // An empty log passes here and is then compared as a log of no lines.
    if (!actual.isEmpty() && !actual.endsWith("\r\n"))
        return u"the log does not end in CR LF: "_s + QString::fromUtf8(actual.right(40));
    // The text "a\r\nb\r\n" splits into "a\r", "b\r" and an empty piece after the last LF. Each
    // remaining piece must therefore end in CR and hold no other.
    QList<QByteArray> lines = actual.split('\n');
    lines.removeLast(); // after the last LF
    QStringList got;
    for (const QByteArray &line : std::as_const(lines)) {
        if (!line.endsWith('\r') || line.chopped(1).contains('\r'))
            return u"a line not ended by CR LF: "_s + QString::fromUtf8(line);
        got << QString::fromUtf8(line.chopped(1));
    }
    // The C locale's date and time: "20 Dec 2026 14:55:22", the time left out at midnight.
    const QString when = u"(\\d{1,2} (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         u"\\d{4}(?: \\d{2}:\\d{2}:\\d{2})?)"_s;
    QString report;
    // Runs to the longer of the two lists, so that missing lines and surplus ones are both
    // reported.
    const qsizetype n = std::max(got.size(), expected.size());
    for (qsizetype i = 0; i < n; ++i) {
        const QString g = i < got.size() ? got.at(i) : u"<missing>"_s;
        const QString e = i < expected.size() ? expected.at(i) : u"<none>"_s;
        bool same = g == e;
        if (!same && e.contains(u"{D}"_s)) {
            const qsizetype at = e.indexOf(u"{D}"_s);
            // The text around "{D}" is escaped and has to match literally; at + 3 skips the three
            // characters of the mark. The only capture group is the one in the date pattern, so
            // captured(1) is the date. Only the first "{D}" of a line is treated this way.
            const QRegularExpression re(u'^' + QRegularExpression::escape(e.left(at)) + when +
                                        QRegularExpression::escape(e.mid(at + 3)) + u'$');
            const QRegularExpressionMatch m = re.match(g);
            if (m.hasMatch()) {
                // A moment of this run, not only the right shape.
                QDateTime t = QLocale::c().toDateTime(m.captured(1), u"d MMM yyyy HH:mm:ss"_s);
                // The pattern also accepts a date with no time, which the first format cannot
                // parse; it is then read as the start of that day.
                if (!t.isValid())
                    t = QLocale::c().toDateTime(m.captured(1), u"d MMM yyyy"_s);
                // Less than an hour away from now, in either direction.
                same = t.isValid() && qAbs(t.secsTo(QDateTime::currentDateTime())) < 3600;
            }
        }
        // The line number is filled in first, then both texts together, so a percent sign in a log
        // line is not expanded. Every differing line is collected rather than just the first.
        if (!same)
            report += u"line %1: got \"%2\", expected \"%3\"\n"_s.arg(i + 1).arg(g, e);
    }
    return report;
}

} // namespace testsupport
