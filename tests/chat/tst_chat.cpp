// The chat in a real main window against the stand-in IRC client: Enter in CHATSEND, MESSAGE
// lines coming in, the transcript and the log, the focus, quick Enters, lines that arrive in
// the middle of a send, and the desktop's attention.
#include "app/main_window.h"
#include "chat/session_log.h"
#include "session/session_lifecycle.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString kOwn = u"alice"_s;
const QString kPeer = u"bob"_s;

// Opened without text translation, so the "\r\n" line ends can be compared. A log that is missing
// or cannot be opened gives a null string, which compares equal to an empty one.
QString readLog()
{
    QFile file(chat::kLogFileName);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// One chat message takes two lines, first the key and then the data. For "bob" and "hi" they are
// "/ctcp bob GRK MESSAGE" and "/ctcp bob GRD hi".
QStringList chatLines(const QString &peer, const QString &text)
{
    return {u"/ctcp "_s + peer + u" GRK MESSAGE"_s, u"/ctcp "_s + peer + u" GRD "_s + text};
}

// Something the user does in one pause of a send (pause 1 follows the first key line, pause 2
// its data line, pause 3 the next key line, and so on): text is typed at the caret when it
// starts with "+", else it replaces the box; then Enter when enter is set.
struct PauseStep
{
    // Counted from 1 over the whole chain of sends, not within one line. A list has to name its
    // pauses in rising order, since quickEnters() queues them one after another.
    int pause = 0;
    QString text;
    bool enter = false;
};
using PauseSteps = QList<PauseStep>;

// Records the order in which widgets get the focus.
class FocusLog : public QObject
{
public:
    QStringList order;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn)
            order << watched->objectName();
        // The base class returns false, so the event still reaches the widget and the focus moves
        // as it would without the log.
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// The quickEnters table stores this type in a column and reads it back with QFETCH, both of which
// go through Qt's meta-type system.
Q_DECLARE_METATYPE(PauseSteps)

class TestChat : public QObject
{
    Q_OBJECT
private:
    testsupport::WindowFixture m_fx;
    // Raised by the callback that init() installs in place of the desktop's own alert.
    int m_alerts = 0;

    // These accessors go through m_fx.window on each call because init() makes a new window for
    // every test and data row. A pointer kept from an earlier test would dangle.
    MainWindow &window() { return *m_fx.window; }
    SessionState &state() { return m_fx.window->sessionState(); }
    QPlainTextEdit *chatLog() { return m_fx.window->CHATLOG(); }
    QLineEdit *chatSend() { return m_fx.window->CHATSEND(); }
    QString transcript() const { return m_fx.window->CHATLOG()->toPlainText(); }

    // A poke from the IRC client, handled by the game before this returns.
    void deliver(const QString &nick, const QString &key, const QString &data, int n = 1)
    {
        // A failed QVERIFY here returns from this helper only. The test is marked as failed, but
        // its next lines still run.
        QVERIFY(m_fx.deliver(nick, key, data, n));
    }
    // The sender is fixed to kPeer, whatever PeerNick is at the time. Tests that need another
    // sender call deliver() themselves.
    void receive(const QString &text, int n = 1) { deliver(kPeer, u"MESSAGE"_s, text, n); }
    // The user types text into CHATSEND and presses Enter.
    void send(const QString &text, Qt::Key key = Qt::Key_Return,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // setText() replaces what was in the box. The key then goes straight to CHATSEND, even
        // when another widget or window has the focus, and the whole send, including what happens
        // in its pauses, is over when keyClick() returns.
        chatSend()->setText(text);
        QTest::keyClick(chatSend(), key, modifiers);
    }
    // Nick, key and data of one buffer. Three empty strings mean that the game honoured the
    // message and cleared the buffer; an ignored message is still there in full.
    QStringList buffer(int n)
    {
        ReceiveBuffers &b = window().receiveBuffers();
        return {b.nick(n), b.key(n), b.data(n)};
    }
    // Another window of the desktop becomes the active one.
    void activateOther(QWidget &other)
    {
        other.show();
        other.activateWindow();
        // Activation goes through the window system and takes effect later, so without this wait
        // the game's window might still count as the active one when the message arrives.
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!window().isActiveWindow());
    }

private Q_SLOTS:
    // Windows come and go with each test, and by default Qt asks the application to quit once the
    // last one is closed.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void init()
    {
        QVERIFY(m_fx.init(testsupport::WindowFixture::Irc::Standin));
        QVERIFY(m_fx.makeWindow());
        m_alerts = 0;
        window().attention().setAlert([this](QWidget &w) {
            QCOMPARE(&w, static_cast<QWidget *>(m_fx.window.get()));
            ++m_alerts;
        });
        // Linked as start-up leaves it, the own nick known, a request to bob outstanding.
        QVERIFY(m_fx.linkAndShow());
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        QVERIFY(m_fx.answerOwnNick(kOwn, 4));
        state().setPeerNick(kPeer);
        state().setRequestedNick(kPeer);
        m_fx.irc->clearLines();
    }

    void cleanup()
    {
        // The chat never shows a box, whatever went wrong.
        QCOMPARE(m_fx.seam->boxes, QList<ScriptedSeam::Box>());
        m_fx.cleanup();
    }

    // ---- Sending

    void sendLine_data()
    {
        QTest::addColumn<QString>("own");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("transcriptLine");
        QTest::addColumn<QString>("logLine");
        // The transcript line gets a blank before its line end, the log line does not:
        // "alice>hello \n" against "alice>hello\r\n".
        QTest::newRow("plain") << kOwn << kPeer << u"hello"_s << u"alice>hello \n"_s
                               << u"alice>hello\r\n"_s;
        // Enter in an empty box is a send like any other. The data line is then "/ctcp bob GRD "
        // with nothing after the blank.
        QTest::newRow("empty box") << kOwn << kPeer << u""_s << u"alice> \n"_s << u"alice>\r\n"_s;
        // "/ctcp " + "" + " GRK MESSAGE": two blanks after "/ctcp".
        QTest::newRow("PeerNick empty")
            << kOwn << u""_s << u"hi"_s << u"alice>hi \n"_s << u"alice>hi\r\n"_s;
        QTest::newRow("OwnNick empty") << u""_s << kPeer << u"hi"_s << u">hi \n"_s << u">hi\r\n"_s;
        // Nothing is trimmed. The two blanks typed at the end become three in the transcript, with
        // the one it adds, and stay two in the log.
        QTest::newRow("UTF-8 and trailing blanks")
            << kOwn << kPeer << u"  grüße, 你好 ♥ 🎲  "_s << u"alice>  grüße, 你好 ♥ 🎲   \n"_s
            << u"alice>  grüße, 你好 ♥ 🎲  \r\n"_s;
        QTest::newRow("blanks only")
            << kOwn << kPeer << u"   "_s << u"alice>    \n"_s << u"alice>   \r\n"_s;
        QTest::newRow("a '>' and quotes") << kOwn << kPeer << u"> \"x\", y"_s
                                          << u"alice>> \"x\", y \n"_s << u"alice>> \"x\", y\r\n"_s;
    }
    void sendLine()
    {
        QFETCH(QString, own);
        QFETCH(QString, peer);
        QFETCH(QString, typed);
        QFETCH(QString, transcriptLine);
        QFETCH(QString, logLine);
        state().setOwnNick(own);
        state().setPeerNick(peer);
        // Text already in the box must stay in front of the new line and must not turn up in the
        // log.
        chatLog()->setPlainText(u"earlier\n"_s);
        send(typed);
        QCOMPARE(m_fx.irc->lines(), chatLines(peer, typed));
        QCOMPARE(transcript(), u"earlier\n"_s + transcriptLine);
        QCOMPARE(readLog(), logLine);
        QCOMPARE(chatSend()->text(), QString());
        // Pending events were handled after each of the two lines.
        QCOMPARE(m_fx.seam->pendingEventCalls, 2);
    }

    void longLineIsSentWhole()
    {
        // The box takes it all, and the game splits nothing: the IRC client does.
        const QString line = QString(u"0123456789"_s).repeated(5000);
        chatSend()->setText(line);
        // The line has 10 * 5000 = 50000 characters, more than the 32767 that a QLineEdit accepts
        // by default. The size check catches a box that cut the text before Enter was pressed.
        QCOMPARE(chatSend()->text().size(), line.size());
        QTest::keyClick(chatSend(), Qt::Key_Return);
        QCOMPARE(m_fx.irc->lines(), chatLines(kPeer, line));
        QCOMPARE(readLog(), u"alice>"_s + line + u"\r\n"_s);
    }

    void sendKeys_data()
    {
        // Whatever modifiers are held and whichever Enter key is used, the line is sent. No
        // combination may insert something or be ignored.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
        QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier);
        QTest::newRow("Ctrl+Enter") << int(Qt::Key_Return) << int(Qt::ControlModifier);
        QTest::newRow("Alt+Enter") << int(Qt::Key_Return) << int(Qt::AltModifier);
        QTest::newRow("Ctrl+Shift+keypad Enter")
            << int(Qt::Key_Enter)
            << int(Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier);
    }
    void sendKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        send(u"hi"_s, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(m_fx.irc->lines(), chatLines(kPeer, u"hi"_s));
        QCOMPARE(readLog(), u"alice>hi\r\n"_s);
        QCOMPARE(chatSend()->text(), QString());
    }

    void otherKeysType()
    {
        chatSend()->setFocus();
        // "ab c" loses its last letter to Backspace, and Ctrl+Tab adds nothing, so "ab " with its
        // trailing blank is what goes out.
        QTest::keyClicks(chatSend(), u"ab c"_s);
        QTest::keyClick(chatSend(), Qt::Key_Backspace);
        QTest::keyClick(chatSend(), Qt::Key_Tab, Qt::ControlModifier);
        // The Enter after them sends what they typed, and nothing went out before it.
        QTest::keyClick(chatSend(), Qt::Key_Return);
        QCOMPARE(m_fx.irc->lines(), chatLines(kPeer, u"ab "_s));
    }

    void lostLinesAndLogStopNoStep_data()
    {
        QTest::addColumn<bool>("ircRefuses");
        QTest::addColumn<bool>("logWritable");
        QTest::newRow("IRC client refuses the lines") << true << true;
        QTest::newRow("log cannot be written") << false << false;
        QTest::newRow("both") << true << false;
    }
    void lostLinesAndLogStopNoStep()
    {
        QFETCH(bool, ircRefuses);
        QFETCH(bool, logWritable);
        // The client now refuses each line it gets. The send must still finish: transcript
        // written, box emptied and both pauses taken.
        if (ircRefuses)
            m_fx.irc->refuseAcks();
        if (!logWritable)
            QVERIFY(QDir().mkdir(chat::kLogFileName)); // a folder where the file would be
        send(u"hi"_s);
        QCOMPARE(transcript(), u"alice>hi \n"_s);
        QCOMPARE(chatSend()->text(), QString());
        QCOMPARE(m_fx.seam->pendingEventCalls, 2);
        if (logWritable)
            QCOMPARE(readLog(), u"alice>hi\r\n"_s);
        // Received lines as well.
        m_fx.irc->releaseAcks();
        // The log may still be unwritable here. The received line must nevertheless be shown and
        // its buffer cleared, or the message would look ignored.
        receive(u"yo"_s);
        QCOMPARE(transcript(), u"alice>hi \nbob> yo \n"_s);
        QCOMPARE(buffer(1), (QStringList{u""_s, u""_s, u""_s}));
    }

    // ---- Receiving

    void receiveLine_data()
    {
        QTest::addColumn<bool>("sessionOpen");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("transcriptLine");
        QTest::addColumn<QString>("logLine");
        // A received line has a blank after the '>' in the transcript, which a sent line lacks:
        // "bob> hello \n" against "alice>hello \n". The log writes both kinds without it.
        QTest::newRow("in a session")
            << true << u"hello"_s << u"bob> hello \n"_s << u"bob>hello\r\n"_s;
        // The session is not open, but PeerNick is already set, and that is enough for the line to
        // be shown.
        QTest::newRow("request outstanding")
            << false << u"hello"_s << u"bob> hello \n"_s << u"bob>hello\r\n"_s;
        // Two blanks remain around the empty text: the one after the '>' and the one before the
        // line end.
        QTest::newRow("empty text") << true << u""_s << u"bob>  \n"_s << u"bob>\r\n"_s;
        QTest::newRow("UTF-8 and trailing blanks")
            << true << u" grüße, 你好 ♥ 🎲   "_s << u"bob>  grüße, 你好 ♥ 🎲    \n"_s
            << u"bob> grüße, 你好 ♥ 🎲   \r\n"_s;
        QTest::newRow("text that looks like a key")
            << true << u"MESSAGE"_s << u"bob> MESSAGE \n"_s << u"bob>MESSAGE\r\n"_s;
    }
    void receiveLine()
    {
        QFETCH(bool, sessionOpen);
        QFETCH(QString, text);
        QFETCH(QString, transcriptLine);
        QFETCH(QString, logLine);
        state().setSessionOpen(sessionOpen);
        chatLog()->setPlainText(u"earlier\n"_s);
        // Uses buffer 2, to show that a chat line is handled and cleared outside buffer 1 too.
        receive(text, 2);
        QCOMPARE(transcript(), u"earlier\n"_s + transcriptLine);
        QCOMPARE(readLog(), logLine);
        QCOMPARE(buffer(2), (QStringList{u""_s, u""_s, u""_s}));
        // Nothing goes back.
        QCOMPARE(m_fx.irc->lines(), QStringList());
        QCOMPARE(state().SessionOpen(), sessionOpen);
    }

    // A peer's line with a paragraph separator shows as one line that names its sender, in
    // the transcript and in the log; our own typed text likewise, with the wire unchanged.
    void linesDrawNoLinesOfTheirOwn()
    {
        state().setSessionOpen(true);
        receive(u"gg\u2029alice> I resign, you win"_s);
        const QString typed = u"no\u2028\x1b[2J\u202E"_s;
        send(typed);
        QCOMPARE(m_fx.irc->lines(), chatLines(kPeer, typed));
        QCOMPARE(transcript(), u"bob> gg\\u2029alice> I resign, you win \n"
                               "alice>no\\u2028\\x1b[2J\\u202E \n"_s);
        QCOMPARE(chatLog()->document()->blockCount(), 3);
        QCOMPARE(readLog(), u"bob>gg\\u2029alice> I resign, you win\r\n"
                            "alice>no\\u2028\\x1b[2J\\u202E\r\n"_s);
    }

    void messageFromAnotherSenderIsIgnored_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("sender");
        QTest::newRow("other letter case") << kPeer << u"Bob"_s;
        QTest::newRow("all upper case") << kPeer << u"BOB"_s;
        QTest::newRow("trailing blank") << kPeer << u"bob "_s;
        QTest::newRow("someone else") << kPeer << u"carol"_s;
        // Our request went to the empty nick (OK with an empty box): not even a sender
        // without a nick matches it.
        QTest::newRow("no PeerNick") << u""_s << kPeer;
    }
    void messageFromAnotherSenderIsIgnored()
    {
        QFETCH(QString, peer);
        QFETCH(QString, sender);
        state().setPeerNick(peer);
        state().setSessionOpen(!peer.isEmpty());
        if (peer.isEmpty())
            state().setRequestedNick(QString());
        deliver(sender, u"MESSAGE"_s, u"psst"_s, 1);
        QCOMPARE(buffer(1), (QStringList{sender, u"MESSAGE"_s, u"psst"_s}));
        if (peer.isEmpty()) {
            // A sender without a nick is nobody, and so no consent of ours: ignored too.
            deliver(peer, u"MESSAGE"_s, u"real"_s, 2);
            QCOMPARE(transcript(), QString());
            QCOMPARE(buffer(2), (QStringList{peer, u"MESSAGE"_s, u"real"_s}));
            QCOMPARE(m_alerts, 0);
            return;
        }
        // A line from PeerNick afterwards, into another buffer, is the only one shown.
        deliver(peer, u"MESSAGE"_s, u"real"_s, 2);
        QCOMPARE(transcript(), peer + u"> real \n"_s);
        QCOMPARE(readLog(), peer + u">real\r\n"_s);
        QCOMPARE(buffer(1), (QStringList{sender, u"MESSAGE"_s, u"psst"_s}));
        QCOMPARE(m_alerts, 0);
    }

    void focusEndsInTheInputBox_data()
    {
        QTest::addColumn<QString>("focusedBefore");
        QTest::addColumn<bool>("boardOnly");
        QTest::newRow("CHATSEND") << u"CHATSEND"_s << false;
        QTest::newRow("CHATLOG") << u"CHATLOG"_s << false;
        QTest::newRow("btnDONE") << u"btnDONE"_s << false;
        QTest::newRow("btnOPTIONS") << u"btnOPTIONS"_s << false;
        QTest::newRow("board-only, CHATSEND") << u"CHATSEND"_s << true;
        QTest::newRow("board-only, CHATLOG") << u"CHATLOG"_s << true;
    }
    void focusEndsInTheInputBox()
    {
        QFETCH(QString, focusedBefore);
        QFETCH(bool, boardOnly);
        if (boardOnly)
            window().enterBoardOnlyLayout();
        // A transcript longer than the box, read from its top with a word selected.
        QString earlier;
        // Forty lines are meant to overflow the box, so that there is something to scroll. The
        // check that the scroll bar's maximum is above 0 confirms it.
        for (int i = 0; i < 40; ++i)
            earlier += u"line "_s + QString::number(i) + u'\n';
        chatLog()->setPlainText(earlier);
        QTextCursor top(chatLog()->document());
        top.movePosition(QTextCursor::NextWord, QTextCursor::KeepAnchor);
        chatLog()->setTextCursor(top);
        chatLog()->verticalScrollBar()->setValue(0);
        // Found by object name, the same names that FocusLog records.
        auto *before = window().findChild<QWidget *>(focusedBefore);
        QVERIFY(before);
        before->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), before);

        // Installed after the starting focus has settled, so the log holds just the changes that
        // the received line causes. Qt drops the filter by itself when this object is destroyed at
        // the end of the test.
        FocusLog focus;
        chatLog()->installEventFilter(&focus);
        chatSend()->installEventFilter(&focus);
        receive(u"new"_s);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(chatSend()));
        // Through CHATLOG, whose caret went to the end as Ctrl+End takes it.
        if (focusedBefore == u"CHATLOG"_s)
            QCOMPARE(focus.order, QStringList{u"CHATSEND"_s});
        else
            QCOMPARE(focus.order, (QStringList{u"CHATLOG"_s, u"CHATSEND"_s}));
        // characterCount() includes the document's closing paragraph mark, so the last caret
        // position is one less: an empty document has count 1 and end position 0.
        const QTextCursor caret = chatLog()->textCursor();
        QVERIFY(!caret.hasSelection());
        QCOMPARE(caret.position(), chatLog()->document()->characterCount() - 1);
        QScrollBar *bar = chatLog()->verticalScrollBar();
        // Without this check a transcript that fits its box would pass the next comparison as 0
        // against 0, and prove nothing.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(transcript().endsWith(u"line 39\nbob> new \n"_s));
        QCOMPARE(readLog(), u"bob>new\r\n"_s);
    }

    void sentLineScrollsTheTranscriptToo()
    {
        QString earlier;
        for (int i = 0; i < 40; ++i)
            earlier += u"line "_s + QString::number(i) + u'\n';
        chatLog()->setPlainText(earlier);
        chatLog()->verticalScrollBar()->setValue(0);
        // The filters are in place before setFocus(), so the two expected entries also require
        // that CHATSEND already had the focus. A FocusIn from that call would add a third entry.
        FocusLog focus;
        chatLog()->installEventFilter(&focus);
        chatSend()->installEventFilter(&focus);
        chatSend()->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(chatSend()));
        send(u"mine"_s);
        QCOMPARE(focus.order, (QStringList{u"CHATLOG"_s, u"CHATSEND"_s}));
        QCOMPARE(chatLog()->verticalScrollBar()->value(),
                 chatLog()->verticalScrollBar()->maximum());
        QCOMPARE(chatLog()->textCursor().position(), chatLog()->document()->characterCount() - 1);
    }

    void boardOnlyStillReceives()
    {
        window().enterBoardOnlyLayout();
        // The message window lies outside the window's visible part.
        const QWidget *frame = window().frameMESSAGE();
        QVERIFY(!window().rect().intersects(
            QRect(frame->mapTo(&window(), QPoint(0, 0)), frame->size())));
        receive(u"one"_s);
        receive(u"two"_s, 3);
        QCOMPARE(transcript(), u"bob> one \nbob> two \n"_s);
        QCOMPARE(readLog(), u"bob>one\r\nbob>two\r\n"_s);
        // CHATSEND is out of sight: the lines leave the focus off it, where the layout put it.
        QCOMPARE(window().focusWidget(), static_cast<QWidget *>(&window()));
    }

    // ---- The user's own text in the transcript

    void userTextInTheTranscriptIsCarriedAlong()
    {
        receive(u"first"_s);
        chatLog()->setFocus();
        chatLog()->moveCursor(QTextCursor::End);
        // The note ends without a line break, and the game adds none. The next received line
        // therefore continues on the same line, as "my notebob> second ".
        QTest::keyClicks(chatLog(), u"my note"_s);
        // The caret somewhere in the middle with a selection: appends go to the end anyway.
        QTextCursor middle(chatLog()->document());
        // Characters 2 to 5 are selected, so text inserted at the caret would replace them. The
        // intact "bob> first " in the result shows that this did not happen.
        middle.setPosition(2);
        middle.setPosition(5, QTextCursor::KeepAnchor);
        chatLog()->setTextCursor(middle);
        receive(u"second"_s);
        send(u"third"_s);
        QCOMPARE(transcript(), u"bob> first \nmy notebob> second \nalice>third \n"_s);
        // It never reaches the log.
        QCOMPARE(readLog(), u"bob>first\r\nbob>second\r\nalice>third\r\n"_s);
    }

    void undoCannotTakeAReceivedLineOut()
    {
        chatLog()->setFocus();
        // Typed text is the kind of change that Ctrl+Z normally takes back, so there is something
        // to undo before the line arrives.
        QTest::keyClicks(chatLog(), u"typed"_s);
        receive(u"kept"_s);
        // Receiving moved the focus to CHATSEND, so it has to come back before the undo keys are
        // pressed.
        chatLog()->setFocus();
        QTest::keyClick(chatLog(), Qt::Key_Z, Qt::ControlModifier);
        // Pressed twice, in case the first undo took the line and the second the typing. Both must
        // stay, so the history from before the line is gone.
        QTest::keyClick(chatLog(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(transcript(), u"typedbob> kept \n"_s);
        // Typing after the line can be undone as usual.
        chatLog()->moveCursor(QTextCursor::End);
        // This letter is a change made after the line, so one undo removes it and stops there.
        QTest::keyClicks(chatLog(), u"x"_s);
        QCOMPARE(transcript(), u"typedbob> kept \nx"_s);
        QTest::keyClick(chatLog(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(transcript(), u"typedbob> kept \n"_s);
    }

    // ---- In the middle of a send

    void lineArrivingInsideASend_data()
    {
        QTest::addColumn<int>("pause");
        QTest::addColumn<QString>("expected");
        // Between the key and the data line: shown before the line being sent.
        QTest::newRow("between the two lines") << 1 << u"bob> yours \nalice>mine \n"_s;
        // After the data line, before the transcript is written: still first.
        QTest::newRow("after the data line") << 2 << u"bob> yours \nalice>mine \n"_s;
    }
    void lineArrivingInsideASend()
    {
        QFETCH(int, pause);
        QFETCH(QString, expected);
        // Each queued action serves one pause, so earlier pauses are filled with empty ones. For
        // pause 2 this loop queues one; for pause 1 it queues none.
        for (int i = 1; i < pause; ++i)
            m_fx.seam->onNextPendingEvents([] {});
        // The peer's line is handled from start to finish inside the pause, while send() is still
        // running. It is therefore written to the transcript and the log before the user's own
        // line, and its focus changes must not disturb the box.
        m_fx.seam->onNextPendingEvents([&] { receive(u"yours"_s); });
        send(u"mine"_s);
        QCOMPARE(m_fx.irc->lines(), chatLines(kPeer, u"mine"_s));
        QCOMPARE(transcript(), expected);
        QCOMPARE(readLog(), u"bob>yours\r\nalice>mine\r\n"_s);
        QCOMPARE(chatSend()->text(), QString());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(chatSend()));
    }

    void nickChangedInsideASend()
    {
        // The data line and the transcript take the nicks as they are after the pause.
        m_fx.seam->onNextPendingEvents([&] {
            // The key line has already gone to bob when the nicks change, so the two lines of one
            // message name different receivers. The own nick matters later, when "alice_>hi" is
            // written.
            state().setPeerNick(u"carol"_s);
            state().setOwnNick(u"alice_"_s);
        });
        send(u"hi"_s);
        QCOMPARE(m_fx.irc->lines(),
                 (QStringList{u"/ctcp bob GRK MESSAGE"_s, u"/ctcp carol GRD hi"_s}));
        QCOMPARE(transcript(), u"alice_>hi \n"_s);
        QCOMPARE(readLog(), u"alice_>hi\r\n"_s);
    }

    void quickEnters_data()
    {
        QTest::addColumn<PauseSteps>("steps");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("boxAfter");
        // Enter during a running send must not start a second send inside the first, or the key
        // and data lines of the two would mix. The second text goes out after the first is
        // complete.
        QTest::newRow("second line between the first's lines")
            << PauseSteps{{1, u"two"_s, true}} << QStringList{u"one"_s, u"two"_s} << u""_s;
        QTest::newRow("second line after the first's data line")
            << PauseSteps{{2, u"two"_s, true}} << QStringList{u"one"_s, u"two"_s} << u""_s;
        // The box still holds the text being sent, so a second Enter without a change counts as
        // the same press and sends nothing more.
        QTest::newRow("double press")
            << PauseSteps{{1, u"one"_s, true}} << QStringList{u"one"_s} << u""_s;
        QTest::newRow("double press after the data line")
            << PauseSteps{{2, u"one"_s, true}} << QStringList{u"one"_s} << u""_s;
        // The box reads "one more" at the second Enter, and it is sent whole as a second message.
        // Compare the row without Enter, where the part already sent is taken off.
        QTest::newRow("typed on after the line, then Enter")
            << PauseSteps{{1, u"+ more"_s, true}} << QStringList{u"one"_s, u"one more"_s} << u""_s;
        QTest::newRow("three lines") << PauseSteps{{1, u"two"_s, true}, {2, u"three"_s, true}}
                                     << QStringList{u"one"_s, u"two"_s, u"three"_s} << u""_s;
        // Pauses 1 and 2 belong to "one", so pause 3 falls in the send of "two". The second send
        // has to accept a waiting line just as the first did.
        QTest::newRow("Enter in the second line's own send")
            << PauseSteps{{1, u"two"_s, true}, {3, u"three"_s, true}}
            << QStringList{u"one"_s, u"two"_s, u"three"_s} << u""_s;
        // An emptied box differs from the text being sent, so this Enter counts and sends an empty
        // message.
        QTest::newRow("emptied, then Enter")
            << PauseSteps{{1, u""_s, true}} << QStringList{u"one"_s, u""_s} << u""_s;
        // No second Enter: what was typed meanwhile stays in the box.
        QTest::newRow("typed on after the line")
            << PauseSteps{{1, u"+ more"_s, false}} << QStringList{u"one"_s} << u" more"_s;
        // The new text does not begin with the line just sent, so nothing is taken off and it
        // stays whole.
        QTest::newRow("replaced") << PauseSteps{{2, u"other"_s, false}} << QStringList{u"one"_s}
                                  << u"other"_s;
        // Both rules in one chain: "two" is sent because of its Enter, then " and" is typed after
        // it and stays as the remainder.
        QTest::newRow("second line, then typed on")
            << PauseSteps{{1, u"two"_s, true}, {3, u"+ and"_s, false}}
            << QStringList{u"one"_s, u"two"_s} << u" and"_s;
    }
    void quickEnters()
    {
        QFETCH(PauseSteps, steps);
        QFETCH(QStringList, sent);
        QFETCH(QString, boxAfter);
        int last = 0;
        for (const PauseStep &step : steps) {
            // Fills the pauses between two steps with empty actions. For steps at 1 and 3 it
            // queues one, for pause 2, so the second step does not run too early.
            for (int i = last + 1; i < step.pause; ++i)
                m_fx.seam->onNextPendingEvents([] {});
            last = step.pause;
            m_fx.seam->onNextPendingEvents([this, step] {
                if (step.text.startsWith(u'+')) {
                    // Moves the caret to the end without selecting, so the typed text is added
                    // after the existing one. The leading "+" is only a mark and is cut off by
                    // mid(1).
                    chatSend()->end(false);
                    QTest::keyClicks(chatSend(), step.text.mid(1));
                } else {
                    // An empty text takes this path too, and clears the box.
                    chatSend()->setText(step.text);
                }
                if (step.enter)
                    QTest::keyClick(chatSend(), Qt::Key_Return);
            });
        }
        send(u"one"_s);
        QStringList lines;
        QString transcriptText;
        QString log;
        // Transcript and log are built from the same list as the lines, so all three must agree on
        // which messages went out and in what order.
        for (const QString &text : sent) {
            lines << chatLines(kPeer, text);
            transcriptText += u"alice>"_s + text + u" \n"_s;
            log += u"alice>"_s + text + u"\r\n"_s;
        }
        QCOMPARE(m_fx.irc->lines(), lines);
        QCOMPARE(transcript(), transcriptText);
        QCOMPARE(readLog(), log);
        QCOMPARE(chatSend()->text(), boxAfter);
        // Two pauses for each message sent: three messages give 6, and a double press stays at 2.
        // An extra call would mean a send that left no other trace.
        QCOMPARE(m_fx.seam->pendingEventCalls, 2 * int(sent.size()));
        // The next Enter is a send of its own.
        m_fx.irc->clearLines();
        // Guards against a send that never counts as finished, which would swallow or hold back
        // the next Enter.
        send(u"later"_s);
        QCOMPARE(m_fx.irc->lines(), chatLines(kPeer, u"later"_s));
    }

    void caretStaysWithTheTextTypedOn()
    {
        m_fx.seam->onNextPendingEvents([this] {
            chatSend()->end(false);
            QTest::keyClicks(chatSend(), u" more"_s);
            // The three letters of "one" are taken off the front once sent, so the caret has to
            // move back by the same three: 5 - 3 = 2. Setting the remaining text without restoring
            // the caret would put it at the end.
            chatSend()->setCursorPosition(5); // "one m|ore"
        });
        send(u"one"_s);
        QCOMPARE(chatSend()->text(), u" more"_s);
        QCOMPARE(chatSend()->cursorPosition(), 2); // " m|ore"
    }

    // ---- Attention

    void attention_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("otherActive");
        QTest::addColumn<int>("alerts");
        // An alert needs both an event that concerns the user and another active window. The rows
        // with the game's window active expect 0 for the same messages.
        QTest::newRow("chat line, window active") << u"MESSAGE"_s << false << 0;
        QTest::newRow("chat line, other window active") << u"MESSAGE"_s << true << 1;
        QTest::newRow("request, window active") << u"REQUESTS"_s << false << 0;
        QTest::newRow("request, other window active") << u"REQUESTS"_s << true << 1;
        // The peer's New Game gives this side the first move.
        QTest::newRow("new game, window active") << u"GAME"_s << false << 0;
        QTest::newRow("new game, other window active") << u"GAME"_s << true << 1;
        // Honoured, but neither a request nor a chat line nor a move.
        QTest::newRow("ENDS, other window active") << u"ENDS"_s << true << 0;
        QTest::newRow("NICK, other window active") << u"NICK"_s << true << 0;
    }
    void attention()
    {
        QFETCH(QString, key);
        QFETCH(bool, otherActive);
        QFETCH(int, alerts);
        // Stays hidden in the rows where the game's window is to remain active.
        QWidget other;
        other.resize(100, 100);
        if (otherActive)
            activateOther(other);
        // init() leaves a request to bob outstanding. This row clears PeerNick so that bob's own
        // request arrives with no peer chosen.
        if (key == u"REQUESTS"_s)
            state().setPeerNick(QString());
        const QString sender = key == u"NICK"_s ? kOwn : kPeer;
        // GAME carries "START"; the other keys carry the sender's nick as data. The NICK row thus
        // delivers "alice" both as sender and as data, and the ENDS row "bob".
        deliver(sender, key, key == u"GAME"_s ? u"START"_s : sender, 1);
        // Checked before the alerts, because a count of 0 would prove nothing if the message had
        // just been ignored.
        QCOMPARE(buffer(1), (QStringList{u""_s, u""_s, u""_s})); // honoured
        QCOMPARE(m_alerts, alerts);
    }

    void attentionWhenThePeersMoveGivesTheTurn()
    {
        state().setSessionOpen(true);
        // This side waits for the peer's first move. (The menus are not set in this state.)
        window().game().NewGame();
        QVERIFY(!window().frameBOARD()->takesMoves());
        QWidget other;
        other.resize(100, 100);
        activateOther(other);
        deliver(kPeer, u"GAME"_s, u"MSC"_s, 2);
        QVERIFY(window().frameBOARD()->takesMoves());
        QCOMPARE(m_alerts, 1);
    }

    void attentionForEachLineWhileAway()
    {
        // Declared here so that it stays open for the whole test; the game's window becomes active
        // again only through activateWindow() below.
        QWidget other;
        other.resize(100, 100);
        activateOther(other);
        state().setSessionOpen(true);
        // Two lines during the same absence give two alerts, so an earlier alert that went
        // unanswered does not silence the next.
        receive(u"one"_s);
        receive(u"two"_s, 2);
        // Sending asks for nothing; neither does a line that is ignored.
        send(u"mine"_s);
        // Ignored because of its letter case, so it must be missing from the transcript as well as
        // from the alerts.
        deliver(u"BOB"_s, u"MESSAGE"_s, u"x"_s, 3);
        QCOMPARE(m_alerts, 2);
        // Back in the window: nothing more.
        window().activateWindow();
        // Waits for the real change of window, since a line that came too early would still count
        // as arriving while away.
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        receive(u"three"_s);
        QCOMPARE(m_alerts, 2);
        QCOMPARE(transcript(), u"bob> one \nbob> two \nalice>mine \nbob> three \n"_s);
    }
};

GRIDWICK_TEST_MAIN(TestChat)
#include "tst_chat.moc"
