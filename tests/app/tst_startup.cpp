// Start-up as the user meets it, in one process: the settings file read or replaced by the
// defaults, the window options it carries, the start-up dialog and its link step against a
// stand-in IRC client, and the ways start-up ends without the main window.
#include "app/main_window.h"
#include "app/settings.h"
#include "app/startup.h"
#include "bridge/receive_buffers.h"
#include "bridge/startup_dialog.h"
#include "platform/topmost.h"
#include "support/scripted_seam.h"
#include "support/standin_irc.h"
#include "support/test_main.h"

#include <QAction>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using testsupport::StandinIrc;

namespace {

const QStringList kLinkLines = {u"/grwNICK"_s, u"/%grwdoor = open"_s};

// A file that is missing or cannot be opened reads as an empty array, the same as an empty file.
// Tests for which that difference matters ask QFile::exists as well.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed check here records the failure but returns only from this helper, so the calling test
// runs on. The bytes are on disk when the function returns, because the QFile is closed as it goes
// out of scope.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Runs a script inside the start-up dialog's modal loop, once the dialog is open. Should the
// script fail before it closes the dialog, the dialog is closed so that the test ends.
class DialogDriver : public QObject
{
public:
    // Has to be constructed before the call that opens the dialog, since that call blocks. The
    // timer then fires from the dialog's own nested event loop and finds the dialog there. If no
    // dialog opens, the destructor ends the polling together with the timer.
    explicit DialogDriver(std::function<void(StartupDialog *)> script) : m_script(std::move(script))
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // The cast gives null both when nothing is modal and when the modal widget is of
            // another type. In either case the timer keeps running and looks again 5 ms later.
            auto *dialog = qobject_cast<StartupDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped before the script runs, because a script may spin the event loop itself, as
            // the one that waits for a delivery does. A timer still running would then start the
            // same script a second time inside the first.
            m_timer.stop();
            m_ran = true;
            m_script(dialog);
            // The pointer is only compared, not followed, until it is known to be the active modal
            // widget still. A script that failed after closing the dialog therefore does no harm
            // here.
            if (QTest::currentTestFailed() && QApplication::activeModalWidget() == dialog)
                dialog->done(QDialog::Rejected);
        });
        m_timer.start();
    }
    // Stays false when start-up finished without opening the dialog. A test whose checks sit
    // inside the script needs this to tell that the script was executed.
    bool ran() const { return m_ran; }

private:
    QTimer m_timer;
    std::function<void(StartupDialog *)> m_script;
    bool m_ran = false;
};

// Counts the times a widget is shown.
class ShowCounter : public QObject
{
public:
    explicit ShowCounter(QWidget *w) { w->installEventFilter(this); }
    int shows = 0;

protected:
    // Returns false for every event, so the widget handles each of them as if the filter were not
    // there.
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Counting the events catches a window that was shown and hidden again, which a look at
        // isVisible() afterwards would miss.
        if (event->type() == QEvent::Show)
            ++shows;
        return false;
    }
};

// Has the signature of a dialog script, so it can be handed to start() directly. The click is
// delivered synchronously: when this returns, the link attempt has been made and the dialog has
// either closed or stayed open after a failure.
void clickOk(StartupDialog *dialog)
{
    QTest::mouseClick(dialog->btnOK(), Qt::LeftButton);
}

