/*
 * Plays real games from outside, as a user would: input goes in through xdotool, and results are
 * read back from window pixels, the clipboard and the files a game writes. An XPlayer is one
 * player with a display, a gridwick-irc process, a folder and a game, brought up in the order
 * startDisplay, startIrc, startGame. The id of the main window is kept from startGame until the
 * game's exit, and the steps in between work on it. XPair sets two players on one server, and the
 * free functions at the end play out whole exchanges between them, waiting for the effect on each
 * side before they return.
 */
#include "x_player.h"

#include "platform/link_client.h"
#include "platform/twips.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace Qt::StringLiterals;

namespace testsupport {

namespace {

const QString kMainTitle = u"IRC Gridwick Version 2.0 (32-bit)"_s;

// xdotool takes the name as a regular expression. Without the escape the parentheses in "(32-bit)"
// would form a group and not match themselves; without the anchors "About: IRC Gridwick Version
// 2.0 (32-bit)" would also match a search for the main window.
QString exactName(const QString &title)
{
    return u'^' + QRegularExpression::escape(title) + u'$';
}

// The centre is worked out in twips and converted once at the end: a rectangle at 300,150 of
// 600x300 twips gives 600,300 twips, then pixels.
QPoint middle(const QRect &twipsRect)
{
    return twips::point(twipsRect.left() + twipsRect.width() / 2,
                        twipsRect.top() + twipsRect.height() / 2);
}

// A part of a window as the X server shows it, in pixels; null when it cannot be read.
QImage readImage(const QString &display, const QString &window, const QRect &rect)
{
    // xcb_connect returns an object even when it fails, so the error path has to disconnect as
    // well.
    xcb_connection_t *c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return {};
    }
    QImage image;
    // The id must be decimal, as xdotool search prints it; toULong reads a "0x" form as 0. The
    // rectangle is relative to the window, and the server refuses one that reaches outside it,
    // which gives no reply and so a null image.
    const auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_window_t(window.toULong()),
                                      int16_t(rect.x()), int16_t(rect.y()), uint16_t(rect.width()),
                                      uint16_t(rect.height()), ~0u);
    if (xcb_get_image_reply_t *reply = xcb_get_image_reply(c, cookie, nullptr)) {
        // Xvfb's 24-bit screen keeps a pixel in 32 bits, blue first, rows unpadded.
        const int length = xcb_get_image_data_length(reply);
        if (reply->depth == 24 && length >= rect.width() * rect.height() * 4) {
            // This QImage only wraps the reply's memory. The copy gives it pixels of its own
            // before the reply is freed below.
            image = QImage(xcb_get_image_data(reply), rect.width(), rect.height(), rect.width() * 4,
                           QImage::Format_RGB32)
                        .copy();
        }
        std::free(reply);
    }
    xcb_disconnect(c);
    return image;
}

// Binds every character of `chars` that the keyboard map lacks to a keycode of its own that
// has no symbols yet. xdotool binds a missing character for the moment of one key press
// only, and a program that reads the map again a little later sees the key as nothing; with
// the map complete before the game starts, every character is an ordinary key.
bool bindCharacters(const QString &display, const QString &chars)
{
    xcb_connection_t *c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    // The setup data belongs to the connection and is not freed here. X keycodes lie between 8 and
    // 255, so the count is at most 248 and fits the uint8_t of the request.
    const xcb_setup_t *setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, xcb_keycode_t(first), uint8_t(count)), nullptr);
    if (!map) {
        xcb_disconnect(c);
        return false;
    }
    const int per = map->keysyms_per_keycode;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
    QList<int> spare;
    QSet<xcb_keysym_t> present;
    // The map is one flat array with `per` symbols for each keycode, so level l of keycode first +
    // k is at k * per + l. A keycode is spare only when all its levels are 0. Of the others just
    // the first level is noted, so a character that needs Shift counts as lacking and gets a key
    // of its own.
    for (int k = 0; k < count; ++k) {
        bool empty = true;
        for (int l = 0; l < per; ++l)
            empty = empty && syms[k * per + l] == 0;
        if (empty)
            spare << first + k;
        else
            present.insert(syms[k * per]);
    }
    std::free(map);
    bool ok = true;
    // Going through UCS-4 keeps a character beyond the basic plane in one piece instead of two
    // surrogates. For example é (U+00E9) becomes keysym 0xe9 and 日 (U+65E5) becomes 0x010065e5.
    for (const char32_t ch : chars.toUcs4()) {
        // Latin-1 characters are their own keysyms; the rest are Unicode keysyms.
        const xcb_keysym_t sym = ch < 0x100 ? xcb_keysym_t(ch) : xcb_keysym_t(0x01000000 | ch);
        if (present.contains(sym))
            continue;
        // Out of free keycodes: the characters bound so far stay bound, but the caller is told
        // that the set is not complete.
        if (spare.isEmpty()) {
            ok = false;
            break;
        }
        // The same symbol goes on every level, so the key gives this character whatever the Shift
        // state is.
        const QList<xcb_keysym_t> levels(per, sym);
        xcb_change_keyboard_mapping(c, 1, xcb_keycode_t(spare.takeLast()), uint8_t(per),
                                    levels.constData());
        // Noted at once, so that a character that occurs twice in `chars` does not use up a second
        // keycode.
        present.insert(sym);
    }
    // A round trip, so that the map has changed when this returns.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return ok;
}

} // namespace

