// gridwick-irc and gridwick-bot, whole processes, against what another local user or a plain
// connection could do to their TLS: an STS policy file planted by another uid (the client runs
// as root and, borrowed with setpriv, as an ordinary uid), a FIFO in the file's place, our own
// folder of an earlier version made private, and certificate options without --tls guarding
// the connection an STS upgrade makes.

#include "companion/auth/tls_pin.h"
#include "scripted_irc_server.h"
#include "support/test_certificates.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int kWait = 15000;
// The ordinary user the client runs as, and the other user who plants files.
constexpr uid_t kPlayer = 65534;
constexpr uid_t kOther = 65533;

bool chownTo(const QString &path, uid_t uid)
{
    return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

bool chmodTo(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// One run of gridwick-irc or gridwick-bot, optionally as kPlayer, its stderr gathered.
class ClientRun
{
public:
    ClientRun(const QString &program, const QStringList &args, const QString &home, bool asPlayer)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home);
        env.insert(u"XDG_STATE_HOME"_s, home + u"/state"_s);
        env.insert(u"XDG_RUNTIME_DIR"_s, home + u"/run"_s);
        m_process.setProcessEnvironment(env);
        const QString exe = testsupport::binDir() + QLatin1Char('/') + program;
        if (asPlayer)
            m_process.start(u"setpriv"_s, QStringList{u"--reuid=65534"_s, u"--regid=65534"_s,
                                                      u"--clear-groups"_s, exe} +
                                              args);
        else
            m_process.start(exe, args);
    }
    ~ClientRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWait);
        }
    }
    QProcess &process() { return m_process; }
    QByteArray err()
    {
        m_err += m_process.readAllStandardError();
        return m_err;
    }
    bool waitFor(const QByteArray &text)
    {
        return QTest::qWaitFor([&] { return err().contains(text); }, kWait);
    }
    // SIGTERM must reach it: it quits cleanly, status 0.
    bool terminates()
    {
        m_process.terminate();
        return m_process.waitForFinished(kWait) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }

private:
    QProcess m_process;
    QByteArray m_err;
};

void finishRegistration(ScriptedIrcServer &server)
{
    server.send(":irc.test 001 alice :Welcome");
    server.send(":irc.test 376 alice :End of MOTD");
}

} // namespace

class TstStsTrust : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void plantedPolicyRefused_data();
    void plantedPolicyRefused();
    void ownOldFolderMadePrivate_data();
    void ownOldFolderMadePrivate();
    void certificateOptionsGuardStsUpgrade_data();
    void certificateOptionsGuardStsUpgrade();

private:
    // A home for one run: state/ and run/ (the link folder) inside, every folder of it
    // handed to kPlayer when the client runs as kPlayer.
    bool makeHome(bool asPlayer);
    QString stateFolder() const { return m_home->path() + u"/state/gridwick"_s; }

    QTemporaryDir m_certs;
    TestCertificate m_server;
    TestCertificate m_client;
    std::unique_ptr<QTemporaryDir> m_home;
};

void TstStsTrust::initTestCase()
{
    QVERIFY(m_certs.isValid());
    QString error;
    QVERIFY2(makeTestCertificate(m_certs.path(), u"server"_s, u"localhost"_s, &m_server, &error),
             qPrintable(error));
    QVERIFY2(makeTestCertificate(m_certs.path(), u"client"_s, u"alice"_s, &m_client, &error),
             qPrintable(error));
    // Read by the client when it runs as kPlayer.
    QVERIFY(chmodTo(m_certs.path(), 0755));
    for (const QString &file :
         {m_server.certificateFile, m_client.certificateFile, m_client.keyFile})
        QVERIFY(chmodTo(file, 0644));
}

void TstStsTrust::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
}

bool TstStsTrust::makeHome(bool asPlayer)
{
    const QString home = m_home->path();
    if (!QDir().mkpath(home + u"/state"_s) || !QDir().mkpath(home + u"/run"_s))
        return false;
    for (const QString &folder : {home, home + u"/state"_s, home + u"/run"_s}) {
        if (!chmodTo(folder, 0700) || (asPlayer && !chownTo(folder, kPlayer)))
            return false;
    }
    return true;
}

