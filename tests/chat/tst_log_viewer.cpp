// frmLOG as the user meets it: its window, the log as it was at load after an empty first
// line, one window at a time, closing that unloads it, edits that are never saved, a large log
// that shows its start at once and loads the rest while the window answers, and "View Log" in
// the main window with its topmost rule.
#include "app/main_window.h"
#include "chat/log_viewer.h"
#include "platform/topmost.h"
#include "support/scripted_seam.h"
#include "support/test_main.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The file is closed on return, which flushes it, so a viewer still loading could see the new
// bytes if it looked past its end.
void appendFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened gives the same empty result as an empty one, so compare only with
// contents that are not empty.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A log larger than the first piece the viewer reads at load, and the text it must show.
struct LargeLog
{
    QByteArray bytes;
    QString text;
    // Counts the lines in the file. The viewer puts an empty line in front, so its document has
    // one block more.
    int lines = 0;
};

// bytes and text are built side by side from the same lines: CR LF after each in the file, a line
// feed before each in the shown text. The number in each line makes a lost, doubled or swapped
// piece show in the comparison.
LargeLog largeLog(int lines)
{
    LargeLog log;
    log.lines = lines;
    QStringList shown;
    for (int i = 1; i <= lines; ++i) {
        const QString line = u"bob>line %1, \"quoted\", with a comma"_s.arg(i);
        log.bytes += line.toUtf8() + "\r\n";
        shown << line;
    }
    log.text = u"\n"_s + shown.join(u'\n');
    return log;
}

} // namespace

// init() gives each test row a new folder as the current directory and empties the two records;
// cleanup() undoes this. Tests put a log at logPath(), open it through a launcher and wait for the
// load. The launcher's callback fills the records, so a test can tell how many windows were loaded
// and what was in the box at that moment.
class TestLogViewer : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_oldCwd;
    // The windows handed to the topmost rule, in order; an entry is added per call, so the size
    // tells how many windows were loaded.
    QList<QWidget *> m_ruleCalls;
    // The box's text at each of those calls, index for index with m_ruleCalls.
    QStringList m_textAtRule;

    QString logPath() const { return m_dir->filePath(u"GRWLOG.TXT"_s); }

    // The launcher takes the rule for a new window and the log's path. The rule here only records,
    // so no test but the main window's depends on real topmost windows. It writes to members of
    // this object, which outlives the launchers since they are locals of the tests.
    std::unique_ptr<chat::LogViewerLauncher> launcher()
    {
        return std::make_unique<chat::LogViewerLauncher>(
            [this](QWidget *window) {
                m_ruleCalls << window;
                const auto *box = window->findChild<QPlainTextEdit *>(u"txtLOG"_s);
                m_textAtRule << (box ? box->toPlainText() : u"<no txtLOG>"_s);
            },
            logPath());
    }

    // QTRY_VERIFY runs the event loop while it waits, and a large log needs that loop to load the
    // rest. On a timeout only this helper returns; the test is marked failed but carries on.
    static void waitUntilLoaded(chat::LogViewer *viewer)
    {
        QTRY_VERIFY_WITH_TIMEOUT(viewer->isFullyLoaded(), 60000);
    }

