// gridwick-link from the outside: what serve prints and when, the exit status and messages
// of poke and request, and the usage text.
#include "link/link_client.h"
#include "link/link_namespace.h"
#include "support/test_main.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

namespace {

// The served name and topic that most rows build on. Some rows spell them MIRC and COMMAND on
// purpose, so changing the spelling here changes what those rows prove about letter case.
const QString kService = QStringLiteral("mIRC");
const QString kTopic = QStringLiteral("command");

QString tool()
{
    return testsupport::binDir() + QStringLiteral("/gridwick-link");
}

// The result of one finished tool run. An exitCode of -1 means that the run did not end normally
// in time; the tests expect 0, 1 or 2, so such a run cannot pass for a real status.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the tool to its end and collects both streams. It blocks the caller, so it suits the verbs
// that finish by themselves, and a serve that is expected to be refused.
Run runTool(const QStringList &args)
{
    QProcess p;
    p.start(tool(), args);
    Run r;
    // waitForFinished() is false both when the program could not start and when it still runs
    // after 30 s. A crash does finish, so it needs the second check; its exit code would mean
    // nothing.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// A running `gridwick-link serve` whose output goes to a file, so that a test can read it
// the moment a poke returns, without an event loop in between.
class ToolServer
{
public:
    // Returns true only after a client has really linked, so a caller may poke at once. It gives
    // false when the folder, the process or the link cannot be had, and the tests check that
    // before they go on.
    bool start(const QString &service = kService, const QString &topic = kTopic)
    {
        if (!m_dir.isValid())
            return false;
        m_out = m_dir.filePath(QStringLiteral("serve.out"));
        // QProcess applies a redirection when it starts the program, so this must come before
        // start().
        m_process.setStandardOutputFile(m_out);
        // What serve writes to stderr stays out of serve.out, which the tests compare byte for
        // byte.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(tool(), {QStringLiteral("serve"), service, topic});
        if (!m_process.waitForStarted(10000))
            return false;
        // A started process is not yet a listening one, so the link is tried until it opens: 400
        // tries with 25 ms between them, about 10 s of sleep at most. The probe pokes nothing and
        // so adds no line to the output.
        gwlink::LinkClient probe;
        for (int i = 0; i < 400; ++i) {
            if (probe.open(service, topic))
                return true;
            if (m_process.state() != QProcess::Running)
                return false;
            QThread::msleep(25);
        }
        return false;
    }
    // kill() sends SIGKILL, which a program cannot handle, so serve's own orderly ending is seen
    // only in the signal test. The wait lets the process end before the folder that holds its
    // output is removed.
    ~ToolServer()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    QProcess &process() { return m_process; }
    // Reads the file from its beginning on each call, so the result holds all that serve has
    // printed so far and callers compare against a growing text. A file that cannot be opened
    // reads as empty, just like a server that has printed nothing.
    QByteArray output() const
    {
        QFile f(m_out);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    // Declared before m_process and therefore destroyed after it: the folder outlives the process
    // that writes into it.
    QTemporaryDir m_dir;
    QString m_out;
    QProcess m_process;
};

} // namespace

// Each test that needs a server starts its own ToolServer, so no line or item is carried from one
// row to the next. Pokes go in through a LinkClient in this process or through a second run of the
// tool, and the outcome is read from serve's output file, from the run's streams and status, or by
// a request back.
class TestGridwickLink : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void servePrintsEachPokeBeforeItsAck_data();
    void servePrintsEachPokeBeforeItsAck();
    void serveRefusesItemNamesNotPrintable_data();
    void serveRefusesItemNamesNotPrintable();
    void serveLinesFollowThePokes();
    void pokeAndRequest_data();
    void pokeAndRequest();
    void secondServeFails();
    void serveEndsOnSignalAndRemovesItsSocket_data();
    void serveEndsOnSignalAndRemovesItsSocket();
    void usage_data();
    void usage();
};

// A line is the item, a TAB, the text and a newline. Since TAB and newline also serve as
// separators, those inside a text must come out escaped, and a backslash is doubled so that an
// escape can be told from the same characters typed by hand.
void TestGridwickLink::servePrintsEachPokeBeforeItsAck_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("line");
    // An empty item still gets its TAB, so the line starts with one.
    QTest::newRow("command line") << ""
                                  << "/ctcp bob GRK GAME" << QByteArray("\t/ctcp bob GRK GAME\n");
    QTest::newRow("item") << "DATA1"
                          << "TSC" << QByteArray("DATA1\tTSC\n");
    QTest::newRow("trailing blanks") << "x"
                                     << "hi   " << QByteArray("x\thi   \n");
    // An empty text still yields a line: the item, the TAB and the newline.
    QTest::newRow("empty text") << "x"
                                << "" << QByteArray("x\t\n");
    QTest::newRow("backslash") << "x"
                               << "a\\b" << QByteArray("x\ta\\\\b\n");
    // The text is three characters: a, backslash, n. It prints with two backslashes, whereas a
    // real newline after the a, as in the row "LF at the end", prints with one.
    QTest::newRow("backslash n, not a newline") << "x"
                                                << "a\\n"
                                                << QByteArray("x\ta\\\\n\n");
    QTest::newRow("TAB") << "x"
                         << "a\tb" << QByteArray("x\ta\\tb\n");
    QTest::newRow("CR LF") << "x"
                           << "a\r\nb" << QByteArray("x\ta\\r\\nb\n");
    QTest::newRow("LF at the end") << "x"
                                   << "a\n"
                                   << QByteArray("x\ta\\n\n");
    // Characters outside ASCII pass through as UTF-8, unescaped. The byte literal is broken before
    // the e because e is a hex digit and would otherwise be read as part of \x9f.
    QTest::newRow("non-ASCII") << "x" << QStringLiteral("Gr\u00fc\u00dfe \u20ac")
                               << QByteArray("x\tGr\xc3\xbc\xc3\x9f"
                                             "e \xe2\x82\xac\n");
    // Control characters other than TAB, CR and LF print as \x and two lower-case hex digits: the
    // byte 0x1b becomes \x1b, and DEL becomes \x7f.
    QTest::newRow("other control characters") << "x" << QStringLiteral("\x01GRK\x01 \x1b[2J\x7f")
                                              << QByteArray("x\t\\x01GRK\\x01 \\x1b[2J\\x7f\n");
    QTest::newRow("backslash x, not a control character")
        << "x" << QStringLiteral("\\x01") << QByteArray("x\t\\\\x01\n");
    // An item name is printed as a text is.
    QTest::newRow("backslash in the item") << "a\\t"
                                           << "t" << QByteArray("a\\\\t\tt\n");
}

