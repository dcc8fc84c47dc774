// The game's command line, with the real program: --help and --version as the one argument
// are answered on stdout with no window (no display and no platform plugin are there to make
// one), and anything else is ignored: the game comes up as it does without arguments.
#include "link/link_namespace.h"
#include "support/test_main.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// The environment of a machine without a desktop: no display, and no platform named.
QProcessEnvironment headless()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : {u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM"_s})
        env.remove(name);
    return env;
}

} // namespace

class TestGameArguments : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answeredWithoutAWindow_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QByteArray>("firstLine");
        QTest::newRow("--help") << u"--help"_s << QByteArray("Usage: gridwick\n");
        QTest::newRow("-h") << u"-h"_s << QByteArray("Usage: gridwick\n");
        QTest::newRow("--version")
            << u"--version"_s << QByteArray("gridwick " GRIDWICK_VERSION "\n");
    }
    void answeredWithoutAWindow()
    {
        QFETCH(QString, argument);
        QFETCH(QByteArray, firstLine);
        QProcess game;
        game.setProcessEnvironment(headless());
        game.start(testsupport::binDir() + u"/gridwick"_s, {argument});
        QVERIFY(game.waitForFinished(30000));
        const QByteArray err = game.readAllStandardError();
        QCOMPARE(game.exitStatus(), QProcess::NormalExit);
        QVERIFY2(game.exitCode() == 0, err.constData());
        QVERIFY2(err.isEmpty(), err.constData());
        const QByteArray out = game.readAllStandardOutput();
        QVERIFY2(out.startsWith(firstLine), out.constData());
        if (argument != u"--version"_s)
            QVERIFY2(out.contains("GRW.DAT") && out.contains("gridwick-launch"), out.constData());
    }

    // Were any of these read, the game would print instead, or fail for want of the display
    // or platform they name; ignored, it serves its receive buffers as always.
    void otherArgumentsAreIgnored_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--help --version") << QStringList{u"--help"_s, u"--version"_s};
        QTest::newRow("--version and more") << QStringList{u"--version"_s, u"now"_s};
        QTest::newRow("Qt's -platform") << QStringList{u"-platform"_s, u"xcb"_s};
        QTest::newRow("Qt's -display") << QStringList{u"-display"_s, u":9999"_s};
        QTest::newRow("unknown") << QStringList{u"--bogus"_s};
        QTest::newRow("--HELP") << QStringList{u"--HELP"_s};
    }
    void otherArgumentsAreIgnored()
    {
        QFETCH(QStringList, arguments);
        QProcessEnvironment env = headless();
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        // Where its settings file goes.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QProcess game;
        game.setProcessEnvironment(env);
        game.setWorkingDirectory(folder.path());
        game.start(testsupport::binDir() + u"/gridwick"_s, arguments);
        QVERIFY(game.waitForStarted());
        const std::optional<QString> buffers =
            gwlink::socketPath(gwlink::LinkNamespace::standard(), u"Grw32"_s);
        QVERIFY(buffers);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(*buffers) || game.state() == QProcess::NotRunning,
                                 30000);
        QVERIFY2(game.state() == QProcess::Running, game.readAllStandardError().constData());
        QCOMPARE(game.readAllStandardOutput(), QByteArray());
        // In its start-up dialog, SIGTERM ends it as Cancel does.
        game.terminate();
        QVERIFY(game.waitForFinished(30000));
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TestGameArguments)
#include "tst_game_arguments.moc"