// A policy someone else could have written sends the client nowhere: it connects where the
// command line says, in plain text, says why the file was refused, and leaves it as it was.
void TstStsTrust::plantedPolicyRefused_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("asPlayer"); // the client as kPlayer, the planter kOther
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QByteArray>("why");
    const QList<std::pair<const char *, QString>> programs = {{"irc", u"gridwick-irc"_s},
                                                              {"bot", u"gridwick-bot"_s}};
    for (const auto &[name, program] : programs) {
        QTest::addRow("%s as root, folder of another uid", name)
            << program << false << u"folder-other"_s << QByteArray("belongs to another user");
        QTest::addRow("%s as root, file of another uid", name)
            << program << false << u"file-other"_s << QByteArray("belongs to another user");
        QTest::addRow("%s as a user, folder of another uid", name)
            << program << true << u"folder-other"_s << QByteArray("belongs to another user");
        QTest::addRow("%s as a user, file of another uid", name)
            << program << true << u"file-other"_s << QByteArray("belongs to another user");
        QTest::addRow("%s as a user, file a link to another uid's", name)
            << program << true << u"file-link"_s << QByteArray("symbolic link");
        QTest::addRow("%s, group may write in the folder", name)
            << program << false << u"folder-0770"_s << QByteArray("may write in");
        // A FIFO blocked open() for ever before the first connection, out of SIGTERM's reach.
        QTest::addRow("%s, a FIFO in the file's place", name)
            << program << false << u"fifo"_s << QByteArray("not a regular file");
    }
}

void TstStsTrust::plantedPolicyRefused()
{
    QFETCH(QString, program);
    QFETCH(bool, asPlayer);
    QFETCH(QString, plant);
    QFETCH(QByteArray, why);
    const bool needsRoot = asPlayer || plant.endsWith(u"-other"_s);
    if (needsRoot && !testsupport::isRoot())
        QSKIP("needs root to hand files to other uids (CI runs as root)");
    if (asPlayer && QStandardPaths::findExecutable(u"setpriv"_s).isEmpty())
        QSKIP("no setpriv to borrow another uid");
    QVERIFY(makeHome(asPlayer));
    const uid_t planter = asPlayer ? kOther : kPlayer;
    const uid_t client = asPlayer ? kPlayer : ::geteuid();

    ScriptedIrcServer plain;
    ScriptedIrcServer tls(ScriptedIrcServer::Tls{m_server.certificateFile, m_server.keyFile});
    const QByteArray planted = "127.0.0.1 " + QByteArray::number(tls.port()) + " 9999999999\n";
    const QString folder = stateFolder();
    const QString file = folder + u"/sts"_s;
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(chmodTo(folder, 0700));
    QVERIFY(::chown(QFile::encodeName(folder).constData(), client, client) == 0);
    if (plant == u"fifo"_s) {
        QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
    } else if (plant == u"file-link"_s) {
        const QString elsewhere = m_home->path() + u"/planted"_s;
        QVERIFY(writeFile(elsewhere, planted));
        QVERIFY(chownTo(elsewhere, planter));
        QVERIFY(QFile::link(elsewhere, file));
        QVERIFY(chownTo(file, planter));
    } else {
        QVERIFY(writeFile(file, planted));
        QVERIFY(chmodTo(file, 0600));
        QVERIFY(::chown(QFile::encodeName(file).constData(), client, client) == 0);
    }
    // The planter lets everyone read what it planted, so that only its owner can refuse it.
    if (plant == u"folder-other"_s) {
        QVERIFY(chownTo(folder, planter) && chmodTo(folder, 0755) && chmodTo(file, 0644));
    } else if (plant == u"file-other"_s) {
        QVERIFY(chownTo(file, planter) && chmodTo(file, 0644));
    }
    else if (plant == u"folder-0770"_s)
        QVERIFY(chmodTo(folder, 0770));
    const mode_t folderMode = modeOf(folder);

    ClientRun run(program,
                  {u"--server"_s, u"127.0.0.1:%1"_s.arg(plain.port()), u"--nick"_s, u"alice"_s},
                  m_home->path(), asPlayer);
    QVERIFY(run.process().waitForStarted(kWait));
    QVERIFY2(QTest::qWaitFor([&] { return plain.has(u"USER"_s); }, kWait), run.err().constData());
    QVERIFY2(run.err().contains("STS policies not read: "), run.err().constData());
    QVERIFY2(run.err().contains(why), run.err().constData());
    QVERIFY2(run.err().contains(": refused"), run.err().constData());
    plain.send(":irc.test CAP * LS :multi-prefix");
    finishRegistration(plain);
    QVERIFY2(run.waitFor("registered as alice"), run.err().constData());
    QCOMPARE(tls.handshakes(), 0);
    QVERIFY2(run.terminates(), run.err().constData());
    // Neither replaced nor made private: it is not ours to mend.
    QCOMPARE(modeOf(folder), folderMode);
    if (plant != u"fifo"_s)
        QCOMPARE(QFileInfo(file).isSymLink(), plant == u"file-link"_s);
    if (plant.startsWith(u"file-"_s) || plant.startsWith(u"folder-"_s)) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), planted);
    }
}

