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

} // namespace testsupport::clientchecks
