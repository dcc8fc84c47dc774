#include "bridge/command_channel.h"
#include "bridge/link_step.h"
#include "bridge/receive_buffers.h"
#include "link/link_client.h"
#include "support/standin_irc.h"
#include "support/test_main.h"

#include <QtTest>

using namespace std::chrono_literals;
using testsupport::StandinIrc;

namespace {

const QStringList kLinkLines{QStringLiteral("/grwNICK"), QStringLiteral("/%grwdoor = open")};

} // namespace

class TestLinkStep : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_irc = std::make_unique<StandinIrc>();
        QVERIFY(m_irc->start());
        m_channel = std::make_unique<CommandChannel>();
        m_links = std::make_unique<BridgeLinks>(*m_channel);
        m_hookRuns = 0;
        m_channel->setAfterEachLine([this] { ++m_hookRuns; });
    }
    void cleanup()
    {
        m_links.reset();
        m_channel.reset();
        m_irc.reset();
    }

    void typedNameLinks_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("topic");
        QTest::newRow("as is") << QStringLiteral("mIRC") << QStringLiteral("mIRC|command");
        QTest::newRow("blanks around")
            << QStringLiteral("  mIRC  ") << QStringLiteral("mIRC|command");
        // Service names compare without regard to letter case.
        QTest::newRow("other case") << QStringLiteral("MIRC ") << QStringLiteral("MIRC|command");
    }
    void typedNameLinks()
    {
        QFETCH(QString, typed);
        QFETCH(QString, topic);
        QVERIFY(m_links->CommandTopic.isEmpty());
        QVERIFY(m_links->linkStep(typed));
        QCOMPARE(m_links->CommandTopic, topic);
        QCOMPARE(m_irc->lines(), kLinkLines);
        QCOMPARE(m_hookRuns, 2);
        QVERIFY(m_channel->isLinked());
        // CMDSEND and the twelve buffer links, all open on the IRC client's command topic.
        QTRY_COMPARE_WITH_TIMEOUT(m_irc->conversationCount(), 13, 10000);
    }

    void wrongNameFailsAndSendsNothing_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("topic");
        QTest::newRow("other client") << QStringLiteral("xchat") << QStringLiteral("xchat|command");
        QTest::newRow("empty") << QString() << QStringLiteral("|command");
        QTest::newRow("blanks only") << QStringLiteral("   ") << QStringLiteral("|command");
        QTest::newRow("inner blank") << QStringLiteral("m IRC") << QStringLiteral("m IRC|command");
        QTest::newRow("path") << QStringLiteral("../mIRC") << QStringLiteral("../mIRC|command");
        QTest::newRow("tab is not a blank")
            << QStringLiteral("\tmIRC") << QStringLiteral("\tmIRC|command");
    }
    void wrongNameFailsAndSendsNothing()
    {
        QFETCH(QString, typed);
        QFETCH(QString, topic);
        QVERIFY(!m_links->linkStep(typed));
        QCOMPARE(m_links->CommandTopic, topic);
        QCOMPARE(m_irc->lineCount(), 0);
        QCOMPARE(m_hookRuns, 0);

        // Corrected, the whole step runs once: the two lines once each.
        QVERIFY(m_links->linkStep(QStringLiteral("mIRC")));
        QCOMPARE(m_links->CommandTopic, QStringLiteral("mIRC|command"));
        QCOMPARE(m_irc->lines(), kLinkLines);
    }

    void refusedFirstLineFailsTheStep()
    {
        m_irc->refuseAcks();
        QVERIFY(!m_links->linkStep(QStringLiteral("mIRC")));
        QCOMPARE(m_hookRuns, 0);
        m_irc->releaseAcks();
        QVERIFY(m_links->linkStep(QStringLiteral("mIRC")));
        QCOMPARE(m_irc->lines(), kLinkLines);
        // The retry set the links up anew; the first attempt's are closed.
        QTRY_COMPARE_WITH_TIMEOUT(m_irc->conversationCount(), 13, 10000);
    }

    // A "/grwNICK" that times out stops the step: "/%grwdoor = open" is never sent.
    void timedOutFirstLineStopsTheStep()
    {
        m_channel->setTimeout(300ms);
        m_irc->holdAcks();
        QVERIFY(!m_links->linkStep(QStringLiteral("mIRC")));
        // The line that must go through gets the normal time-out.
        m_channel->setTimeout(gwlink::LinkClient::kDefaultTimeout);
        m_irc->releaseAcks();
        QVERIFY(m_channel->SendCommand(QStringLiteral("marker")));
        QCOMPARE(m_irc->lines(),
                 (QStringList{QStringLiteral("/grwNICK"), QStringLiteral("marker")}));
    }

    // The IRC client has gone between two attempts.
    void clientGoneFailsTheStep()
    {
        QVERIFY(m_links->linkStep(QStringLiteral("mIRC")));
        m_irc->stop();
        QVERIFY(!m_links->linkStep(QStringLiteral("mIRC")));
        QVERIFY(!m_channel->SendCommand(QStringLiteral("/grwNICK")));
    }

    // The companion answers "/grwNICK" into a buffer before acknowledging it; the game sees
    // the answer once its event loop runs after the step.
    void nickAnswerArrivesAfterTheStep()
    {
        ReceiveBuffers buffers;
        QVERIFY(buffers.serve(nullptr));
        std::vector<QString> runs;
        bool stepDone = false;
        buffers.setDispatcher([&](int n) {
            QVERIFY(stepDone); // the synchronous pokes ran no event in between
            runs.push_back(buffers.nick(n) + QLatin1Char(' ') + buffers.key(n) + QLatin1Char(' ') +
                           buffers.data(n));
        });
        m_irc->answerNickWith(QStringLiteral("alice"), 3);
        QVERIFY(m_links->linkStep(QStringLiteral("mIRC")));
        stepDone = true;
        QVERIFY(m_irc->waitForAllDelivered());
        QCOMPARE(runs, std::vector<QString>{QStringLiteral("alice NICK alice")});
        QCOMPARE(m_irc->lines(), kLinkLines);
    }

private:
    std::unique_ptr<StandinIrc> m_irc;
    std::unique_ptr<CommandChannel> m_channel;
    std::unique_ptr<BridgeLinks> m_links;
    int m_hookRuns = 0;
};

GRIDWICK_TEST_GUILESS_MAIN(TestLinkStep)
#include "tst_link_step.moc"
