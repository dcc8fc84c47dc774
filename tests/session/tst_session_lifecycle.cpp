// The session lifecycle in a real main window against the stand-in IRC client: New Session
// with frmREQ, an incoming request with frmASK, the answers both ways, the four ways a session
// ends, the menus, the transcript, the door and the log, and messages dispatched exactly
// between a handler's steps.
#include "app/main_window.h"
#include "app/settings.h"
#include "chat/session_log.h"
#include "platform/topmost.h"
#include "session/session_dialogs.h"
#include "session/session_lifecycle.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// init() gives the session log this fixed time as its clock, so startLine() and endLine() can
// build the exact text the log must hold, time included.
const QDateTime kNow(QDate(2026, 3, 7), QTime(9, 5, 2));
const QString kOwn = u"alice"_s;

// The log's start line as it stands in the file, with the "\r\n" that ends it there. readLog()
// keeps that ending, so the two compare directly.
QString startLine(const QString &peer)
{
    return chat::sessionStartLine(peer, kNow) + u"\r\n"_s;
}
QString endLine()
{
    return chat::sessionEndLine(kNow) + u"\r\n"_s;
}

// Opened without the Text flag, so "\r\n" is not turned into "\n". A file that cannot be opened
// gives a null string, which QString compares equal to an empty one; tests can thus write
// logBefore + endLine() whether or not a log existed.
QString readLog()
{
    QFile file(chat::kLogFileName);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The key line and the data line of one message, in sending order: pairLines("bob", "ENDS",
// "alice") is "/ctcp bob GRK ENDS" and then "/ctcp bob GRD alice".
QStringList pairLines(const QString &peer, const QString &key, const QString &data)
{
    return {u"/ctcp "_s + peer + u" GRK "_s + key, u"/ctcp "_s + peer + u" GRD "_s + data};
}
// An empty value leaves the line ending in the blank after "=", and that blank is part of what the
// tests compare.
QString door(const QString &value)
{
    return u"/%grwdoor = "_s + value;
}

// Which session items are enabled: New Session, End Session, New Game, Show Score.
using MenuState = QList<bool>;
// Compared by position with the list from menus(), so the order of the four flags must be the same
// in both places.
const MenuState kIdleMenus = {true, false, false, false};
// These flags hold while a request is out as well as in an open session: End Session is how the
// user withdraws a request.
const MenuState kSessionMenus = {false, true, true, true};

// Carried through the data tables as an int, because this enum is not declared as a metatype; the
// tests cast it back with Way(way) or compare against int(Way::...).
enum class Way
{
    EndSession,
    EndsReceived,
    Done,
    WindowClosed
};

} // namespace

class TestSessionLifecycle : public QObject
{
    Q_OBJECT
private:
    testsupport::WindowFixture m_fx;

    // These accessors go through m_fx.window on each call and keep nothing, because a test may
    // call makeWindow() again and must then see the new window and its state.
    MainWindow &window() { return *m_fx.window; }
    SessionState &state() { return m_fx.window->sessionState(); }
    SessionLifecycle &lifecycle() { return m_fx.window->lifecycle(); }
    QString transcript() const { return m_fx.window->CHATLOG()->toPlainText(); }

    MenuState menus() const
    {
        const MainMenus &m = m_fx.window->menus();
        return {m.MNU_NEWSESSION->isEnabled(), m.MNU_ENDSESSION->isEnabled(),
                m.MNU_NEWGAME->isEnabled(), m.MNU_SCORE->isEnabled()};
    }

    // A poke from the peer's side, handled by the game before this returns.
    void deliver(const QString &nick, const QString &key, const QString &data, int n = 1)
    {
        // n picks the receive buffer. A handled message leaves its buffer empty and an ignored one
        // stays in it, so tests give a message a number of its own when they want to read its fate
        // afterwards. A failing QVERIFY returns from this helper, not from the test that called
        // it.
        QVERIFY(m_fx.deliver(nick, key, data, n));
    }

    // Runs action inside the next pause of a sender, between or after its lines.
    void atNextPause(std::function<void()> action) { m_fx.seam->onNextPendingEvents(action); }
    // Runs action at the n-th pause from now (1 = the next one).
    void atPause(int n, std::function<void()> action)
    {
        // Fills the n - 1 pauses before the wanted one with handlers that do nothing. For n = 2
        // one empty handler is armed and then the action. Counting starts at the next pause not
        // yet armed, so handlers queued earlier push the action back.
        for (int i = 1; i < n; ++i)
            m_fx.seam->onNextPendingEvents([] {});
        m_fx.seam->onNextPendingEvents(std::move(action));
    }

    // New Session, with script running inside frmREQ's modal loop.
    void newSession(std::function<void(RequestDialog &)> script)
    {
        // The script must be armed before the trigger, because trigger() does not return until the
        // dialog has been dealt with. That is also why callers may capture their locals by
        // reference: the script has run by the time newSession() returns.
        m_fx.seam->onNextModal([script = std::move(script)](QDialog &d) {
            auto *dialog = qobject_cast<RequestDialog *>(&d);
            QVERIFY(dialog);
            script(*dialog);
        });
        window().menus().MNU_NEWSESSION->trigger();
    }
    static void askFor(RequestDialog &d, const QString &text)
    {
        // Replaces the whole text, including the "Nick" the box starts with. The click runs the OK
        // handler at once, so pause handlers meant for its lines have to be armed before this
        // call.
        d.txtNICK()->setText(text);
        QTest::mouseClick(d.btnOK(), Qt::LeftButton);
    }
    static void cancel(RequestDialog &d) { QTest::mouseClick(d.btnCANCEL(), Qt::LeftButton); }

    // Null when no request box exists. Tests ask again after each step instead of keeping the
    // pointer, since answering takes the box away.
    AskDialog *frmASK() { return lifecycle().frmASK(); }
    void clickAsk(bool ok)
    {
        QVERIFY(frmASK());
        QTest::mouseClick(ok ? frmASK()->btnOK() : frmASK()->btnCANCEL(), Qt::LeftButton);
    }

    // ---- The states, reached the way a user reaches them. Lines are cleared afterwards.
    void toRequesting(const QString &peer)
    {
        // The nick is compared as given, so pass one without blanks around it: OK trims what was
        // typed. Afterwards PeerNick is set, the session menus are enabled, and no session is open
        // yet.
        newSession([&](RequestDialog &d) { askFor(d, peer); });
        QCOMPARE(state().PeerNick(), peer);
        m_fx.irc->clearLines();
    }
    void toAsked(const QString &requester)
    {
        // The request goes into buffer 1, the default. Tests that send something further and check
        // its buffer therefore use 2 or higher.
        deliver(requester, u"REQUESTS"_s, requester);
        QVERIFY(frmASK());
        m_fx.irc->clearLines();
    }
    void toOpenAsRequester(const QString &peer)
    {
        toRequesting(peer);
        // The acceptance has to come from the very nick that was asked; one from any other nick
        // would be ignored and the next check would fail.
        deliver(peer, u"ACCEPTS"_s, peer);
        QVERIFY(state().SessionOpen());
        m_fx.irc->clearLines();
    }
    void toOpenAsAccepter(const QString &peer)
    {
        // Opens the session from the other side: the peer asks and the user presses OK. The
        // transcript and the lines sent differ from the requester's path, which is why tests of an
        // open session choose between the two.
        toAsked(peer);
        clickAsk(true);
        QVERIFY(state().SessionOpen());
        m_fx.irc->clearLines();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Closing the main window is a case here; the test itself goes on.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void init()
    {
        QVERIFY(m_fx.init(testsupport::WindowFixture::Irc::Standin));
        QVERIFY(m_fx.makeWindow());
        // Set before any session can start, so that no log line carries the real time.
        window().sessionLog().setClock([] { return kNow; });
        // Linked as start-up leaves it, the own nick known, the window shown.
        QVERIFY(m_fx.linkAndShow());
        // Comes after linking, since the answer arrives through the link. Without it OwnNick would
        // be empty and the data lines would end in a blank, as one test below checks on purpose.
        QVERIFY(m_fx.answerOwnNick(kOwn, 2));
        m_fx.irc->clearLines();
    }

    void cleanup() { m_fx.cleanup(); }

    // ---- New Session and frmREQ, from Idle

    void requestFromIdle_data()
    {
        // The typed text is trimmed at both ends and otherwise kept: "  bob  " becomes "bob" and "
        // Bo b" becomes "Bo b". Neither the preset "Nick" nor an empty result stops the request.
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("peer");
        QTest::newRow("OK bob") << true << u"bob"_s << u"bob"_s;
        QTest::newRow("OK blanks around the nick") << true << u"  bob  "_s << u"bob"_s;
        QTest::newRow("OK with Nick left in the box") << true << u"Nick"_s << u"Nick"_s;
        QTest::newRow("OK with an empty box") << true << u""_s << u""_s;
        QTest::newRow("OK with blanks only") << true << u"   "_s << u""_s;
        QTest::newRow("OK keeps inner blanks and case") << true << u" Bo b"_s << u"Bo b"_s;
        QTest::newRow("Cancel") << false << u"bob"_s << u""_s;
    }
    void requestFromIdle()
    {
        QFETCH(bool, ok);
        QFETCH(QString, typed);
        QFETCH(QString, peer);
        QString shown;
        newSession([&](RequestDialog &d) {
            // Read before anything is typed, so it holds the text the dialog was loaded with.
            shown = d.txtNICK()->text();
            if (ok)
                askFor(d, typed);
            else {
                d.txtNICK()->setText(typed);
                cancel(d);
            }
        });
        QCOMPARE(shown, u"Nick"_s);
        QCOMPARE(m_fx.seam->modalRuns, 1);
        QCOMPARE(m_fx.seam->modalsLeftOpen, 0);
        QVERIFY(!lifecycle().frmREQ());
        QVERIFY(!state().SessionOpen());
        QCOMPARE(state().PeerNick(), peer);
        if (ok) {
            // "" as peer gives two blanks after "/ctcp".
            QCOMPARE(m_fx.irc->lines(),
                     pairLines(peer, u"REQUESTS"_s, kOwn) + QStringList{door(peer)});
            QCOMPARE(transcript(), u"Requesting Session With: "_s + peer + u"\n"_s);
            // Holds even for an empty nick: pressing OK is what switches the menus, not who was
            // named.
            QCOMPARE(menus(), kSessionMenus);
        } else {
            // The door line still goes, with nothing after the blank.
            QCOMPARE(m_fx.irc->lines(), QStringList{u"/%grwdoor = "_s});
            QCOMPARE(transcript(), QString());
            QCOMPARE(menus(), kIdleMenus);
        }
        // Requesting writes no log line.
        QVERIFY(!QFile::exists(chat::kLogFileName));
    }

    void ownNickUnknownGivesDataLinesEndingInTheBlank()
    {
        // A window whose IRC client never answered "/grwNICK".
        QVERIFY(m_fx.makeWindow());
        // Buffers and link are set up by hand here, as linkAndShow() is not called for this second
        // window, and neither is answerOwnNick(). Its own nick therefore stays empty, and the data
        // line below stops after "GRD ".
        QVERIFY(window().receiveBuffers().serve(nullptr));
        QVERIFY(window().bridgeLinks().linkStep(u"mIRC"_s));
        m_fx.irc->clearLines();
        newSession([&](RequestDialog &d) { askFor(d, u"bob"_s); });
        QCOMPARE(m_fx.irc->lines(),
                 (QStringList{u"/ctcp bob GRK REQUESTS"_s, u"/ctcp bob GRD "_s, door(u"bob"_s)}));
    }

    void requestDialogIsLoadedAfreshEachTime()
    {
        newSession([&](RequestDialog &d) { askFor(d, u"bob"_s); });
        QString shown;
        // End Session back to Idle, then ask again: the box shows "Nick" again.
        window().menus().MNU_ENDSESSION->trigger();
        // Must show "Nick" and not the "bob" typed the first time. Cancelling is enough to end the
        // second run, as only the text on loading matters.
        newSession([&](RequestDialog &d) {
            shown = d.txtNICK()->text();
            cancel(d);
        });
        QCOMPARE(shown, u"Nick"_s);
        QCOMPARE(m_fx.seam->modalRuns, 2);
    }

    void dialogsLayoutChromeAndKeys_data()
    {
        QTest::addColumn<bool>("request");
        QTest::newRow("frmREQ") << true;
        QTest::newRow("frmASK") << false;
    }
    void dialogsLayoutChromeAndKeys()
    {
        QFETCH(bool, request);
        window().menus().MNU_ONTOP->trigger(); // AlwaysOnTop 1 -> 0: unchecked
        window().menus().MNU_ONTOP->trigger(); // and checked again: dialogs load topmost
        QVERIFY(window().menus().MNU_ONTOP->isChecked());
        // Shared by both dialogs. The frame is found as the box's parent, so the box must sit
        // directly in its group box, and boxRect is measured from the frame while frameRect is
        // measured from the dialog. A failing check leaves this lambda only.
        auto check = [&](QDialog &d, const QString &name, const QString &caption, const QSize &size,
                         const QString &frameCaption, const QRect &frameRect, QLineEdit *box,
                         const QRect &boxRect) {
            QCOMPARE(d.objectName(), name);
            QCOMPARE(d.windowTitle(), caption);
            // The trailing comments give the same places in units of which 15 make a pixel: 2955 /
            // 15 = 197 and 2820 / 15 = 188. The button figures follow suit, with 1695 / 15 = 113
            // wide and 375 / 15 = 25 high.
            QCOMPARE(d.pos(), QPoint(197, 188)); // 2955,2820
            QCOMPARE(d.size(), size);
            // Equal minimum and maximum sizes are what keep the user from resizing the dialog.
            QCOMPARE(d.minimumSize(), d.maximumSize());
            const Qt::WindowFlags flags = d.windowFlags();
            QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
            QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
            QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
            QVERIFY(platform::isTopmost(&d));
            auto *frame = qobject_cast<QGroupBox *>(box->parentWidget());
            QVERIFY(frame);
            QCOMPARE(frame->title(), frameCaption);
            QCOMPARE(frame->geometry(), frameRect);
            QCOMPARE(box->geometry(), boxRect);
            auto *ok = d.findChild<QPushButton *>(u"btnOK"_s);
            auto *cancelButton = d.findChild<QPushButton *>(u"btnCANCEL"_s);
            QVERIFY(ok && cancelButton);
            QCOMPARE(ok->text(), u"OK"_s);
            QCOMPARE(cancelButton->text(), u"Cancel"_s);
            QCOMPARE(ok->geometry(), QRect(16, 64, 113, 25));            // 240,960 1695x375
            QCOMPARE(cancelButton->geometry(), QRect(136, 64, 113, 25)); // 2040,960
            // Escape, Enter and the close request do nothing.
            QTest::keyClick(box, Qt::Key_Escape);
            QTest::keyClick(box, Qt::Key_Return);
            QVERIFY(!d.close());
            QVERIFY(d.isVisible());
        };
        if (request) {
            // The checks run inside the script because the dialog is on screen only during its
            // modal loop. No line may have gone out by then, and the cancel at the end is what
            // lets the loop finish.
            newSession([&](RequestDialog &d) {
                QVERIFY(d.isModal());
                check(d, u"frmREQ"_s, u"Initiate Session"_s, QSize(267, 93), u"Enter Nick"_s,
                      QRect(8, 8, 249, 49), d.txtNICK(), QRect(8, 16, 233, 25));
                QVERIFY(m_fx.irc->lines().isEmpty());
                cancel(d);
            });
            QCOMPARE(m_fx.seam->modalsLeftOpen, 0);
            QCOMPARE(m_fx.irc->lines(), QStringList{door(QString())});
        } else {
            // This box is not modal, so it can be checked from ordinary test code after the
            // request arrived. It stays open at the end, with no line sent and no session opened.
            toAsked(u"bob"_s);
            AskDialog &d = *frmASK();
            QVERIFY(!d.isModal());
            check(d, u"frmASK"_s, u"Requesting Session"_s, QSize(266, 93),
                  u"Would you like to begin a session with ..."_s, QRect(8, 0, 249, 57), d.ASK(),
                  QRect(16, 24, 217, 21));
            QVERIFY(d.findChild<QGroupBox *>(u"frameASK"_s)->font().bold());
            QCOMPARE(d.findChild<QGroupBox *>(u"frameASK"_s)->font().pointSizeF(), 8.25);
            QVERIFY(m_fx.irc->lines().isEmpty());
            QVERIFY(!state().SessionOpen());
        }
    }

    void topmostRuleFollowsTheCheckMark()
    {
        QVERIFY(!window().menus().MNU_ONTOP->isChecked());
        // Starts out true, the wrong answer, so the test fails if the script never gets to read
        // the flag from the dialog.
        bool topmost = true;
        newSession([&](RequestDialog &d) {
            topmost = platform::isTopmost(&d);
            cancel(d);
        });
        QVERIFY(!topmost);
        toAsked(u"bob"_s);
        QVERIFY(!platform::isTopmost(frmASK()));
    }

    // ---- An incoming request and frmASK

    void incomingRequestOpensTheDialog_data()
    {
        QTest::addColumn<bool>("fromRequesting");
        QTest::newRow("from Idle") << false;
        // Requests that cross: ours went to bob as his came. (From any other nick a request
        // is ignored while ours is out: aRequestWhileOursIsOutTakesNothingOver.)
        QTest::newRow("from Requesting the requester") << true;
    }
    void incomingRequestOpensTheDialog()
    {
        QFETCH(bool, fromRequesting);
        if (fromRequesting)
            toRequesting(u"bob"_s);
        // Taken from the window because the two rows start differently: the menus are idle in one
        // and those of a session in the other. An incoming request must leave either set as it
        // was.
        const MenuState before = menus();
        const QString transcriptBefore = transcript();
        deliver(u"bob"_s, u"REQUESTS"_s, u"bob"_s);
        QVERIFY(frmASK());
        QVERIFY(frmASK()->isVisible());
        QCOMPARE(frmASK()->ASK()->text(), u"bob"_s);
        QCOMPARE(state().PeerNick(), u"bob"_s);
        // No notice, no line, no menu change; the buffer is emptied.
        QCOMPARE(menus(), before);
        QCOMPARE(transcript(), transcriptBefore);
        QVERIFY(m_fx.irc->lines().isEmpty());
        // An empty key is how a handled message shows. An ignored request would still read
        // "REQUESTS" here.
        QCOMPARE(window().receiveBuffers().key(1), QString());
        QVERIFY(!QFile::exists(chat::kLogFileName));
    }

    void answeringTheAskDialog_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("secondRequest");
        // A null string means the box is left as it is; the test asks isNull() and not isEmpty(),
        // so a row could also empty the box on purpose.
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QString>("answered");
        QTest::newRow("OK") << true << false << QString() << u"bob"_s;
        QTest::newRow("Cancel") << false << false << QString() << u"bob"_s;
        QTest::newRow("OK after a second request") << true << true << QString() << u"bob"_s;
        QTest::newRow("Cancel after a second request") << false << true << QString() << u"bob"_s;
        // The blanks around the edited nick are dropped before it is used, so the two lines, the
        // door, the log and PeerNick all say "dave".
        QTest::newRow("OK to an edited nick") << true << false << u" dave "_s << u"dave"_s;
        QTest::newRow("Cancel to an edited nick") << false << false << u"dave"_s << u"dave"_s;
    }
    void answeringTheAskDialog()
    {
        QFETCH(bool, ok);
        QFETCH(bool, secondRequest);
        QFETCH(QString, edited);
        QFETCH(QString, answered);
        // A score and some transcript text are planted first so that both outcomes show: OK must
        // zero the score and replace the text, while Cancel must leave 2 wins and "earlier" alone.
        state().setOwnWins(2);
        state().setPeerWins(1);
        window().CHATLOG()->setPlainText(u"earlier"_s);
        toAsked(u"bob"_s);
        if (secondRequest) {
            // Carol's request moves PeerNick but not the box. The answer below goes to the nick in
            // the box, so bob gets it in both rows with a second request, and after OK PeerNick is
            // bob again.
            deliver(u"carol"_s, u"REQUESTS"_s, u"carol"_s, 3);
            // The box keeps the first requester; PeerNick takes the newest.
            QCOMPARE(frmASK()->ASK()->text(), u"bob"_s);
            QCOMPARE(state().PeerNick(), u"carol"_s);
            QVERIFY(m_fx.irc->lines().isEmpty());
        }
        if (!edited.isNull())
            frmASK()->ASK()->setText(edited);
        // QPointer turns null when the dialog is deleted. The check below thus accepts a box that
        // is already gone as well as one that is hidden and waits for deletion.
        QPointer<AskDialog> dialog = frmASK();
        clickAsk(ok);
        QVERIFY(!frmASK());
        QVERIFY(!dialog || !dialog->isVisible());
        if (ok) {
            QCOMPARE(m_fx.irc->lines(),
                     pairLines(answered, u"ACCEPTS"_s, kOwn) + QStringList{door(answered)});
            QCOMPARE(transcript(), u"Starting Session With: "_s + answered + u" \n"_s);
            QCOMPARE(readLog(), startLine(answered));
            QCOMPARE(menus(), kSessionMenus);
            QVERIFY(state().SessionOpen());
            QCOMPARE(state().PeerNick(), answered);
            QCOMPARE(state().OwnWins(), qint16(0));
            QCOMPARE(state().PeerWins(), qint16(0));
        } else {
            // A denial is the two lines alone. Unlike OK it sends no door line.
            QCOMPARE(m_fx.irc->lines(), pairLines(answered, u"DENIED"_s, kOwn));
            QCOMPARE(transcript(), u"earlier"_s);
            QVERIFY(!QFile::exists(chat::kLogFileName));
            QCOMPARE(menus(), kIdleMenus);
            QVERIFY(!state().SessionOpen());
            QCOMPARE(state().PeerNick(), QString());
            QCOMPARE(state().OwnWins(), qint16(2));
        }
    }

    // ---- Consent: what a stranger can and cannot do

    // mallory asks, then sends what only an accepted or asked nick may send: while the box
    // for her is open and nobody pressed anything, nothing opens, nothing is answered.
    void noSessionWithoutConsent_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("data");
        QTest::newRow("ACCEPTS") << u"ACCEPTS"_s << u"mallory"_s;
        QTest::newRow("DENIED") << u"DENIED"_s << u"mallory"_s;
        QTest::newRow("GAME START") << u"GAME"_s << u"START"_s;
        QTest::newRow("GAME TSC") << u"GAME"_s << u"TSC"_s;
    }
    void noSessionWithoutConsent()
    {
        QFETCH(QString, key);
        QFETCH(QString, data);
        toAsked(u"mallory"_s);
        // Sent to buffer 2 because her request used buffer 1. Finding key and data still there
        // shows that the message was passed over, not handled without a visible effect.
        deliver(u"mallory"_s, key, data, 2);
        // Ignored: the buffer keeps it, nothing is shown, sent or logged.
        QCOMPARE(window().receiveBuffers().key(2), key);
        QCOMPARE(window().receiveBuffers().data(2), data);
        QVERIFY(!state().SessionOpen());
        QCOMPARE(state().PeerNick(), u"mallory"_s);
        QVERIFY(frmASK() && frmASK()->isVisible());
        QCOMPARE(menus(), kIdleMenus);
        QCOMPARE(transcript(), QString());
        QVERIFY(m_fx.irc->lines().isEmpty());
        QVERIFY(!QFile::exists(chat::kLogFileName));
        // The board is checked separately, since GAME messages could make it take moves without
        // any change to the transcript or the menus.
        QVERIFY(!window().frameBOARD()->takesMoves());
        // Her box still answers her: OK opens the session the user chose.
        clickAsk(true);
        QVERIFY(state().SessionOpen());
        QCOMPARE(state().PeerNick(), u"mallory"_s);
    }

    // While our request to bob goes out or waits for his answer, mallory's request takes
    // nothing over: no box, no answer, her message kept; bob's answer still opens the session.
    void aRequestWhileOursIsOutTakesNothingOver_data()
    {
        QTest::addColumn<int>("pause"); // 0: after OK has finished; 1, 2: at OK's pauses
        QTest::newRow("after the request") << 0;
        QTest::newRow("between its two lines") << 1;
        QTest::newRow("after its data line") << 2;
    }
    void aRequestWhileOursIsOutTakesNothingOver()
    {
        QFETCH(int, pause);
        auto strangerAsks = [this] { deliver(u"mallory"_s, u"REQUESTS"_s, u"mallory"_s, 3); };
        if (pause == 0) {
            toRequesting(u"bob"_s);
            strangerAsks();
        } else {
            newSession([&](RequestDialog &d) {
                // Armed inside the dialog's script, right before OK is pressed. The first pause
                // falls after the key line and the second after the data line, so mallory's
                // request arrives while the OK handler is still running.
                atPause(pause, strangerAsks);
                askFor(d, u"bob"_s);
            });
            // The interruption must not disturb the lines either: both still name bob, and so does
            // the door line that follows the second pause.
            QCOMPARE(m_fx.irc->lines(),
                     pairLines(u"bob"_s, u"REQUESTS"_s, kOwn) + QStringList{door(u"bob"_s)});
            m_fx.irc->clearLines();
        }
        QVERIFY(!frmASK());
        QCOMPARE(state().PeerNick(), u"bob"_s);
        // Her message still fills buffer 3, which tells a request that was ignored from one that
        // was handled and then undone.
        QCOMPARE(window().receiveBuffers().key(3), u"REQUESTS"_s);
        QCOMPARE(window().receiveBuffers().nick(3), u"mallory"_s);
        QCOMPARE(transcript(), u"Requesting Session With: bob\n"_s);
        QCOMPARE(menus(), kSessionMenus);
        QVERIFY(m_fx.irc->lines().isEmpty());

        // Bob's acceptance works only if our request to him is still remembered. Ending the
        // session afterwards shows from the other end that the lines go to bob and not to mallory.
        deliver(u"bob"_s, u"ACCEPTS"_s, u"bob"_s);
        QVERIFY(state().SessionOpen());
        QCOMPARE(state().PeerNick(), u"bob"_s);
        m_fx.irc->clearLines();
        window().menus().MNU_ENDSESSION->trigger();
        QCOMPARE(m_fx.irc->lines(),
                 pairLines(u"bob"_s, u"ENDS"_s, kOwn) + QStringList{door(u"open"_s)});
    }

    // A peer's ENDS writes the log's end line only for a session that had started: a request
    // withdrawn (by its requester, or by the nick we asked) writes none.
    void endLinesOnlyAfterAStart_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("notices");
        QTest::addColumn<bool>("logged");
        QTest::newRow("a requester's ENDS while asked")
            << u"asked"_s << u"mallory Has Ended your session ...\n"_s << false;
        QTest::newRow("the asked nick's ENDS while requesting")
            << u"requesting"_s
            << u"Requesting Session With: mallory\nmallory Has Ended your session ...\n"_s << false;
        QTest::newRow("the partner's ENDS")
            << u"open"_s
            << u"Requesting Session With: mallory\nSession Request Accepted By: mallory\n"
               "mallory Has Ended your session ...\n"_s
            << true;
    }
    void endLinesOnlyAfterAStart()
    {
        QFETCH(QString, before);
        QFETCH(QString, notices);
        QFETCH(bool, logged);
        if (before == u"asked"_s)
            toAsked(u"mallory"_s);
        else if (before == u"requesting"_s)
            toRequesting(u"mallory"_s);
        else
            toOpenAsRequester(u"mallory"_s);
        // Holds the start line in the row with an open session and nothing in the other two, so
        // one comparison below serves all three rows.
        const QString logBefore = readLog();
        deliver(u"mallory"_s, u"ENDS"_s, u"mallory"_s);
        QCOMPARE(transcript(), notices);
        QCOMPARE(readLog(), logBefore + (logged ? endLine() : QString()));
        QVERIFY(!state().SessionOpen());
        QCOMPARE(state().PeerNick(), QString());
        QCOMPARE(menus(), kIdleMenus);
    }

    void aStrangersRequestsAndEndsWriteNoEndLines()
    {
        // Repeats the pair to show that nothing piles up: three rounds give three notices in the
        // transcript and no log file. The emptied buffer 2 proves that each ENDS was handled, not
        // ignored.
        for (int round = 0; round < 3; ++round) {
            deliver(u"mallory"_s, u"REQUESTS"_s, u"mallory"_s, 1);
            deliver(u"mallory"_s, u"ENDS"_s, u"mallory"_s, 2);
            QCOMPARE(window().receiveBuffers().key(2), QString());
        }
        QVERIFY(!QFile::exists(chat::kLogFileName));
        QCOMPARE(transcript().count(u"mallory Has Ended your session ...\n"_s), 3);
        // Withdrawn, her box stays open but admits nothing from her any more.
        QVERIFY(frmASK());
        // The text staying in buffer 3 means the message was not admitted. Her nick is still in
        // the open box, but after the withdrawal that alone gives her no hearing.
        deliver(u"mallory"_s, u"MESSAGE"_s, u"still here"_s, 3);
        QCOMPARE(window().receiveBuffers().data(3), u"still here"_s);
    }

    // Cancel in a box opened before our own request denies its requester and keeps the nick
    // we asked, so that its answer is still heard and End Session still reaches it; the
    // requester's withdrawal arriving while the denial goes out ends nothing of ours.
    void denyingAnOlderRequestKeepsOurs_data()
    {
        QTest::addColumn<int>("endsAtPause"); // 0: none
        QTest::newRow("denied") << 0;
        QTest::newRow("its ENDS between the denial's lines") << 1;
        QTest::newRow("its ENDS after the denial's data line") << 2;
    }
    void denyingAnOlderRequestKeepsOurs()
    {
        QFETCH(int, endsAtPause);
        toAsked(u"bob"_s);
        // The order matters: bob's box has to be open before carol is asked, because a request
        // from another nick is ignored once ours is out. Now PeerNick is carol while the box still
        // names bob.
        newSession([&](RequestDialog &d) { askFor(d, u"carol"_s); });
        m_fx.irc->clearLines();
        // Armed before the click, since the denial's lines and their pauses happen inside
        // clickAsk(). With 1 bob's ENDS lands between the two lines, with 2 after the data line.
        if (endsAtPause)
            atPause(endsAtPause, [&] { deliver(u"bob"_s, u"ENDS"_s, u"bob"_s, 3); });
        clickAsk(false);
        if (endsAtPause) {
            // Ignored, kept: bob has had our answer, and carol is who we asked.
            QCOMPARE(window().receiveBuffers().key(3), u"ENDS"_s);
            QVERIFY(!transcript().contains(u"Has Ended"_s));
        }
        // The data line still carries our own nick and no door line joins the pair, so bob's ENDS
        // has set nothing off in any of the three rows.
        QCOMPARE(m_fx.irc->lines(), pairLines(u"bob"_s, u"DENIED"_s, kOwn));
        QCOMPARE(state().PeerNick(), u"carol"_s);
        QCOMPARE(menus(), kSessionMenus);
        // Shows that our request survived the denial: carol's answer is still honoured and the
        // log's one start line names her.
        deliver(u"carol"_s, u"ACCEPTS"_s, u"carol"_s);
        QVERIFY(state().SessionOpen());
        QCOMPARE(state().PeerNick(), u"carol"_s);
        QCOMPARE(readLog(), startLine(u"carol"_s));
    }

    // bob's box is still open when carol accepts our own request: denying bob afterwards
    // keeps the session with carol, its partner (no session with nobody).
    void denyingAnOlderRequestKeepsTheSession()
    {
        toAsked(u"bob"_s);
        newSession([&](RequestDialog &d) { askFor(d, u"carol"_s); });
        deliver(u"carol"_s, u"ACCEPTS"_s, u"carol"_s);
        QVERIFY(state().SessionOpen());
        // Carol's acceptance opens our session without closing bob's box, which leaves the user a
        // box to cancel in the middle of a session.
        QVERIFY(frmASK());
        m_fx.irc->clearLines();
        clickAsk(false);
        QVERIFY(!frmASK());
        QCOMPARE(m_fx.irc->lines(), pairLines(u"bob"_s, u"DENIED"_s, kOwn));
        QVERIFY(state().SessionOpen());
        QCOMPARE(state().PeerNick(), u"carol"_s);
        QCOMPARE(menus(), kSessionMenus);
        // The session still reaches carol.
        m_fx.irc->clearLines();
        window().menus().MNU_ENDSESSION->trigger();
        QCOMPARE(m_fx.irc->lines(),
                 pairLines(u"carol"_s, u"ENDS"_s, kOwn) + QStringList{door(u"open"_s)});
    }

    // ---- The answers to our request

    void answersToOurRequest_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("honoured");
        // Nick and key are both compared exactly, case and blanks included: "Bob" is not "bob",
        // and neither "Accepts" nor "ACCEPTS " is "ACCEPTS". Such messages change nothing and stay
        // in their buffer.
        QTest::newRow("ACCEPTS from bob") << u"ACCEPTS"_s << u"bob"_s << true;
        QTest::newRow("DENIED from bob") << u"DENIED"_s << u"bob"_s << true;
        QTest::newRow("ACCEPTS from carol") << u"ACCEPTS"_s << u"carol"_s << false;
        QTest::newRow("DENIED from carol") << u"DENIED"_s << u"carol"_s << false;
        QTest::newRow("ACCEPTS from Bob") << u"ACCEPTS"_s << u"Bob"_s << false;
        QTest::newRow("DENIED from Bob") << u"DENIED"_s << u"Bob"_s << false;
        QTest::newRow("Accepts from bob") << u"Accepts"_s << u"bob"_s << false;
        QTest::newRow("ACCEPTS  from bob (trailing blank)") << u"ACCEPTS "_s << u"bob"_s << false;
    }
    void answersToOurRequest()
    {
        QFETCH(QString, key);
        QFETCH(QString, from);
        QFETCH(bool, honoured);
        // A marker for the score: an honoured acceptance sets it to 0, while an ignored message
        // must leave the 3.
        state().setOwnWins(3);
        toRequesting(u"bob"_s);
        deliver(from, key, from);
        // An ignored message stays in its buffer.
        QCOMPARE(window().receiveBuffers().key(1), honoured ? QString() : key);
        QCOMPARE(window().receiveBuffers().nick(1), honoured ? QString() : from);
        const bool accepted = honoured && key == u"ACCEPTS"_s;
        const bool denied = honoured && key == u"DENIED"_s;
        if (accepted) {
            QCOMPARE(transcript(),
                     u"Requesting Session With: bob\nSession Request Accepted By: bob\n"_s);
            // Being accepted calls for no reply to bob. The door line is all that goes out, and
            // the door takes his nick.
            QCOMPARE(m_fx.irc->lines(), QStringList{door(u"bob"_s)});
            QCOMPARE(readLog(), startLine(u"bob"_s));
            QVERIFY(state().SessionOpen());
            QCOMPARE(state().PeerNick(), u"bob"_s);
            QCOMPARE(state().OwnWins(), qint16(0));
            QCOMPARE(menus(), kSessionMenus);
        } else if (denied) {
            QCOMPARE(transcript(), u"Requesting Session With: bob\n"
                                   "bob Has Denied you request to begin a session ...\n"_s);
            // A denial sets the door back to "open", the same value it gets when a session ends by
            // End Session or by the peer's ENDS.
            QCOMPARE(m_fx.irc->lines(), QStringList{door(u"open"_s)});
            QVERIFY(!QFile::exists(chat::kLogFileName));
            QVERIFY(!state().SessionOpen());
            QCOMPARE(state().PeerNick(), QString());
            QCOMPARE(menus(), kIdleMenus);
        } else {
            QCOMPARE(transcript(), u"Requesting Session With: bob\n"_s);
            QVERIFY(m_fx.irc->lines().isEmpty());
            QVERIFY(!state().SessionOpen());
            QCOMPARE(state().PeerNick(), u"bob"_s);
            QCOMPARE(menus(), kSessionMenus);
            QCOMPARE(state().OwnWins(), qint16(3));
        }
    }

    void bothTranscriptsAfterAnAcceptedRequest()
    {
        // This side asks bob and is accepted ...
        toOpenAsRequester(u"bob"_s);
        QCOMPARE(transcript(),
                 u"Requesting Session With: bob\nSession Request Accepted By: bob\n"_s);
        // ... and, after End Session, accepts carol's request.
        window().menus().MNU_ENDSESSION->trigger();
        // Accepting starts the transcript afresh, which is why nothing of the session with bob is
        // left in it below.
        toOpenAsAccepter(u"carol"_s);
        QCOMPARE(transcript(), u"Starting Session With: carol \n"_s);
    }

    // ---- While a session is open

    void ignoredWhileOpen_data()
    {
        QTest::addColumn<bool>("asRequester");
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("data");
        // The rules must not depend on who asked whom, so each message is tried from both sides.
        // The row names come out as, for instance, "requester: NICK" and "accepter: NICK".
        for (bool asRequester : {true, false}) {
            const char *side = asRequester ? "requester" : "accepter";
            QTest::addRow("%s: NICK", side) << asRequester << u"zed"_s << u"NICK"_s << u"zed"_s;
            QTest::addRow("%s: REQUESTS", side)
                << asRequester << u"carol"_s << u"REQUESTS"_s << u"carol"_s;
            QTest::addRow("%s: REQUESTS from the partner", side)
                << asRequester << u"bob"_s << u"REQUESTS"_s << u"bob"_s;
            QTest::addRow("%s: ACCEPTS", side)
                << asRequester << u"bob"_s << u"ACCEPTS"_s << u"bob"_s;
            QTest::addRow("%s: DENIED", side) << asRequester << u"bob"_s << u"DENIED"_s << u"bob"_s;
            QTest::addRow("%s: ENDS from another nick", side)
                << asRequester << u"carol"_s << u"ENDS"_s << u"carol"_s;
            QTest::addRow("%s: ENDS from Bob", side)
                << asRequester << u"Bob"_s << u"ENDS"_s << u"Bob"_s;
            QTest::addRow("%s: Ends", side) << asRequester << u"bob"_s << u"Ends"_s << u"bob"_s;
            QTest::addRow("%s: NICK with a trailing blank", side)
                << asRequester << u"zed"_s << u"NICK "_s << u"zed"_s;
        }
    }
    void ignoredWhileOpen()
    {
        QFETCH(bool, asRequester);
        QFETCH(QString, nick);
        QFETCH(QString, key);
        QFETCH(QString, data);
        if (asRequester)
            toOpenAsRequester(u"bob"_s);
        else
            toOpenAsAccepter(u"bob"_s);
        // Makes a wrongly honoured ACCEPTS visible: opening a session again would set the score
        // back to 0.
        state().setOwnWins(1);
        const QString transcriptBefore = transcript();
        const QString logBefore = readLog();
        deliver(nick, key, data, 4);
        QCOMPARE(window().receiveBuffers().nick(4), nick);
        QCOMPARE(window().receiveBuffers().key(4), key);
        QCOMPARE(window().receiveBuffers().data(4), data);
        QVERIFY(!frmASK());
        QVERIFY(m_fx.irc->lines().isEmpty());
        QCOMPARE(transcript(), transcriptBefore);
        QCOMPARE(readLog(), logBefore);
        QVERIFY(state().SessionOpen());
        QCOMPARE(state().PeerNick(), u"bob"_s);
        QCOMPARE(state().OwnNick(), kOwn);
        QCOMPARE(state().OwnWins(), qint16(1));
        QCOMPARE(menus(), kSessionMenus);
    }

    void nickIsHonouredOnlyOutsideASession_data()
    {
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("ownNick");
        // NICK is taken as our own change of nick only when sender and data agree to the letter.
        // "Alicia" with "alicia" differs in case, so the own nick stays "alice" and the message
        // stays in its buffer.
        QTest::newRow("own nick changed") << u"alicia"_s << u"alicia"_s << u"alicia"_s;
        QTest::newRow("data other than the sender") << u"alicia"_s << u"zed"_s << kOwn;
        QTest::newRow("sender in another case") << u"Alicia"_s << u"alicia"_s << kOwn;
    }
    void nickIsHonouredOnlyOutsideASession()
    {
        QFETCH(QString, nick);
        QFETCH(QString, data);
        QFETCH(QString, ownNick);
        // The case tried is a request that is still out: no session is open yet, so NICK must
        // still be heard.
        toRequesting(u"bob"_s);
        deliver(nick, u"NICK"_s, data);
        QCOMPARE(state().OwnNick(), ownNick);
        QCOMPARE(window().receiveBuffers().key(1), ownNick == kOwn ? u"NICK"_s : QString());
        QVERIFY(m_fx.irc->lines().isEmpty());
    }

    // ---- The four ways a session ends

    void waysASessionEnds_data()
    {
        QTest::addColumn<int>("way");
        QTest::addColumn<bool>("open"); // else Requesting
        QTest::addColumn<bool>("endsSent");
        QTest::addColumn<int>("pauses");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<bool>("logsEnd");
        QTest::addColumn<QString>("doorValue");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("ended");
        const QString closed = u" Session With: bob closed.\n"_s;
        const QString ended = u"bob Has Ended your session ...\n"_s;
        // The two starting points differ for some ways. End Session sends ENDS and logs an end
        // line from both, whereas Done and closing the window do so only for an open session. A
        // received ENDS sends no ENDS back.
        for (bool open : {true, false}) {
            const char *from = open ? "Open" : "Requesting";
            QTest::addRow("End Session from %s", from)
                << int(Way::EndSession) << open << true << 2 << closed << true << u"open"_s << false
                << false;
            // Only a session that had started ends in the log.
            QTest::addRow("ENDS received in %s", from)
                << int(Way::EndsReceived) << open << false << 0 << ended << open << u"open"_s
                << false << false;
            // With a session open, Done sends the two lines with a pause after each, hence 2; from
            // Requesting it sends only the door line, hence 0. It is also the one way here that
            // writes the settings file.
            QTest::addRow("Done from %s", from) << int(Way::Done) << open << open << (open ? 2 : 0)
                                                << QString() << open << u"closed"_s << true << true;
            // The closing window sends the same ENDS pair as Done but does not pause for it, so no
            // event is handled between the two lines.
            QTest::addRow("window closed from %s", from)
                << int(Way::WindowClosed) << open << open << 0 << QString() << open << u"closed"_s
                << false << true;
        }
    }
    void waysASessionEnds()
    {
        QFETCH(int, way);
        QFETCH(bool, open);
        QFETCH(bool, endsSent);
        QFETCH(int, pauses);
        QFETCH(QString, notice);
        QFETCH(bool, logsEnd);
        QFETCH(QString, doorValue);
        QFETCH(bool, saved);
        QFETCH(bool, ended);
        if (open)
            toOpenAsRequester(u"bob"_s);
        else
            toRequesting(u"bob"_s);
        // Makes sure the file is not there yet, so that finding it later means the way under test
        // wrote it.
        QVERIFY(!QFile::exists(kSettingsFile));
        const QString transcriptBefore = transcript();
        const QString logBefore = readLog();
        state().setOwnWins(2);
        // Reaching the starting state has already used pauses, so only the difference from here on
        // is compared.
        const int pausesBefore = m_fx.seam->pendingEventCalls;

        switch (Way(way)) {
        case Way::EndSession:
            window().menus().MNU_ENDSESSION->trigger();
            break;
        case Way::EndsReceived:
            deliver(u"bob"_s, u"ENDS"_s, u"bob"_s);
            break;
        case Way::Done:
            QTest::mouseClick(window().btnDONE(), Qt::LeftButton);
            break;
        case Way::WindowClosed:
            QVERIFY(window().close());
            break;
        }

        QStringList expected;
        if (endsSent)
            expected << pairLines(u"bob"_s, u"ENDS"_s, kOwn);
        expected << door(doorValue);
        QCOMPARE(m_fx.irc->lines(), expected);
        if (way != int(Way::EndsReceived))
            QCOMPARE(m_fx.seam->pendingEventCalls - pausesBefore, pauses);
        QCOMPARE(transcript(), transcriptBefore + notice);
        QCOMPARE(readLog(), logBefore + (logsEnd ? endLine() : QString()));
        QCOMPARE(QFile::exists(kSettingsFile), saved);
        // The end of the program is asked for through the seam, which records it. That lets the
        // test go on and see the status, which must be 0, and that it was asked for once.
        QCOMPARE(m_fx.seam->endStatus.has_value(), ended);
        if (ended) {
            QCOMPARE(*m_fx.seam->endStatus, 0);
            QCOMPARE(m_fx.seam->endCalls, 1);
        } else {
            QVERIFY(!state().SessionOpen());
            QCOMPARE(state().PeerNick(), QString());
            QCOMPARE(menus(), kIdleMenus);
        }
        // The score is reset only when a session opens.
        QCOMPARE(state().OwnWins(), qint16(2));
    }

    void exitDuringASessionTellsNoOne()
    {
        toOpenAsRequester(u"bob"_s);
        const QString logBefore = readLog();
        // Exit saves the settings like Done, but it does not go through the steps that tell the
        // peer or write the log.
        window().menus().MNU_EXIT->trigger();
        QCOMPARE(m_fx.seam->endStatus, std::optional<int>(0));
        QVERIFY(QFile::exists(kSettingsFile));
        // Neither an ENDS nor a door line, and no end line: the closing path does not run.
        QVERIFY(m_fx.irc->lines().isEmpty());
        QCOMPARE(readLog(), logBefore);
    }

    void endsWhileAskDialogIsOpenLeavesItOpen()
    {
        toAsked(u"bob"_s);
        deliver(u"bob"_s, u"ENDS"_s, u"bob"_s);
        QVERIFY(frmASK());
        QVERIFY(frmASK()->isVisible());
        QCOMPARE(frmASK()->ASK()->text(), u"bob"_s);
        QCOMPARE(state().PeerNick(), QString());
        QCOMPARE(transcript(), u"bob Has Ended your session ...\n"_s);
        QCOMPARE(m_fx.irc->lines(), QStringList{door(u"open"_s)});
        // A request withdrawn ends no session in the log.
        QVERIFY(!QFile::exists(chat::kLogFileName));
        // OK still opens a session with the nick in the box.
        m_fx.irc->clearLines();
        // The nick comes from the box, not from PeerNick, which the ENDS has emptied. That is how
        // bob can still be answered after he withdrew.
        clickAsk(true);
        QVERIFY(state().SessionOpen());
        QCOMPARE(state().PeerNick(), u"bob"_s);
        QCOMPARE(m_fx.irc->lines(),
                 pairLines(u"bob"_s, u"ACCEPTS"_s, kOwn) + QStringList{door(u"bob"_s)});
        QCOMPARE(readLog(), startLine(u"bob"_s));
    }

    // The asker withdraws while our OK's accept goes out: no session opens with nobody. The
    // withdrawal's notice stays, the box closes, nothing is logged, the menus stay idle.
    void withdrawalWhileOkAnswers_data()
    {
        QTest::addColumn<int>("pause");
        QTest::addColumn<bool>("crossing");
        QTest::newRow("after the key line") << 1 << false;
        QTest::newRow("after the data line") << 2 << false;
        QTest::newRow("our request to the asker out too") << 2 << true;
    }
    void withdrawalWhileOkAnswers()
    {
        QFETCH(int, pause);
        QFETCH(bool, crossing);
        // In the crossing row bob is both the nick we asked and the one asking us, so his ENDS has
        // to clear our own request as well as his.
        if (crossing)
            toRequesting(u"bob"_s);
        toAsked(u"bob"_s);
        atPause(pause, [&] { deliver(u"bob"_s, u"ENDS"_s, u"bob"_s, 2); });
        clickAsk(true);
        QVERIFY(!state().SessionOpen());
        QCOMPARE(state().PeerNick(), QString());
        // A request still remembered here would let a late ACCEPTS from bob open a session that
        // both sides have given up.
        QCOMPARE(state().RequestedNick(), std::nullopt);
        QVERIFY(!frmASK());
        QCOMPARE(menus(), kIdleMenus);
        QCOMPARE(window().receiveBuffers().key(2), QString());
        QVERIFY(transcript().endsWith(u"bob Has Ended your session ...\n"_s));
        QVERIFY(!transcript().contains(u"Starting Session"_s));
        // The accept's two lines and the withdrawal's door line where it came; OK sends no
        // door line of its own. (The data line names PeerNick as it is when it goes.)
        const QStringList lines = m_fx.irc->lines();
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.first(), pairLines(u"bob"_s, u"ACCEPTS"_s, kOwn).first());
        // The pause number is also the position of the withdrawal's door line. After the key line
        // the order is key, door, data, so it stands at 1; after the data line it is key, data,
        // door, so it stands at 2.
        QCOMPARE(lines.at(pause), door(u"open"_s));
        QVERIFY(!QFile::exists(chat::kLogFileName));
        // Nothing is left that a stray line could reach: bob's next request asks afresh.
        deliver(u"bob"_s, u"REQUESTS"_s, u"bob"_s, 3);
        QVERIFY(frmASK() && frmASK()->isVisible());
        QVERIFY(!state().SessionOpen());
    }

    // OK with the box emptied names nobody: nothing is sent and the box stays for a nick.
    void okWithAnEmptiedBoxWaitsForANick_data()
    {
        QTest::addColumn<QString>("edited");
        QTest::newRow("empty") << QString();
        // Blanks count as empty because the text is trimmed first, so both rows must behave alike.
        QTest::newRow("blanks") << u"   "_s;
    }
    void okWithAnEmptiedBoxWaitsForANick()
    {
        QFETCH(QString, edited);
        toAsked(u"bob"_s);
        frmASK()->ASK()->setText(edited);
        clickAsk(true);
        QVERIFY(!state().SessionOpen());
        QVERIFY(frmASK() && frmASK()->isVisible());
        QCOMPARE(menus(), kIdleMenus);
        QVERIFY(m_fx.irc->lines().isEmpty());
        QVERIFY(!QFile::exists(chat::kLogFileName));
        // The nick typed back, OK answers it.
        frmASK()->ASK()->setText(u"bob"_s);
        clickAsk(true);
        QVERIFY(state().SessionOpen());
        QCOMPARE(state().PeerNick(), u"bob"_s);
    }

    void endSessionWhileRequestingWritesAnEndLineWithoutAStart()
    {
        toRequesting(u"bob"_s);
        window().menus().MNU_ENDSESSION->trigger();
        // Here the log gets an end line with no start line before it. The peer's ENDS in the same
        // state writes none, so the two paths must be kept apart when either is changed.
        QCOMPARE(readLog(), endLine());
        QCOMPARE(m_fx.irc->lines(),
                 pairLines(u"bob"_s, u"ENDS"_s, kOwn) + QStringList{door(u"open"_s)});
    }

    void secondSessionStartsAtZero_data()
    {
        QTest::addColumn<bool>("asRequester");
        QTest::newRow("second session asked by us") << true;
        QTest::newRow("second session asked by the peer") << false;
    }
    void secondSessionStartsAtZero()
    {
        QFETCH(bool, asRequester);
        toOpenAsRequester(u"bob"_s);
        state().setOwnWins(3);
        state().setPeerWins(2);
        // Ending leaves the score at 3 to 2 so that it can still be read. The zeros further down
        // come from opening the second session, whichever side asked for it.
        deliver(u"bob"_s, u"ENDS"_s, u"bob"_s);
        QCOMPARE(state().OwnWins(), qint16(3));
        if (asRequester)
            toOpenAsRequester(u"bob"_s);
        else
            toOpenAsAccepter(u"carol"_s);
        QCOMPARE(state().OwnWins(), qint16(0));
        QCOMPARE(state().PeerWins(), qint16(0));
    }

    void menusAreSetInTheirOrder()
    {
        const MainMenus &m = window().menus();
        QStringList order;
        // enabledChanged is emitted only when the value really changes, so the list holds changes
        // and not calls. From Idle all four items change, which makes the whole order visible.
        for (QAction *a : {m.MNU_NEWSESSION, m.MNU_ENDSESSION, m.MNU_NEWGAME, m.MNU_SCORE}) {
            connect(a, &QAction::enabledChanged, this,
                    [&order, a](bool on) { order << a->objectName() + (on ? u"+"_s : u"-"_s); });
        }
        toRequesting(u"bob"_s);
        // Items are enabled before others are disabled, both here and on the way back, where New
        // Session comes first. At no step are all four disabled at once.
        QCOMPARE(order, (QStringList{u"MNU_ENDSESSION+"_s, u"MNU_NEWGAME+"_s, u"MNU_SCORE+"_s,
                                     u"MNU_NEWSESSION-"_s}));
        order.clear();
        window().menus().MNU_ENDSESSION->trigger();
        QCOMPARE(order, (QStringList{u"MNU_NEWSESSION+"_s, u"MNU_ENDSESSION-"_s, u"MNU_NEWGAME-"_s,
                                     u"MNU_SCORE-"_s}));
    }

    void noticesKeepWhatTheUserTypedIntoTheTranscript()
    {
        toOpenAsRequester(u"bob"_s);
        QPlainTextEdit *chatLog = window().CHATLOG();
        chatLog->setFocus();
        // Puts the cursor after the last notice, so the typed letters land at the very end, where
        // the next notice will be added.
        chatLog->moveCursor(QTextCursor::End);
        QTest::keyClicks(chatLog, u"typed"_s);
        QVERIFY(transcript().endsWith(u"typed"_s));
        deliver(u"bob"_s, u"ENDS"_s, u"bob"_s);
        // The notice follows straight after the typed text, with no line break put in between,
        // hence "typedbob".
        QCOMPARE(transcript(), u"Requesting Session With: bob\nSession Request Accepted By: bob\n"
                               "typedbob Has Ended your session ...\n"_s);
    }

    void sessionStartsClosedAtStartup()
    {
        // Set to true first, because the state would otherwise be closed already and the reset
        // would prove nothing.
        state().setSessionOpen(true);
        window().startupHooks().resetSessionState();
        QVERIFY(!state().SessionOpen());
    }

    // ---- Failing lines: every step still runs

    void lostIrcClientStopsNoStep_data()
    {
        QTest::addColumn<int>("way");
        QTest::newRow("End Session") << int(Way::EndSession);
        QTest::newRow("Done") << int(Way::Done);
        QTest::newRow("window closed") << int(Way::WindowClosed);
    }
    void lostIrcClientStopsNoStep()
    {
        QFETCH(int, way);
        toOpenAsRequester(u"bob"_s);
        const QString logBefore = readLog();
        // Stopped only after the session is open, since the acceptance had to be delivered through
        // the client. From here on the ENDS pair and the door line fail.
        m_fx.irc->stop();
        if (way == int(Way::EndSession))
            window().menus().MNU_ENDSESSION->trigger();
        else if (way == int(Way::Done))
            QTest::mouseClick(window().btnDONE(), Qt::LeftButton);
        else
            QVERIFY(window().close());
        // The end line does not depend on whether the peer could be told: the log records it even
        // though no line got through.
        QCOMPARE(readLog(), logBefore + endLine());
        if (way == int(Way::EndSession)) {
            QVERIFY(!state().SessionOpen());
            QCOMPARE(menus(), kIdleMenus);
            QVERIFY(!m_fx.seam->endStatus);
        } else {
            QCOMPARE(m_fx.seam->endStatus, std::optional<int>(0));
        }
        QCOMPARE(QFile::exists(kSettingsFile), way == int(Way::Done));
        // The lost client is not reported to the user either: no message box may have been asked
        // for.
        QVERIFY(m_fx.seam->boxes.isEmpty());
    }

    void lostIrcClientStillAsksAndAnswers_data()
    {
        QTest::addColumn<bool>("request");
        QTest::addColumn<bool>("ok");
        QTest::newRow("OK in frmREQ") << true << true;
        QTest::newRow("OK in frmASK") << false << true;
        QTest::newRow("Cancel in frmASK") << false << false;
    }
    void lostIrcClientStillAsksAndAnswers()
    {
        QFETCH(bool, request);
        QFETCH(bool, ok);
        if (request) {
            m_fx.irc->stop();
            newSession([&](RequestDialog &d) { askFor(d, u"bob"_s); });
            QCOMPARE(state().PeerNick(), u"bob"_s);
            QCOMPARE(transcript(), u"Requesting Session With: bob\n"_s);
            QCOMPARE(menus(), kSessionMenus);
        } else {
            toAsked(u"bob"_s);
            // The client must still run for toAsked(), which needs it to deliver bob's request, so
            // it is stopped between the question and the answer. In the other branch nothing has
            // to be delivered and it can stop at once.
            m_fx.irc->stop();
            clickAsk(ok);
            QVERIFY(!frmASK());
            QCOMPARE(state().SessionOpen(), ok);
            // OK keeps bob as the partner although he never got the acceptance; Cancel empties
            // PeerNick as it does with a working client.
            QCOMPARE(state().PeerNick(), ok ? u"bob"_s : QString());
        }
        QVERIFY(!m_fx.seam->endStatus);
        QVERIFY(m_fx.seam->boxes.isEmpty());
    }

    void refusedLinesStopNoInboundAction_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("ACCEPTS") << u"ACCEPTS"_s;
        QTest::newRow("DENIED") << u"DENIED"_s;
        QTest::newRow("ENDS") << u"ENDS"_s;
    }
    void refusedLinesStopNoInboundAction()
    {
        QFETCH(QString, key);
        // The request goes out while lines are still taken, so each of the three keys finds a
        // request waiting for its answer.
        toRequesting(u"bob"_s);
        // The IRC client takes no command line any more, but still delivers.
        m_fx.irc->refuseAcks();
        deliver(u"bob"_s, key, u"bob"_s);
        // No door line can have got through, yet the checks that follow expect the same state,
        // menus and log as with a client that takes its lines.
        QVERIFY(m_fx.irc->lines().isEmpty());
        QCOMPARE(window().receiveBuffers().key(1), QString());
        QCOMPARE(state().SessionOpen(), key == u"ACCEPTS"_s);
        QCOMPARE(state().PeerNick(), key == u"ACCEPTS"_s ? u"bob"_s : QString());
        QCOMPARE(menus(), key == u"ACCEPTS"_s ? kSessionMenus : kIdleMenus);
        // The ENDS withdraws a request: no session had started, no end line.
        QCOMPARE(readLog(), key == u"ACCEPTS"_s ? startLine(u"bob"_s) : QString());
    }

    // ---- Messages dispatched between a handler's steps

    void acceptsInsideOkBeforeItsTranscriptStep()
    {
        // The peer answers while OK waits after its data line: the accept is honoured there,
        // then OK empties the transcript and writes its own notice.
        newSession([&](RequestDialog &d) {
            atPause(2, [&] { deliver(u"bob"_s, u"ACCEPTS"_s, u"bob"_s, 2); });
            askFor(d, u"bob"_s);
        });
        QVERIFY(state().SessionOpen());
        QCOMPARE(transcript(), u"Requesting Session With: bob\n"_s);
        // Two equal door lines: the first belongs to the acceptance handled in the pause, the
        // second to the OK handler when it carries on.
        QCOMPARE(m_fx.irc->lines(), pairLines(u"bob"_s, u"REQUESTS"_s, kOwn) +
                                        (QStringList{door(u"bob"_s), door(u"bob"_s)}));
        QCOMPARE(readLog(), startLine(u"bob"_s));
        QCOMPARE(menus(), kSessionMenus);
    }

    void requestWhileNewSessionsDialogIsOpen_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::newRow("then OK to bob") << true;
        QTest::newRow("then Cancel") << false;
    }
    void requestWhileNewSessionsDialogIsOpen()
    {
        QFETCH(bool, ok);
        newSession([&](RequestDialog &d) {
            // The request is delivered inside the modal loop of frmREQ, so both dialogs are open
            // at once. The ask box outlives the request dialog, whichever button closes that one.
            deliver(u"carol"_s, u"REQUESTS"_s, u"carol"_s, 3);
            QVERIFY(frmASK());
            QCOMPARE(state().PeerNick(), u"carol"_s);
            if (ok)
                askFor(d, u"bob"_s);
            else
                cancel(d);
        });
        QVERIFY(frmASK());
        QCOMPARE(frmASK()->ASK()->text(), u"carol"_s);
        if (ok) {
            // OK puts the typed nick in place of carol's, though her box is still open and can
            // still be answered.
            QCOMPARE(state().PeerNick(), u"bob"_s);
            QCOMPARE(m_fx.irc->lines(),
                     pairLines(u"bob"_s, u"REQUESTS"_s, kOwn) + QStringList{door(u"bob"_s)});
        } else {
            // The door names the requester who arrived while the dialog was open.
            QCOMPARE(state().PeerNick(), u"carol"_s);
            QCOMPARE(m_fx.irc->lines(), QStringList{door(u"carol"_s)});
        }
    }

    void endsBetweenDonesTwoLines()
    {
        toOpenAsRequester(u"bob"_s);
        const QString logBefore = readLog();
        // Runs after the key line, so bob's ENDS is handled in full, with its own door line and
        // end line, before Done sends its data line.
        atNextPause([&] { deliver(u"bob"_s, u"ENDS"_s, u"bob"_s); });
        QTest::mouseClick(window().btnDONE(), Qt::LeftButton);
        // The data line is built after the ENDS emptied PeerNick; Done writes its end line
        // for the session it told to end.
        QCOMPARE(m_fx.irc->lines(), (QStringList{u"/ctcp bob GRK ENDS"_s, door(u"open"_s),
                                                 u"/ctcp  GRD alice"_s, door(u"closed"_s)}));
        // The first end line comes from the received ENDS, the second from Done, which had begun
        // while the session was open and does not look again.
        QCOMPARE(readLog(), logBefore + endLine() + endLine());
        QCOMPARE(m_fx.seam->endStatus, std::optional<int>(0));
    }

    // ---- A second activation while the handler still runs

    void secondActivationIsIgnored_data()
    {
        QTest::addColumn<QString>("handler");
        QTest::newRow("New Session") << u"New Session"_s;
        QTest::newRow("OK in frmREQ") << u"frmREQ OK"_s;
        QTest::newRow("OK in frmASK") << u"frmASK OK"_s;
        QTest::newRow("Cancel in frmASK") << u"frmASK Cancel"_s;
        QTest::newRow("End Session") << u"End Session"_s;
        QTest::newRow("Done") << u"Done"_s;
    }
    void secondActivationIsIgnored()
    {
        QFETCH(QString, handler);
        QString key;
        int ends = 0;
        if (handler == u"New Session"_s) {
            // Activated again while its dialog is open: no second dialog, no second door line.
            newSession([&](RequestDialog &d) {
                // A second dialog would raise modalRuns to 2. The door line is counted too,
                // because New Session sends it once its dialog has closed.
                window().menus().MNU_NEWSESSION->trigger();
                cancel(d);
            });
            QCOMPARE(m_fx.seam->modalRuns, 1);
            QCOMPARE(m_fx.irc->lines(), QStringList{door(QString())});
            return;
        }
        if (handler == u"frmREQ OK"_s) {
            newSession([&](RequestDialog &d) {
                // The second click comes at the first pause, while the first click's handler waits
                // between its two lines. Had it run the handler again, a second pair would show in
                // the counts below.
                atNextPause([&d] { QTest::mouseClick(d.btnOK(), Qt::LeftButton); });
                askFor(d, u"bob"_s);
            });
            key = u"REQUESTS"_s;
        } else if (handler.startsWith(u"frmASK"_s)) {
            toAsked(u"bob"_s);
            const bool ok = handler.endsWith(u"OK"_s);
            // clickAsk() checks that the box is there, so this also needs the box to stay until
            // the answer's key line has gone out.
            atNextPause([&] { clickAsk(ok); });
            clickAsk(ok);
            key = ok ? u"ACCEPTS"_s : u"DENIED"_s;
        } else if (handler == u"End Session"_s) {
            toOpenAsRequester(u"bob"_s);
            atNextPause([&] { window().menus().MNU_ENDSESSION->trigger(); });
            window().menus().MNU_ENDSESSION->trigger();
            key = u"ENDS"_s;
        } else {
            toOpenAsRequester(u"bob"_s);
            atNextPause([&] { QTest::mouseClick(window().btnDONE(), Qt::LeftButton); });
            QTest::mouseClick(window().btnDONE(), Qt::LeftButton);
            key = u"ENDS"_s;
            QCOMPARE(m_fx.seam->endCalls, 1);
        }
        const QStringList lines = m_fx.irc->lines();
        // Key and data lines are counted apart, so that a repeat of only one of them would show as
        // well.
        QCOMPARE(lines.count(u"/ctcp bob GRK "_s + key), 1);
        QCOMPARE(lines.count(u"/ctcp bob GRD "_s + kOwn), 1);
        ends = readLog().count(u"Session Ended"_s);
        QCOMPARE(ends, key == u"ENDS"_s ? 1 : 0);
        // For End Session and Done the session had been opened first, so one start line stands in
        // the log beside the end line. A request or a denial leaves both counts at 0.
        const bool started = key == u"ACCEPTS"_s || key == u"ENDS"_s;
        QCOMPARE(readLog().count(u"Session Started"_s), started ? 1 : 0);
        // After the handler has finished, it runs again.
        if (handler == u"End Session"_s) {
            // The guard must be lifted when the handler returns. A new request followed by End
            // Session would send nothing if it were still set.
            toRequesting(u"carol"_s);
            window().menus().MNU_ENDSESSION->trigger();
            QCOMPARE(m_fx.irc->lines(),
                     pairLines(u"carol"_s, u"ENDS"_s, kOwn) + QStringList{door(u"open"_s)});
        }
    }
};

GRIDWICK_TEST_MAIN(TestSessionLifecycle)
#include "tst_session_lifecycle.moc"
