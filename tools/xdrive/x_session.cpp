#include "xdrive/xdrive.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace xdrive {

namespace {

// A reply that frees itself.
template <typename T> struct Reply
{
    T *p = nullptr;
    explicit Reply(T *reply) : p(reply) {}
    ~Reply() { std::free(p); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

quint32 windowId(const QString &window)
{
    return window.toUInt();
}
QString windowName(quint32 id)
{
    return QString::number(id);
}

} // namespace

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // A short turn of the event loop: the players' output is read meanwhile.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void startsWithNoSignalBlocked(QProcess &process)
{
    // A signal mask survives exec: a blocked SIGTERM would make terminate() a no-op.
    process.setChildProcessModifier([] {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    });
}

int place::cellIndex(const QString &name)
{
    static const QStringList names = {
        QStringLiteral("TSL"), QStringLiteral("TSC"), QStringLiteral("TSR"),
        QStringLiteral("MSL"), QStringLiteral("MSC"), QStringLiteral("MSR"),
        QStringLiteral("BSL"), QStringLiteral("BSC"), QStringLiteral("BSR")};
    return int(names.indexOf(name));
}

XSession::XSession() = default;

XSession::~XSession()
{
    if (m_connection) {
        // On a display that is not ours, the spare key codes go back to holding nothing.
        const xcb_keysym_t none[8] = {};
        for (quint8 keycode : m_mappedKeycodes) {
            Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
                m_connection, xcb_get_keyboard_mapping(m_connection, keycode, 1), nullptr));
            if (map && map->keysyms_per_keycode <= 8)
                xcb_change_keyboard_mapping(m_connection, 1, keycode, map->keysyms_per_keycode,
                                            none);
        }
        xcb_flush(m_connection);
        xcb_disconnect(m_connection);
    }
    for (QProcess *p : {&m_wm, &m_xvfb}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
}

bool XSession::start(QString *error, QSize screen)
{
    // -displayfd: the server picks a free display and writes its number once it is ready.
    startsWithNoSignalBlocked(m_xvfb);
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"),
                  QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()),
                  QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!m_xvfb.waitForStarted(10000)) {
        *error = QStringLiteral("Xvfb does not start: ") + m_xvfb.errorString();
        return false;
    }
    QByteArray out;
    const QDeadlineTimer deadline(20000);
    while (!out.contains('\n') && !deadline.hasExpired()) {
        if (!m_xvfb.waitForReadyRead(int(deadline.remainingTime())))
            break;
        out += m_xvfb.readAllStandardOutput();
    }
    const QByteArray number = out.trimmed();
    bool ok = false;
    number.toInt(&ok);
    if (!ok) {
        *error = QStringLiteral("Xvfb told no display: ") +
                 QString::fromLocal8Bit(m_xvfb.readAllStandardError());
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
    // No key repeats: on a loaded machine the release of a key can come late, and a Return
    // held down so would send a chat line twice.
    xcb_connection_t *c = connection();
    if (!c) {
        *error = QStringLiteral("cannot open the X display ") + m_display;
        return false;
    }
    const uint32_t off = XCB_AUTO_REPEAT_MODE_OFF;
    xcb_change_keyboard_control(c, XCB_KB_AUTO_REPEAT_MODE, &off);
    Reply<xcb_get_keyboard_control_reply_t> control(
        xcb_get_keyboard_control_reply(c, xcb_get_keyboard_control(c), nullptr));
    if (!control || control->global_auto_repeat != XCB_AUTO_REPEAT_MODE_OFF) {
        *error = QStringLiteral("cannot turn key repeat off on ") + m_display;
        return false;
    }
    return true;
}

bool XSession::attach(const QString &display, QString *error)
{
    m_display = display;
    m_attached = true;
    if (!connection()) {
        *error = QStringLiteral("cannot open the X display ") + display;
        return false;
    }
    return true;
}

