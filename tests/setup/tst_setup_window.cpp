// The first start from the menu, with the real programs on an X server of the test's own: the
// launcher with nothing saved opens the set-up window, the test types into it as a player
// would, and the window tries what was typed with gridwick-irc. Against a real ngircd a good
// set-up saves the options and starts gridwick-irc and the game; a refused port, a wrong
// server password (ngircd's PASS) and a wrong SASL password (a scripted server) each say what
// went wrong and save nothing; a nick someone holds makes it say the player would appear as
// alice_ until alice is free, and ask whether to go on. And what stops the launcher shows in a
// box.
#include "companion/scripted_irc_server.h"
#include "support/irc_server_fixture.h"
#include "support/refused_port.h"
#include "support/test_main.h"
#include "xdrive/xdrive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace Qt::StringLiterals;
using testsupport::IrcServerFixture;
using xdrive::XSession;

namespace {

constexpr int kWait = 30000;
const QString kWindow = u"^Set Up IRC Gridwick$"_s;

struct Form
{
    QString server;
    quint16 port = 0;
    bool tls = false;
    QString nick = u"alice"_s;
    QString serverPassword;
    QString saslUser;
    QString saslPassword;
};

// The launcher from the menu (no arguments, nothing saved) on the session's display.
struct MenuStart
{
    XSession x;
    QTemporaryDir data;
    QProcess launcher;
    QStringList said; // the launcher's stderr lines, the window's among them
    QByteArray partial;

    QString folder() const { return data.filePath(u"gridwick"_s); }
    QByteArray file(const QString &name) const
    {
        QFile f(QDir(folder()).filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QString text() const { return said.join(QLatin1Char('\n')); }
    bool saw(const QString &words) const { return text().contains(words); }
    bool waitToSee(const QString &words)
    {
        return QTest::qWaitFor([&] { return saw(words); }, kWait);
    }

    bool start(QString *error)
    {
        if (!data.isValid() || !x.start(error) || !x.startWindowManager(error))
            return false;
        QProcessEnvironment env = x.environment();
        env.remove(u"WAYLAND_DISPLAY"_s);
        env.insert(u"XDG_DATA_HOME"_s, data.path());
        launcher.setProcessEnvironment(env);
        xdrive::startsWithNoSignalBlocked(launcher);
        QObject::connect(&launcher, &QProcess::readyReadStandardError, [this] {
            partial += launcher.readAllStandardError();
            for (qsizetype lf; (lf = partial.indexOf('\n')) >= 0;) {
                said << QString::fromUtf8(partial.left(lf));
                partial.remove(0, lf + 1);
            }
        });
        launcher.start(testsupport::binDir() + u"/gridwick-launch"_s, QStringList());
        if (!launcher.waitForStarted(kWait)) {
            *error = launcher.errorString();
            return false;
        }
        return true;
    }

    QString waitForWindow(const QString &title)
    {
        QString found;
        (void)QTest::qWaitFor([&] { return !(found = x.findWindow(title, true)).isEmpty(); },
                              kWait);
        return found;
    }

    // Types the form as a player does: each box in its turn with Tab, Return at the end.
    bool fillIn(const QString &window, const Form &form)
    {
        auto replace = [&](const QString &text) {
            return x.key(window, u"ctrl+a"_s) &&
                   (text.isEmpty() ? x.key(window, u"BackSpace"_s) : x.typeText(window, text));
        };
        return x.activate(window) && replace(form.server) && x.key(window, u"Tab"_s) &&
               replace(QString::number(form.port)) && x.key(window, u"Tab"_s) &&
               (form.tls || x.key(window, u"space"_s)) && x.key(window, u"Tab"_s) &&
               replace(form.nick) && x.key(window, u"Tab"_s) && replace(form.serverPassword) &&
               x.key(window, u"Tab"_s) && replace(form.saslUser) && x.key(window, u"Tab"_s) &&
               replace(form.saslPassword) && x.key(window, u"Return"_s);
    }

    // Nothing saved in the folder: no options, no password files, no temporary ones. While
    // the window is open, the launcher's empty setup.args waits there for what it prints.
    QString leftBehind() const
    {
        const QStringList names =
            QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        const bool windowOpen = launcher.state() != QProcess::NotRunning;
        QStringList kept;
        for (const QString &n : names) {
            if (n == u"setup.args"_s && windowOpen &&
                QFileInfo(QDir(folder()).filePath(n)).size() == 0)
                continue;
            kept << n;
        }
        return kept.join(u", "_s);
    }

    bool end()
    {
        if (launcher.state() != QProcess::NotRunning)
            ::kill(pid_t(launcher.processId()), SIGTERM);
        return launcher.waitForFinished(kWait);
    }
    ~MenuStart()
    {
        if (launcher.state() != QProcess::NotRunning) {
            ::kill(pid_t(launcher.processId()), SIGTERM);
            if (!launcher.waitForFinished(kWait))
                launcher.kill();
            launcher.waitForFinished(kWait);
        }
    }
};

// The server on loopback without TLS, as alice.
Form plain(quint16 port)
{
    Form form;
    form.server = u"127.0.0.1"_s;
    form.port = port;
    return form;
}

// Someone else on the server under the nick.
bool holdNick(QTcpSocket &socket, quint16 port, const QByteArray &nick)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kWait))
        return false;
    socket.write("NICK " + nick + "\r\nUSER holder 0 * :holder\r\n");
    QByteArray got;
    return QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return got.contains(" 001 ");
        },
        kWait);
}