// The condition is looked at before the deadline, so it runs at least once even with a timeout of
// 0, and once more after the last pause. One slow look can therefore make the wait longer than
// timeoutMs.
bool waitForX(const std::function<bool()> &condition, int timeoutMs)
{
    // Every look at the X server starts a tool, so look a few times a second only.
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        // qWait runs the event loop, which is what lets a QProcess notice output and the end of
        // its program; a plain sleep would leave conditions on the game's state unchanged.
        QTest::qWait(100);
    }
}

XPlayer::XPlayer(QString playerNick) : nick(std::move(playerNick)), irc(scope) {}

// Cleans up after a test that stopped before the game's own exit. The game is killed and given up
// to five seconds to go before gridwick-irc is stopped.
XPlayer::~XPlayer()
{
    if (m_game && m_game->state() != QProcess::NotRunning) {
        m_game->kill();
        m_game->waitForFinished(5000);
    }
    irc.stop();
}

// Returns the reason the tests cannot run, naming the first program not found, or an empty string
// when nothing is lacking.
QString XPlayer::missing()
{
    for (const char *tool : {"Xvfb", "xdotool", "xprop", "xwininfo", "openbox"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return u"%1 is not installed (./run setup)"_s.arg(QLatin1String(tool));
    }
    return IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd);
}

// The window manager has to be there before the game, since managed() waits for a property it sets
// and activate() first asks it for the focus. The characters are bound here for the same reason of
// order: the game must start with the finished map.
bool XPlayer::startDisplay(QString *error)
{
    if (!x.start(error) || !x.startWindowManager(error))
        return false;
    if (!bindCharacters(x.display(), QString::fromUtf16(kTypedCharacters))) {
        *error = u"cannot add the characters to the keyboard map"_s;
        return false;
    }
    return true;
}

bool XPlayer::startIrc(const QString &server, QString *error)
{
    irc.start(QStringList{u"--server"_s, server, u"--nick"_s, nick, u"--verbose"_s} + fastPacing());
    gwlink::LinkClient probe(scope.linkNamespace());
    // A process that has died ends the wait too, so `up` alone does not mean success and isRunning
    // is asked again below. Otherwise both signs are needed: the link answers, and the nick is
    // registered. The line feed after the nick keeps "bob" from matching a longer nick such as
    // "bob2".
    const bool up = waitForX([&] {
        return !irc.isRunning() || (probe.open(u"mIRC"_s, u"command"_s) &&
                                    irc.errText().contains(u"registered as "_s + nick + u'\n'));
    });
    if (!up || !irc.isRunning()) {
        *error = u"gridwick-irc for %1 is not up\n%2"_s.arg(nick, irc.errText());
        return false;
    }
    return true;
}