bool XSession::startWindowManager(QString *error)
{
    m_wm.setProcessEnvironment(environment());
    m_wm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startsWithNoSignalBlocked(m_wm);
    m_wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!m_wm.waitForStarted(10000)) {
        *error = QStringLiteral("openbox does not start: ") + m_wm.errorString();
        return false;
    }
    // A window manager announces itself on the root window (_NET_SUPPORTING_WM_CHECK) as it
    // begins to start up; openbox publishes its client list near the end of its start-up,
    // just before it takes over the windows already there. Wait for both.
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        const Result r = run(QStringLiteral("xprop"),
                             {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK"),
                              QStringLiteral("_NET_CLIENT_LIST")});
        if (r.out.contains(QLatin1String("_NET_SUPPORTING_WM_CHECK(WINDOW): window id")) &&
            r.out.contains(QLatin1String("_NET_CLIENT_LIST(WINDOW)")))
            return true;
        if (m_wm.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    *error = QStringLiteral("openbox did not take over the display");
    return false;
}

bool XSession::hasWindowManager() const
{
    if (m_wm.state() == QProcess::Running)
        return true;
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c,
        xcb_get_property(c, 0, rootWindow(), atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0,
                         1),
        nullptr));
    return r && xcb_get_property_value_length(r.p) == 4;
}

QProcessEnvironment XSession::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(m_extraEnvironment);
#ifdef GRIDWICK_XCB_ASAN_SUPPRESSIONS
    // Sanitized builds: the X platform plugin's libraries are not ours to fix.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) +
                       QStringLiteral(":suppressions=" GRIDWICK_XCB_ASAN_SUPPRESSIONS));
#endif
    return env;
}

void XSession::setEnvironmentValue(const QString &name, const QString &value)
{
    m_extraEnvironment.insert(name, value);
}

XSession::Result XSession::run(const QString &program, const QStringList &args) const
{
    return runIn(environment(), program, args);
}

XSession::Result XSession::runIn(const QProcessEnvironment &env, const QString &program,
                                 const QStringList &args) const
{
    if (program == QLatin1String("xdotool")) {
        static const QStringList pointer = {
            QStringLiteral("mousemove"), QStringLiteral("mousemove_relative"),
            QStringLiteral("click"), QStringLiteral("mousedown"), QStringLiteral("mouseup")};
        for (const QString &arg : args)
            m_pointerCommands += pointer.contains(arg) ? 1 : 0;
    }
    QProcess p;
    p.setProcessEnvironment(env);
    startsWithNoSignalBlocked(p);
    p.start(program, args);
    Result r;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return r;
}

// ---- The X connection

xcb_connection_t *XSession::connection() const
{
    if (m_connection && xcb_connection_has_error(m_connection)) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
    }
    if (!m_connection && !m_display.isEmpty()) {
        xcb_connection_t *c = xcb_connect(m_display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return nullptr;
        }
        m_connection = c;
    }
    return m_connection;
}

quint32 XSession::atom(const char *name) const
{
    xcb_connection_t *c = connection();
    if (!c)
        return XCB_ATOM_NONE;
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
    return r ? quint32(r->atom) : quint32(XCB_ATOM_NONE);
}

quint32 XSession::rootWindow() const
{
    xcb_connection_t *c = connection();
    return c ? xcb_setup_roots_iterator(xcb_get_setup(c)).data->root : 0;
}

namespace {

QByteArray propertyBytes(xcb_connection_t *c, quint32 window, quint32 property, quint32 type)
{
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
    if (!r || r->type == XCB_ATOM_NONE)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(r.p)),
                      xcb_get_property_value_length(r.p));
}

std::optional<quint32> cardinal(xcb_connection_t *c, quint32 window, quint32 property)
{
    const QByteArray v = propertyBytes(c, window, property, XCB_ATOM_CARDINAL);
    if (v.size() < 4)
        return std::nullopt;
    quint32 value;
    std::memcpy(&value, v.constData(), 4);
    return value;
}

bool viewable(xcb_connection_t *c, quint32 window)
{
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

QList<quint32> children(xcb_connection_t *c, quint32 window)
{
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    QList<quint32> out;
    if (!r)
        return out;
    const xcb_window_t *w = xcb_query_tree_children(r.p);
    for (int i = 0; i < xcb_query_tree_children_length(r.p); ++i)
        out.append(w[i]);
    return out;
}

} // namespace

