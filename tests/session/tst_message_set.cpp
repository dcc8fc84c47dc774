// The message set against the stand-in IRC client: every sender's two lines, where pending
// events are handled (after each line, or nowhere), the after-each-line hook before each
// pause, the lines built from the state as it is at each line, and a failing line stopping
// nothing.
#include "bridge/command_channel.h"
#include "state/messages.h"
#include "state/session_state.h"
#include "support/scripted_seam.h"
#include "support/standin_irc.h"
#include "support/test_main.h"

#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using testsupport::StandinIrc;

namespace {

// One value for each MessageSet method the table tests call. A test data column holds values, not
// methods, so a row names its method this way and send() turns the value back into the call.
enum class Sender
{
    Requests,
    Accepts,
    Denied,
    Ends,
    Chat,
    NewGame,
    Move,
    EndsOnClose,
    Door
};

} // namespace

// Lets QTest::addColumn and QFETCH carry a Sender inside a QVariant. It has to stand at global
// scope, outside the unnamed namespace, and ahead of the first template that asks for the type.
Q_DECLARE_METATYPE(Sender)

class TestMessageSet : public QObject
{
    Q_OBJECT
private:
    // The order of these five matters: m_messages is built from the channel, the seam and the
    // state, so it comes last here. Members are destroyed in reverse order, which takes it down
    // before the objects it was built from.
    std::unique_ptr<ScriptedSeam> m_seam;
    std::unique_ptr<StandinIrc> m_irc;
    std::unique_ptr<CommandChannel> m_channel;
    std::unique_ptr<SessionState> m_state;
    std::unique_ptr<MessageSet> m_messages;
    // What happened, in order: "line <text>" from the after-each-line hook, "pause" from the
    // seam.
    QStringList m_events;

    // Passes arg on for Chat, Move and Door; the other senders ignore it, so their rows can leave
    // it null. The result is the sender's own. The switch has no default, so a compiler can warn
    // about a new enumerator that is not handled, and false is what such a value would give.
    bool send(Sender sender, const QString &arg = QString())
    {
        MessageSet &m = *m_messages;
        switch (sender) {
        case Sender::Requests:
            return m.sendRequests();
        case Sender::Accepts:
            return m.sendAccepts();
        case Sender::Denied:
            return m.sendDenied();
        case Sender::Ends:
            return m.sendEnds();
        case Sender::Chat:
            return m.sendChat(arg);
        case Sender::NewGame:
            return m.sendNewGame();
        case Sender::Move:
            return m.sendMove(arg);
        case Sender::EndsOnClose:
            return m.sendEndsOnClose();
        case Sender::Door:
            return m.sendDoor(arg);
        }
        return false;
    }

    // Records every pause from now on (up to a few), running `at` in the given one.
    void recordPauses(int at = 0, std::function<void()> action = {})
    {
        // Each call arms one later pause. A paced sender pauses twice, so four handlers leave two
        // spare: a surplus pause would be recorded in m_events and fail the comparison instead of
        // passing unseen.
        for (int i = 1; i <= 4; ++i) {
            m_seam->onNextPendingEvents([this, i, at, action] {
                m_events << u"pause"_s;
                // The count starts at 1, so the default at = 0 matches no pause and merely
                // records. The event is noted before the action runs, which puts "pause" ahead of
                // whatever the action causes.
                if (i == at && action)
                    action();
            });
        }
    }

private Q_SLOTS:
    void init()
    {
        m_seam = std::make_unique<ScriptedSeam>();
        m_irc = std::make_unique<StandinIrc>();
        QVERIFY(m_irc->start());
        m_channel = std::make_unique<CommandChannel>();
        QVERIFY(m_channel->link(u"mIRC"_s));
        // The hook reads the channel's text at the moment it is called, so the event holds the
        // line just sent, not a later one.
        m_channel->setAfterEachLine([this] { m_events << u"line "_s + m_channel->text(); });
        m_state = std::make_unique<SessionState>();
        m_state->setPeerNick(u"bob"_s);
        m_state->setOwnNick(u"alice"_s);
        m_messages = std::make_unique<MessageSet>(*m_channel, *m_seam, *m_state);
        m_events.clear();
    }

    // Goes backwards through init(): the message set first, because it was built from the channel,
    // the seam and the state, and the seam last.
    void cleanup()
    {
        m_messages.reset();
        m_state.reset();
        m_channel.reset();
        m_irc.reset();
        m_seam.reset();
    }

