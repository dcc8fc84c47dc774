#include "bridge/command_channel.h"
#include "link/game_link_names.h"
#include "link/link_client.h"
#include "link/link_namespace.h"
#include "support/link_test_raw.h"
#include "support/standin_irc.h"
#include "support/test_main.h"

#include <QtTest>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::StandinIrc;

namespace {

// An IRC client that acknowledges the CONNECT of each conversation and then answers the first
// poke as scripted for that conversation, on a thread of its own: it can die in the middle of
// a line, which the stand-in cannot.
class DyingIrcClient
{
public:
    enum class Answer
    {
        CloseAtOnce,    // gone before any reply to the poke
        TakenThenClose, // gone after its TAKEN: it had the line
        Ack,            // TAKEN and ACK
    };

    explicit DyingIrcClient(QList<Answer> script) : m_script(std::move(script)) {}
    ~DyingIrcClient()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
        if (!m_path.isEmpty())
            ::unlink(QFile::encodeName(m_path).constData());
    }

    bool listen(const QString &service)
    {
        QString error;
        if (!gwlink::prepareFolder(gwlink::LinkNamespace::standard(), &error))
            return false;
        m_path = *gwlink::socketPath(gwlink::LinkNamespace::standard(), service);
        ::unlink(QFile::encodeName(m_path).constData());
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(m_path);
        memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 4) != 0)
            return false;
        m_thread = std::thread([this] { serve(); });
        return true;
    }

    // The lines poked, one a conversation, in order; complete once the thread has ended.
    QStringList lines()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_lines;
    }

private:
    void serve()
    {
        for (const Answer answer : m_script) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                return;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            testsupport::RawLinkSocket conversation;
            conversation.adopt(fd);
            const std::optional<gwlink::Frame> connect = conversation.readFrame(20s);
            if (!connect)
                return;
            conversation.send(testsupport::frameBytes(gwlink::Op::Ack, connect->seq));
            const std::optional<gwlink::Frame> poke = conversation.readFrame(20s);
            if (!poke)
                return;
            m_lines.append(poke->fields.value(1));
            if (answer != Answer::CloseAtOnce)
                conversation.send(testsupport::frameBytes(gwlink::Op::Taken, poke->seq));
            if (answer != Answer::Ack)
                continue;
            // Serves this conversation until the client leaves; the script ends here.
            for (std::optional<gwlink::Frame> next = poke; next;
                 next = conversation.readFrame(20s)) {
                if (next != poke) {
                    m_lines.append(next->fields.value(1));
                    conversation.send(testsupport::frameBytes(gwlink::Op::Taken, next->seq));
                }
                conversation.send(testsupport::frameBytes(gwlink::Op::Ack, next->seq));
            }
            return;
        }
    }

    const QList<Answer> m_script;
    QString m_path;
    int m_listen = -1;
    std::thread m_thread;
    QStringList m_lines;
};

} // namespace

class TestCommandChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_irc = std::make_unique<StandinIrc>();
        QVERIFY(m_irc->start());
        m_channel = std::make_unique<CommandChannel>();
        m_hookRuns = 0;
        m_channel->setAfterEachLine([this] { ++m_hookRuns; });
        QVERIFY(m_channel->link(QStringLiteral("mIRC")));
        QVERIFY(m_channel->isLinked());
    }
    void cleanup()
    {
        m_channel.reset();
        m_irc.reset();
    }

    void linesArriveUnchanged_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("ctcp key line") << QStringLiteral("/ctcp bob GRK GAME");
        QTest::newRow("trailing blanks") << QStringLiteral("/ctcp bob GRD hello there   ");
        QTest::newRow("leading blanks") << QStringLiteral("   /grwNICK");
        QTest::newRow("empty") << QString();
        QTest::newRow("201 characters")
            << (QStringLiteral("/ctcp bob GRD ") + QString(187, QLatin1Char('x')));
        QTest::newRow("5000 characters")
            << (QStringLiteral("/ctcp bob GRD ") + QString(4986, QLatin1Char('y')));
        QTest::newRow("not ASCII") << QStringLiteral("/ctcp bob GRD gr\u00fc\u00df \u263a");
        QTest::newRow("quotes and percent") << QStringLiteral("/%grwdoor = \"a|b\" %x $y");
    }
    void linesArriveUnchanged()
    {
        QFETCH(QString, line);
        QVERIFY(m_channel->SendCommand(line));
        QCOMPARE(m_irc->lines(), QStringList{line});
        QCOMPARE(m_channel->text(), line);
        QCOMPARE(m_hookRuns, 1);
    }

    void linesArriveInOrderAndRepeatsArePokedAgain()
    {
        const QStringList sent{
            QStringLiteral("/ctcp bob GRK MESSAGE"), QStringLiteral("/ctcp bob GRD hi"),
            QStringLiteral("/ctcp bob GRD hi"), QStringLiteral("/%grwdoor = open")};
        for (const QString &line : sent)
            QVERIFY(m_channel->SendCommand(line));
        QCOMPARE(m_irc->lines(), sent);
        QCOMPARE(m_hookRuns, sent.size());
    }

    // The hook runs after the IRC client has the line, so a check it makes sees the line sent.
    void hookRunsAfterTheLineArrived()
    {
        int linesSeenByHook = -1;
        m_channel->setAfterEachLine([&] { linesSeenByHook = m_irc->lineCount(); });
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        QCOMPARE(linesSeenByHook, 1);
    }

    // The outcome check in the hook may itself send (through a nested box) and rewire.
    void hookMaySendAndReplaceItself()
    {
        bool first = true;
        m_channel->setAfterEachLine([&] {
            if (!first)
                return;
            first = false;
            m_channel->setAfterEachLine([this] { ++m_hookRuns; });
            QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRK ENDS")));
        });
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        QCOMPARE(m_irc->lines(), (QStringList{QStringLiteral("/ctcp bob GRK GAME"),
                                              QStringLiteral("/ctcp bob GRK ENDS")}));
        QCOMPARE(m_hookRuns, 1);
    }

    void refusedLineFailsAndSkipsHook()
    {
        m_irc->refuseAcks();
        QVERIFY(!m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        QCOMPARE(m_hookRuns, 0);
        m_irc->setAckMode(StandinIrc::AckMode::Ack);
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRD TSC")));
        QCOMPARE(m_irc->lines(), QStringList{QStringLiteral("/ctcp bob GRD TSC")});
        QCOMPARE(m_hookRuns, 1);
    }

    void afterTheIrcClientExitedSendFails()
    {
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        m_irc->stop();
        QVERIFY(!m_channel->SendCommand(QStringLiteral("/ctcp bob GRD TSC")));
        QVERIFY(!m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        QCOMPARE(m_hookRuns, 1);
        // CMDSEND still shows the last line handed over, sent or not.
        QCOMPARE(m_channel->text(), QStringLiteral("/ctcp bob GRK GAME"));
    }

    // A restarted IRC client gets the next line over a new link; one try per line while it
    // is away.
    void restartedIrcClientGetsTheNextLine()
    {
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        m_irc->stop();
        QVERIFY(!m_channel->SendCommand(QStringLiteral("/ctcp bob GRD TSC")));
        QCOMPARE(m_hookRuns, 1);
        QVERIFY(m_irc->start());
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRK MESSAGE")));
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRD hi")));
        QCOMPARE(m_irc->lines(), (QStringList{QStringLiteral("/ctcp bob GRK GAME"),
                                              QStringLiteral("/ctcp bob GRK MESSAGE"),
                                              QStringLiteral("/ctcp bob GRD hi")}));
        QCOMPARE(m_hookRuns, 3);
        QCOMPARE(m_irc->conversationCount(), 1);
        QVERIFY(m_channel->isLinked());
    }

    // A restarted IRC client knows nothing of the session: the game's door goes first on the
    // new link, so that the new client watches the partner again. The hook runs once per
    // line handed over, never for the door sent again.
    void restartedIrcClientGetsTheDoorFirst_data()
    {
        QTest::addColumn<QStringList>("before");    // sent to the first IRC client
        QTest::addColumn<QStringList>("whileAway"); // sent while none runs (and failing)
        QTest::addColumn<QString>("line");          // the line that finds the link gone
        QTest::addColumn<QStringList>("received");  // what the new IRC client gets
        const QString door = QStringLiteral("/%grwdoor = bob");
        const QString open = QStringLiteral("/%grwdoor = open");
        const QString chat = QStringLiteral("/ctcp bob GRK MESSAGE");
        QTest::newRow("the partner at the door")
            << QStringList{door, chat} << QStringList{} << chat << QStringList{door, chat};
        QTest::newRow("the door changed since")
            << QStringList{door, open} << QStringList{} << chat << QStringList{open, chat};
        QTest::newRow("a door that did not get through")
            << QStringList{door} << QStringList{open} << chat << QStringList{open, chat};
        QTest::newRow("the line is a door line")
            << QStringList{door} << QStringList{} << open << QStringList{open};
        QTest::newRow("no door yet") << QStringList{QStringLiteral("/grwNICK")} << QStringList{}
                                     << chat << QStringList{chat};
    }

    void restartedIrcClientGetsTheDoorFirst()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, whileAway);
        QFETCH(QString, line);
        QFETCH(QStringList, received);
        for (const QString &sent : std::as_const(before))
            QVERIFY(m_channel->SendCommand(sent));
        m_irc->stop();
        for (const QString &lost : std::as_const(whileAway))
            QVERIFY(!m_channel->SendCommand(lost));
        QVERIFY(m_irc->start());
        m_irc->clearLines();
        QVERIFY(m_channel->SendCommand(line));
        QCOMPARE(m_irc->lines(), received);
        QCOMPARE(m_hookRuns, int(before.size()) + 1);
        QCOMPARE(m_channel->text(), line);
    }

    // A new link step starts afresh: it sends its own door.
    void newLinkForgetsTheDoor()
    {
        QVERIFY(m_channel->SendCommand(QStringLiteral("/%grwdoor = bob")));
        QVERIFY(m_channel->link(QStringLiteral("mIRC")));
        m_irc->stop();
        QVERIFY(m_irc->start());
        m_irc->clearLines();
        QVERIFY(m_channel->SendCommand(QStringLiteral("/grwNICK")));
        QCOMPARE(m_irc->lines(), QStringList{QStringLiteral("/grwNICK")});
    }

    // The new link's poke is held past the budget: the line fails, and it is not sent again
    // when the IRC client is gone and back.
    void relinkedLineHeldPastBudgetIsNotRepeated()
    {
        m_irc->stop();
        QVERIFY(m_irc->start());
        m_irc->holdAcks();
        m_channel->setTimeout(300ms);
        QVERIFY(!m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        QCOMPARE(m_hookRuns, 0);
        QVERIFY(m_irc->waitForHeld(1));
        m_channel->setTimeout(gwlink::LinkClient::kDefaultTimeout);
        m_irc->stop();
        QVERIFY(m_irc->start());
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRD TSC")));
        QCOMPARE(m_irc->lines(), (QStringList{QStringLiteral("/ctcp bob GRK GAME"),
                                              QStringLiteral("/ctcp bob GRD TSC")}));
        QCOMPARE(m_hookRuns, 1);
    }

    // The IRC client dies while the line is on its way: sent again over a new link only when
    // it died before answering the line at all.
    void ircClientDyingMidLine_data()
    {
        // One letter a conversation: C closes at once, T closes after TAKEN, A acknowledges.
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("firstSent");
        QTest::addColumn<QStringList>("lines");
        const QString game = QStringLiteral("/ctcp bob GRK GAME");
        const QString tsc = QStringLiteral("/ctcp bob GRD TSC");
        QTest::newRow("gone before any reply: repeated")
            << QStringLiteral("CA") << true << QStringList{game, game, tsc};
        QTest::newRow("gone twice: one repeat, then the failure")
            << QStringLiteral("CCA") << false << QStringList{game, game, tsc};
        QTest::newRow("gone after TAKEN: not repeated")
            << QStringLiteral("TA") << false << QStringList{game, tsc};
    }
    void ircClientDyingMidLine()
    {
        using Answer = DyingIrcClient::Answer;
        QFETCH(QString, script);
        QFETCH(bool, firstSent);
        QFETCH(QStringList, lines);
        m_channel.reset();
        m_irc.reset();
        QList<Answer> answers;
        for (const QChar c : script)
            answers.append(c == QLatin1Char('C')   ? Answer::CloseAtOnce
                           : c == QLatin1Char('T') ? Answer::TakenThenClose
                                                   : Answer::Ack);
        DyingIrcClient irc(answers);
        QVERIFY(irc.listen(QStringLiteral("mIRC")));
        CommandChannel channel;
        int runs = 0;
        channel.setAfterEachLine([&] { ++runs; });
        QVERIFY(channel.link(QStringLiteral("mIRC")));
        QCOMPARE(channel.SendCommand(lines.first()), firstSent);
        QCOMPARE(runs, firstSent ? 1 : 0);
        // The next line takes the conversation the script has left for it.
        QVERIFY(channel.SendCommand(lines.last()));
        QCOMPARE(runs, firstSent ? 2 : 1);
        channel.link(QStringLiteral("nobody"));
        QCOMPARE(irc.lines(), lines);
    }

    void heldPastTimeoutFailsAndNextLineWorks()
    {
        m_channel->setTimeout(300ms);
        m_irc->holdAcks();
        QVERIFY(!m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        QCOMPARE(m_hookRuns, 0);
        QVERIFY(m_irc->waitForHeld(1));
        // The late ACK of the held line must not be taken for the next line's. The lines that
        // must go through get the normal time-out: 300 ms is no promise on a loaded machine.
        m_channel->setTimeout(gwlink::LinkClient::kDefaultTimeout);
        m_irc->releaseAcks();
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRD TSC")));
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRK MESSAGE")));
        QCOMPARE(m_irc->lines(), (QStringList{QStringLiteral("/ctcp bob GRK GAME"),
                                              QStringLiteral("/ctcp bob GRD TSC"),
                                              QStringLiteral("/ctcp bob GRK MESSAGE")}));
        QCOMPARE(m_hookRuns, 2);
    }

    // A hold shorter than the time-out is just a slow IRC client.
    void heldWithinTimeoutSucceeds()
    {
        m_irc->holdAcks();
        StandinIrc *irc = m_irc.get();
        std::thread releaser([irc] {
            if (irc->waitForHeld(1))
                irc->releaseAcks();
        });
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        releaser.join();
        QCOMPARE(m_hookRuns, 1);
    }

    // Too large for one frame: fails without being cut or sent, and the link stays usable.
    void lineTooLargeForTheLinkFailsWhole()
    {
        QVERIFY(!m_channel->SendCommand(QString(70000, QLatin1Char('z'))));
        QCOMPARE(m_hookRuns, 0);
        QVERIFY(m_channel->SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
        QCOMPARE(m_irc->lines(), QStringList{QStringLiteral("/ctcp bob GRK GAME")});
    }

    void unlinkedChannelFails()
    {
        CommandChannel channel;
        int runs = 0;
        channel.setAfterEachLine([&] { ++runs; });
        QVERIFY(!channel.isLinked());
        QVERIFY(!channel.SendCommand(QStringLiteral("/grwNICK")));
        QVERIFY(!channel.link(QStringLiteral("NoSuchClient")));
        QVERIFY(!channel.SendCommand(QStringLiteral("/grwNICK")));
        QCOMPARE(runs, 0);
        QCOMPARE(m_irc->lineCount(), 0);
    }

    // Relinking replaces the old link: the IRC client sees one conversation, not two.
    void relinkClosesTheEarlierLink()
    {
        QVERIFY(m_channel->link(QStringLiteral("mIRC")));
        QTRY_COMPARE_WITH_TIMEOUT(m_irc->conversationCount(), 1, 10000);
        QVERIFY(m_channel->SendCommand(QStringLiteral("/grwNICK")));
        QCOMPARE(m_irc->lines(), QStringList{QStringLiteral("/grwNICK")});
    }

private:
    std::unique_ptr<StandinIrc> m_irc;
    std::unique_ptr<CommandChannel> m_channel;
    int m_hookRuns = 0;
};

GRIDWICK_TEST_GUILESS_MAIN(TestCommandChannel)
#include "tst_command_channel.moc"
