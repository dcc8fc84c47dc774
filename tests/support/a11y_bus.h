#pragma once

// The accessibility bus read from outside, as a screen reader reads it: a session bus of the
// test's own (at-spi2-core's bus launcher starts behind it on demand) and a pyatspi reader
// (a11y_reader.py) that prints one program's events and tree. A program is read once it runs
// with DBUS_SESSION_BUS_ADDRESS set to address() and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace testsupport {

// The event types the reader hears.
inline const QString kA11yNameChanged = QStringLiteral("object:property-change:accessible-name");
inline const QString kA11yTextInserted = QStringLiteral("object:text-changed:insert");
inline const QString kA11yActivated = QStringLiteral("window:activate");
inline const QString kA11yDeactivated = QStringLiteral("window:deactivate");
inline const QString kA11yFocus = QStringLiteral("focus:");

// A QSKIP reason when a program the bus or the reader needs is missing, else empty.
QString missingA11yTools();

// A session bus in a process group of its own, so that what it starts on demand (the
// accessibility bus launcher, its bus and registry) goes with it.
class SessionBus
{
public:
    ~SessionBus() { stop(); }

    bool start(const QProcessEnvironment &env, QString *error);
    QString address() const { return m_address; }
    void stop();

private:
    QProcess m_daemon;
    QString m_address;
};

// The reader's lines as they come, and its tree on demand. Waits run the event loop.
class A11yReader
{
public:
    ~A11yReader();

    // Reads the program whose accessible application name is appName.
    bool start(const QProcessEnvironment &env, const QString &appName, QString *error);

    const QList<QJsonObject> &events() const { return m_events; }
    qsizetype mark() const { return m_events.size(); }
    // The first event from index `from` on of the type whose name or data satisfies `match`,
    // once it comes (30 s at most).
    std::optional<QJsonObject> waitFor(const QString &type,
                                       const std::function<bool(const QJsonObject &)> &match,
                                       qsizetype from = 0);
    // The names of the program's windows that are active by what has been heard so far: a
    // window is active from its last window:activate until a window:deactivate after it. Qt
    // may tell of one change twice, the first time from a state it has not yet updated; the
    // last word about a window is the one that holds.
    QSet<QString> activeWindows() const;

    QJsonArray tree();
    QString errors() const { return QString::fromUtf8(m_errors); }
    // Every event heard, one compact JSON line each, for a failure's log.
    QString heard() const;

private:
    QProcess m_process;
    QList<QJsonObject> m_events;
    QJsonArray m_tree;
    QByteArray m_errors;
    bool m_ready = false;
};

} // namespace testsupport