QByteArray optionsText(const QStringList &args)
{
    return (args.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

} // namespace

class TstSetupWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "xdotool", "xprop", "openbox"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(u"%1 is not installed (./run setup)"_s.arg(QLatin1String(tool))));
        }
        if (const QString why = IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd);
            !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void goodSetUpStartsBothPrograms()
    {
        IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        MenuStart run;
        QVERIFY2(run.start(&error), qPrintable(error));
        const QString window = run.waitForWindow(kWindow);
        QVERIFY2(!window.isEmpty(), qPrintable(run.text()));
        QVERIFY(run.fillIn(window, plain(server.port())));
        QVERIFY2(run.waitToSee(u"gridwick-setup: Registered as alice: it works."_s),
                 qPrintable(run.text()));
        // The launcher goes on: its gridwick-irc registers, the options are saved, the game
        // comes up.
        QVERIFY2(run.waitToSee(u"gridwick-launch: gridwick-irc registered as alice; its options "
                               "are saved"_s),
                 qPrintable(run.text()));
        const QString startUp = run.waitForWindow(u"^Start Up$"_s);
        QVERIFY2(!startUp.isEmpty(), qPrintable(run.text()));
        QVERIFY(run.x.findWindow(kWindow, true).isEmpty());
        QCOMPARE(run.file(u"companion.args"_s),
                 optionsText({u"--server"_s, u"127.0.0.1:%1"_s.arg(server.port()), u"--nick"_s,
                              u"alice"_s}));
        QCOMPARE(QFile::permissions(QDir(run.folder()).filePath(u"companion.args"_s)),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                     QFileDevice::WriteUser);
        QVERIFY(run.end());
    }

    void failuresSaySoAndSaveNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("words");
        QTest::newRow("refused port")
            << u"refused"_s << u"gridwick-setup: Could not connect: Connection refused"_s;
        QTest::newRow("wrong server password") << u"pass"_s << u"Bad password"_s;
        QTest::newRow("wrong SASL password") << u"sasl"_s << u"Invalid credentials (scripted)"_s;
    }
    void failuresSaySoAndSaveNothing()
    {
        QFETCH(QString, kind);
        QFETCH(QString, words);
        IrcServerFixture::Options withPassword;
        withPassword.password = u"sesame"_s;
        IrcServerFixture ngircd(IrcServerFixture::Kind::Ngircd, withPassword);
        ScriptedIrcServer scripted;
        const testsupport::RefusedPort refused;
        QString error;
        Form form;
        form.server = u"127.0.0.1"_s;
        if (kind == u"refused"_s) {
            form.port = refused.port();
        } else if (kind == u"pass"_s) {
            QVERIFY2(ngircd.start(&error), qPrintable(error));
            form.port = ngircd.port();
            form.serverPassword = u"wrong"_s;
        } else {
            form.port = scripted.port();
            form.saslUser = u"alice"_s;
            form.saslPassword = u"wrong"_s;
        }
        MenuStart run;
        QVERIFY2(run.start(&error), qPrintable(error));
        const QString window = run.waitForWindow(kWindow);
        QVERIFY2(!window.isEmpty(), qPrintable(run.text()));
        QVERIFY(run.fillIn(window, form));
        if (kind == u"sasl"_s) {
            // The server's side of a SASL PLAIN login that it refuses.
            auto answer = [&](const QByteArray &heard, const QByteArray &reply, int times = 1) {
                const bool came = QTest::qWaitFor(
                    [&] {
                        int n = 0;
                        for (const QByteArray &l : scripted.lines())
                            n += l.startsWith(heard) ? 1 : 0;
                        return n >= times;
                    },
                    kWait);
                if (came)
                    scripted.send(reply);
                return came;
            };
            QVERIFY(answer("CAP LS", ":irc.test CAP * LS :sasl"));
            QVERIFY(answer("CAP REQ", ":irc.test CAP * ACK :sasl"));
            QVERIFY(answer("AUTHENTICATE PLAIN", "AUTHENTICATE +"));
            QVERIFY(
                answer("AUTHENTICATE ", ":irc.test 904 alice :Invalid credentials (scripted)", 2));
        }
        QVERIFY2(run.waitToSee(words), qPrintable(run.text()));
        QVERIFY2(run.saw(u"gridwick-setup: Could not connect: "_s), qPrintable(run.text()));
        // The form stays for another try; nothing is saved and nothing else started.
        QVERIFY(run.x.isViewable(window));
        QCOMPARE(run.leftBehind(), QString());
        QVERIFY(run.x.findWindow(u"^Start Up$"_s, true).isEmpty());
        // Closed: the launcher ends without starting anything.
        QVERIFY(run.x.key(window, u"Escape"_s));
        QVERIFY(run.launcher.waitForFinished(kWait));
        QCOMPARE(run.launcher.exitCode(), 1);
        QCOMPARE(run.leftBehind(), QString());
        QVERIFY2(!run.saw(u"gridwick-launch: gridwick-irc registered"_s), qPrintable(run.text()));
    }

    // What stops the launcher from the menu is shown in a box of the set-up program too: here
    // a file where the data folder should be.
    void launcherSaysItInABox()
    {
        MenuStart run;
        QFile blocker(run.folder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QString error;
        QVERIFY2(run.start(&error), qPrintable(error));
        const QString box = run.waitForWindow(u"^IRC Gridwick$"_s);
        QVERIFY2(!box.isEmpty(), qPrintable(run.text()));
        QVERIFY2(run.waitToSee(u"gridwick-launch: "_s + run.folder() +
                               u", where the game's files go, is not a folder"_s),
                 qPrintable(run.text()));
        // Waiting for its OK.
        QCOMPARE(run.launcher.state(), QProcess::Running);
        QVERIFY(run.x.activate(box));
        QVERIFY(run.x.key(box, u"Return"_s));
        QVERIFY(run.launcher.waitForFinished(kWait));
        QCOMPARE(run.launcher.exitCode(), 1);
    }

    void nickInUseAsks_data()
    {
        QTest::addColumn<bool>("goOn");
        QTest::newRow("go on as alice_") << true;
        QTest::newRow("choose another nick") << false;
    }
    void nickInUseAsks()
    {
        QFETCH(bool, goOn);
        IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QTcpSocket holder;
        QVERIFY(holdNick(holder, server.port(), "alice"));
        MenuStart run;
        QVERIFY2(run.start(&error), qPrintable(error));
        const QString window = run.waitForWindow(kWindow);
        QVERIFY2(!window.isEmpty(), qPrintable(run.text()));
        QVERIFY(run.fillIn(window, plain(server.port())));
        const QString question = run.waitForWindow(u"^Nick in Use$"_s);
        QVERIFY2(!question.isEmpty(), qPrintable(run.text()));
        // The window echoes the question on stderr, which may come in after the box shows.
        QVERIFY2(run.waitToSee(u"You would appear as alice_ until alice is free"_s),
                 qPrintable(run.text()));
        QVERIFY2(run.waitToSee(u"Go on as alice_ for now?"_s), qPrintable(run.text()));
        // Asked, nothing is saved yet.
        QCOMPARE(run.leftBehind(), QString());
        QVERIFY(run.x.activate(question));
        QVERIFY(run.x.key(question, goOn ? u"Return"_s : u"Escape"_s));
        if (goOn) {
            // The nick asked for is what is kept: gridwick-irc takes it back once it is free.
            QVERIFY2(!run.waitForWindow(u"^Start Up$"_s).isEmpty(), qPrintable(run.text()));
            QCOMPARE(run.file(u"companion.args"_s),
                     optionsText({u"--server"_s, u"127.0.0.1:%1"_s.arg(server.port()), u"--nick"_s,
                                  u"alice"_s}));
            QVERIFY(run.end());
        } else {
            QVERIFY2(run.waitToSee(u"gridwick-setup: Choose another nick, then Connect."_s),
                     qPrintable(run.text()));
            QVERIFY(run.x.isViewable(window));
            QCOMPARE(run.leftBehind(), QString());
            QVERIFY(run.x.key(window, u"Escape"_s));
            QVERIFY(run.launcher.waitForFinished(kWait));
            QCOMPARE(run.launcher.exitCode(), 1);
            QCOMPARE(run.leftBehind(), QString());
        }
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TstSetupWindow)
#include "tst_setup_window.moc"