QString XSession::windowTitle(const QString &window) const
{
    xcb_connection_t *c = connection();
    if (!c)
        return {};
    const QByteArray utf8 =
        propertyBytes(c, windowId(window), atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    if (!utf8.isEmpty())
        return QString::fromUtf8(utf8);
    return QString::fromLatin1(propertyBytes(c, windowId(window), XCB_ATOM_WM_NAME, XCB_ATOM_ANY));
}

bool XSession::isViewable(const QString &window) const
{
    xcb_connection_t *c = connection();
    return c && viewable(c, windowId(window));
}

QList<std::pair<QString, QString>> XSession::windowsOf(qint64 pid) const
{
    QList<std::pair<QString, QString>> out;
    xcb_connection_t *c = connection();
    if (!c || pid <= 0)
        return out;
    const quint32 pidAtom = atom("_NET_WM_PID");
    // Depth first in stacking order, bottom to top; a window manager's frames hold the
    // programs' windows one level down.
    std::function<void(quint32, int)> walk = [&](quint32 parent, int depth) {
        for (quint32 w : children(c, parent)) {
            if (!viewable(c, w))
                continue;
            if (cardinal(c, w, pidAtom) == std::optional<quint32>(quint32(pid))) {
                const QString t = windowTitle(windowName(w));
                if (!t.isEmpty())
                    out.append({windowName(w), t});
            } else if (depth < 3) {
                walk(w, depth + 1);
            }
        }
    };
    walk(rootWindow(), 0);
    return out;
}

QString XSession::findWindow(qint64 pid, const QString &title) const
{
    const auto windows = windowsOf(pid);
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (it->second == title)
            return it->first;
    }
    return {};
}

QString XSession::waitForWindow(qint64 pid, const QString &title, int timeoutMs) const
{
    QString id;
    waitUntil([&] { return !(id = findWindow(pid, title)).isEmpty(); }, timeoutMs);
    return id;
}

bool XSession::waitForWindowGone(const QString &window, int timeoutMs) const
{
    return waitUntil([&] { return !isViewable(window); }, timeoutMs);
}

QString XSession::findWindow(const QString &nameRegex, bool onlyVisible) const
{
    QStringList args = {QStringLiteral("search")};
    if (onlyVisible)
        args << QStringLiteral("--onlyvisible");
    args << QStringLiteral("--name") << nameRegex;
    const Result r = run(QStringLiteral("xdotool"), args);
    const QStringList ids = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return ids.isEmpty() ? QString() : ids.first().trimmed();
}

QString XSession::property(const QString &window, const QString &name) const
{
    const QStringList which = window == QLatin1String("root")
                                  ? QStringList{QStringLiteral("-root")}
                                  : QStringList{QStringLiteral("-id"), window};
    return run(QStringLiteral("xprop"), which + QStringList{name}).out.trimmed();
}

QRect XSession::geometry(const QString &window) const
{
    xcb_connection_t *c = connection();
    if (!c)
        return {};
    const quint32 w = windowId(window);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!g)
        return {};
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, w, rootWindow(), 0, 0), nullptr));
    if (!t)
        return {};
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

quint32 XSession::frameOf(quint32 window) const
{
    // The ancestor that is a child of the root window: the frame under a window manager, the
    // window itself without one.
    xcb_connection_t *c = connection();
    const quint32 root = rootWindow();
    quint32 w = window;
    for (int i = 0; c && i < 8; ++i) {
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!r || r->parent == root || r->parent == 0)
            break;
        w = r->parent;
    }
    return w;
}

QRect XSession::frameGeometry(const QString &window) const
{
    return geometry(windowName(frameOf(windowId(window))));
}

// ---- Input

bool XSession::buttonsUp() const
{
    // A window manager that focuses on a click holds the pointer (a grab that freezes it) until
    // it has done so, and then hands the press on to the program. Keys typed meanwhile are not
    // held: they would reach the program before the click. The release is handled only once
    // the pointer runs again, after the press has gone on: no button down means both have.
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    constexpr uint16_t kButtons = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 |
                                  XCB_KEY_BUT_MASK_BUTTON_3 | XCB_KEY_BUT_MASK_BUTTON_4 |
                                  XCB_KEY_BUT_MASK_BUTTON_5;
    return waitUntil([&] {
        Reply<xcb_query_pointer_reply_t> p(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, rootWindow()), nullptr));
        return !p || (p->mask & kButtons) == 0;
    });
}

bool XSession::click(const QString &window, int x, int y) const
{
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x),
                QString::number(y), QStringLiteral("click"), QStringLiteral("1")})
                   .exitCode == 0 &&
           buttonsUp();
}

