/*
 * Runs a private dbus-daemon and a reader process, and turns the reader's JSON lines into state a
 * test can poll. The bus is started first, because its address goes into the environment of what
 * is to be heard. The reader's stdout handler fills the event list, the tree and the ready flag
 * while QTest::qWaitFor runs the event loop; the waits just look at that state.
 */
#include "support/a11y_bus.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace testsupport {

namespace {

const QString kPython = u"/usr/bin/python3"_s;
const QString kBusLauncher = u"/usr/libexec/at-spi-bus-launcher"_s;
constexpr int kWait = 30000;

} // namespace

QString missingA11yTools()
{
    if (QStandardPaths::findExecutable(u"dbus-daemon"_s).isEmpty())
        return u"dbus-daemon is not installed (./run setup)"_s;
    if (!QFileInfo(kBusLauncher).isExecutable())
        return u"at-spi-bus-launcher (at-spi2-core) is not installed (./run setup)"_s;
    // The import runs in the same interpreter that start() gives the reader, so it finds the
    // module exactly when the reader would.
    QProcess python;
    python.start(kPython, {u"-c"_s, u"import pyatspi"_s});
    if (!python.waitForFinished(20000) || python.exitStatus() != QProcess::NormalExit ||
        python.exitCode() != 0)
        return u"pyatspi (python3-pyatspi) is not installed (./run setup)"_s;
    return {};
}

bool SessionBus::start(const QProcessEnvironment &env, QString *error)
{
    m_daemon.setProcessEnvironment(env);
    // Runs in the child between fork and exec. setpgid(0, 0) makes the group id equal to the
    // daemon's pid, which stop() relies on when it negates that pid.
    m_daemon.setChildProcessModifier([] {
        // A group of its own, and no signal blocked (a mask survives exec).
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    });
    // --nofork keeps the daemon this QProcess's own child, so processId() stays the leader of the
    // group; the address comes as a line on stdout.
    m_daemon.start(u"dbus-daemon"_s, {u"--session"_s, u"--nofork"_s, u"--print-address"_s});
    if (!m_daemon.waitForStarted(10000)) {
        *error = u"dbus-daemon does not start: "_s + m_daemon.errorString();
        return false;
    }
    if (!QTest::qWaitFor([&] { return m_daemon.canReadLine(); }, 10000)) {
        *error = u"dbus-daemon prints no address"_s;
        return false;
    }
    m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    return !m_address.isEmpty();
}

void SessionBus::stop()
{
    // Needed before the kill: processId() is 0 when nothing runs, and a kill of 0 would signal the
    // test's own group.
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    ::kill(-pid_t(m_daemon.processId()), SIGTERM);
    if (!m_daemon.waitForFinished(5000)) {
        ::kill(-pid_t(m_daemon.processId()), SIGKILL);
        m_daemon.waitForFinished(5000);
    }
}

A11yReader::~A11yReader()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool A11yReader::start(const QProcessEnvironment &env, const QString &appName, QString *error)
{
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
        // One signal can bring several lines, and an unfinished line stays buffered until its end
        // has come. Events are appended, so an index taken from mark() stays valid.
        while (m_process.canReadLine()) {
            const QJsonObject line = QJsonDocument::fromJson(m_process.readLine()).object();
            if (line.contains(u"tree"_s))
                m_tree = line.value(u"tree"_s).toArray();
            else if (line.contains(u"event"_s))
                m_events.append(line);
            else if (line.contains(u"ready"_s))
                m_ready = true;
        }
    });
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                     [this] { m_errors += m_process.readAllStandardError(); });
    m_process.start(kPython, {QStringLiteral(GRIDWICK_A11Y_READER), appName});
    // The wait also ends when the reader exits, so a failed import is reported at once and not
    // after 30 s; m_ready then tells the two endings apart.
    if (!m_process.waitForStarted(10000) ||
        !QTest::qWaitFor([&] { return m_ready || m_process.state() == QProcess::NotRunning; },
                         kWait) ||
        !m_ready) {
        *error = u"the reader does not start: "_s + QString::fromUtf8(m_errors);
        return false;
    }
    return true;
}

std::optional<QJsonObject>
A11yReader::waitFor(const QString &type, const std::function<bool(const QJsonObject &)> &match,
                    qsizetype from)
{
    std::optional<QJsonObject> found;
    (void)QTest::qWaitFor(
        [&] {
            // Every poll scans again from `from`, so match can see one event several times and
            // should have no side effects.
            for (qsizetype i = from; i < m_events.size() && !found; ++i) {
                if (m_events[i].value(u"event"_s).toString() == type && match(m_events[i]))
                    found = m_events[i];
            }
            return found.has_value();
        },
        kWait);
    return found;
}

QSet<QString> A11yReader::activeWindows() const
{
    QSet<QString> active;
    // Replayed in order: A activated, B activated, A deactivated leaves {B}.
    for (const QJsonObject &e : m_events) {
        const QString type = e.value(u"event"_s).toString();
        if (type == kA11yActivated)
            active.insert(e.value(u"name"_s).toString());
        else if (type == kA11yDeactivated)
            active.remove(e.value(u"name"_s).toString());
    }
    return active;
}

QJsonArray A11yReader::tree()
{
    // Cleared first, or the wait would end at once on the previous answer. An empty result means
    // no tree with content came in time.
    m_tree = {};
    m_process.write("tree\n");
    (void)QTest::qWaitFor([&] { return !m_tree.isEmpty(); }, kWait);
    return m_tree;
}

QString A11yReader::heard() const
{
    QStringList lines;
    for (const QJsonObject &e : m_events)
        lines << QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact));
    return lines.join(u'\n');
}

} // namespace testsupport