// Can be called again after waitForGameExit: the folder is the same, so the new run finds the
// settings the last one saved. The previous exit must have cleared m_main, or the loop that clicks
// OK would be skipped.
bool XPlayer::startGame(QString *error)
{
    if (!folder.isValid()) {
        *error = u"no folder"_s;
        return false;
    }
    // Replaces the QProcess of an earlier run; what that one printed was already moved to
    // m_gameOutput when its exit was awaited.
    m_game = std::make_unique<QProcess>();
    QProcessEnvironment env = x.environment();
    env.insert(u"XDG_RUNTIME_DIR"_s, scope.runtimeDir());
    // The log's date and time in one known form.
    env.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
    m_game->setProcessEnvironment(env);
    // The game's settings and log are looked for in this folder by file(), so the game has to run
    // in it.
    m_game->setWorkingDirectory(folder.path());
    m_game->setProcessChannelMode(QProcess::MergedChannels);
    m_game->start(binDir() + u"/gridwick"_s, QStringList());
    if (!m_game->waitForStarted()) {
        *error = u"gridwick does not start: "_s + m_game->errorString();
        return false;
    }
    const QString dialog = waitWindow(u"Start Up"_s);
    if (dialog.isEmpty()) {
        *error = nick + u": no start-up dialog\n"_s + diagnostics();
        return false;
    }
    // Clicked once the window manager has it, so that the click lands on it; should the
    // first click still come too early, the dialog stays and is clicked again. (A click that
    // comes late finds the main window's disabled board there, which takes no click.)
    managed(dialog);
    // Up to five clicks: after each of the first four the main window gets 5000 ms, after the
    // fifth the full kXWait. When the dialog is already gone there is nothing left to click, so
    // the loop just waits for the main window and leaves. A game that has died shows no windows
    // and takes that same way out, with m_main still empty.
    for (int attempt = 0; attempt < 5 && m_main.isEmpty(); ++attempt) {
        if (!visibleWindows().contains(dialog)) {
            m_main = waitWindow(kMainTitle);
            break;
        }
        click(dialog, layout::kDialogOk);
        m_main = waitWindow(kMainTitle, attempt < 4 ? 5000 : kXWait);
    }
    if (m_main.isEmpty() || !waitWindowGone(u"Start Up"_s)) {
        *error = nick + u": no main window after OK\n"_s + diagnostics();
        // Forgotten again even if it was found, so that chooseMenu and transcript refuse to work
        // on a game that did not come up properly.
        m_main.clear();
        return false;
    }
    managed(m_main);
    return true;
}

bool XPlayer::gameRunning() const
{
    return m_game && m_game->state() != QProcess::NotRunning;
}

// Returns the exit code, or -1 when there is no game, when it is still running at the end of the
// wait, or when it crashed.
int XPlayer::waitForGameExit()
{
    if (!m_game)
        return -1;
    if (!waitForX([&] { return m_game->state() == QProcess::NotRunning; }))
        return -1;
    // The rest of the output is fetched now, because the next startGame destroys this process
    // object. The window id is dropped as it means nothing once the game is gone.
    m_gameOutput += m_game->readAll();
    m_main.clear();
    return m_game->exitStatus() == QProcess::NormalExit ? m_game->exitCode() : -1;
}

qint64 XPlayer::gamePid() const
{
    return m_game ? m_game->processId() : 0;
}

// The window ids of this game, one decimal number each, or an empty list once it has ended. With
// --all xdotool wants a window to meet both conditions; otherwise visible windows of other
// programs would be listed too.
QStringList XPlayer::visibleWindows()
{
    if (!gameRunning())
        return {};
    const XSession::Result r = x.run(u"xdotool"_s, {u"search"_s, u"--all"_s, u"--onlyvisible"_s,
                                                    u"--pid"_s, QString::number(gamePid())});
    return r.out.split(u'\n', Qt::SkipEmptyParts);
}

// Returns the first visible window of the game with exactly this title, or an empty string after
// the timeout.
QString XPlayer::waitWindow(const QString &title, int timeoutMs)
{
    QString id;
    waitForX(
        [&] {
            // A game that has ended opens no more windows, so the wait stops early with the id
            // still empty instead of using up the timeout.
            if (!gameRunning())
                return true;
            const XSession::Result r =
                x.run(u"xdotool"_s, {u"search"_s, u"--all"_s, u"--onlyvisible"_s, u"--pid"_s,
                                     QString::number(gamePid()), u"--name"_s, exactName(title)});
            id = r.out.section(u'\n', 0, 0).trimmed();
            return !id.isEmpty();
        },
        timeoutMs);
    return id;
}

