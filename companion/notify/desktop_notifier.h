#pragma once

#include "companion/notify/connection_notices.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// Desktop notices over D-Bus, to the session's notification service
// (org.freedesktop.Notifications, as the freedesktop Desktop Notifications specification
// names it): Notify with the app name "IRC Gridwick", the icon and desktop entry "gridwick",
// each notice replacing the one before, so that "connected again" takes the place of the
// trouble it ends. Calls are asynchronous: nothing waits for the desktop.
//
// Only a session bus that is there is used: the one DBUS_SESSION_BUS_ADDRESS names, else the
// login's $XDG_RUNTIME_DIR/bus. Without either nothing is sent, and no bus daemon is started
// for it (libdbus would autolaunch one through dbus-launch, which outlives the client). The
// body is plain text; where the service reads markup in bodies (its capability
// "body-markup"), the text is escaped first, so that a server's words are never taken as
// markup (a link, a picture).
namespace notify {

class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    using EnvLookup = std::function<std::optional<QString>(const char *name)>;
    explicit DesktopNotifier(EnvLookup env, QObject *parent = nullptr);
    ~DesktopNotifier() override;

    void send(const Notice &notice);

    // The bus address a notice would go to, or nothing: for tests and the status line.
    static std::optional<QString> sessionBusAddress(const EnvLookup &env);

private:
    void deliver(const Notice &notice);
    void failed(const QString &why);

    EnvLookup m_env;
    std::optional<QString> m_connection; // the name of our connection once it is open
    bool m_unreachable = false;          // said once: no bus or no service
    std::optional<bool> m_markup;        // the service reads markup in bodies
    bool m_asking = false;               // GetCapabilities under way
    std::optional<Notice> m_waiting;     // the latest notice until the answer comes
    uint m_lastId = 0;
};

} // namespace notify