// The client sits in this process and poke() returns when the answer is in, so the file can be
// compared on the next line with no waiting or retrying. A line printed after the ACK could be
// missed there and fail the test.
void TestGridwickLink::servePrintsEachPokeBeforeItsAck()
{
    QFETCH(QString, item);
    QFETCH(QString, text);
    QFETCH(QByteArray, line);
    ToolServer server;
    QVERIFY(server.start());
    gwlink::LinkClient client;
    QString error;
    QVERIFY2(client.open(kService, kTopic, &error), qPrintable(error));
    QVERIFY2(client.poke(item, text, &error), qPrintable(error));
    // Read at once: the ACK came only after the line was flushed.
    QCOMPARE(server.output(), line);
    // The request gives back the text as it was poked: escaping belongs to the printed line, not
    // to the stored value.
    QCOMPARE(client.request(item, &error), std::optional<QString>(text));
}

// Control characters in an item name are refused, not escaped as they are in a text. A backslash
// is printable, so such a name is accepted and belongs to the rows of the previous test.
void TestGridwickLink::serveRefusesItemNamesNotPrintable_data()
{
    QTest::addColumn<QString>("item");
    QTest::newRow("TAB") << "a\tb";
    QTest::newRow("LF") << "a\nb";
    QTest::newRow("escape") << "\x1b[31m";
}

void TestGridwickLink::serveRefusesItemNamesNotPrintable()
{
    QFETCH(QString, item);
    ToolServer server;
    QVERIFY(server.start());
    gwlink::LinkClient client;
    QString error;
    QVERIFY2(client.open(kService, kTopic, &error), qPrintable(error));
    // The refusal comes back as an answer to this one poke. The link stays open, which the later
    // poke through the same client relies on.
    QVERIFY(!client.poke(item, QStringLiteral("t"), &error));
    QCOMPARE(error, QStringLiteral("item name not printable"));
    // Only the later poke of a good name was printed.
    QVERIFY2(client.poke(QStringLiteral("x"), QStringLiteral("u"), &error), qPrintable(error));
    QCOMPARE(server.output(), QByteArray("x\tu\n"));
}

