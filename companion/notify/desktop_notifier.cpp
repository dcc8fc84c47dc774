/*
 * Puts a notice on the user's desktop without waiting for the service's replies. The first send()
 * opens a connection of its own to the session bus and asks how the service reads bodies; the
 * notice is parked meanwhile and goes to deliver() when the answer arrives. Replies come back
 * through pending-call watchers, so a running event loop is needed. When a step fails the notice
 * is dropped, and failed() says why on stderr the first time.
 */
#include "companion/notify/desktop_notifier.h"

#include "companion/net/status_line.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>

#include <sys/stat.h>

namespace notify {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kConnectionName = QStringLiteral("gridwick-irc-notices");

} // namespace

DesktopNotifier::DesktopNotifier(EnvLookup env, QObject *parent)
    : QObject(parent), m_env(std::move(env))
{
}

DesktopNotifier::~DesktopNotifier()
{
    if (m_connection)
        QDBusConnection::disconnectFromBus(*m_connection);
}

std::optional<QString> DesktopNotifier::sessionBusAddress(const EnvLookup &env)
{
    if (const std::optional<QString> address = env("DBUS_SESSION_BUS_ADDRESS");
        address && !address->isEmpty())
        return *address;
    if (const std::optional<QString> dir = env("XDG_RUNTIME_DIR"); dir && !dir->isEmpty()) {
        const QString socket = *dir + QStringLiteral("/bus");
        // An existing socket is required: a missing path or a plain file under that name gives no
        // address, and send() then reports that there is no session bus.
        struct stat st = {};
        if (::stat(QFile::encodeName(socket).constData(), &st) == 0 && S_ISSOCK(st.st_mode))
            return QStringLiteral("unix:path=") + socket;
    }
    return std::nullopt;
}

void DesktopNotifier::send(const Notice &notice)
{
    if (!m_connection) {
        const std::optional<QString> address = sessionBusAddress(m_env);
        if (!address) {
            failed(QStringLiteral("no session bus"));
            return;
        }
        const QDBusConnection bus = QDBusConnection::connectToBus(*address, kConnectionName);
        if (!bus.isConnected()) {
            const QString why = bus.lastError().message();
            // Frees the name, so that the next send() can try a new connection under it;
            // m_connection stays empty until one succeeds.
            QDBusConnection::disconnectFromBus(kConnectionName);
            failed(why.isEmpty() ? QStringLiteral("cannot reach the session bus") : why);
            return;
        }
        m_connection = kConnectionName;
    }
    // Set means that the service has answered, whether yes or no; the value itself matters in
    // deliver().
    if (m_markup) {
        deliver(notice);
        return;
    }
    // First ask whether bodies are read as markup; the latest notice waits for the answer.
    m_waiting = notice;
    // With the question already out, the newer notice has just replaced the waiting one: of two
    // sent before the answer, the second is shown.
    if (m_asking)
        return;
    m_asking = true;
    const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                            QStringLiteral("GetCapabilities"));
    auto *watcher =
        new QDBusPendingCallWatcher(QDBusConnection(*m_connection).asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        m_asking = false;
        const QDBusPendingReply<QStringList> reply = *w;
        const std::optional<Notice> waiting = std::exchange(m_waiting, std::nullopt);
        // The waiting notice is lost here, but m_markup stays unset, so the next send() asks
        // again.
        if (reply.isError()) {
            failed(reply.error().message());
            return;
        }
        m_markup = reply.value().contains(QStringLiteral("body-markup"));
        if (waiting)
            deliver(*waiting);
    });
}

void DesktopNotifier::deliver(const Notice &notice)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Both callers have made sure that m_markup is set. Escaped, "<b>" arrives as "&lt;b&gt;" and
    // is shown as typed.
    const QString body = *m_markup ? notice.body.toHtmlEscaped() : notice.body;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("gridwick"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1))); // normal
    // m_lastId names the notice to replace, 0 while there is none; the -1 leaves the display time
    // to the service.
    call << QStringLiteral("IRC Gridwick") << m_lastId << QStringLiteral("gridwick")
         << notice.summary << body << QStringList() << hints << -1;
    auto *watcher =
        new QDBusPendingCallWatcher(QDBusConnection(*m_connection).asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError())
            failed(reply.error().message());
        else
            m_lastId = reply.value();
    });
}

void DesktopNotifier::failed(const QString &why)
{
    // Once: stderr has every notice anyway.
    if (m_unreachable)
        return;
    m_unreachable = true;
    statusLine(QStringLiteral("desktop notices are not shown: ") + why);
}

} // namespace notify