// A settings file whose reading-back fails: the save's last step spoils it.
int g_savesSeen = 0;
// Installed as the save's fault hook and called at each point the save reaches. It uses a global
// counter because a plain function has no object to keep it in; the test sets the counter to zero
// first.
void spoilAfterRename(SavePoint point)
{
    // Each save passes this point once, at its beginning, so the counter gives the number of saves
    // attempted, whatever becomes of them later.
    if (point == SavePoint::Created)
        ++g_savesSeen;
    // Only now does the new file stand under its final name. Text written there earlier would be
    // replaced by the rename, and start-up would read back good settings.
    if (point == SavePoint::Renamed) {
        QFile file(kSettingsFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write("spoilt\r\n");
    }
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private:
    // Becomes the current folder for the length of a test. The settings file is named by a
    // relative path, so this keeps tests away from each other's file and from the folder the
    // program was started in.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_oldCwd;
    std::unique_ptr<ScriptedSeam> m_seam;
    std::unique_ptr<StandinIrc> m_irc;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<ShowCounter> m_shows;

    MainWindow &window() { return *m_window; }

    // Start-up with a script for the dialog; the script should close it or end the program.
    StartupOutcome start(std::function<void(StartupDialog *)> script, bool *dialogOpened = nullptr)
    {
        // The driver is already polling when runStartup is entered and lives until it has
        // returned, which covers the whole time the dialog can be open.
        DialogDriver driver(std::move(script));
        const StartupOutcome outcome = runStartup(window());
        if (dialogOpened)
            *dialogOpened = driver.ran();
        return outcome;
    }

    // Checks both the history and the present state. A failure here does not return from the
    // calling test, which continues with its next line.
    void verifyNeverShown()
    {
        QCOMPARE(m_shows->shows, 0);
        QVERIFY(!window().isVisible());
    }

private Q_SLOTS:
    // The order matters: the folder is entered before anything can touch the settings file, the
    // seam exists before the window built on it, and the counter watches the window before
    // start-up can show it. The client is only created here; a test starts it itself, after any
    // scripting it needs.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        m_seam = std::make_unique<ScriptedSeam>();
        m_irc = std::make_unique<StandinIrc>();
        m_window = std::make_unique<MainWindow>(*m_seam);
        m_shows = std::make_unique<ShowCounter>(m_window.get());
    }

    // Runs after failed tests too. The save hook is global to the process and would spoil the
    // saves of later tests if it stayed. The window goes before the seam it was built on, and the
    // old folder is entered again before the temporary one is deleted.
    void cleanup()
    {
        setSaveFaultHook(nullptr);
        m_shows.reset();
        m_window.reset();
        m_irc.reset();
        m_seam.reset();
        QDir::setCurrent(m_oldCwd);
        m_dir.reset();
    }

    void noSettingsFileStartsSilentlyWithTheDefaults()
    {
        QVERIFY(m_irc->start());
        // The script only notes what it sees and then clicks OK; the checks follow once start-up
        // has returned. This way a wrong value does not keep the dialog from being completed.
        bool hiddenWhileOpen = false, modal = false, topmost = false;
        QString typed;
        const StartupOutcome outcome = start([&](StartupDialog *d) {
            hiddenWhileOpen = !window().isVisible();
            modal = d->isModal();
            topmost = platform::isTopmost(d);
            typed = d->txtDDES()->text();
            clickOk(d);
        });
        QCOMPARE(outcome, StartupOutcome::Shown);
        QVERIFY(hiddenWhileOpen);
        QVERIFY(modal);
        QVERIFY(topmost);
        QCOMPARE(typed, u"mIRC"_s);
        QVERIFY(m_seam->boxes.isEmpty());
        // An empty optional means that no request to end the program was made, which is different
        // from a request with status 0.
        QVERIFY(!m_seam->endStatus);
        // The folder was empty at the start, so this also proves that the defaults were written
        // out and not just used in memory.
        QCOMPARE(readFile(kSettingsFile), formatSettings(Settings{}));
        QCOMPARE(window().settings(), Settings{});
        QCOMPARE(m_irc->lines(), kLinkLines);
        QCOMPARE(window().bridgeLinks().CommandTopic, u"mIRC|command"_s);
        QCOMPARE(window().commandChannel().text(), u"/%grwdoor = open"_s); // CMDSEND
        // Full layout, always on top, and shown only now.
        QVERIFY(window().isVisible());
        // Together with hiddenWhileOpen this pins down the order: the one showing came after the
        // dialog, without a flicker before it.
        QCOMPARE(m_shows->shows, 1);
        QCOMPARE(window().size(), QSize(456, 198));
        QVERIFY(window().menuBar()->isHidden());
        QVERIFY(!window().menus().MNU_BOARDONLY->isChecked());
        QVERIFY(platform::isTopmost(&window()));
        QVERIFY(window().menus().MNU_ONTOP->isChecked());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        // The banner shows, and the chat line has the focus.
        QVERIFY(window().lblGOVER()->isVisible());
        // The focus widget is null as long as no window of the program is active, so activation
        // has to be waited for before the next comparison.
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        QCOMPARE(QApplication::focusWidget(), window().CHATSEND());
    }

    // Each row breaks one condition for a readable file. A qint16 ends at 32767 and -32768, so
    // 40000 and -40000 are out of range although they are well-formed numbers. The next rows have
    // seven fields without digits, then too few numbers, then none.
    void unreadableSettingsAreReplacedByTheDefaults_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::newRow("40000 does not fit 16 bits") << QByteArray("40000 1 8 3 0 7 12\r\n");
        QTest::newRow("-40000 does not fit 16 bits") << QByteArray("0 1 8 3 0 -40000 12\r\n");
        QTest::newRow("letters") << QByteArray("a,b,c,d,e,f,g\r\n");
        QTest::newRow("three numbers, not used") << QByteArray("1,2,5\r\n");
        QTest::newRow("six numbers") << QByteArray("1 0 1 1 1 1\r\n");
        QTest::newRow("empty file") << QByteArray();
    }
    // Damage to the file is repaired without a word to the user: no box appears, the defaults are
    // written over the old contents, and the link step goes ahead as usual.
    void unreadableSettingsAreReplacedByTheDefaults()
    {
        QFETCH(QByteArray, contents);
        writeFile(kSettingsFile, contents);
        QVERIFY(m_irc->start());
        QCOMPARE(start(clickOk), StartupOutcome::Shown);
        QVERIFY(m_seam->boxes.isEmpty());
        QCOMPARE(readFile(kSettingsFile), formatSettings(Settings{}));
        QCOMPARE(window().settings(), Settings{});
        QCOMPARE(window().size(), QSize(456, 198));
        QVERIFY(!window().menus().MNU_BOARDONLY->isChecked());
        QVERIFY(platform::isTopmost(&window()));
        QCOMPARE(m_irc->lines(), kLinkLines);
    }

    // A save killed halfway in an earlier run left its temporary file: start-up removes it,
    // and leaves one young enough to be another game's save in progress.
    void staleTemporariesOfKilledSavesRemoved()
    {
        // Both names have the same prefix and both files get the same cut-off contents, so age is
        // the only thing that can decide which one is removed.
        const QString stale = u".GRW.DAT.tmp-oldOLD01"_s;
        const QString young = u".GRW.DAT.tmp-newNEW01"_s;
        writeFile(stale, " 0             1");
        writeFile(young, " 0             1");
        // The first entry is the access time, the second the modification time. Only the stale
        // file is set back, by 3600 seconds; the young one keeps the time at which it was just
        // written, so the age limit has to lie between the two.
        const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0},
                                            {::time(nullptr) - 3600, 0}};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(stale).constData(), hourAgo, 0) == 0);
        QVERIFY(m_irc->start());
        QCOMPARE(start(clickOk), StartupOutcome::Shown);
        QVERIFY(!QFile::exists(stale));
        QVERIFY(QFile::exists(young));
        QCOMPARE(readFile(kSettingsFile), formatSettings(Settings{}));
    }

    // The first number is BoardOnly, the second AlwaysOnTop. Only exactly 1 switches an option on;
    // 2 and -1 are accepted but count as off. The last row gives them different values, which
    // would expose a mix-up of the two, and separates the numbers by line ends in place of commas.
    void storedWindowOptions_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("boardOnly");
        QTest::addColumn<bool>("topmost");
        QTest::newRow("1 1: board only, on top") << QByteArray("1,1,8,3,0,7,12") << true << true;
        QTest::newRow("0 0: full, normal") << QByteArray("0,0,8,3,0,7,12") << false << false;
        QTest::newRow("2 2: full, normal") << QByteArray("2,2,8,3,0,7,12") << false << false;
        QTest::newRow("-1 -1: full, normal") << QByteArray("-1,-1,8,3,0,7,12") << false << false;
        QTest::newRow("1 2: board only, normal")
            << QByteArray("1\n2\n8\n3\n0\n7\n12\n") << true << false;
    }
    void storedWindowOptions()
    {
        QFETCH(QByteArray, contents);
        QFETCH(bool, boardOnly);
        QFETCH(bool, topmost);
        writeFile(kSettingsFile, contents);
        QVERIFY(m_irc->start());
        QCOMPARE(start(clickOk), StartupOutcome::Shown);
        // The file was read, not replaced.
        QCOMPARE(readFile(kSettingsFile), contents);
        // The board-only layout has a client area of 225x210 against 456x198 for the full one, and
        // it alone shows the menu bar, so size, menu bar and check mark must all change together.
        QCOMPARE(window().size(), boardOnly ? QSize(225, 210) : QSize(456, 198));
        QCOMPARE(window().menus().MNU_BOARDONLY->isChecked(), boardOnly);
        QCOMPARE(window().menuBar()->isVisible(), boardOnly);
        QCOMPARE(window().menus().MNU_FILE->menuAction()->isVisible(), boardOnly);
        QCOMPARE(platform::isTopmost(&window()), topmost);
        QCOMPARE(window().menus().MNU_ONTOP->isChecked(), topmost);
    }

    void alwaysOnTop2DoesNothingAllRunAndIsSavedBack()
    {
        writeFile(kSettingsFile, "2,2,8,3,0,7,12\r\n");
        QVERIFY(m_irc->start());
        QCOMPARE(start(clickOk), StartupOutcome::Shown);
        QVERIFY(!platform::isTopmost(&window()));
        // Three triggers, because an ordinary toggle would show itself by the first or second: the
        // stored value would turn into 0 or 1. With 2 it must stay as it is each time.
        for (int i = 0; i < 3; ++i) {
            window().menus().MNU_ONTOP->trigger();
            QVERIFY(!platform::isTopmost(&window()));
            QVERIFY(!window().menus().MNU_ONTOP->isChecked());
            QCOMPARE(window().settings().AlwaysOnTop, qint16(2));
        }
        // "Exit" writes both 2s back (BoardOnly stays 2 while its item is left alone).
        window().menus().MNU_EXIT->trigger();
        QCOMPARE(m_seam->endStatus, std::optional<int>(0));
        // The other five numbers in the file, 8,3,0,7,12, are the defaults, so only the first two
        // have to be set for the expected contents.
        Settings expected;
        expected.BoardOnly = 2;
        expected.AlwaysOnTop = 2;
        QCOMPARE(readFile(kSettingsFile), formatSettings(expected));
    }

    // The setting is changed in memory before the exit, so the file can match only if the exit
    // saves the current settings: it starts as 1,1 and has to end as 1,0.
    void exitFromTheFileMenuSavesAndEndsTellingNoOne()
    {
        writeFile(kSettingsFile, "1,1,8,3,0,7,12\r\n");
        QVERIFY(m_irc->start());
        QCOMPARE(start(clickOk), StartupOutcome::Shown);
        // "Exit" is reached through the "File" menu bar of the board-only layout.
        QMenu *file = window().menus().MNU_FILE;
        QVERIFY(window().menuBar()->actions().contains(file->menuAction()));
        QCOMPARE(file->actions().last(), window().menus().MNU_EXIT);
        window().menus().MNU_ONTOP->trigger(); // AlwaysOnTop 1 -> 0 in memory
        window().menus().MNU_EXIT->trigger();
        QCOMPARE(m_seam->endStatus, std::optional<int>(0));
        Settings expected;
        expected.BoardOnly = 1;
        expected.AlwaysOnTop = 0;
        QCOMPARE(readFile(kSettingsFile), formatSettings(expected));
        // Nothing went to the IRC client after the two link-up lines.
        QCOMPARE(m_irc->lines(), kLinkLines);
    }

    void laterSubsystemsHookIntoTheirSteps()
    {
        // The third number is 5 where the default is 8. The colour hook can therefore tell that it
        // sees settings loaded from the file and not the initial ones.
        writeFile(kSettingsFile, "1,1,5,3,0,7,12\r\n");
        QVERIFY(m_irc->start());
        QStringList seen;
        StartupHooks hooks;
        hooks.ApplyColorSettings = [&] {
            // After the settings and window options, before the dialog.
            seen << u"colours"_s;
            QCOMPARE(window().settings().BackColorIndex, qint16(5));
            QVERIFY(window().menus().MNU_BOARDONLY->isChecked());
            QVERIFY(platform::isTopmost(&window()));
            QVERIFY(QApplication::activeModalWidget() == nullptr);
            QVERIFY(m_irc->lines().isEmpty());
        };
        hooks.resetSessionState = [&] {
            // After the dialog has closed, before the window is shown.
            seen << u"session"_s;
            QVERIFY(QApplication::activeModalWidget() == nullptr);
            QCOMPARE(m_irc->lines(), kLinkLines);
            QVERIFY(!window().isVisible());
        };
        // The driver is set up by hand because start() has no parameter for hooks. The dialog adds
        // its own entry to the same list, which puts all three steps into one order.
        DialogDriver driver([&](StartupDialog *d) {
            seen << u"dialog"_s;
            clickOk(d);
        });
        QCOMPARE(runStartup(window(), hooks), StartupOutcome::Shown);
        // Comparing the complete list also shows that each hook ran exactly once.
        QCOMPARE(seen, (QStringList{u"colours"_s, u"dialog"_s, u"session"_s}));
    }

    void wrongNameShowsTheBoxThenTheRightNameLinks()
    {
        QVERIFY(m_irc->start());
        // Copied inside the script, so that the box is known to have appeared during the first
        // attempt and not at some later time.
        QList<ScriptedSeam::Box> boxesWhileOpen;
        bool stayedOpen = false;
        QString keptText;
        const StartupOutcome outcome = start([&](StartupDialog *d) {
            d->txtDDES()->setText(u"Nosuch"_s);
            clickOk(d);
            boxesWhileOpen = m_seam->boxes;
            stayedOpen = d->isVisible() && QApplication::activeModalWidget() == d;
            keptText = d->txtDDES()->text();
            QVERIFY(m_irc->lines().isEmpty());
            // Blanks around the name do not matter.
            d->txtDDES()->setText(u"  mIRC  "_s);
            clickOk(d);
        });
        QCOMPARE(outcome, StartupOutcome::Shown);
        QCOMPARE(boxesWhileOpen, (QList<ScriptedSeam::Box>{{u"DDE Server Does Not Exist ..."_s,
                                                            u"DDE Server Does Not Exist"_s}}));
        QVERIFY(stayedOpen);
        QCOMPARE(keptText, u"Nosuch"_s);
        // Still one box after start-up has finished: the second attempt succeeded without adding
        // another.
        QCOMPARE(m_seam->boxes.size(), 1);
        QCOMPARE(m_irc->lines(), kLinkLines);
        // The topic is built from the trimmed name: "  mIRC  " gives "mIRC|command".
        QCOMPARE(window().bridgeLinks().CommandTopic, u"mIRC|command"_s);
        QVERIFY(window().isVisible());
    }

    void cancelAfterFailedAttemptsEndsWithoutTheWindow()
    {
        // A hand-written file: had anything been saved, it would now read as zones.
        const QByteArray handWritten("0,0,8,3,0,7,12\r\n");
        writeFile(kSettingsFile, handWritten);
        QVERIFY(m_irc->start());
        // The value -1 stands for a script that never got as far as the assignment. The later
        // comparison with 0 thus proves two things: both failed attempts were made, and neither of
        // them ended the program.
        int endsBeforeCancel = -1;
        bool dialogOpened = false;
        const StartupOutcome outcome = start(
            [&](StartupDialog *d) {
                d->txtDDES()->setText(u"nobody"_s);
                clickOk(d);
                d->txtDDES()->clear(); // the empty name links to nothing as well
                clickOk(d);
                endsBeforeCancel = m_seam->endCalls;
                QTest::mouseClick(d->btnCANCEL(), Qt::LeftButton);
            },
            &dialogOpened);
        QVERIFY(dialogOpened);
        QCOMPARE(endsBeforeCancel, 0);
        QCOMPARE(outcome, StartupOutcome::Ended);
        QCOMPARE(m_seam->endStatus, std::optional<int>(0));
        QCOMPARE(m_seam->endCalls, 1);
        // One box for each failed attempt, the first for "nobody" and the second for the empty
        // name.
        QCOMPARE(m_seam->boxes.size(), 2);
        // A failed attempt still leaves its topic behind. The last name tried was empty, so only
        // the part from the separator on remains.
        QCOMPARE(window().bridgeLinks().CommandTopic, u"|command"_s);
        verifyNeverShown();
        QCOMPARE(readFile(kSettingsFile), handWritten);
        QVERIFY(m_irc->lines().isEmpty());
    }

    void cancelRightAwaySendsNothing()
    {
        QVERIFY(m_irc->start());
        const StartupOutcome outcome =
            start([&](StartupDialog *d) { QTest::mouseClick(d->btnCANCEL(), Qt::LeftButton); });
        QCOMPARE(outcome, StartupOutcome::Ended);
        QCOMPARE(m_seam->endStatus, std::optional<int>(0));
        QVERIFY(m_seam->boxes.isEmpty());
        QVERIFY(m_irc->lines().isEmpty());
        // Stricter than finding no lines: the client was not even contacted before OK was clicked.
        QCOMPARE(m_irc->conversationCount(), 0);
        verifyNeverShown();
    }

    void dialogLayoutAndKeys()
    {
        QVERIFY(m_irc->start());
        // Nearly all checks of this test sit inside the script. One that fails leaves only the
        // script, and the driver then closes the dialog so that start-up can return.
        start([&](StartupDialog *d) {
            QCOMPARE(d->objectName(), u"frmDDES"_s);
            QCOMPARE(d->windowTitle(), u"Start Up"_s);
            // At 2955,2820 twips; client 4005x1395 twips, fixed.
            QCOMPARE(d->pos(), QPoint(197, 188));
            // There are 15 twips to a pixel here: 4005 / 15 = 267 and 1395 / 15 = 93. The other
            // pairs of numbers in this test convert in the same way.
            QCOMPARE(d->size(), QSize(267, 93));
            QCOMPARE(d->minimumSize(), d->maximumSize());
            const Qt::WindowFlags flags = d->windowFlags();
            // The window type shares its bits with the hint flags, so it is masked out first and
            // compared as a whole; testing for Qt::Dialog as a single flag would also accept other
            // types that contain its bits.
            QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
            QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
            QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
            QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
            QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
            QVERIFY(!flags.testFlag(Qt::WindowSystemMenuHint));
            QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
            auto *frame = d->findChild<QGroupBox *>(u"frameDDES"_s);
            QVERIFY(frame);
            QCOMPARE(frame->title(), u"DDE Server Name"_s);
            QCOMPARE(frame->geometry(), QRect(8, 8, 249, 49)); // 120,120 3735x735
            QCOMPARE(d->txtDDES()->parentWidget(), frame);
            // Relative to the frame, which is the parent of this field, while the buttons below
            // are placed relative to the dialog.
            QCOMPARE(d->txtDDES()->geometry(), QRect(8, 16, 233, 25));     // 120,240 3495x375
            QCOMPARE(d->btnOK()->geometry(), QRect(16, 64, 113, 25));      // 240,960 1695x375
            QCOMPARE(d->btnCANCEL()->geometry(), QRect(136, 64, 113, 25)); // 2040,960 1695x375
            QCOMPARE(d->btnOK()->text(), u"OK"_s);
            QCOMPARE(d->btnCANCEL()->text(), u"Cancel"_s);
            // Qt makes push buttons in a dialog auto-default unless told otherwise, and Enter
            // would then press one of them. Both properties must be off for the key checks further
            // down to hold.
            for (QPushButton *b : {d->btnOK(), d->btnCANCEL()}) {
                QVERIFY(!b->autoDefault());
                QVERIFY(!b->isDefault());
            }

            // Focus order txtDDES, btnOK, btnCANCEL.
            QVERIFY(QTest::qWaitForWindowActive(d));
            QCOMPARE(QApplication::focusWidget(), d->txtDDES());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), d->btnOK());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), d->btnCANCEL());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), d->txtDDES());

            // Neither Enter nor Escape presses a button, and a close request is refused.
            QTest::keyClick(d->txtDDES(), Qt::Key_Return);
            QTest::keyClick(d->txtDDES(), Qt::Key_Enter);
            QTest::keyClick(d->txtDDES(), Qt::Key_Escape);
            // The keys are tried again with the focus on each button, since a focused button could
            // react to Return even when the text field does not pass it on.
            d->btnCANCEL()->setFocus();
            QTest::keyClick(d->btnCANCEL(), Qt::Key_Return);
            QTest::keyClick(d->btnCANCEL(), Qt::Key_Escape);
            d->btnOK()->setFocus();
            QTest::keyClick(d->btnOK(), Qt::Key_Return);
            // close() returns false when the widget ignores the close event, so this checks the
            // refusal itself; the next line checks its effect.
            QVERIFY(!d->close());
            QVERIFY(d->isVisible());
            // A press of OK would have sent the link lines and a press of Cancel would have set an
            // end status. With neither present, none of the keys reached a button's action.
            QVERIFY(m_irc->lines().isEmpty());
            QVERIFY(!m_seam->endStatus);

            // The space bar presses the focused button, as a click does.
            QTest::keyClick(d->btnOK(), Qt::Key_Space);
        });
        // Failed checks inside the script returned from the script alone. Without this line the
        // test would carry on past them and report follow-on failures.
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(m_irc->lines(), kLinkLines);
        QVERIFY(window().isVisible());
    }

    void pokesAreServedWhileTheDialogIsOpen()
    {
        QVERIFY(m_irc->start());
        QList<int> dispatched;
        // Replaces the window's own handling with a recorder, so the test sees which buffer
        // numbers are reported without the message being acted upon.
        window().receiveBuffers().setDispatcher([&](int n) { dispatched << n; });
        QString nick, key, data;
        start([&](StartupDialog *d) {
            const int id = m_irc->deliver(3, u"bob"_s, u"MESSAGE"_s, u"hi there"_s);
            // Waiting spins the event loop, nested in the dialog's.
            QVERIFY(m_irc->waitForDelivery(id));
            // Read before OK is clicked, so the values prove that the poke was stored while the
            // dialog was still open and not after start-up had gone on.
            nick = window().receiveBuffers().nick(3);
            key = window().receiveBuffers().key(3);
            data = window().receiveBuffers().data(3);
            QVERIFY(d->isVisible());
            clickOk(d);
        });
        QCOMPARE(nick, u"bob"_s);
        QCOMPARE(key, u"MESSAGE"_s);
        QCOMPARE(data, u"hi there"_s);
        // A single 3: the poke of nick, key and data into buffer 3 was dispatched once as a whole,
        // not once for each of its parts.
        QCOMPARE(dispatched, QList<int>{3});
    }

    void nickAnswerBeforeTheAcknowledgementDoesNotStallTheLinkStep()
    {
        // The IRC client answers "/grwNICK" with pokes of its own before it acknowledges it.
        m_irc->answerNickWith(u"alice"_s, 2);
        QVERIFY(m_irc->start());
        QList<int> dispatched;
        window().receiveBuffers().setDispatcher([&](int n) { dispatched << n; });
        QCOMPARE(start(clickOk), StartupOutcome::Shown);
        QCOMPARE(m_irc->lines(), kLinkLines);
        // Start-up may return before the client has seen the end of its own pokes, so the buffers
        // are looked at only after all of them have been delivered.
        QVERIFY(m_irc->waitForAllDelivered());
        QCOMPARE(window().receiveBuffers().nick(2), u"alice"_s);
        QCOMPARE(window().receiveBuffers().key(2), u"NICK"_s);
        QCOMPARE(window().receiveBuffers().data(2), u"alice"_s);
        QCOMPARE(dispatched, QList<int>{2});
    }

    void secondGameSaysSoAndEnds()
    {
        // Plays the game that is already running. It serves the receive buffers from this same
        // process, so the window's start-up finds the place taken.
        ReceiveBuffers first;
        QString error;
        QVERIFY2(first.serve(&error), qPrintable(error));
        QVERIFY(m_irc->start());
        bool dialogOpened = false;
        const StartupOutcome outcome = start(clickOk, &dialogOpened);
        QCOMPARE(outcome, StartupOutcome::Ended);
        QVERIFY(!dialogOpened);
        QCOMPARE(m_seam->boxes,
                 (QList<ScriptedSeam::Box>{{startuptext::alreadyRunning(), startuptext::title()}}));
        // Checked before the value is read on the next line; a failure returns from the test, so
        // an empty optional is never dereferenced.
        QVERIFY(m_seam->endStatus.has_value());
        QVERIFY(*m_seam->endStatus != 0);
        verifyNeverShown();
        // It touched neither the settings file nor the IRC client, and the first game still
        // takes pokes.
        QVERIFY(!QFile::exists(kSettingsFile));
        QVERIFY(m_irc->lines().isEmpty());
        const int id = m_irc->deliver(1, u"bob"_s, u"NICK"_s, u"bob"_s);
        QVERIFY(m_irc->waitForDelivery(id));
        // The poke landed in the first game's buffers, so the failed second start did not take the
        // service over.
        QCOMPARE(first.data(1), u"bob"_s);
    }

    void defaultsThatCannotBeReadBackEndStartup()
    {
        // Unreadable contents force start-up to save the defaults. The hook then overwrites that
        // save as well, so the second reading fails like the first one did.
        writeFile(kSettingsFile, "garbage");
        g_savesSeen = 0;
        setSaveFaultHook(spoilAfterRename);
        QVERIFY(m_irc->start());
        bool dialogOpened = false;
        // OK would be clicked if the dialog came up, so a start-up that wrongly continued would
        // end in a shown window and sent lines instead of hanging.
        const StartupOutcome outcome = start(clickOk, &dialogOpened);
        QCOMPARE(outcome, StartupOutcome::Ended);
        // The recovery was tried once, not again and again.
        QCOMPARE(g_savesSeen, 1);
        QVERIFY(!dialogOpened);
        QCOMPARE(m_seam->boxes.size(), 1);
        QCOMPARE(m_seam->boxes[0].title, startuptext::title());
        QCOMPARE(m_seam->boxes[0].text, startuptext::settingsUnusable(QDir::currentPath()));
        QVERIFY(m_seam->boxes[0].text.contains(u"GRW.DAT"_s));
        QCOMPARE(m_seam->endStatus, std::optional<int>(1));
        verifyNeverShown();
        QVERIFY(m_irc->lines().isEmpty());
    }

    void failedStartupAsAnotherUserSaysSoAndExitsNonZero()
    {
        // As root every folder is writable: borrow uid 65534 for a folder it cannot write.
        if (!testsupport::isRoot())
            QSKIP("needs root to run the game as uid 65534");
        const QString probe = testsupport::binDir() + u"/gridwick-startup-probe"_s;
        QTemporaryDir work; // root's, 0755: uid 65534 may enter and read, not write
        QTemporaryDir home; // uid 65534's own, with its link folder inside
        QVERIFY(work.isValid() && home.isValid());
        QVERIFY(::chmod(QFile::encodeName(work.path()).constData(), 0755) == 0);
        // The link folder is created by root and is therefore handed over below along with its
        // parent. With both owned by uid 65534, the unwritable working folder is the only obstacle
        // left.
        const QString runtime = home.path() + u"/run"_s;
        QVERIFY(QDir().mkdir(runtime));
        for (const QString &path : {home.path(), runtime}) {
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0700) == 0);
        }
        // The groups are cleared too, so that no supplementary group of root can give the process
        // access that its new uid and gid do not have.
        const QStringList asNobody = {u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s};
        // Tests as the borrowed user whether the probe can be executed. A build below a private
        // home folder would make the run fail for a reason that has nothing to do with settings,
        // so the test is skipped then.
        if (QProcess::execute(u"setpriv"_s, asNobody + QStringList{u"test"_s, u"-x"_s, probe}) != 0)
            QSKIP("the build folder is closed to uid 65534");

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        env.insert(u"HOME"_s, home.path());
        // The child needs no display this way, and uid 65534 needs no access to the one of the
        // user running the tests.
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(work.path());
        p.start(u"setpriv"_s, asNobody + QStringList{probe});
        QVERIFY(p.waitForFinished(60000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() != 0, qPrintable(out + err));
        // The full output is compared, so exactly one box and one end request were reported. The
        // status printed after END must also equal the one the process really exited with. The
        // first arg() call fills %1 and %2 together, which leaves %3 for the exit code.
        QCOMPARE(out, QStringLiteral("BOX\t%1\t%2\nEND\t%3\n")
                          .arg(startuptext::title(), startuptext::settingsUnusable(work.path()))
                          .arg(p.exitCode()));
        QVERIFY(!QFile::exists(work.filePath(kSettingsFile)));
    }
};

GRIDWICK_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