// Compares the whole output after each single poke, so a line that is late, lost or out of order
// shows at the poke that caused it and not just at the end.
void TestGridwickLink::serveLinesFollowThePokes()
{
    ToolServer server;
    QVERIFY(server.start());
    gwlink::LinkClient client;
    QVERIFY(client.open(kService, kTopic));
    QByteArray expected;
    // The first command comes again as the third, so a server that dropped repeated text would
    // fail here.
    const QStringList lines = {QStringLiteral("/grwNICK"), QStringLiteral("/%grwdoor = open"),
                               QStringLiteral("/grwNICK")};
    for (const QString &l : lines) {
        QVERIFY(client.poke(QString(), l));
        // These texts hold no backslash or control character, so their plain UTF-8 is already the
        // printed form. The item is empty, hence the leading TAB.
        expected += '\t' + l.toUtf8() + '\n';
        QCOMPARE(server.output(), expected);
    }
    // The command line tool's poke is seen the same way once it has exited.
    const Run r = runTool({QStringLiteral("poke"), kService, kTopic, QStringLiteral("KEY1"),
                           QStringLiteral("MESSAGE")});
    QCOMPARE(r.exitCode, 0);
    expected += "KEY1\tMESSAGE\n";
    QCOMPARE(server.output(), expected);
}

// Each row is one command line with its expected status and streams. The server it meets serves
// mIRC and command and already holds DATA1 with the text "seeded", which is where the output of
// the request rows comes from.
void TestGridwickLink::pokeAndRequest_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    const QString poke = QStringLiteral("poke");
    const QString request = QStringLiteral("request");
    const QString item = QStringLiteral("DATA1");
    // The two blanks at the end of the text must survive the command line; the test looks for them
    // both in serve's output and in the answer to a request.
    QTest::newRow("poke") << QStringList{poke, kService, kTopic, item, QStringLiteral("TSC  ")} << 0
                          << QByteArray() << QByteArray();
    QTest::newRow("request") << QStringList{request, kService, kTopic, item} << 0
                             << QByteArray("seeded\n") << QByteArray();
    // Service, topic and item are all spelled in another letter case than the served and seeded
    // ones, and still reach the same item.
    QTest::newRow("other letter case")
        << QStringList{request, QStringLiteral("MIRC"), QStringLiteral("COMMAND"),
                       QStringLiteral("data1")}
        << 0 << QByteArray("seeded\n") << QByteArray();
    // What looks like an option, after the verb, is an item or a text.
    QTest::newRow("poke -h") << QStringList{poke, kService, kTopic, item, QStringLiteral("-h")} << 0
                             << QByteArray() << QByteArray();
    QTest::newRow("poke --help") << QStringList{poke, kService, kTopic, item,
                                                QStringLiteral("--help")}
                                 << 0 << QByteArray() << QByteArray();
    QTest::newRow("poke into the item -h")
        << QStringList{poke, kService, kTopic, QStringLiteral("-h"), QStringLiteral("TSC  ")} << 0
        << QByteArray() << QByteArray();
    QTest::newRow("poke, no server")
        << QStringList{poke, QStringLiteral("nobody"), kTopic, item, QStringLiteral("x")} << 1
        << QByteArray() << QByteArray("gridwick-link: no such service\n");
    QTest::newRow("request, no server")
        << QStringList{request, QStringLiteral("nobody"), kTopic, item} << 1 << QByteArray()
        << QByteArray("gridwick-link: no such service\n");
    // A name that could never be served gets the same message as one that nobody serves.
    QTest::newRow("poke, bad service name")
        << QStringList{poke, QStringLiteral("../mirc"), kTopic, item, QStringLiteral("x")} << 1
        << QByteArray() << QByteArray("gridwick-link: no such service\n");
    QTest::newRow("poke, refused topic")
        << QStringList{poke, kService, QStringLiteral("BOARD"), item, QStringLiteral("x")} << 1
        << QByteArray() << QByteArray("gridwick-link: no such topic\n");
    QTest::newRow("request, refused topic")
        << QStringList{request, kService, QStringLiteral("BOARD"), item} << 1 << QByteArray()
        << QByteArray("gridwick-link: no such topic\n");
}

// Seeds one item, runs the tool against the same server, then checks the tool's own streams and
// status as well as what the server printed. The seeding client stays linked meanwhile, so the
// server has two clients at once.
void TestGridwickLink::pokeAndRequest()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    ToolServer server;
    QVERIFY(server.start());
    gwlink::LinkClient seed;
    QVERIFY(seed.open(kService, kTopic));
    QVERIFY(seed.poke(QStringLiteral("DATA1"), QStringLiteral("seeded")));
    const QByteArray seededLine = "DATA1\tseeded\n";
    QCOMPARE(server.output(), seededLine);

    const Run r = runTool(args);
    // Compared before the status, so that a run that fails unexpectedly shows its message in the
    // log and not just a number.
    QCOMPARE(r.err, err);
    QCOMPARE(r.out, out);
    QCOMPARE(r.exitCode, exitCode);
    // For a poke, args holds verb, service, topic, item and text, so args[3] and args[4] are the
    // item and the text. They are joined unescaped, which holds as long as no successful poke row
    // has a backslash or a control character.
    if (args.first() == QLatin1String("poke") && exitCode == 0) {
        QCOMPARE(server.output(), seededLine + (args[3] + u'\t' + args[4] + u'\n').toUtf8());
        // Asked through the other client, so this shows that the text reached the server and is
        // shared between links.
        QCOMPARE(seed.request(args[3]), std::optional<QString>(args[4]));
    } else {
        // A request and a refused poke must leave no trace in the output: just the seeded line is
        // there.
        QCOMPARE(server.output(), seededLine);
    }
}

