#include "platform/window_chrome.h"

#include "platform/window_chrome_detail.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// The Motif window manager hints (_MOTIF_WM_HINTS): flags, functions, decorations, input
// mode, status.
constexpr std::uint32_t kHintFunctions = 1u << 0;
constexpr std::uint32_t kHintDecorations = 1u << 1;
constexpr std::uint32_t kFunctionMove = 1u << 2;
constexpr std::uint32_t kFunctionMinimise = 1u << 3;
constexpr std::uint32_t kFunctionClose = 1u << 5;
constexpr std::uint32_t kDecorBorder = 1u << 1;
constexpr std::uint32_t kDecorTitle = 1u << 3;
constexpr std::uint32_t kDecorMenu = 1u << 4;
constexpr std::uint32_t kDecorMinimise = 1u << 5;

// What a window asks of the window manager beyond Qt's own flags. Qt's xcb plugin writes
// only the functions hint for a title without buttons (the window manager then draws its
// default buttons), offers the maximise function whenever a minimise or close button is
// asked for, and never writes _NET_WM_STATE_SKIP_TASKBAR. So these are written by us on
// the native window, each time before it is mapped.
class ChromeKeeper : public QObject
{
    Q_OBJECT
public:
    explicit ChromeKeeper(QWidget *window) : QObject(window), m_window(window)
    {
        setObjectName(QStringLiteral("platform_window_chrome"));
        window->installEventFilter(this);
    }

    static ChromeKeeper *of(QWidget *window)
    {
        if (auto *k = window->findChild<ChromeKeeper *>(QStringLiteral("platform_window_chrome"),
                                                        Qt::FindDirectChildrenOnly))
            return k;
        return new ChromeKeeper(window);
    }

    void setMotif(std::uint32_t functions, std::uint32_t decorations)
    {
        m_hasMotif = true;
        m_functions = functions;
        m_decorations = decorations;
        writeMotif();
    }

    void setSkipTaskbar()
    {
        m_skipTaskbar = true;
        writeSkipTaskbar();
    }

    // Qt rewrites the Motif hints whenever a native window's flags change.
    void rewriteMotif() { writeMotif(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A widget's show event comes after its native window exists and before it is
        // mapped; a window manager removes _NET_WM_STATE when a window is withdrawn, so each
        // showing needs it again.
        if (watched == m_window && event->type() == QEvent::Show) {
            writeMotif();
            writeSkipTaskbar();
            // Shown again soon after a hide, the window manager may handle the withdrawal
            // only now, and drop the state just written with it. Once mapped, ask again: the
            // request reaches the window manager after the map, so after it has taken the
            // window over.
            if (m_skipTaskbar)
                QMetaObject::invokeMethod(this, &ChromeKeeper::writeSkipTaskbar,
                                          Qt::QueuedConnection);
        }
        return false;
    }

private:
    struct X11
    {
        xcb_connection_t *connection = nullptr;
        xcb_window_t window = 0;
        xcb_window_t root = 0;
    };

    X11 x11() const
    {
        X11 x;
        if (!m_window || QGuiApplication::platformName() != QLatin1String("xcb"))
            return x;
        const auto *app = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        const QWindow *handle = m_window->windowHandle();
        if (!app || !handle || !app->connection())
            return x;
        x.connection = app->connection();
        x.window = xcb_window_t(handle->winId());
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x.connection)).data;
        x.root = screen ? screen->root : 0;
        return x;
    }

    static xcb_atom_t atom(xcb_connection_t *c, const char *name)
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }

    void writeMotif() const
    {
        const X11 x = x11();
        if (!m_hasMotif || !x.connection)
            return;
        const xcb_atom_t hints = atom(x.connection, "_MOTIF_WM_HINTS");
        const std::array<std::uint32_t, 5> value = {kHintFunctions | kHintDecorations, m_functions,
                                                    m_decorations, 0, 0};
        xcb_change_property(x.connection, XCB_PROP_MODE_REPLACE, x.window, hints, hints, 32,
                            std::uint32_t(value.size()), value.data());
        xcb_flush(x.connection);
    }

    void writeSkipTaskbar() const
    {
        const X11 x = x11();
        if (!m_skipTaskbar || !x.connection)
            return;
        xcb_connection_t *c = x.connection;
        const xcb_atom_t state = atom(c, "_NET_WM_STATE");
        const xcb_atom_t skip = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
        if (m_window->windowHandle()->isVisible()) {
            // Mapped: the window manager owns the property and takes a request instead.
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = x.window;
            message.type = state;
            message.data.data32[0] = 1; // _NET_WM_STATE_ADD
            message.data.data32[1] = skip;
            message.data.data32[3] = 1; // from a normal application
            xcb_send_event(c, 0, x.root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char *>(&message));
            xcb_flush(c);
            return;
        }
        // Unmapped: Qt adds its own states to what the property holds when it maps the window.
        std::vector<xcb_atom_t> atoms;
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, x.window, state, XCB_ATOM_ATOM, 0, 1024), nullptr);
        if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto *data = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
            atoms.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        for (const xcb_atom_t a : atoms) {
            if (a == skip)
                return;
        }
        atoms.push_back(skip);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.window, state, XCB_ATOM_ATOM, 32,
                            std::uint32_t(atoms.size()), atoms.data());
        xcb_flush(c);
    }

    QPointer<QWidget> m_window;
    bool m_hasMotif = false;
    std::uint32_t m_functions = 0;
    std::uint32_t m_decorations = 0;
    bool m_skipTaskbar = false;
};

// The flags a caller may have set before, which the chrome must not drop.
Qt::WindowFlags keptFlags(const QWidget *window)
{
    return window->windowFlags() & (Qt::WindowStaysOnTopHint | Qt::WindowStaysOnBottomHint);
}

} // namespace

void setTitleAndBorderOnly(QWidget *window)
{
    window->setWindowFlags(keptFlags(window) | Qt::Dialog | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint);
    // Moving is the one function: no close, minimise or maximise.
    ChromeKeeper::of(window)->setMotif(kFunctionMove, kDecorBorder | kDecorTitle);
}

void setMinimiseWithoutMaximise(QWidget *window)
{
    window->setWindowFlags(keptFlags(window) | Qt::Window | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    ChromeKeeper::of(window)->setMotif(kFunctionMove | kFunctionMinimise | kFunctionClose,
                                       kDecorBorder | kDecorTitle | kDecorMenu | kDecorMinimise);
}

void keepOutOfTaskbar(QWidget *window)
{
    ChromeKeeper::of(window)->setSkipTaskbar();
}

void rewriteChromeAfterFlagChange(QWidget *window)
{
    if (auto *k = window->findChild<ChromeKeeper *>(QStringLiteral("platform_window_chrome"),
                                                    Qt::FindDirectChildrenOnly))
        k->rewriteMotif();
}

} // namespace platform

#include "window_chrome.moc"