private Q_SLOTS:
    // Qt Test calls this before each test row.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_oldCwd = QDir::currentPath();
        // MainWindow is given no log path, yet viewLogInTheMainWindow expects it to show the file
        // in this folder.
        QVERIFY(QDir::setCurrent(m_dir->path()));
        m_ruleCalls.clear();
        m_textAtRule.clear();
    }
    void cleanup()
    {
        // Leave the folder before deleting it: some systems refuse to remove the current
        // directory, and the process would otherwise be left in one that is gone.
        QVERIFY(QDir::setCurrent(m_oldCwd));
        m_dir.reset();
    }

    void windowAndBox()
    {
        auto views = launcher();
        views->viewLog();
        chat::LogViewer *viewer = views->viewer();
        QVERIFY(viewer);
        QVERIFY(viewer->isVisible());
        QVERIFY(viewer->isWindow());
        QCOMPARE(viewer->objectName(), u"frmLOG"_s);
        QCOMPARE(viewer->windowTitle(), u"GRWLOG.TXT"_s);
        // 1650,1470 and 6615x4095 twips, fixed.
        QCOMPARE(viewer->pos(), QPoint(110, 98));
        // At 15 twips to the pixel, 1650 and 1470 give 110 and 98, and 6615 by 4095 gives 441 by
        // 273.
        QCOMPARE(viewer->size(), QSize(441, 273));
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        QCOMPARE(viewer->minimumSize(), QSize(441, 273));
        QCOMPARE(viewer->maximumSize(), QSize(441, 273));
        const Qt::WindowFlags flags = viewer->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

        auto *txtLOG = viewer->findChild<QPlainTextEdit *>(u"txtLOG"_s);
        QVERIFY(txtLOG);
        QCOMPARE(txtLOG, viewer->txtLOG());
        QCOMPARE(txtLOG->geometry(), QRect(0, 0, 441, 273));
        QCOMPARE(txtLOG->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        // The policy keeps the bar there even now, with no log and nothing to scroll.
        QVERIFY(txtLOG->verticalScrollBar()->isVisible());
        QVERIFY(!txtLOG->isReadOnly());
        // Named for a screen reader: the window's title is a file name.
        QCOMPARE(txtLOG->accessibleName(), u"Session log"_s);
    }

    // A missing log is no error: the window opens, counts as loaded at once and holds no text, not
    // even the empty first line. Looking at the log must not create the file either.
    void firstRunOpensAnEmptyViewer()
    {
        auto views = launcher();
        views->viewLog();
        chat::LogViewer *viewer = views->viewer();
        QVERIFY(viewer);
        QVERIFY(viewer->isFullyLoaded());
        QCOMPARE(viewer->txtLOG()->toPlainText(), QString());
        QVERIFY(!QFile::exists(logPath()));
    }

    void showsTheLogAfterAnEmptyLine_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("a session")
            << QByteArray("Session Started With bob At: 3/7/01 9:05:02 AM\r\nalice>hi\r\n"
                          "bob>hello\r\nSession Ended At: 3/7/01 9:17:45 AM\r\n")
            << QStringList{QString(), u"Session Started With bob At: 3/7/01 9:05:02 AM"_s,
                           u"alice>hi"_s, u"bob>hello"_s, u"Session Ended At: 3/7/01 9:17:45 AM"_s};
        QTest::newRow("commas and double quotes whole")
            << QByteArray("bob>\"a, b\", \"c\",\r\nalice>,,\"\"\r\n")
            << QStringList{QString(), u"bob>\"a, b\", \"c\","_s, u"alice>,,\"\""_s};
        // Two empty lines in the file and the one in front make three before the first text.
        QTest::newRow("empty lines") << QByteArray("\r\n\r\nalice>x\r\n")
                                     << QStringList{QString(), QString(), QString(), u"alice>x"_s};
        QTest::newRow("UTF-8 and an old Latin-1 line")
            << QByteArray("J\xc3\xbcrgen>\xe2\x82\xac\r\nJ\xfcrgen>caf\xe9\r\n")
            << QStringList{QString(), u"J\u00fcrgen>\u20ac"_s, u"J\u00fcrgen>caf\u00e9"_s};
        QTest::newRow("a last line without its end")
            << QByteArray("alice>a\r\nbob>b") << QStringList{QString(), u"alice>a"_s, u"bob>b"_s};
        // An older log written before its lines were filtered: each line stays one line.
        QTest::newRow("an older log's separators and controls")
            << QByteArray("bob>gg\xe2\x80\xa9"
                          "alice> I resign\r\nbob>\x1b[2J\xe2\x80\xae\r\n")
            << QStringList{QString(), u"bob>gg\\u2029alice> I resign"_s, u"bob>\\x1b[2J\\u202E"_s};
    }
    void showsTheLogAfterAnEmptyLine()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, lines);
        writeFile(logPath(), file);
        auto views = launcher();
        views->viewLog();
        chat::LogViewer *viewer = views->viewer();
        QVERIFY(viewer);
        waitUntilLoaded(viewer);
        const QTextDocument *doc = viewer->txtLOG()->document();
        // Compared block by block, because a separator that got through raw would add a block. The
        // count comes first so that the loop cannot pass over extra lines.
        QCOMPARE(doc->blockCount(), lines.size());
        for (int i = 0; i < lines.size(); ++i)
            QCOMPARE(doc->findBlockByNumber(i).text(), lines[i]);
    }

    // Lines as the game writes them, from two runs, read back by the viewer.
    void linesWrittenByTwoRunsShowWhole()
    {
        // A fixed time lets the expected session lines be built from the same value the log was
        // written with.
        const QDateTime when(QDate(2001, 3, 7), QTime(9, 5, 2));
        const auto clock = [when] { return when; };
        {
            const chat::SessionLog firstRun(logPath(), clock);
            firstRun.appendSessionStart(u"bob"_s);
            firstRun.AppendLogLine(chat::chatReceivedLine(u"bob"_s, u"a, \"b\", c"_s));
            firstRun.appendSessionEnd();
        }
        // The first run's object is gone by now, so this one has to add to an existing file and
        // not start it anew.
        const chat::SessionLog secondRun(logPath(), clock);
        secondRun.AppendLogLine(chat::chatSentLine(u"alice"_s, u"\"quoted\",,"_s));
        auto views = launcher();
        views->viewLog();
        chat::LogViewer *viewer = views->viewer();
        waitUntilLoaded(viewer);
        QCOMPARE(viewer->txtLOG()->toPlainText(),
                 u"\n"_s + chat::sessionStartLine(u"bob"_s, when) + u"\nbob>a, \"b\", c\n"_s +
                     chat::sessionEndLine(when) + u"\nalice>\"quoted\",,"_s);
    }

    void readOnceAndOneWindow()
    {
        writeFile(logPath(), "alice>one\r\n");
        auto views = launcher();
        views->viewLog();
        // A QPointer turns null when its window is deleted, which is how the test sees the window
        // go.
        QPointer<chat::LogViewer> first = views->viewer();
        QVERIFY(first);
        waitUntilLoaded(first);
        QCOMPARE(m_ruleCalls.size(), 1);

        // Another window in front; "View Log" again brings the same window forward, unread.
        chat::SessionLog(logPath()).AppendLogLine(u"bob>two"_s);
        QWidget other;
        other.show();
        other.activateWindow();
        // The other window must really be in front first, or finding the viewer active below would
        // prove nothing.
        QTRY_VERIFY(other.isActiveWindow());
        views->viewLog();
        QCOMPARE(views->viewer(), first.data());
        QTRY_VERIFY(first->isActiveWindow());
        // "bob>two" is in the file by now, so its absence shows that the file was not read again.
        QCOMPARE(first->txtLOG()->toPlainText(), u"\nalice>one"_s);
        QCOMPARE(m_ruleCalls.size(), 1);
        // Counted over all top-level windows, since the launcher reports only one and a second
        // would go unnoticed.
        int viewers = 0;
        for (const QWidget *w : QApplication::topLevelWidgets())
            viewers += w->objectName() == u"frmLOG"_s ? 1 : 0;
        QCOMPARE(viewers, 1);

        // Closing unloads it; the next "View Log" reads the file afresh.
        QVERIFY(first->close());
        // The launcher lets go of the window at the close itself, while the deletion waits for the
        // event loop; hence the plain check here and the QTRY below.
        QVERIFY(!views->viewer());
        QTRY_VERIFY(!first);
        views->viewLog();
        chat::LogViewer *second = views->viewer();
        QVERIFY(second);
        waitUntilLoaded(second);
        QCOMPARE(second->txtLOG()->toPlainText(), u"\nalice>one\nbob>two"_s);
        QCOMPARE(m_ruleCalls.size(), 2);
    }

    // Between the close and the deletion two viewers exist for a while, and the launcher must
    // already treat the closed one as gone.
    void viewLogRightAfterClosingLoadsANewWindow()
    {
        writeFile(logPath(), "alice>one\r\n");
        auto views = launcher();
        views->viewLog();
        QPointer<chat::LogViewer> first = views->viewer();
        QVERIFY(first->close());
        // Before the closed window's deletion has come round.
        views->viewLog();
        QVERIFY(views->viewer());
        QVERIFY(views->viewer() != first.data() || !first);
        QVERIFY(views->viewer()->isVisible());
        QTRY_VERIFY(!first);
        // The late deletion of the first window must not make the launcher forget the second.
        QVERIFY(views->viewer());
        QCOMPARE(m_ruleCalls.size(), 2);
    }

    void editsAreNeverSaved()
    {
        const QByteArray file = "alice>one\r\n";
        writeFile(logPath(), file);
        auto views = launcher();
        views->viewLog();
        QPointer<chat::LogViewer> viewer = views->viewer();
        waitUntilLoaded(viewer);
        QPlainTextEdit *txtLOG = viewer->txtLOG();
        // The cursor starts at the top, so without this the typed text would land before the empty
        // first line.
        txtLOG->moveCursor(QTextCursor::End);
        QTest::keyClicks(txtLOG, u" typed"_s);
        QCOMPARE(txtLOG->toPlainText(), u"\nalice>one typed"_s);
        QVERIFY(viewer->close());
        QTRY_VERIFY(!viewer);
        // Checked once the window is deleted, so that a save while closing or in the destructor
        // would be caught too.
        QCOMPARE(contents(logPath()), file);
    }

    void topmostRuleRunsAtLoadBeforeTheText()
    {
        writeFile(logPath(), "alice>one\r\n");
        auto views = launcher();
        views->viewLog();
        QCOMPARE(m_ruleCalls.size(), 1);
        QCOMPARE(m_ruleCalls[0], views->viewer());
        // One entry and it is empty: the rule ran once, with the box in place but before any log
        // text was put in.
        QCOMPARE(m_textAtRule, QStringList{QString()});
    }

    void largeLogShowsItsStartAtOnce()
    {
        const LargeLog log = largeLog(40000); // about 1.6 MB
        // Keeps the test honest if kFirstPiece grows: with a log that fits the first piece nothing
        // would be left to load later.
        QVERIFY(log.bytes.size() > 8 * chat::LogViewer::kFirstPiece);
        writeFile(logPath(), log.bytes);
        auto views = launcher();
        // Starts as true so that the check further down also fails when the timer has not fired at
        // all.
        bool loadedWhenTheLoopRan = true;
        views->viewLog();
        chat::LogViewer *viewer = views->viewer();
        QVERIFY(viewer);
        QVERIFY(viewer->isVisible());
        // The start is there before the event loop has run at all.
        const QTextDocument *doc = viewer->txtLOG()->document();
        QVERIFY(!viewer->isFullyLoaded());
        // More than 30 lines is about what a box 273 pixels high can show, so the user sees a full
        // window from the start.
        QVERIFY(doc->blockCount() > 30);
        QVERIFY(doc->blockCount() < log.lines + 1);
        QCOMPARE(doc->findBlockByNumber(0).text(), QString());
        QCOMPARE(doc->findBlockByNumber(1).text(), u"bob>line 1, \"quoted\", with a comma"_s);
        // The event loop gets its turn while the rest loads.
        QTimer::singleShot(0, viewer, [&] { loadedWhenTheLoopRan = viewer->isFullyLoaded(); });
        // Lines written after the load began stay out.
        appendFile(logPath(), "alice>later\r\n");
        waitUntilLoaded(viewer);
        QVERIFY(!loadedWhenTheLoopRan);
        // 40000 lines and the empty one in front make 40001 blocks; the line appended during the
        // load would make one more.
        QCOMPARE(doc->blockCount(), log.lines + 1);
        QCOMPARE(viewer->txtLOG()->toPlainText(), log.text);
        // What was loaded cannot be undone.
        QVERIFY(!doc->isUndoAvailable());
        // Text added at the end must not scroll the view away from the start.
        QCOMPARE(viewer->txtLOG()->verticalScrollBar()->value(), 0);
    }

    void typingWhileALargeLogLoads()
    {
        const LargeLog log = largeLog(40000);
        writeFile(logPath(), log.bytes);
        auto views = launcher();
        views->viewLog();
        chat::LogViewer *viewer = views->viewer();
        QPlainTextEdit *txtLOG = viewer->txtLOG();
        QVERIFY(!viewer->isFullyLoaded());
        // The cursor is still at the very start, so the note goes before the first line feed and
        // fills the empty first line. Later pieces must be put at the document's end and not at
        // this cursor, or the log would be torn apart.
        QTest::keyClicks(txtLOG, u"note: "_s);
        waitUntilLoaded(viewer);
        QCOMPARE(txtLOG->toPlainText(), u"note: "_s + log.text);
        // Edits made after the load can be undone; the loaded text stays.
        QTest::keyClicks(txtLOG, u"x"_s);
        QVERIFY(txtLOG->document()->isUndoAvailable());
        // One undo must take back just the "x". The note typed during the load stays, like the log
        // text.
        txtLOG->undo();
        QCOMPARE(txtLOG->toPlainText(), u"note: "_s + log.text);
    }

    // Closing must end the load as well: the rest of the pieces may not hold up the deletion or
    // reach for a box that is gone.
    void closingWhileALargeLogLoads()
    {
        writeFile(logPath(), largeLog(40000).bytes);
        auto views = launcher();
        views->viewLog();
        QPointer<chat::LogViewer> viewer = views->viewer();
        QVERIFY(!viewer->isFullyLoaded());
        QVERIFY(viewer->close());
        QTRY_VERIFY(!viewer);
        QVERIFY(!views->viewer());
    }

    // "View Log" in the main window, and its topmost rule.
    void viewLogInTheMainWindow_data()
    {
        QTest::addColumn<bool>("onTop");
        QTest::newRow("Always On Top checked") << true;
        QTest::newRow("Always On Top unchecked") << false;
    }
    void viewLogInTheMainWindow()
    {
        QFETCH(bool, onTop);
        writeFile(logPath(), "alice>one\r\n");
        ScriptedSeam seam;
        MainWindow window(seam);
        // Set before "View Log" is triggered, because the rule reads the check mark while the
        // window loads.
        window.menus().MNU_ONTOP->setChecked(onTop);
        // The main window makes no viewer until it is asked for.
        QVERIFY(!window.logViewer().viewer());
        window.menus().MNU_VIEWLOG->trigger();
        chat::LogViewer *viewer = window.logViewer().viewer();
        QVERIFY(viewer);
        QVERIFY(viewer->isVisible());
        QCOMPARE(platform::isTopmost(viewer), onTop);
        waitUntilLoaded(viewer);
        QCOMPARE(viewer->txtLOG()->toPlainText(), u"\nalice>one"_s);
        // Only the check mark at load counts.
        window.menus().MNU_ONTOP->setChecked(!onTop);
        window.menus().MNU_VIEWLOG->trigger();
        // The second "View Log" finds the window open and only brings it forward, so the rule does
        // not run again and the changed check mark has no effect on it.
        QCOMPARE(window.logViewer().viewer(), viewer);
        QCOMPARE(platform::isTopmost(viewer), onTop);
    }
};

// These tests create widgets, which need a QApplication, so the guiless main used for the tests
// without a window will not do here.
GRIDWICK_TEST_MAIN(TestLogViewer)
#include "tst_log_viewer.moc"