bool XSession::clickTwips(const QString &window, QPoint twips, int count) const
{
    const QPoint px = toPixels(twips);
    QStringList args = {
        QStringLiteral("mousemove"), QStringLiteral("--window"), window,
        QString::number(px.x()),     QString::number(px.y()),    QStringLiteral("click")};
    if (count > 1)
        args << QStringLiteral("--repeat") << QString::number(count) << QStringLiteral("--delay")
             << QStringLiteral("80");
    args << QStringLiteral("1");
    return run(QStringLiteral("xdotool"), args).exitCode == 0 && buttonsUp();
}

bool XSession::activate(const QString &window) const
{
    // windowactivate asks the window manager (_NET_ACTIVE_WINDOW); with none there, the
    // focus is set directly.
    const QString how =
        hasWindowManager() ? QStringLiteral("windowactivate") : QStringLiteral("windowfocus");
    return run(QStringLiteral("xdotool"), {how, QStringLiteral("--sync"), window}).exitCode == 0;
}

bool XSession::pingWindow(const QString &window) const
{
    // _NET_WM_PING: the program answers on the root window once it has handled everything the
    // server sent it before, a new keyboard map included.
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    const quint32 root = rootWindow();
    // Qt answers with StructureNotify, the EWMH text says SubstructureNotify: listen for both.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const quint32 ping = atom("_NET_WM_PING");
    const quint32 protocols = atom("WM_PROTOCOLS");
    const quint32 stamp = quint32(QDateTime::currentMSecsSinceEpoch() & 0x7fffffff);
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = windowId(window);
    ev.type = protocols;
    ev.data.data32[0] = ping;
    ev.data.data32[1] = stamp;
    ev.data.data32[2] = windowId(window);
    xcb_send_event(c, 0, windowId(window), XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char *>(&ev));
    xcb_flush(c);
    bool answered = false;
    waitUntil(
        [&] {
            while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    const auto *m = reinterpret_cast<xcb_client_message_event_t *>(e);
                    answered = answered || (m->type == protocols && m->data.data32[0] == ping &&
                                            m->data.data32[1] == stamp);
                }
                std::free(e);
            }
            return answered || xcb_connection_has_error(c);
        },
        10000);
    const uint32_t none = 0;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &none);
    xcb_flush(c);
    return answered;
}

bool XSession::mapLetters(const QString &text, bool *changed) const
{
    // xdotool's own way with a letter the map lacks (binding a spare key code for one press
    // and unbinding it at once) lets a program that reads the map late lose or reorder
    // letters. So every such letter gets a spare key code of its own, on both levels, kept
    // there; xdotool then finds it in the map like any letter.
    *changed = false;
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    const xcb_setup_t *setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, xcb_keycode_t(first), uint8_t(count)), nullptr));
    if (!map)
        return false;
    const int perCode = map->keysyms_per_keycode;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map.p);
    QList<int> spare;
    QSet<xcb_keysym_t> present;
    for (int k = 0; k < count; ++k) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i)
            empty = empty && syms[k * perCode + i] == 0;
        if (empty && !m_mappedKeycodes.contains(quint8(first + k)))
            spare.append(first + k);
        else if (!empty)
            present.insert(syms[k * perCode]); // typed without a modifier
    }
    // Latin-1 letters are their own keysyms; the rest are 0x01000000 + the code point.
    auto keysymOf = [](uint u) { return u <= 0xff ? xcb_keysym_t(u) : 0x01000000u + u; };
    const QList<uint> letters = text.toUcs4();
    for (uint u : letters) {
        if (u < 0x80 || m_mappedLetters.contains(u) || present.contains(keysymOf(u)))
            continue;
        int keycode = -1;
        if (!spare.isEmpty()) {
            keycode = spare.takeLast();
        } else {
            // All taken: the oldest letter that this text does not need gives up its key.
            for (qsizetype i = 0; i < m_mappedLetters.size() && keycode < 0; ++i) {
                if (!letters.contains(m_mappedLetters[i])) {
                    keycode = m_mappedKeycodes[i];
                    present.remove(keysymOf(m_mappedLetters[i]));
                    m_mappedKeycodes.removeAt(i);
                    m_mappedLetters.removeAt(i);
                }
            }
        }
        if (keycode < 0)
            return false;
        const QList<xcb_keysym_t> row(perCode, keysymOf(u));
        xcb_change_keyboard_mapping(c, 1, xcb_keycode_t(keycode), uint8_t(perCode),
                                    row.constData());
        m_mappedKeycodes.append(quint8(keycode));
        m_mappedLetters.append(u);
        present.insert(keysymOf(u));
        *changed = true;
    }
    // A round trip: the map has changed when this returns.
    Reply<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return bool(r);
}