// True also when the game itself has ended, since its windows went with it. A caller that needs
// the game alive has to check that separately.
bool XPlayer::waitWindowGone(const QString &title, int timeoutMs)
{
    return waitForX(
        [&] {
            if (!gameRunning())
                return true;
            const XSession::Result r =
                x.run(u"xdotool"_s, {u"search"_s, u"--all"_s, u"--onlyvisible"_s, u"--pid"_s,
                                     QString::number(gamePid()), u"--name"_s, exactName(title)});
            // An exit code of 0 is not asked for, since a search that finds nothing may well end
            // with another one, and that is the result hoped for here. A negative code is not
            // accepted as proof that the window is gone.
            return r.exitCode >= 0 && r.out.trimmed().isEmpty();
        },
        timeoutMs);
}

bool XPlayer::click(const QString &window, const QRect &twipsRect)
{
    const QPoint at = middle(twipsRect);
    return x.click(window, at.x(), at.y());
}

// --sync waits until the window really has the focus, so that keys sent next do not go to another
// one. Should the window manager's way fail, the focus is set directly.
bool XPlayer::activate(const QString &window)
{
    if (x.run(u"xdotool"_s, {u"windowactivate"_s, u"--sync"_s, window}).exitCode == 0)
        return true;
    return x.run(u"xdotool"_s, {u"windowfocus"_s, u"--sync"_s, window}).exitCode == 0;
}

// The keys go to whatever holds the focus, so the caller clicks the wanted field first; activate()
// only picks the window. The "--" lets a text that begins with a dash be typed and not be read as
// an option.
bool XPlayer::type(const QString &window, const QString &text)
{
    return activate(window) &&
           x.run(u"xdotool"_s, {u"type"_s, u"--delay"_s, u"20"_s, u"--"_s, text}).exitCode == 0;
}

bool XPlayer::key(const QString &window, const QString &keys)
{
    return activate(window) &&
           x.run(u"xdotool"_s, {u"key"_s, u"--clearmodifiers"_s, keys}).exitCode == 0;
}

// `before` has to be listed before the click that opens the menu, or the menu would count as an
// old window. Returns an empty string when no menu shows up or the game ends.
QString XPlayer::newPopup(const QStringList &before)
{
    // A menu is an untitled window of the game that was not there before.
    QString popup;
    waitForX([&] {
        if (!gameRunning())
            return true;
        const QStringList now = visibleWindows();
        for (const QString &id : now) {
            const QString name = x.property(id, u"WM_NAME"_s);
            // An empty title reads as nothing or "" after the equals sign. A window without the
            // property at all does not match, so it is not mistaken for a menu.
            if (!before.contains(id) && (name.endsWith(u'=') || name.endsWith(u"= \"\""_s))) {
                popup = id;
                return true;
            }
        }
        return false;
    });
    return popup;
}

// Opens the menu and clicks one item for each entry of the path, every further entry being looked
// for in the next popup. True means that the clicks were made, not that the chosen command has had
// its effect; callers wait for that themselves.
bool XPlayer::chooseMenu(const QList<MenuItem> &path)
{
    if (m_main.isEmpty())
        return false;
    QStringList before = visibleWindows();
    if (!click(m_main, layout::kMenuButton))
        return false;
    for (const MenuItem &item : path) {
        const QString popup = newPopup(before);
        if (popup.isEmpty())
            return false;
        const QString info = x.run(u"xwininfo"_s, {u"-id"_s, popup}).out;
        // Gives 0 when the label is not found, which the check below turns into a failure. The
        // match is case-sensitive, so "Border width" is not taken for "Width".
        const auto value = [&](const QString &label) {
            return QRegularExpression(label + u":\\s*(\\d+)"_s).match(info).captured(1).toInt();
        };
        const int width = value(u"Width"_s);
        const int height = value(u"Height"_s);
        if (width <= 0 || height <= 0)
            return false;
        // The items stand in one column, all of one height, with no separators.
        before = visibleWindows();
        // Aims at the middle of the item's row. With 4 items in a popup 80 pixels high, item 1 is
        // clicked at 80 * 3 / 8 = 30, half way down the row from 20 to 40. The window list was
        // renewed just before, so that this popup is not taken for its own submenu.
        if (!x.click(popup, width / 2, height * (2 * item.index + 1) / (2 * item.count)))
            return false;
    }
    return true;
}

