// Trust: a peer of another uid is closed by the server; a client refuses a folder that is
// not its own or that others may enter, and a server run by another uid.
#include "link/link_client.h"
#include "link/link_namespace.h"
#include "link/link_server.h"
#include "support/link_test_raw.h"
#include "support/link_test_server.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using gwlink::LinkNamespace;
using testsupport::ThreadedLinkServer;

namespace {

// Stands for a user other than root, since the tests that use it run only as root. The same number
// doubles as the group id, and as it is passed as a number no account name is needed.
constexpr uid_t kOtherUid = 65534;

const QString kTopic = QStringLiteral("BOARD");

// chmod sets the exact bits whatever the umask, which a mode given at creation would not.
bool setMode(const QString &path, mode_t mode)
{
    return chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Sets the group to the same number as the owner. Giving a file to another uid needs root, so
// tests skip before they get here.
bool setOwner(const QString &path, uid_t uid)
{
    return chown(QFile::encodeName(path).constData(), uid, gid_t(uid)) == 0;
}

// Copies a built executable where the other uid may run it.
QString copyExecutable(const QString &name, const QString &folder)
{
    const QString to = folder + QLatin1Char('/') + name;
    // QFile::copy does not overwrite, so an older copy has to go first. The result is ignored
    // because normally there is nothing to remove.
    QFile::remove(to);
    // The copy belongs to the uid running the test, so the other uid gets its read and execute
    // rights from 0755. An empty return means failure.
    if (!QFile::copy(testsupport::binDir() + QLatin1Char('/') + name, to) || !setMode(to, 0755))
        return {};
    return to;
}

// Arguments for setpriv, with its options before the command. Clearing the supplementary groups
// keeps root's groups from passing on to the child. setpriv then replaces itself with the command,
// so exit code, output and kill() belong to the command itself.
QStringList asOtherUid(const QStringList &command)
{
    return QStringList({QStringLiteral("--reuid=%1").arg(kOtherUid),
                        QStringLiteral("--regid=%1").arg(kOtherUid),
                        QStringLiteral("--clear-groups")}) +
           command;
}

} // namespace

class TestLinkTrust : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void peerOfAnotherUidIsClosed();
    void clientRefusesUntrustedFolder_data();
    void clientRefusesUntrustedFolder();
    void clientRefusesServerOfAnotherUid();

private:
    // A folder in the shared temporary folder that other uids may enter.
    std::unique_ptr<QTemporaryDir> openBase()
    {
        // The caller holds the pointer for the whole test: its destructor deletes the folder and
        // what is in it.
        auto dir =
            std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/gw-trust-XXXXXX"));
        // QTemporaryDir creates its folder with 0700, which would stop the other uid from reaching
        // anything below it.
        if (!dir->isValid() || !setMode(dir->path(), 0755))
            return nullptr;
        return dir;
    }
};

void TestLinkTrust::peerOfAnotherUidIsClosed()
{
    if (!testsupport::isRoot())
        QSKIP("needs root to run a peer under another uid");
    const auto base = openBase();
    QVERIFY(base);
    const QString folder = base->path() + QStringLiteral("/ns");
    QVERIFY(QDir().mkdir(folder));
    // The mode mkdir leaves depends on the umask; the other uid needs the execute bit here to
    // reach the socket.
    QVERIFY(setMode(folder, 0755));
    const QString helper = copyExecutable(QStringLiteral("link_raw_peer"), base->path());
    QVERIFY(!helper.isEmpty());

    // No folder check, so that the other uid can reach the socket; the peer check stays.
    ThreadedLinkServer server(QStringLiteral("Grw32"), kTopic, LinkNamespace{folder, false});
    server.setAcceptAnyItem(true);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    // The socket file carries the service name in lower case: "Grw32" is found as "grw32".
    const QString socket = folder + QStringLiteral("/grw32");

    // Our own uid is answered: the helper can tell an answer from a close.
    QProcess own;
    own.start(helper, {socket, kTopic});
    QVERIFY(own.waitForFinished(30000));
    QCOMPARE(own.readAllStandardOutput(), QByteArray("reply\n"));
    QTRY_COMPARE_WITH_TIMEOUT(server.closedReasons(), QStringList({QStringLiteral("client left")}),
                              10000);

    QProcess other;
    other.start(QStringLiteral("setpriv"), asOtherUid({helper, socket, kTopic}));
    // This also fails if setpriv cannot be started, and errorString() then says so.
    QVERIFY2(other.waitForFinished(30000), qPrintable(other.errorString()));
    // Compared before the exit code and the answer, so that a complaint from setpriv or the helper
    // shows up in the failure text.
    QCOMPARE(other.readAllStandardError(), QByteArray());
    QCOMPARE(other.exitCode(), 0);
    QCOMPARE(other.readAllStandardOutput(), QByteArray("closed\n"));
    // The list keeps growing, so the first entry is still the helper run under our own uid. It is
    // polled because the helper can exit before the server has noted the close.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedReasons(),
                              QStringList({QStringLiteral("client left"),
                                           QStringLiteral("peer of another user refused")}),
                              10000);
    QCOMPARE(server.pokeCount(), 0);
}