// Earlier versions made the folder 0755: as ours, it is made 0700 with a line on stderr and
// its policy is followed, by root and by an ordinary user alike.
void TstStsTrust::ownOldFolderMadePrivate_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("asPlayer");
    QTest::newRow("irc") << u"gridwick-irc"_s << false;
    QTest::newRow("irc as a user") << u"gridwick-irc"_s << true;
    QTest::newRow("bot as a user") << u"gridwick-bot"_s << true;
}

void TstStsTrust::ownOldFolderMadePrivate()
{
    QFETCH(QString, program);
    QFETCH(bool, asPlayer);
    if (asPlayer && !testsupport::isRoot())
        QSKIP("needs root to run as another uid (CI runs as root)");
    QVERIFY(makeHome(asPlayer));
    const uid_t client = asPlayer ? kPlayer : ::geteuid();
    ScriptedIrcServer plain;
    ScriptedIrcServer tls(ScriptedIrcServer::Tls{m_server.certificateFile, m_server.keyFile});
    const QString folder = stateFolder();
    const QString file = folder + u"/sts"_s;
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(writeFile(file, "127.0.0.1 " + QByteArray::number(tls.port()) + " " +
                                QByteArray::number(QDateTime::currentSecsSinceEpoch() + 3600) +
                                "\n"));
    QVERIFY(chmodTo(file, 0644));
    QVERIFY(chmodTo(folder, 0755));
    for (const QString &path : {folder, file})
        QVERIFY(::chown(QFile::encodeName(path).constData(), client, client) == 0);

    ClientRun run(program,
                  {u"--server"_s, u"127.0.0.1:%1"_s.arg(plain.port()), u"--nick"_s, u"alice"_s,
                   u"--tls-ca"_s, m_server.certificateFile},
                  m_home->path(), asPlayer);
    QVERIFY(run.process().waitForStarted(kWait));
    QVERIFY2(QTest::qWaitFor([&] { return tls.has(u"USER"_s); }, kWait), run.err().constData());
    QVERIFY2(run.err().contains("was open to other users (mode 0755): made it 0700"),
             run.err().constData());
    QVERIFY2(run.err().contains(
                 u"connecting to 127.0.0.1:%1 (TLS, STS policy)"_s.arg(tls.port()).toUtf8()),
             run.err().constData());
    QCOMPARE(modeOf(folder), mode_t(0700));
    QCOMPARE(plain.connections(), 0);
    QVERIFY2(run.terminates(), run.err().constData());
}

// On a plain --server, --tls-pin, --tls-ca and --tls-cert are what the STS-upgraded
// connection is held to: a pinned or CA-trusted certificate passes, any other is refused
// (and the client stays with TLS), and the client certificate is shown for EXTERNAL.
void TstStsTrust::certificateOptionsGuardStsUpgrade_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("trusted");
    for (const QString &program : {u"gridwick-irc"_s, u"gridwick-bot"_s}) {
        const QByteArray p = program.toUtf8();
        QTest::addRow("%s, the server's pin", p.constData()) << program << u"pin"_s << true;
        QTest::addRow("%s, another certificate's pin", p.constData())
            << program << u"wrong pin"_s << false;
        QTest::addRow("%s, the server's CA file", p.constData()) << program << u"ca"_s << true;
        QTest::addRow("%s, EXTERNAL with a client certificate", p.constData())
            << program << u"external"_s << true;
    }
}

