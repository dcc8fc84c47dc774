// gridwick-irc's desktop notices of connection trouble, with the real program on a private
// session bus (dbus-daemon) to a stand-in of the desktop's notification service: exactly one
// notice when the first attempt fails (a refused port) and none through the back-off; none
// while a real ngircd answers, one when it is gone and the reconnects fail, one when the
// client is registered again (replacing the first); none with --no-notify, though stderr says
// it all; the server's words never taken as markup; and without a bus, stderr alone and no
// bus daemon started for it.
#include "scripted_irc_server.h"
#include "support/irc_server_fixture.h"
#include "support/refused_port.h"
#include "support/test_main.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

using namespace Qt::StringLiterals;
using testsupport::IrcServerFixture;

namespace {

constexpr int kWait = 30000;

// The desktop's notification service, as far as gridwick-irc uses it.
class NotificationsStandin : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call
    {
        QString app;
        uint replaces = 0;
        QString icon;
        QString summary;
        QString body;
        QVariantMap hints;
        uint id = 0;
    };
    QList<Call> calls;
    QStringList capabilities{u"body"_s};

public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary,
                const QString &body, const QStringList &, const QVariantMap &hints, int)
    {
        calls << Call{app, replaces, icon, summary, body, hints, uint(100 + calls.size())};
        return calls.last().id;
    }
};

// A session bus of the test's own, and the stand-in on it.
struct PrivateBus
{
    QProcess daemon;
    QString address;
    QString name = u"standin"_s;
    NotificationsStandin standin;

    bool start(QString *error)
    {
        daemon.start(u"dbus-daemon"_s, {u"--session"_s, u"--nofork"_s, u"--print-address=1"_s});
        if (!daemon.waitForStarted() || !daemon.waitForReadyRead(kWait)) {
            *error =
                u"dbus-daemon did not start: "_s + QString::fromUtf8(daemon.readAllStandardError());
            return false;
        }
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (!bus.isConnected() ||
            !bus.registerObject(u"/org/freedesktop/Notifications"_s, &standin,
                                QDBusConnection::ExportAllSlots) ||
            !bus.registerService(u"org.freedesktop.Notifications"_s)) {
            *error =
                u"the stand-in cannot serve on "_s + address + u": "_s + bus.lastError().message();
            return false;
        }
        return true;
    }
    ~PrivateBus()
    {
        QDBusConnection::disconnectFromBus(name);
        daemon.terminate();
        if (!daemon.waitForFinished(kWait))
            daemon.kill();
    }
};

// gridwick-irc with a fast back-off and its stderr lines.
struct Client
{
    QProcess process;
    QStringList lines;
    QByteArray partial;

    void start(const QString &server, const QStringList &extra, const QProcessEnvironment &env)
    {
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] {
            partial += process.readAllStandardError();
            for (qsizetype lf; (lf = partial.indexOf('\n')) >= 0;) {
                lines << QString::fromUtf8(partial.left(lf));
                partial.remove(0, lf + 1);
            }
        });
        process.start(testsupport::binDir() + u"/gridwick-irc"_s,
                      QStringList{u"--server"_s, server, u"--nick"_s, u"alice"_s,
                                  u"--reconnect-ms"_s, u"100"_s, u"--reconnect-max-ms"_s, u"200"_s,
                                  u"--service"_s, u"notices-test"_s} +
                          extra);
    }
    int count(const QString &start) const
    {
        int n = 0;
        for (const QString &l : lines)
            n += l.startsWith(u"gridwick-irc: "_s + start) ? 1 : 0;
        return n;
    }
    bool waitForCount(const QString &start, int n)
    {
        return QTest::qWaitFor([&] { return count(start) >= n; }, kWait);
    }
    QString said() const { return lines.join(QLatin1Char('\n')); }
    // SIGTERM: it quits; every notice it meant to send has gone by then.
    bool stop()
    {
        process.terminate();
        return process.waitForFinished(kWait);
    }
    ~Client()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kWait);
        }
    }
};

QProcessEnvironment onBus(const QString &address)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, address);
    return env;
}

} // namespace