bool XSession::addToKeyboard(const QString &letters) const
{
    bool changed = false;
    return mapLetters(letters, &changed);
}

bool XSession::typeText(const QString &window, const QString &text) const
{
    bool changed = false;
    if (!mapLetters(text, &changed) || !activate(window))
        return false;
    // The program types a letter by the map it read last: it must have the new one first.
    if (changed && !pingWindow(window))
        return false;
    // xdotool reads the text in the locale's encoding: UTF-8, whatever ours is.
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    return runIn(env, QStringLiteral("xdotool"),
                 {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                  QStringLiteral("--"), text})
               .exitCode == 0;
}

bool XSession::key(const QString &window, const QString &keys) const
{
    if (!activate(window))
        return false;
    QStringList args = {QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("40")};
    args += keys.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return run(QStringLiteral("xdotool"), args).exitCode == 0;
}

bool XSession::closeWindow(const QString &window) const
{
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    if (hasWindowManager()) {
        // _NET_CLOSE_WINDOW: the window manager closes it as its own close button does.
        ev.window = windowId(window);
        ev.type = atom("_NET_CLOSE_WINDOW");
        ev.data.data32[0] = XCB_CURRENT_TIME;
        ev.data.data32[1] = 2; // from a pager: a direct request of the user
        xcb_send_event(c, 0, rootWindow(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&ev));
    } else {
        ev.window = windowId(window);
        ev.type = atom("WM_PROTOCOLS");
        ev.data.data32[0] = atom("WM_DELETE_WINDOW");
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, windowId(window), XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&ev));
    }
    // A round trip: the request has reached the server when this returns.
    Reply<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return bool(r);
}

bool XSession::moveWindow(const QString &window, int x, int y) const
{
    auto moveTo = [&](QPoint to) {
        return run(QStringLiteral("xdotool"),
                   {QStringLiteral("windowmove"), QStringLiteral("--sync"), window,
                    QString::number(to.x()), QString::number(to.y())})
                   .exitCode == 0;
    };
    const QPoint target(x, y);
    const QRect before = frameGeometry(window);
    if (before.topLeft() == target)
        return true;
    if (before.isEmpty() || !moveTo(target))
        return false;
    // Window managers differ in what a move's x,y means (the frame's corner or the window's):
    // once the window has moved, correct by what it did.
    QRect now;
    waitUntil([&] { return (now = frameGeometry(window)) != before || !isViewable(window); }, 5000);
    if (now.isEmpty())
        return false;
    if (now.topLeft() != target && !moveTo(target * 2 - now.topLeft()))
        return false;
    return waitUntil([&] { return frameGeometry(window).topLeft() == target; }, 5000);
}

QStringList XSession::openMenus(qint64 pid) const
{
    QList<std::pair<int, QString>> menus;
    xcb_connection_t *c = connection();
    if (!c || pid <= 0)
        return {};
    const quint32 pidAtom = atom("_NET_WM_PID");
    const quint32 typeAtom = atom("_NET_WM_WINDOW_TYPE");
    const quint32 tooltipType = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
    // A menu is a window of the program that the window manager leaves alone
    // (override-redirect), and no tooltip, which is such a window too.
    for (quint32 w : children(c, rootWindow())) {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE || !a->override_redirect ||
            cardinal(c, w, pidAtom) != std::optional<quint32>(quint32(pid)))
            continue;
        const QByteArray types = propertyBytes(c, w, typeAtom, XCB_ATOM_ATOM);
        bool isMenu = true;
        for (qsizetype i = 0; i + 4 <= types.size(); i += 4) {
            quint32 type;
            std::memcpy(&type, types.constData() + i, 4);
            isMenu = isMenu && type != tooltipType;
        }
        if (isMenu)
            menus.append({geometry(windowName(w)).x(), windowName(w)});
    }
    std::stable_sort(menus.begin(), menus.end(),
                     [](const auto &l, const auto &r) { return l.first < r.first; });
    QStringList out;
    for (const auto &m : menus)
        out.append(m.second);
    return out;
}