// MIRC and mIRC are one service, so the second serve must end with status 1 instead of running
// beside the first. Its message names the service as typed on its own command line.
void TestGridwickLink::secondServeFails()
{
    ToolServer server;
    QVERIFY(server.start());
    const Run r = runTool({QStringLiteral("serve"), QStringLiteral("MIRC"), kTopic});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.err, QByteArray("gridwick-link: service MIRC is already served\n"));
    // The failed start must not have taken away the first server's socket: a poke by the first
    // spelling still gets through.
    const Run poke =
        runTool({QStringLiteral("poke"), kService, kTopic, QString(), QStringLiteral("x")});
    QCOMPARE(poke.exitCode, 0);
}

void TestGridwickLink::serveEndsOnSignalAndRemovesItsSocket_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    // A closed terminal: the server ends as cleanly as for the other two.
    QTest::newRow("SIGHUP") << SIGHUP;
}

// Checks both sides of an orderly end: the socket file exists while serve runs and is gone after
// the signal, and the process ended by its own exit with status 0.
void TestGridwickLink::serveEndsOnSignalAndRemovesItsSocket()
{
    QFETCH(int, signal);
    // Worked out in this process, while the tool works it out in its own. The check that the file
    // exists after the start proves that both arrive at the same path; without it, the last check
    // could pass on a wrong path.
    const std::optional<QString> socket =
        gwlink::socketPath(gwlink::LinkNamespace::standard(), kService);
    QVERIFY(socket);
    ToolServer server;
    QVERIFY(server.start());
    QVERIFY(QFile::exists(*socket));
    QVERIFY(::kill(pid_t(server.process().processId()), signal) == 0);
    QVERIFY(server.process().waitForFinished(30000));
    // A process that dies of an unhandled signal is reported as CrashExit, so NormalExit shows
    // that serve caught the signal and left by itself.
    QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.process().exitCode(), 0);
    QVERIFY(!QFile::exists(*socket));
}

// Help that was asked for goes to stdout with status 0; a wrong command line gets the same text on
// stderr with status 2. Help counts as asked for only when it stands alone, so "-h poke" is a
// wrong command line.
void TestGridwickLink::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("onStdout");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << true;
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << 0 << true;
    QTest::newRow("no arguments") << QStringList{} << 2 << false;
    QTest::newRow("unknown verb") << QStringList{QStringLiteral("listen"), kService, kTopic} << 2
                                  << false;
    QTest::newRow("help and more")
        << QStringList{QStringLiteral("-h"), QStringLiteral("poke")} << 2 << false;
    QTest::newRow("verb after help")
        << QStringList{QStringLiteral("--help"), QStringLiteral("x")} << 2 << false;
    QTest::newRow("poke without text")
        << QStringList{QStringLiteral("poke"), kService, kTopic, QStringLiteral("x")} << 2 << false;
}

void TestGridwickLink::usage()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(bool, onStdout);
    const Run r = runTool(args);
    QCOMPARE(r.exitCode, exitCode);
    const QByteArray text = onStdout ? r.out : r.err;
    // The usage text goes to one stream only; the other must stay empty, so that a script reading
    // stdout never takes the text for a result.
    QCOMPARE((onStdout ? r.err : r.out), QByteArray());
    QVERIFY2(text.startsWith("Usage: gridwick-link serve SERVICE TOPIC\n"), text.constData());
    QVERIFY(text.contains("gridwick-link poke SERVICE TOPIC ITEM TEXT"));
    QVERIFY(text.contains("gridwick-link request SERVICE TOPIC ITEM"));
    // The statuses it names are the ones these runs and pokeAndRequest() see.
    QVERIFY2(text.contains("Exit status 0 on success, 1 with a one-line reason on failure, 2 "
                           "with this text\non stderr when the command line is wrong.\n"),
             text.constData());
}

GRIDWICK_TEST_GUILESS_MAIN(TestGridwickLink)
#include "tst_gridwick_link.moc"
