#include "support/client_checks.h"

#include <QtTest>

namespace testsupport::clientchecks {

bool sendPair(StandinGame &game, const QString &peer, const QString &key, const QString &data)
{
    return game.sendCommand(QStringLiteral("/ctcp %1 GRK %2").arg(peer, key)) &&
           game.sendCommand(QStringLiteral("/ctcp ") + peer + QStringLiteral(" GRD ") + data);
}

bool answeredOnceLinked(StandinGame &game, const QString &line)
{
    QDeadlineTimer deadline(kWait);
    while (!game.sendCommand(line)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return true;
}

QStringList keysAndData(const QList<Delivered> &messages)
{
    QStringList out;
    for (const Delivered &d : messages)
        out << d.key + QLatin1Char(' ') + d.data;
    return out;
}

QString clientsOwn(const QString &text)
{
    QStringList kept;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!line.contains(QStringLiteral("gridwick")))
            kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

void messageBothWays(NgircdPair &pair, StandinGame &bob, const QString &key, const QString &data)
{
    StandinGame &alice = pair.alice->game;
    QVERIFY(sendPair(bob, QStringLiteral("alice"), key, data));
    QTRY_COMPARE_WITH_TIMEOUT(alice.peerMessages().size(), 1, kWait);
    QCOMPARE(alice.peerMessages().first(),
             (Delivered{alice.peerMessages().first().buffer, QStringLiteral("bob"), key, data}));

    QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), key, data));
    QTRY_COMPARE_WITH_TIMEOUT(bob.peerMessages().size(), 1, kWait);
    const int n = bob.peerMessages().first().buffer;
    QCOMPARE(bob.peerMessages().first(), (Delivered{n, QStringLiteral("alice"), key, data}));
    QCOMPARE(bob.pokes(), (QStringList{QStringLiteral("NICK%1=alice").arg(n),
                                       QStringLiteral("KEY%1=").arg(n) + key,
                                       QStringLiteral("DATA%1=").arg(n) + data}));
}

void nestedPairArrivesInnerFirst(NgircdPair &pair, StandinGame &bob)
{
    for (const QString &line :
         {QStringLiteral("/ctcp alice GRK GAME"), QStringLiteral("/ctcp alice GRK MESSAGE"),
          QStringLiteral("/ctcp alice GRD typed meanwhile"),
          QStringLiteral("/ctcp alice GRD START")})
        QVERIFY(bob.sendCommand(line));
    QTRY_COMPARE_WITH_TIMEOUT(pair.alice->game.peerMessages().size(), 2, kWait);
    QCOMPARE(
        keysAndData(pair.alice->game.peerMessages()),
        (QStringList{QStringLiteral("MESSAGE typed meanwhile"), QStringLiteral("GAME START")}));
}

void longChatLineArrivesAsCompletePairs(NgircdPair &pair, StandinGame &bob)
{
    QString text = QStringLiteral("  ");
    for (int i = 0; i < 120; ++i)
        text += QStringLiteral("Grüße %1 🎲 e\u0301 ").arg(i);
    QVERIFY(text.toUtf8().size() > 1000);
    QVERIFY(sendPair(bob, QStringLiteral("alice"), QStringLiteral("MESSAGE"), text));
    // Whole pieces, each a MESSAGE of its own, that join to the typed line, blanks and all.
    QTRY_COMPARE_WITH_TIMEOUT(dataOf(pair.alice->game.peerMessages()).join(QString()), text, kWait);
    const QList<Delivered> got = pair.alice->game.peerMessages();
    QVERIFY(got.size() >= 3);
    for (const Delivered &d : got) {
        QCOMPARE(d.key, QStringLiteral("MESSAGE"));
        QCOMPARE(d.nick, QStringLiteral("bob"));
        QVERIFY(!d.data.startsWith(QChar(0x0301)));
    }
}