class TstDesktopNotices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(u"dbus-daemon"_s).isEmpty())
            QSKIP("dbus-daemon is not installed (./run setup)");
    }

    void firstFailedAttemptOnce()
    {
        PrivateBus bus;
        QString error;
        QVERIFY2(bus.start(&error), qPrintable(error));
        const testsupport::RefusedPort refused;
        const QString server = u"127.0.0.1:%1"_s.arg(refused.port());
        Client client;
        client.start(server, {}, onBus(bus.address));
        // Four failures: the first, and three of the back-off.
        QVERIFY2(client.waitForCount(u"disconnected: Connection refused"_s, 4),
                 qPrintable(client.said()));
        QTRY_COMPARE_WITH_TIMEOUT(bus.standin.calls.size(), 1, kWait);
        QVERIFY(client.stop());
        QCOMPARE(bus.standin.calls.size(), 1);
        const NotificationsStandin::Call &n = bus.standin.calls[0];
        QCOMPARE(n.app, u"IRC Gridwick"_s);
        QCOMPARE(n.icon, u"gridwick"_s);
        QCOMPARE(n.replaces, 0u);
        QCOMPARE(n.hints.value(u"desktop-entry"_s).toString(), u"gridwick"_s);
        QVERIFY2(n.body.contains(server) && n.body.contains(u"Connection refused"_s),
                 qPrintable(n.body));
        // stderr says the notice too, once.
        QCOMPARE(client.count(u"notice: "_s), 1);
    }

    void lostThenBack()
    {
        if (const QString why = IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd);
            !why.isEmpty())
            QSKIP(qPrintable(why));
        PrivateBus bus;
        QString error;
        QVERIFY2(bus.start(&error), qPrintable(error));
        IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
        QVERIFY2(server.start(&error), qPrintable(error));
        Client client;
        client.start(server.address(), {}, onBus(bus.address));
        QVERIFY2(client.waitForCount(u"registered as alice"_s, 1), qPrintable(client.said()));

        // Gone: the lost connection and the failed reconnects give one notice.
        server.kill();
        QVERIFY2(client.waitForCount(u"disconnected: Connection refused"_s, 3),
                 qPrintable(client.said()));
        QTRY_COMPARE_WITH_TIMEOUT(bus.standin.calls.size(), 1, kWait);
        QVERIFY2(bus.standin.calls[0].body.contains(u"Connection refused"_s),
                 qPrintable(bus.standin.calls[0].body));

        // Back: one more, in the place of the first.
        QVERIFY2(server.restart(&error), qPrintable(error));
        QVERIFY2(client.waitForCount(u"registered as alice"_s, 2), qPrintable(client.said()));
        QTRY_COMPARE_WITH_TIMEOUT(bus.standin.calls.size(), 2, kWait);
        QVERIFY(client.stop());
        QCOMPARE(bus.standin.calls.size(), 2);
        QCOMPARE(bus.standin.calls[1].replaces, bus.standin.calls[0].id);
        QVERIFY2(bus.standin.calls[1].body.contains(u"alice"_s) &&
                     bus.standin.calls[1].body.contains(server.address()),
                 qPrintable(bus.standin.calls[1].body));
        QCOMPARE(client.count(u"notice: "_s), 2);
    }

    void noneWithNoNotify()
    {
        PrivateBus bus;
        QString error;
        QVERIFY2(bus.start(&error), qPrintable(error));
        const testsupport::RefusedPort refused;
        Client client;
        client.start(u"127.0.0.1:%1"_s.arg(refused.port()), {u"--no-notify"_s}, onBus(bus.address));
        QVERIFY2(client.waitForCount(u"disconnected: Connection refused"_s, 3),
                 qPrintable(client.said()));
        QVERIFY(client.stop());
        QCOMPARE(bus.standin.calls.size(), 0);
        // stderr all the same.
        QCOMPARE(client.count(u"notice: "_s), 1);
    }

    // The server's words go into the body: as text, also where bodies are read as markup.
    void serversWordsStayText_data()
    {
        QTest::addColumn<bool>("markup");
        QTest::addColumn<QString>("shown");
        QTest::newRow("service reads markup")
            << true << u"&lt;b&gt;closed&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;y&lt;/a&gt;"_s;
        QTest::newRow("plain bodies") << false << u"<b>closed</b> & <a href=\"x\">y</a>"_s;
    }
    void serversWordsStayText()
    {
        QFETCH(bool, markup);
        QFETCH(QString, shown);
        PrivateBus bus;
        if (markup)
            bus.standin.capabilities << u"body-markup"_s;
        QString error;
        QVERIFY2(bus.start(&error), qPrintable(error));
        ScriptedIrcServer server;
        Client client;
        client.start(u"127.0.0.1:%1"_s.arg(server.port()), {}, onBus(bus.address));
        QVERIFY(QTest::qWaitFor([&] { return server.has(u"USER"_s); }, kWait));
        server.send("ERROR :<b>closed</b> & <a href=\"x\">y</a>");
        server.drop();
        QTRY_COMPARE_WITH_TIMEOUT(bus.standin.calls.size(), 1, kWait);
        QVERIFY(client.stop());
        QVERIFY2(bus.standin.calls[0].body.contains(shown), qPrintable(bus.standin.calls[0].body));
    }

    // No bus in reach: nothing is sent and no bus daemon is started (dbus-launch, where
    // dbus-x11 is installed, would start one for a client that asks for the session bus).
    void noBusNoDaemon()
    {
        const QString mark = u"notices-test-%1"_s.arg(QCoreApplication::applicationPid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
        env.insert(u"DISPLAY"_s, u":97"_s);
        env.insert(u"GRIDWICK_NOTICES_TEST"_s, mark);
        const testsupport::RefusedPort refused;
        Client client;
        client.start(u"127.0.0.1:%1"_s.arg(refused.port()), {}, env);
        QVERIFY2(client.waitForCount(u"disconnected: Connection refused"_s, 3),
                 qPrintable(client.said()));
        QVERIFY(client.stop());
        QCOMPARE(client.count(u"notice: "_s), 1);
        QCOMPARE(client.count(u"desktop notices are not shown: no session bus"_s), 1);
        // Nothing started by it lives on.
        const QStringList procs = QDir(u"/proc"_s).entryList(QDir::Dirs);
        for (const QString &pid : procs) {
            QFile environment(u"/proc/%1/environ"_s.arg(pid));
            if (environment.open(QIODevice::ReadOnly))
                QVERIFY2(!environment.readAll().split('\0').contains(
                             (u"GRIDWICK_NOTICES_TEST="_s + mark).toUtf8()),
                         qPrintable(u"left running: "_s + pid));
        }
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TstDesktopNotices)
#include "tst_desktop_notices.moc"