// Asks through a helper program started on this player's display, as the test itself is not a
// client there. An X clipboard is served by the program that copied, so the game must still be
// running. An empty result can also mean that the helper did not finish in 15 seconds.
QString XPlayer::clipboard()
{
    QProcess p;
    p.setProcessEnvironment(x.environment());
    p.start(binDir() + u"/gridwick-x-clipboard"_s, QStringList());
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Returns the id of the closed box, or an empty string when it did not appear or did not close. If
// the game ends after the key press, the box counts as closed.
QString XPlayer::closeBox(const QString &title)
{
    const QString box = waitWindow(title);
    if (box.isEmpty() || !managed(box))
        return {};
    // Its OK button is the default. One Return only: a second one could reach the main
    // window once the box is gone, and send a chat line.
    if (!key(box, u"Return"_s) || !waitForX([&] { return !visibleWindows().contains(box); }))
        return {};
    return box;
}

// The window manager sets _NET_FRAME_EXTENTS when it takes a window over; until then the property
// reads "not found". A game that has ended gives true as well, to cut the wait short.
bool XPlayer::managed(const QString &window)
{
    return waitForX([&] {
        return !gameRunning() ||
               !x.property(window, u"_NET_FRAME_EXTENTS"_s).contains(u"not found"_s);
    });
}

// Position on the screen and size, in pixels. The position may be negative, hence the optional
// minus sign; values that cannot be read become 0.
QRect XPlayer::geometry(const QString &window)
{
    const QString info = x.run(u"xwininfo"_s, {u"-id"_s, window}).out;
    const auto value = [&](const QString &label) {
        return QRegularExpression(QRegularExpression::escape(label) + u":\\s*(-?\\d+)"_s)
            .match(info)
            .captured(1)
            .toInt();
    };
    return QRect(value(u"Absolute upper-left X"_s), value(u"Absolute upper-left Y"_s),
                 value(u"Width"_s), value(u"Height"_s));
}

// Copies with the keyboard as a user would, which replaces the clipboard and leaves the focus in
// the transcript. The text returned on failure differs from any real transcript, so a comparison
// fails and shows the cause.
QString XPlayer::transcript()
{
    if (m_main.isEmpty() || !click(m_main, layout::kChatLog) || !key(m_main, u"ctrl+a"_s) ||
        !key(m_main, u"ctrl+c"_s))
        return u"<could not copy>"_s;
    return clipboard();
}

// An unreadable pixel comes back with alpha 0, while a real one from an RGB32 image has alpha
// 0xff. So a failed read is not confused with black, 0xff000000.
QRgb XPlayer::pixel(const QString &window, const QRect &twipsRect)
{
    const QImage image = readImage(x.display(), window, QRect(middle(twipsRect), QSize(1, 1)));
    return image.isNull() ? qRgba(0, 0, 0, 0) : image.pixel(0, 0);
}

// Counts exact matches, with alpha masked out; blended edges of letters and marks do not count.
// The -1 for an unreadable image matters to callers: it passes neither a test for == 0 nor one for
// > 0.
int XPlayer::countColour(const QString &window, const QRect &twipsRect, QRgb colour)
{
    const QRect rect =
        twips::rect(twipsRect.x(), twipsRect.y(), twipsRect.width(), twipsRect.height());
    const QImage image = readImage(x.display(), window, rect);
    if (image.isNull())
        return -1;
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x0 = 0; x0 < image.width(); ++x0)
            n += (image.pixel(x0, y) & 0xffffff) == (colour & 0xffffff) ? 1 : 0;
    }
    return n;
}

// The colour must be given with full alpha, as 0xffff0000 for red, because the whole value is
// compared.
bool XPlayer::waitPixel(const QString &window, const QRect &twipsRect, QRgb colour)
{
    return waitForX([&] { return pixel(window, twipsRect) == colour; });
}