void addRefusedLineRows()
{
    QTest::addColumn<QStringList>("lines");
    const QString nul(QChar(0));
    const QString soh(QChar(1));
    QTest::newRow("CR in a key line") << QStringList{QStringLiteral("/ctcp alice GRK MESS\rAGE"),
                                                     QStringLiteral("/ctcp alice GRD x")};
    QTest::newRow("CR LF smuggling a command")
        << QStringList{QStringLiteral("/ctcp alice GRK MESSAGE"),
                       QStringLiteral("/ctcp alice GRD hi\r\nQUIT :gone")};
    QTest::newRow("LF smuggling a client command") << QStringList{
        QStringLiteral("/ctcp alice GRK MESSAGE"), QStringLiteral("/ctcp alice GRD hi\n/quit")};
    QTest::newRow("NUL in a data line")
        << QStringList{QStringLiteral("/ctcp alice GRK MESSAGE"),
                       QStringLiteral("/ctcp alice GRD a") + nul + QStringLiteral("b")};
    QTest::newRow("\\x01 in data")
        << QStringList{QStringLiteral("/ctcp alice GRK MESSAGE"),
                       QStringLiteral("/ctcp alice GRD ") + soh + QStringLiteral("VERSION") + soh};
    QTest::newRow("empty nick") << QStringList{QStringLiteral("/ctcp  GRK GAME"),
                                               QStringLiteral("/ctcp  GRD TSC")};
    QTest::newRow("a channel for a nick") << QStringList{QStringLiteral("/ctcp #games GRK GAME"),
                                                         QStringLiteral("/ctcp #games GRD TSC")};
    QTest::newRow("a command for a nick")
        << QStringList{QStringLiteral("/ctcp /quit GRK GAME"), QStringLiteral("/ctcp /quit GRD x")};
    QTest::newRow("data too long for a move")
        << QStringList{QStringLiteral("/ctcp alice GRK GAME"),
                       QStringLiteral("/ctcp alice GRD ") + QString(600, QLatin1Char('x'))};
    QTest::newRow("data without its key") << QStringList{QStringLiteral("/ctcp alice GRD TSC")};
    QTest::newRow("unknown line") << QStringList{QStringLiteral("/quit")};
}

void refusedLinesSendNothing(NgircdPair &pair, StandinGame &bob, const QStringList &lines,
                             const std::function<bool()> &clientRunning)
{
    for (const QString &line : lines)
        QVERIFY2(bob.sendCommand(line), qPrintable(line)); // acknowledged all the same
    // A good message after them: it comes after anything they could have sent.
    QVERIFY(sendPair(bob, QStringLiteral("alice"), QStringLiteral("MESSAGE"),
                     QStringLiteral("sentinel")));
    QTRY_COMPARE_WITH_TIMEOUT(pair.alice->game.peerMessages().size(), 1, kWait);
    QCOMPARE(pair.alice->game.peerMessages().first().data, QStringLiteral("sentinel"));
    QVERIFY(clientRunning());
}

void fifthMessageWaitsForAFreeBuffer(NgircdPair &pair, Client &bob)
{
    StandinGame &game = bob.standinGame();
    game.setHolding(true);
    for (int i = 1; i <= 5; ++i)
        QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                        QStringLiteral("m%1").arg(i)));
    QTRY_COMPARE_WITH_TIMEOUT(game.heldCount(), 4, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(
        bob.statusText().contains(QStringLiteral("delivery queue: 1 waiting, 4 buffer(s) busy")),
        kWait);
    QCOMPARE(dataOf(game.delivered()), (QStringList{QStringLiteral("m1"), QStringLiteral("m2"),
                                                    QStringLiteral("m3"), QStringLiteral("m4")}));
    const int freed = game.latestHeldBuffer();
    game.releaseLatest();
    QTRY_COMPARE_WITH_TIMEOUT(game.delivered().size(), 5, kWait);
    QCOMPARE(game.delivered().last(), (Delivered{freed, QStringLiteral("alice"),
                                                 QStringLiteral("MESSAGE"), QStringLiteral("m5")}));
    game.setHolding(false);
    game.releaseAll();
}