void TestLinkTrust::clientRefusesUntrustedFolder_data()
{
    QTest::addColumn<mode_t>("mode");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<bool>("symlink"); // the namespace path is a link to the real folder
    QTest::addColumn<QString>("why");
    QTest::newRow("open to others") << mode_t(0755) << false << false << "open to other users";
    // Execute alone does not let others list the folder, but it is enough to open a socket whose
    // name they know.
    QTest::newRow("others may enter") << mode_t(0701) << false << false << "open to other users";
    QTest::newRow("open to the group") << mode_t(0750) << false << false << "open to other users";
    // The mode is good here, so only the owner can be the reason for the refusal.
    QTest::newRow("owned by another uid")
        << mode_t(0700) << true << false << "belongs to another user";
    QTest::newRow("a symlink to a good folder")
        << mode_t(0700) << false << true << "is not a directory";
}

void TestLinkTrust::clientRefusesUntrustedFolder()
{
    QFETCH(mode_t, mode);
    QFETCH(bool, otherOwner);
    QFETCH(bool, symlink);
    QFETCH(QString, why);
    if (otherOwner && !testsupport::isRoot())
        QSKIP("needs root to give the folder away");

    const auto base = openBase();
    QVERIFY(base);
    const QString real = base->path() + QStringLiteral("/ns");
    const LinkNamespace good{real, true};
    ThreadedLinkServer server(QStringLiteral("mIRC"), kTopic, good);
    server.setAcceptAnyItem(true);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    // Proves that the connection works while the folder is good, so the refusals below come from
    // what is changed next.
    gwlink::LinkClient client(good);
    QVERIFY2(client.open(QStringLiteral("mIRC"), kTopic, &error), qPrintable(error));
    client.close();

    LinkNamespace ns = good;
    if (symlink) {
        ns.path = base->path() + QStringLiteral("/alias");
        // The link is created at the second path and points to the first.
        QVERIFY(QFile::link(real, ns.path));
    }
    QVERIFY(setMode(real, mode));
    if (otherOwner)
        QVERIFY(setOwner(real, kOtherUid));

    gwlink::LinkClient untrusting(ns);
    QVERIFY(!untrusting.open(QStringLiteral("mIRC"), kTopic, &error));
    // The server is still running, and checking the reason rules out a failure for some other
    // cause.
    QVERIFY2(error.contains(why), qPrintable(error));
    QCOMPARE(gwlink::connectService(ns, QStringLiteral("mIRC"), &error), -1);
    QVERIFY2(error.contains(why), qPrintable(error));
    // A server does not start in such a folder either.
    gwlink::LinkServer second(QStringLiteral("other"), kTopic, ns);
    QVERIFY(!second.listen(&error));
    QVERIFY2(error.contains(why), qPrintable(error));
    QCOMPARE(server.pokeCount(), 0);

    // Owner and mode are both put back; the same client then opens again, which shows that the
    // folder alone was refused.
    if (otherOwner)
        QVERIFY(setOwner(real, geteuid()));
    QVERIFY(setMode(real, 0700));
    QVERIFY2(client.open(QStringLiteral("mIRC"), kTopic, &error), qPrintable(error));
}

void TestLinkTrust::clientRefusesServerOfAnotherUid()
{
    if (!testsupport::isRoot())
        QSKIP("needs root to run a server under another uid");
    const auto base = openBase();
    QVERIFY(base);
    const QString runtime = base->path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkdir(runtime));
    QVERIFY(setMode(runtime, 0700));
    // Only the other uid and root can enter now; this process, being root, can still see the
    // socket inside.
    QVERIFY(setOwner(runtime, kOtherUid));
    const QString tool = copyExecutable(QStringLiteral("gridwick-link"), base->path());
    QVERIFY(!tool.isEmpty());

    // The other uid serves "mIRC" in a private folder of its own.
    QProcess foreign;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    foreign.setProcessEnvironment(env);
    foreign.setProcessChannelMode(QProcess::ForwardedChannels);
    foreign.start(QStringLiteral("setpriv"),
                  asOtherUid({tool, QStringLiteral("serve"), QStringLiteral("mIRC"),
                              QStringLiteral("command")}));
    QVERIFY(foreign.waitForStarted(10000));
    const QString foreignSocket = runtime + QStringLiteral("/gridwick-link/mirc");
    // Also stops waiting when the tool exits early, so the next check fails at once instead of
    // after 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo(foreignSocket).exists() || foreign.state() != QProcess::Running, 20000);
    QVERIFY(foreign.state() == QProcess::Running);

    // Planted in our own private folder, which passes every folder check.
    const LinkNamespace ours = LinkNamespace::standard();
    QString error;
    QVERIFY2(gwlink::prepareFolder(ours, &error), qPrintable(error));
    const QString planted = ours.path + QStringLiteral("/mirc");
    QVERIFY(QFile::link(foreignSocket, planted));
    // A raw connection gets through the link, so the refusals below are not due to a dead socket.
    testsupport::RawLinkSocket raw;
    QVERIFY(raw.connectPath(planted));
    raw.close();

    gwlink::LinkClient client;
    QVERIFY(!client.open(QStringLiteral("mIRC"), QStringLiteral("command"), &error));
    QCOMPARE(error, QStringLiteral("service mIRC is run by another user"));
    QVERIFY(!client.isOpen());
    QCOMPARE(gwlink::connectService(ours, QStringLiteral("mIRC"), &error), -1);
    QCOMPARE(error, QStringLiteral("service mIRC is run by another user"));

    foreign.kill();
    QVERIFY(foreign.waitForFinished(10000));
    // The link lies outside the temporary folder, so it is not deleted along with it.
    QFile::remove(planted);
}

GRIDWICK_TEST_GUILESS_MAIN(TestLinkTrust)
#include "tst_link_trust.moc"