    void linesAndPauses_data()
    {
        QTest::addColumn<Sender>("sender");
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("own");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("paced");
        // Builds the two lines of one message: pair("bob", "REQUESTS", "alice") gives "/ctcp bob
        // GRK REQUESTS" and "/ctcp bob GRD alice".
        auto pair = [](const QString &peer, const QString &key, const QString &data) {
            return QStringList{u"/ctcp "_s + peer + u" GRK "_s + key,
                               u"/ctcp "_s + peer + u" GRD "_s + data};
        };
        const QString bob = u"bob"_s, alice = u"alice"_s;
        QTest::newRow("REQUESTS") << Sender::Requests << QString() << bob << alice
                                  << pair(bob, u"REQUESTS"_s, alice) << true;
        QTest::newRow("ACCEPTS") << Sender::Accepts << QString() << bob << alice
                                 << pair(bob, u"ACCEPTS"_s, alice) << true;
        QTest::newRow("DENIED") << Sender::Denied << QString() << bob << alice
                                << pair(bob, u"DENIED"_s, alice) << true;
        QTest::newRow("ENDS") << Sender::Ends << QString() << bob << alice
                              << pair(bob, u"ENDS"_s, alice) << true;
        // An empty own nick still sends the data line, which then ends in its blank: "/ctcp bob
        // GRD ".
        QTest::newRow("ENDS, own nick unknown") << Sender::Ends << QString() << bob << QString()
                                                << pair(bob, u"ENDS"_s, QString()) << true;
        QTest::newRow("REQUESTS to an empty nick")
            << Sender::Requests << QString() << QString() << alice
            << pair(QString(), u"REQUESTS"_s, alice) << true;
        // The chat text must arrive as typed: leading, doubled and trailing blanks are neither
        // trimmed nor joined.
        QTest::newRow("MESSAGE with blanks") << Sender::Chat << u" a  b "_s << bob << alice
                                             << pair(bob, u"MESSAGE"_s, u" a  b "_s) << true;
        QTest::newRow("MESSAGE empty")
            << Sender::Chat << u""_s << bob << alice << pair(bob, u"MESSAGE"_s, u""_s) << true;
        QTest::newRow("GAME START") << Sender::NewGame << QString() << bob << alice
                                    << pair(bob, u"GAME"_s, u"START"_s) << true;
        QTest::newRow("GAME move")
            << Sender::Move << u"TSC"_s << bob << alice << pair(bob, u"GAME"_s, u"TSC"_s) << false;
        QTest::newRow("ENDS on close") << Sender::EndsOnClose << QString() << bob << alice
                                       << pair(bob, u"ENDS"_s, alice) << false;
        QTest::newRow("door open") << Sender::Door << u"open"_s << bob << alice
                                   << QStringList{u"/%grwdoor = open"_s} << false;
        QTest::newRow("door empty")
            << Sender::Door << u""_s << bob << alice << QStringList{u"/%grwdoor = "_s} << false;
    }
    void linesAndPauses()
    {
        QFETCH(Sender, sender);
        QFETCH(QString, arg);
        QFETCH(QString, peer);
        QFETCH(QString, own);
        QFETCH(QStringList, lines);
        QFETCH(bool, paced);
        m_state->setPeerNick(peer);
        m_state->setOwnNick(own);
        recordPauses();
        QVERIFY(send(sender, arg));
        QCOMPARE(m_irc->lines(), lines);
        // Each line's hook runs before the pause that follows it.
        QStringList expected;
        // With two paced lines this gives line, pause, line, pause; without pacing, the lines
        // alone. A pause in an unpaced sender therefore fails as surely as one missing from a
        // paced sender.
        for (const QString &line : lines) {
            expected << u"line "_s + line;
            if (paced)
                expected << u"pause"_s;
        }
        QCOMPARE(m_events, expected);
    }

    void dataLineTakesTheStateAfterThePause_data()
    {
        QTest::addColumn<Sender>("sender");
        QTest::addColumn<QString>("dataLine");
        // The doubled blank after "/ctcp" is where the emptied peer nick stands.
        QTest::newRow("ENDS: new peer, new own nick") << Sender::Ends << u"/ctcp  GRD alicia"_s;
        QTest::newRow("MESSAGE: new peer, the typed text") << Sender::Chat << u"/ctcp  GRD hello"_s;
    }
    void dataLineTakesTheStateAfterThePause()
    {
        QFETCH(Sender, sender);
        QFETCH(QString, dataLine);
        // A poke dispatched between the lines has ended the session and renamed us.
        recordPauses(1, [this] {
            m_state->setPeerNick(QString());
            m_state->setOwnNick(u"alicia"_s);
        });
        send(sender, u"hello"_s);
        QCOMPARE(m_irc->lines().size(), 2);
        // Checked by its beginning alone, because the two rows send different keys. It still names
        // bob, as it went out before the first pause changed the state.
        QVERIFY(m_irc->lines().at(0).startsWith(u"/ctcp bob GRK "_s));
        QCOMPARE(m_irc->lines().at(1), dataLine);
    }

    void refusedKeyLineStillSendsTheDataLine()
    {
        m_irc->refuseAcks();
        recordPauses(1, [this] { m_irc->releaseAcks(); });
        // False although the data line got through: one refused line is enough to make the whole
        // send report failure.
        QVERIFY(!m_messages->sendRequests());
        // The refused line is neither recorded nor followed by the hook; the pause still is.
        QCOMPARE(m_irc->lines(), QStringList{u"/ctcp bob GRD alice"_s});
        QCOMPARE(m_events, (QStringList{u"pause"_s, u"line /ctcp bob GRD alice"_s, u"pause"_s}));
    }

    void lostIrcClientFailsBothLinesAndReturns()
    {
        m_irc->stop();
        recordPauses();
        QVERIFY(!m_messages->sendEnds());
        QVERIFY(!m_messages->sendMove(u"TSL"_s));
        QVERIFY(!m_messages->sendDoor(u"closed"_s));
        // CMDSEND still holds the last line handed over.
        QCOMPARE(m_channel->text(), u"/%grwdoor = closed"_s);
        // Both pauses come from sendEnds, which pauses after each line even when the line failed.
        // The move and the door line add none, and no "line" event appears because the hook runs
        // for delivered lines only.
        QCOMPARE(m_events, (QStringList{u"pause"_s, u"pause"_s}));
    }
};

GRIDWICK_TEST_MAIN(TestMessageSet)
#include "tst_message_set.moc"