void nickQueryAnswered(Client &bob)
{
    StandinGame &game = bob.standinGame();
    QVERIFY(game.sendCommand(QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(game.nickMessages().size(), 1, kWait);
    QCOMPARE(game.nickMessages().first(),
             (Delivered{game.nickMessages().first().buffer, QStringLiteral("bob"),
                        QStringLiteral("NICK"), QStringLiteral("bob")}));
}

void closedDoorStopsPeerDelivery(NgircdPair &pair, Client &bob)
{
    StandinGame &game = bob.standinGame();
    QVERIFY(game.sendCommand(QStringLiteral("/%grwdoor = closed")));
    QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"),
                                    QStringLiteral("TSC")));
    QVERIFY(bob.waitForShown(QStringLiteral("door closed: message GAME from alice not delivered"),
                             kWait));
    // Our own NICK answer is still delivered; the peer's message never was.
    QVERIFY(game.sendCommand(QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(game.delivered().size(), 1, kWait);
    QCOMPARE(game.delivered().first().key, QStringLiteral("NICK"));
    QVERIFY(game.sendCommand(QStringLiteral("/%grwdoor = open")));
    QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"),
                                    QStringLiteral("MSC")));
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 1, kWait);
    QCOMPARE(game.peerMessages().first().data, QStringLiteral("MSC"));
}

void nickChangeToldToTheGame(NgircdPair &pair, Client &bob)
{
    StandinGame &game = bob.standinGame();
    QVERIFY(bob.command(QStringLiteral("/nick bobby")));
    QTRY_COMPARE_WITH_TIMEOUT(
        game.nickMessages().value(0),
        (Delivered{game.nickMessages().value(0).buffer, QStringLiteral("bobby"),
                   QStringLiteral("NICK"), QStringLiteral("bobby")}),
        kWait);
    // Pairs to us under the new nick are ours.
    QVERIFY(pair.alice->sendMessage(QStringLiteral("bobby"), QStringLiteral("GAME"),
                                    QStringLiteral("BSL")));
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 1, kWait);
    QVERIFY(bob.command(QStringLiteral("/nick bob")));
    QTRY_COMPARE_WITH_TIMEOUT(game.nickMessages().last().data, QStringLiteral("bob"), kWait);
}

void partnerWhoLeavesEndsTheSession(NgircdPair &pair, Client &bob)
{
    StandinGame &game = bob.standinGame();
    RawIrcClient dave(QStringLiteral("dave"));
    QString error;
    QVERIFY2(dave.connectAndRegister(pair.server->port(), &error), qPrintable(error));
    QVERIFY(game.sendCommand(QStringLiteral("/%grwdoor = dave")));
    QTRY_VERIFY_WITH_TIMEOUT(
        bob.statusText().contains(QStringLiteral("partner watch: dave (on IRC)")), kWait);
    QCOMPARE(game.peerMessages().size(), 0);
    dave.quit();
    // Asked every 30 s: the partner's ENDS comes within that.
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 1, 60000);
    QCOMPARE(game.peerMessages().first(),
             (Delivered{game.peerMessages().first().buffer, QStringLiteral("dave"),
                        QStringLiteral("ENDS"), QStringLiteral("dave")}));
    QVERIFY(bob.shown().contains(QStringLiteral("gridwick: dave has left IRC")));
    // The client showed none of the server's answers about dave (ISON's 303 names him).
    QVERIFY(!clientsOwn(bob.shown()).contains(QStringLiteral("dave")));
}

void refusesAServiceAlreadyServed(Client &bob, LinkScope &scope, const QString &serviceCommand)
{
    StandinGame &game = bob.standinGame();
    // "Grw32" is the stand-in game's own service in this login: the script must not take it.
    QVERIFY(bob.command(serviceCommand + QStringLiteral(" Grw32")));
    QVERIFY(bob.waitForShown(
        QStringLiteral("cannot serve the game's link: service Grw32 is already served"), kWait));
    QVERIFY(bob.statusText().contains(QStringLiteral("link: not serving Grw32: service Grw32 is "
                                                     "already served (another gridwick-irc or "
                                                     "gridwick script in this login)")));
    // The game's own service still answers: the refused start removed nothing.
    QString error;
    gwlink::LinkClient probe(scope.linkNamespace());
    QVERIFY2(probe.open(QStringLiteral("Grw32"), QStringLiteral("BOARD"), &error),
             qPrintable(error));

    QVERIFY(bob.command(serviceCommand + QStringLiteral(" mIRC")));
    // The game's old conversation went with the old server; its next poke links again.
    QVERIFY(answeredOnceLinked(game, QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(game.nickMessages().size(), 1, kWait);
    QCOMPARE(game.nickMessages().first().data, QStringLiteral("bob"));
}

} // namespace testsupport::clientchecks
