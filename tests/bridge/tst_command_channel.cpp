#include "bridge/command_channel.h"
#include "platform/link_client.h"
#include "support/standin_irc.h"
#include "support/test_main.h"

#include <QtTest>

#include <thread>

using namespace std::chrono_literals;
using testsupport::StandinIrc;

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