bool XSession::clickMenuItem(qint64 pid, int level, int index, int count) const
{
    QStringList menus;
    if (!waitUntil([&] { return (menus = openMenus(pid)).size() >= level; }))
        return false;
    const QString menu = menus.last();
    const QRect r = geometry(menu);
    if (r.isEmpty() || count <= 0)
        return false;
    // Items of one height, no separators: the menu's height split evenly, less its frame of
    // a few pixels at the top and bottom.
    constexpr int kFrame = 3;
    const int itemHeight = (r.height() - 2 * kFrame) / count;
    const int y = kFrame + itemHeight * index + itemHeight / 2;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Only while the menu is there: a click where it was would reach the window below.
        if (!isViewable(menu))
            break;
        // Onto the item first (a menu takes a release only after the pointer has moved), then
        // click.
        if (run(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QStringLiteral("--window"), menu,
                 QString::number(r.width() / 2), QString::number(y), QStringLiteral("click"),
                 QStringLiteral("1")})
                    .exitCode != 0 ||
            !buttonsUp())
            return false;
        // The effect: the menus closed (an item chosen) or one more opened (a submenu).
        if (waitUntil([&] { return openMenus(pid).size() != menus.size(); },
                      attempt < 4 ? 5000 : kLongWait))
            return true;
    }
    return openMenus(pid).size() != menus.size();
}

bool XSession::chooseMenuItem(const QString &mainWindow, qint64 pid, MenuItem item) const
{
    // "Menu" clicked again while no menu opens: a click can come before the window takes it.
    bool open = false;
    for (int attempt = 0; attempt < 5 && !open; ++attempt) {
        if (!clickTwips(mainWindow, middle(place::kMenuButton)))
            return false;
        open = waitUntil([&] { return !openMenus(pid).isEmpty(); }, attempt < 4 ? 5000 : kLongWait);
    }
    // Eight items of one height, no separators.
    return open && clickMenuItem(pid, 1, int(item), 8);
}

// ---- The clipboard

quint32 XSession::ownWindow() const
{
    xcb_connection_t *c = connection();
    if (!c)
        return 0;
    if (m_ownWindow == 0) {
        const xcb_window_t w = xcb_generate_id(c);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, rootWindow(), -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        xcb_flush(c);
        m_ownWindow = w;
    }
    return m_ownWindow;
}

bool XSession::waitForEvent(const std::function<bool(const void *event)> &match,
                            int timeoutMs) const
{
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    bool matched = false;
    waitUntil(
        [&] {
            while (!matched) {
                xcb_generic_event_t *e = xcb_poll_for_event(c);
                if (!e)
                    break;
                if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                    // Someone asks for the clipboard while this session holds it: there is
                    // nothing to give.
                    const auto *req = reinterpret_cast<xcb_selection_request_event_t *>(e);
                    xcb_selection_notify_event_t no;
                    std::memset(&no, 0, sizeof no);
                    no.response_type = XCB_SELECTION_NOTIFY;
                    no.time = req->time;
                    no.requestor = req->requestor;
                    no.selection = req->selection;
                    no.target = req->target;
                    no.property = XCB_ATOM_NONE;
                    xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT,
                                   reinterpret_cast<const char *>(&no));
                    xcb_flush(c);
                }
                matched = match(e);
                std::free(e);
            }
            return matched || xcb_connection_has_error(c);
        },
        timeoutMs);
    return matched;
}

std::optional<QString> XSession::clipboardText() const
{
    xcb_connection_t *c = connection();
    const quint32 own = ownWindow();
    if (!c || !own)
        return std::nullopt;
    const quint32 clipboard = atom("CLIPBOARD");
    const quint32 utf8 = atom("UTF8_STRING");
    const quint32 into = atom("GRIDWICK_XDRIVE_CLIPBOARD");
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE || owner->owner == own)
        return std::nullopt;
    xcb_delete_property(c, own, into);
    xcb_convert_selection(c, own, clipboard, utf8, into, XCB_CURRENT_TIME);
    xcb_flush(c);
    bool given = false;
    if (!waitForEvent(
            [&](const void *event) {
                const auto *e = static_cast<const xcb_generic_event_t *>(event);
                if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
                    return false;
                const auto *n = static_cast<const xcb_selection_notify_event_t *>(event);
                if (n->requestor != own || n->selection != clipboard)
                    return false;
                given = n->property == into;
                return true;
            },
            10000) ||
        !given)
        return std::nullopt;
    // The text at once, whole (no transfer in parts: the tests copy short texts).
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 1, own, into, XCB_ATOM_ANY, 0, 1 << 20), nullptr));
    if (!r || r->type != utf8 || r->bytes_after != 0)
        return std::nullopt;
    return QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(r.p)),
                             xcb_get_property_value_length(r.p));
}