void TstStsTrust::certificateOptionsGuardStsUpgrade()
{
    QFETCH(QString, program);
    QFETCH(QString, options);
    QFETCH(bool, trusted);
    QVERIFY(makeHome(false));
    ScriptedIrcServer plain;
    ScriptedIrcServer tls(ScriptedIrcServer::Tls{m_server.certificateFile, m_server.keyFile});
    QStringList args = {u"--server"_s,
                        u"127.0.0.1:%1"_s.arg(plain.port()),
                        u"--nick"_s,
                        u"alice"_s,
                        u"--line-interval-ms"_s,
                        u"0"_s};
    if (options == u"pin"_s)
        args << u"--tls-pin"_s << m_server.fingerprint;
    else if (options == u"wrong pin"_s)
        args << u"--tls-pin"_s << m_client.fingerprint;
    else if (options == u"ca"_s)
        args << u"--tls-ca"_s << m_server.certificateFile;
    else
        args << u"--tls-pin"_s << m_server.fingerprint << u"--tls-cert"_s
             << m_client.certificateFile << u"--tls-key"_s << m_client.keyFile
             << u"--sasl-mechanism"_s << u"EXTERNAL"_s;
    ClientRun run(program, args, m_home->path(), false);
    QVERIFY(run.process().waitForStarted(kWait));
    QVERIFY2(run.waitFor("without --tls: used only on connections an STS policy makes TLS"),
             run.err().constData());
    QVERIFY2(QTest::qWaitFor([&] { return plain.has(u"CAP"_s); }, kWait), run.err().constData());
    plain.send(":irc.test CAP * LS :sts=port=" + QByteArray::number(tls.port()));
    if (!trusted) {
        QVERIFY2(run.waitFor("TLS certificate refused"), run.err().constData());
        QVERIFY2(QTest::qWaitFor([&] { return tls.handshakes() >= 2; }, kWait),
                 run.err().constData());
        QCOMPARE(tls.connections(), 0);
        QCOMPARE(plain.connections(), 1);
        QVERIFY2(run.terminates(), run.err().constData());
        return;
    }
    QVERIFY2(QTest::qWaitFor([&] { return tls.has(u"USER"_s); }, kWait), run.err().constData());
    if (options == u"external"_s) {
        // The certificate went with the upgraded handshake, and the login asks for it.
        QCOMPARE(tlspin::format(tlspin::fingerprint(tls.peerCertificate())), m_client.fingerprint);
        tls.send(":irc.test CAP * LS :sasl=EXTERNAL");
        QVERIFY(QTest::qWaitFor([&] { return tls.count(u"CAP"_s) == 2; }, kWait));
        tls.send(":irc.test CAP * ACK :sasl");
        QVERIFY(QTest::qWaitFor([&] { return tls.has(u"AUTHENTICATE"_s); }, kWait));
        QCOMPARE(tls.last(u"AUTHENTICATE"_s).param(0), u"EXTERNAL"_s);
        tls.send("AUTHENTICATE +");
        QVERIFY(QTest::qWaitFor([&] { return tls.count(u"AUTHENTICATE"_s) == 2; }, kWait));
        tls.send(":irc.test 900 alice alice!u@h alice :You are now logged in as alice");
        tls.send(":irc.test 903 alice :SASL authentication successful");
    } else {
        tls.send(":irc.test CAP * LS :multi-prefix");
    }
    QVERIFY(QTest::qWaitFor(
        [&] { return tls.has(u"CAP"_s) && tls.last(u"CAP"_s).param(0) == u"END"_s; }, kWait));
    finishRegistration(tls);
    QVERIFY2(run.waitFor("registered as alice"), run.err().constData());
    QCOMPARE(plain.connections(), 1);
    QVERIFY2(run.terminates(), run.err().constData());
}

GRIDWICK_TEST_GUILESS_MAIN(TstStsTrust)
#include "tst_sts_trust.moc"