// A file that is missing and one that is empty both give an empty result; a test that must tell
// them apart has to ask for the file's existence.
QByteArray XPlayer::file(const QString &name) const
{
    QFile f(QDir(folder.path()).filePath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// `lines` is the total since the log was begun, not the number of new lines. Counting the line
// ends leaves out a line that is still being written.
bool XPlayer::waitLogLines(int lines, int timeoutMs)
{
    return waitForX([&] { return file(u"GRWLOG.TXT"_s).count("\r\n") >= lines; }, timeoutMs);
}

bool XPlayer::waitIrcLine(const QString &text, int count, int timeoutMs)
{
    return waitForX([&] { return irc.errCount(text) >= count; }, timeoutMs);
}

QString XPlayer::diagnostics()
{
    // readAll empties the process's buffer, so the output is collected in m_gameOutput and a
    // second call still shows everything.
    if (m_game)
        m_gameOutput += m_game->readAll();
    // The three texts go into one arg call, so a "%1" or "%2" within the game's output is left as
    // it is.
    return u"--- %1: game output:\n%2\n--- %1: gridwick-irc:\n%3"_s.arg(
        nick, QString::fromLocal8Bit(m_gameOutput), irc.errText());
}

// Returns an empty string when the log matches, else one report line for each difference. An
// expected line may hold one {D}, which stands for a date and time.
QString compareLog(const QByteArray &actual, const QStringList &expected)
{
    if (!actual.isEmpty() && !actual.endsWith("\r\n"))
        return u"the log does not end in CR LF: "_s + QString::fromUtf8(actual.right(40));
    // "a\r\nb\r\n" splits into "a\r", "b\r" and an empty rest, which is dropped. An empty log
    // leaves no lines, and each expected one is then reported as missing.
    QList<QByteArray> lines = actual.split('\n');
    lines.removeLast(); // after the last LF
    QStringList got;
    for (QByteArray &line : lines) {
        if (!line.endsWith('\r') || line.chopped(1).contains('\r'))
            return u"a line not ended by CR LF: "_s + QString::fromUtf8(line);
        got << QString::fromUtf8(line.chopped(1));
    }
    // The C locale's date and time: "20 Dec 2026 14:55:22", the time left out at midnight.
    const QString when =
        u"(\\d{1,2} (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4}(?: \\d{2}:\\d{2}:\\d{2})?)"_s;
    QString report;
    const qsizetype n = std::max(got.size(), expected.size());
    for (qsizetype i = 0; i < n; ++i) {
        const QString g = i < got.size() ? got.at(i) : u"<missing>"_s;
        const QString e = i < expected.size() ? expected.at(i) : u"<none>"_s;
        bool same = g == e;
        if (!same && e.contains(u"{D}"_s)) {
            const qsizetype at = e.indexOf(u"{D}"_s);
            // For "Session Ended At: {D}" the text before the mark is escaped and taken literally,
            // the date pattern follows, and at + 3 skips the three characters of the mark.
            const QRegularExpression re(u'^' + QRegularExpression::escape(e.left(at)) + when +
                                        QRegularExpression::escape(e.mid(at + 3)) + u'$');
            const QRegularExpressionMatch m = re.match(g);
            if (m.hasMatch()) {
                // A real moment of today's run, not only the right shape.
                QDateTime t = QLocale::c().toDateTime(m.captured(1), u"d MMM yyyy HH:mm:ss"_s);
                if (!t.isValid())
                    t = QLocale::c().toDateTime(m.captured(1), u"d MMM yyyy"_s);
                // Less than an hour from now in either direction. A stamp without a time is read
                // as 00:00 of its day, so it passes only near that midnight.
                same = t.isValid() && qAbs(t.secsTo(QDateTime::currentDateTime())) < 3600;
            }
        }
        if (!same)
            report += u"line %1: got \"%2\", expected \"%3\"\n"_s.arg(i + 1).arg(g, e);
    }
    return report;
}

XPair::XPair(IrcServerFixture::Kind kind) : server(kind), alice(u"alice"_s), bob(u"bob"_s) {}

// Runs while both players and the server still exist, so their output can still be printed for a
// failed test.
XPair::~XPair()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << diagnostics();
}

// XPlayer::missing already asks for ngircd, so that server is needed even for a pair that plays
// over another kind.
QString XPair::missing(IrcServerFixture::Kind kind)
{
    const QString x = XPlayer::missing();
    return x.isEmpty() ? IrcServerFixture::missing(kind) : x;
}

// The server comes first because its address is handed to both gridwick-irc processes. Both of
// these are registered before either game starts, so neither player can ask for one who is not
// there yet.
bool XPair::start(QString *error)
{
    if (!server.start(error))
        return false;
    for (XPlayer *p : {&alice, &bob}) {
        if (!p->startDisplay(error) || !p->startIrc(server.address(), error))
            return false;
    }
    return alice.startGame(error) && bob.startGame(error);
}

QString XPair::diagnostics()
{
    return alice.diagnostics() + u'\n' + bob.diagnostics() + u"\n--- server:\n"_s + server.output();
}

namespace {

// Returns false so that a caller can report and leave in one statement. The player passed should
// be the one on whose side the step failed, since that one's output is added.
bool fail(QString *error, const QString &why, XPlayer &player)
{
    *error = why + u'\n' + player.diagnostics();
    return false;
}

bool hasInk(XPlayer &player, const QRect &place, QRgb colour)
{
    return player.countColour(player.mainWindow(), place, colour) > 0;
}

// "Game Over" shown over an empty board: the banner's text in the mark colour, no mark in
// the top and bottom rows.
bool showsEmptyBoard(XPlayer &player)
{
    if (!hasInk(player, kBanner, kCyan))
        return false;
    // Cells 3 to 5 are left out: the banner's text has the colour of the marks, so a count could
    // not tell the two apart in a row it covers.
    for (int cell : {0, 1, 2, 6, 7, 8}) {
        if (player.countColour(player.mainWindow(), layout::kCells[cell], kCyan) != 0)
            return false;
    }
    return true;
}

} // namespace

// Leaves the "Requesting Session" window open on the other side, to be dealt with by
// answerRequest. The text is typed just as given, blanks included.
bool requestSession(XPlayer &from, XPlayer &to, const QString &typed, QString *error)
{
    if (!from.chooseMenu({menu::kNewSession}))
        return fail(error, u"New Session could not be chosen"_s, from);
    const QString req = from.waitWindow(u"Initiate Session"_s);
    if (req.isEmpty() || !from.managed(req))
        return fail(error, u"no \"Initiate Session\" window"_s, from);
    // Ctrl+A selects what the field may already hold, so that the typed text replaces it.
    if (!from.click(req, layout::kRequestNick) || !from.key(req, u"ctrl+a"_s) ||
        !from.type(req, typed) || !from.click(req, layout::kDialogOk))
        return fail(error, u"could not fill in \"Initiate Session\""_s, from);
    if (!from.waitWindowGone(u"Initiate Session"_s))
        return fail(error, u"\"Initiate Session\" stays open after OK"_s, from);
    if (to.waitWindow(u"Requesting Session"_s).isEmpty())
        return fail(error, u"no \"Requesting Session\" window"_s, to);
    return true;
}

bool answerRequest(XPlayer &asked, bool accept, QString *error)
{
    const QString ask = asked.waitWindow(u"Requesting Session"_s);
    if (ask.isEmpty() || !asked.managed(ask))
        return fail(error, u"no \"Requesting Session\" window"_s, asked);
    if (!asked.click(ask, accept ? layout::kDialogOk : layout::kDialogCancel))
        return fail(error, u"could not click in \"Requesting Session\""_s, asked);
    if (!asked.waitWindowGone(u"Requesting Session"_s))
        return fail(error, u"\"Requesting Session\" stays open"_s, asked);
    return true;
}

// Waits for both boards, as a move made while the other side still shows "Game Over" would come
// too early. An unreadable board counts as -1 and keeps the wait going.
bool newGame(XPlayer &starter, XPlayer &other, QString *error)
{
    if (!starter.chooseMenu({menu::kNewGame}))
        return fail(error, u"New Game could not be chosen"_s, starter);
    for (XPlayer *p : {&starter, &other}) {
        if (!waitForX([&] { return p->countColour(p->mainWindow(), kBanner, kCyan) == 0; }))
            return fail(error, u"the \"Game Over\" banner stays"_s, *p);
    }
    return true;
}

// For a move that does not end the game, into an empty cell numbered 0 to 8 from the top left, row
// by row. In a taken cell the old mark would satisfy both waits at once. Both players' marks have
// the same colour, so this shows that a mark is there, not whose it is.
bool move(XPlayer &mover, XPlayer &other, int cell, QString *error)
{
    const QRect place = layout::kCells[cell];
    if (!mover.click(mover.mainWindow(), place))
        return fail(error, u"could not click cell %1"_s.arg(cell), mover);
    if (!waitForX([&] { return hasInk(mover, place, kCyan); }))
        return fail(error, u"cell %1 shows no mark after the click"_s.arg(cell), mover);
    if (!waitForX([&] { return hasInk(other, place, kCyan); }))
        return fail(error, u"cell %1 shows no mark on the other board"_s.arg(cell), other);
    return true;
}

bool finishingMove(XPlayer &mover, XPlayer &other, int cell, const QString &moverTitle,
                   const QString &otherTitle, QString *error)
{
    if (!mover.click(mover.mainWindow(), layout::kCells[cell]))
        return fail(error, u"could not click cell %1"_s.arg(cell), mover);
    const QString box = mover.waitWindow(moverTitle);
    if (box.isEmpty())
        return fail(error, u"no \"%1\" box after the last move"_s.arg(moverTitle), mover);
    // The move's cell goes out only once the box is closed, so the other side cannot know.
    const XSession::Result early = other.x.run(
        u"xdotool"_s, {u"search"_s, u"--all"_s, u"--onlyvisible"_s, u"--pid"_s,
                       QString::number(other.gamePid()), u"--name"_s, exactName(otherTitle)});
    // Looked up once and without waiting, since the point is that the box is absent at this
    // moment.
    if (!early.out.trimmed().isEmpty())
        return fail(error, u"\"%1\" came before the mover's box was closed"_s.arg(otherTitle),
                    other);
    if (mover.closeBox(moverTitle).isEmpty())
        return fail(error, u"the \"%1\" box does not close"_s.arg(moverTitle), mover);
    // closeBox also waits for the box to appear, so this covers the time the move takes to reach
    // the other side.
    if (other.closeBox(otherTitle).isEmpty())
        return fail(error, u"no \"%1\" box on the other side"_s.arg(otherTitle), other);
    for (XPlayer *p : {&mover, &other}) {
        if (!waitForX([&] { return showsEmptyBoard(*p); }))
            return fail(error, u"the board is not cleared under \"Game Over\""_s, *p);
    }
    return true;
}

bool chat(XPlayer &from, XPlayer &to, const QString &text, QString *error)
{
    // Both counts are taken before anything is typed; taken later, they could already include the
    // new line and the waits would ask for one too many. A session must be open, as success is
    // judged by one more line in each log.
    const qsizetype fromLines = from.file(u"GRWLOG.TXT"_s).count("\r\n");
    const qsizetype toLines = to.file(u"GRWLOG.TXT"_s).count("\r\n");
    // The click puts the focus into the input field, which transcript() or a click elsewhere may
    // have taken away.
    if (!from.click(from.mainWindow(), layout::kChatSend) || !from.type(from.mainWindow(), text) ||
        !from.key(from.mainWindow(), u"Return"_s))
        return fail(error, u"could not type the chat line"_s, from);
    if (!from.waitLogLines(int(fromLines + 1)))
        return fail(error, u"the sent line is not logged"_s, from);
    if (!to.waitLogLines(int(toLines + 1)))
        return fail(error, u"the received line is not logged"_s, to);
    return true;
}

// Expects exit code 0; a crash or a game that stays open arrives here as -1. After success the
// main window is forgotten and startGame may be called again.
bool done(XPlayer &player, QString *error)
{
    if (!player.click(player.mainWindow(), layout::kDoneButton))
        return fail(error, u"could not click Done"_s, player);
    const int status = player.waitForGameExit();
    if (status != 0)
        return fail(error, u"the game ended with %1 after Done"_s.arg(status), player);
    return true;
}

} // namespace testsupport