std::optional<QString> XSession::copyText(const QString &window, QPoint twips, int timeoutMs) const
{
    xcb_connection_t *c = connection();
    const quint32 own = ownWindow();
    if (!c || !own)
        return std::nullopt;
    // The session holds the clipboard first, so that a text there is this copy's, never an
    // older one.
    const quint32 clipboard = atom("CLIPBOARD");
    xcb_set_selection_owner(c, own, clipboard, XCB_CURRENT_TIME);
    Reply<xcb_get_selection_owner_reply_t> held(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
    if (!held || held->owner != own)
        return std::nullopt;
    if (!clickTwips(window, twips) || !key(window, QStringLiteral("ctrl+a ctrl+c")))
        return std::nullopt;
    const bool taken = waitUntil(
        [&] {
            waitForEvent([](const void *) { return false; }, 0); // answers requests meanwhile
            Reply<xcb_get_selection_owner_reply_t> o(
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
            return o && o->owner != own && o->owner != XCB_WINDOW_NONE;
        },
        timeoutMs);
    return taken ? clipboardText() : std::nullopt;
}

// ---- Pictures

QImage XSession::grab(quint32 drawable, QRect rect) const
{
    xcb_connection_t *c = connection();
    if (!c || rect.isEmpty())
        return {};
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(rect.x()), int16_t(rect.y()),
                      uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
        nullptr));
    if (!r || (r->depth != 24 && r->depth != 32))
        return {};
    // 24 and 32 bit deep windows come as 32 bits per pixel, 0xAARRGGBB in host order.
    const int length = xcb_get_image_data_length(r.p);
    if (length < rect.width() * rect.height() * 4)
        return {};
    QImage image(xcb_get_image_data(r.p), rect.width(), rect.height(), rect.width() * 4,
                 QImage::Format_RGB32);
    return image.copy();
}

QImage XSession::grabWindow(const QString &window, bool withFrame) const
{
    xcb_connection_t *c = connection();
    if (!c)
        return {};
    const quint32 w = withFrame ? frameOf(windowId(window)) : windowId(window);
    const QRect onScreen = geometry(windowName(w));
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Only the part on the screen can be read.
    const QRect visible =
        onScreen.intersected(QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
    if (visible.isEmpty())
        return {};
    QImage part = grab(w, visible.translated(-onScreen.topLeft()));
    if (part.isNull() || visible == onScreen)
        return part;
    QImage whole(onScreen.size(), QImage::Format_RGB32);
    whole.fill(Qt::black);
    for (int y = 0; y < part.height(); ++y)
        std::memcpy(whole.scanLine(y + visible.y() - onScreen.y()) +
                        4 * (visible.x() - onScreen.x()),
                    part.constScanLine(y), size_t(part.width()) * 4);
    return whole;
}

QImage XSession::grabScreen(QRect rect) const
{
    xcb_connection_t *c = connection();
    if (!c)
        return {};
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const QRect all(0, 0, screen->width_in_pixels, screen->height_in_pixels);
    return grab(screen->root, rect.isEmpty() ? all : rect.intersected(all));
}

bool XSession::saveScreenshot(const QString &window, const QString &path) const
{
    const QImage image = window == QLatin1String("root") ? grabScreen() : grabWindow(window, true);
    return !image.isNull() && image.save(path, "PNG");
}

QColor XSession::pixelTwips(const QString &window, QPoint twips) const
{
    const QImage image = grabWindow(window);
    const QPoint px = toPixels(twips);
    if (image.isNull() || !image.rect().contains(px))
        return {};
    return image.pixelColor(px);
}

int XSession::countColour(const QString &window, const QRect &twipsRect, QRgb colour) const
{
    const QImage image = grabWindow(window);
    if (image.isNull())
        return -1;
    const QRect area = QRect(toPixels(twipsRect.topLeft()),
                             QSize(toPixels(twipsRect.width()), toPixels(twipsRect.height())))
                           .intersected(image.rect());
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x)
            n += (line[x] & 0xffffff) == (colour & 0xffffff) ? 1 : 0;
    }
    return n;
}

} // namespace xdrive
