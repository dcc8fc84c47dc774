// Outbound pairs: which command lines become which wire lines, what is held, dropped or
// refused, how a long chat line is split, and the bounded queue.
#include "companion/proto/ctcp.h"
#include "companion/proto/game_command.h"
#include "companion/proto/irc_message.h"
#include "companion/proto/outbound.h"
#include "support/test_main.h"

#include <QTextBoundaryFinder>

namespace {

QString str(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

gamecmd::Ctcp ctcpLine(const QString &line)
{
    const gamecmd::Command command = gamecmd::parse(line);
    const auto *ctcp = std::get_if<gamecmd::Ctcp>(&command);
    if (!ctcp)
        qFatal("not a ctcp line: %s", qPrintable(line));
    return *ctcp;
}

// The relayed copy the peer gets: the server's prefix in front of our line, with the ":"
// before the last parameter that a server always writes.
qsizetype relayedBytes(const outbound::RelayLimits &limits, const QByteArray &ourLine)
{
    const qsizetype prefix = 1 + limits.nickBytes + 2 + limits.userBytes + 1 + limits.hostBytes;
    return prefix + 1 + ourLine.size() + (ourLine.contains(" :") ? 0 : 1);
}

struct Piece
{
    QString key;
    QString data;
};

// The pairs of a unit read back the way the peer reads them.
QList<Piece> readBack(const outbound::Unit &unit)
{
    QList<Piece> pieces;
    for (const QList<QByteArray> &group : unit.groups) {
        if (group.size() != 2)
            return {};
        std::optional<ctcp::Request> key, data;
        const std::optional<irc::Message> k = irc::parseLine(group[0]);
        const std::optional<irc::Message> d = irc::parseLine(group[1]);
        if (k && k->params.size() == 2)
            key = ctcp::parse(k->params[1]);
        if (d && d->params.size() == 2)
            data = ctcp::parse(d->params[1]);
        if (!key || !data || key->word != ctcp::kKeyWord || data->word != ctcp::kDataWord)
            return {};
        pieces.append(Piece{key->rest, data->rest});
    }
    return pieces;
}

} // namespace

class TestOutbound : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Command lines in, wire lines out (all units in order), and how many drops were told.
    void pairing_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArrayList>("wire");
        QTest::addColumn<int>("drops");

        const QByteArray kGame = "PRIVMSG bob :\x01GRK GAME\x01\r\n";
        const QByteArray kMessage = "PRIVMSG bob :\x01GRK MESSAGE\x01\r\n";
        QTest::newRow("pair") << QStringList{QStringLiteral("/ctcp bob GRK GAME"),
                                             QStringLiteral("/ctcp bob GRD TSC")}
                              << QByteArrayList{kGame, "PRIVMSG bob :\x01GRD TSC\x01\r\n"} << 0;
        QTest::newRow("empty data keeps its blank")
            << QStringList{QStringLiteral("/ctcp bob GRK ENDS"), QStringLiteral("/ctcp bob GRD ")}
            << QByteArrayList{"PRIVMSG bob :\x01GRK ENDS\x01\r\n", "PRIVMSG bob :\x01GRD \x01\r\n"}
            << 0;
        QTest::newRow("absent data")
            << QStringList{QStringLiteral("/ctcp bob GRK ENDS"), QStringLiteral("/ctcp bob GRD")}
            << QByteArrayList{"PRIVMSG bob :\x01GRK ENDS\x01\r\n", "PRIVMSG bob \x01GRD\x01\r\n"}
            << 0;
        QTest::newRow("blanks and utf-8 verbatim")
            << QStringList{QStringLiteral("/ctcp bob GRK MESSAGE"),
                           str("/ctcp bob GRD  gr\xc3\xbc\xc3\x9f  ")}
            << QByteArrayList{kMessage, "PRIVMSG bob :\x01GRD  gr\xc3\xbc\xc3\x9f  \x01\r\n"} << 0;
        QTest::newRow("key alone is held")
            << QStringList{QStringLiteral("/ctcp bob GRK GAME")} << QByteArrayList{} << 0;
        QTest::newRow("data alone is not sent")
            << QStringList{QStringLiteral("/ctcp bob GRD TSC")} << QByteArrayList{} << 1;
        // A sender nested between the two lines of another: both pairs whole, inner first.
        QTest::newRow("nested senders")
            << QStringList{QStringLiteral("/ctcp bob GRK MESSAGE"),
                           QStringLiteral("/ctcp bob GRK GAME"),
                           QStringLiteral("/ctcp bob GRD TSC"),
                           QStringLiteral("/ctcp bob GRD hello")}
            << QByteArrayList{kGame, "PRIVMSG bob :\x01GRD TSC\x01\r\n", kMessage,
                              "PRIVMSG bob :\x01GRD hello\x01\r\n"}
            << 0;
        QTest::newRow("data to another nick")
            << QStringList{QStringLiteral("/ctcp bob GRK GAME"),
                           QStringLiteral("/ctcp carol GRD TSC"),
                           QStringLiteral("/ctcp bob GRD MSC")}
            << QByteArrayList{kGame, "PRIVMSG bob :\x01GRD MSC\x01\r\n"} << 1;
        QTest::newRow("other word goes alone, held key untouched")
            << QStringList{QStringLiteral("/ctcp bob GRK GAME"),
                           QStringLiteral("/ctcp bob PING 42"), QStringLiteral("/ctcp bob GRD TSC")}
            << QByteArrayList{"PRIVMSG bob :\x01PING 42\x01\r\n", kGame,
                              "PRIVMSG bob :\x01GRD TSC\x01\r\n"}
            << 0;
        // Keys to another nick in between neither count against this one's bound nor go.
        const int perNick = int(outbound::Pairer::kDefaultMaxKeysPerNick);
        QStringList many;
        for (int i = 0; i < perNick + 1; ++i) {
            many.append(QStringLiteral("/ctcp bob GRK K%1").arg(i));
            if (i < perNick)
                many.append(QStringLiteral("/ctcp carol GRK C%1").arg(i));
        }
        many.append(QStringLiteral("/ctcp bob GRD x"));
        many.append(QStringLiteral("/ctcp carol GRD y"));
        QTest::newRow("held keys bounded per nick")
            << many
            << QByteArrayList{QByteArray("PRIVMSG bob :\x01GRK K") + QByteArray::number(perNick) +
                                  "\x01\r\n",
                              "PRIVMSG bob :\x01GRD x\x01\r\n",
                              QByteArray("PRIVMSG carol :\x01GRK C") +
                                  QByteArray::number(perNick - 1) + "\x01\r\n",
                              "PRIVMSG carol :\x01GRD y\x01\r\n"}
            << 1;
        // Keys waiting to several nicks at once, more in all than one nick may hold: every
        // data line still finds its own key.
        QStringList interleaved;
        QByteArrayList interleavedWire;
        for (int i = 0; i < perNick; ++i) {
            for (const char *peer : {"bob", "carol", "dave"})
                interleaved.append(
                    QStringLiteral("/ctcp %1 GRK K%2").arg(QLatin1String(peer)).arg(i));
        }
        for (int i = perNick - 1; i >= 0; --i) {
            for (const char *peer : {"bob", "carol", "dave"}) {
                interleaved.append(
                    QStringLiteral("/ctcp %1 GRD d%2").arg(QLatin1String(peer)).arg(i));
                interleavedWire << "PRIVMSG " + QByteArray(peer) + " :\x01GRK K" +
                                       QByteArray::number(i) + "\x01\r\n"
                                << "PRIVMSG " + QByteArray(peer) + " :\x01GRD d" +
                                       QByteArray::number(i) + "\x01\r\n";
            }
        }
        QTest::newRow("keys to several nicks keep each other")
            << interleaved << interleavedWire << 0;
        // Past the bound on nicks, the nick whose last key is oldest loses its keys (told
        // once), and its data line then goes nowhere (told again).
        const int nicks = int(outbound::Pairer::kDefaultMaxNicks);
        QStringList crowd;
        for (int i = 0; i < nicks; ++i)
            crowd.append(QStringLiteral("/ctcp n%1 GRK K").arg(i));
        crowd.append(QStringLiteral("/ctcp n0 GRK K")); // n0 is recent again: n1 goes
        crowd.append(QStringLiteral("/ctcp newcomer GRK K"));
        crowd.append(QStringLiteral("/ctcp n1 GRD x"));
        crowd.append(QStringLiteral("/ctcp n0 GRD y"));
        crowd.append(QStringLiteral("/ctcp newcomer GRD z"));
        QTest::newRow("nicks bounded, the least recent goes")
            << crowd
            << QByteArrayList{"PRIVMSG n0 :\x01GRK K\x01\r\n", "PRIVMSG n0 :\x01GRD y\x01\r\n",
                              "PRIVMSG newcomer :\x01GRK K\x01\r\n",
                              "PRIVMSG newcomer :\x01GRD z\x01\r\n"}
            << 2;
        QTest::newRow("over-long game data refused")
            << QStringList{QStringLiteral("/ctcp bob GRK GAME"),
                           QStringLiteral("/ctcp bob GRD ") + QString(600, u'x')}
            << QByteArrayList{} << 1;
    }
    void pairing()
    {
        QFETCH(QStringList, lines);
        QFETCH(QByteArrayList, wire);
        QFETCH(int, drops);
        outbound::Pairer pairer;
        QByteArrayList got;
        int dropped = 0;
        for (const QString &line : lines) {
            const outbound::Result result = pairer.add(ctcpLine(line));
            dropped += int(result.dropped.size());
            if (result.unit) {
                QCOMPARE(result.unit->target, ctcpLine(line).nick);
                got.append(result.unit->lines());
            }
        }
        QCOMPARE(got, wire);
        QCOMPARE(dropped, drops);
    }

    void discardHeld()
    {
        outbound::Pairer pairer;
        pairer.add(ctcpLine(QStringLiteral("/ctcp bob GRK GAME")));
        QCOMPARE(pairer.heldKeys(), 1);
        QCOMPARE(pairer.discardHeld(QStringLiteral("the game has gone")).size(), 1);
        QCOMPARE(pairer.heldKeys(), 0);
        // Its data, should it still come, does not go out alone.
        const outbound::Result late = pairer.add(ctcpLine(QStringLiteral("/ctcp bob GRD TSC")));
        QVERIFY(!late.unit);
    }

    // The fixed-size messages fit, the largest data they carry included.
    void budget()
    {
        const outbound::RelayLimits limits;
        const QString peer = QString(gamecmd::kMaxNickLength, u'p');
        QVERIFY(outbound::maxCtcpTextBytes(limits, peer, ctcp::kDataWord) >=
                gamecmd::kMaxNickLength);
        // Exactly at the budget is sent; one byte more is refused.
        const qsizetype max =
            outbound::maxCtcpTextBytes(limits, QStringLiteral("bob"), ctcp::kDataWord);
        outbound::Pairer pairer(limits);
        pairer.add(ctcpLine(QStringLiteral("/ctcp bob GRK GAME")));
        const outbound::Result fits =
            pairer.add(ctcpLine(QStringLiteral("/ctcp bob GRD ") + QString(max, u'x')));
        QVERIFY(fits.unit);
        QCOMPARE(relayedBytes(limits, fits.unit->groups[0][1]), irc::kMaxLineBytes);
        pairer.add(ctcpLine(QStringLiteral("/ctcp bob GRK GAME")));
        QVERIFY(
            !pairer.add(ctcpLine(QStringLiteral("/ctcp bob GRD ") + QString(max + 1, u'x'))).unit);
    }

    // A chat line too long for one relayed line arrives as complete MESSAGE pairs whose data
    // joins back to the line, each piece whole UTF-8 and within 512 bytes once relayed.
    void longChatLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("peer");

        const QString ascii = [] {
            QString s;
            while (s.toUtf8().size() < 2000)
                s += QStringLiteral("the quick brown fox %1 ").arg(s.size());
            return s.left(2000);
        }();
        QTest::newRow("ascii 2000 bytes") << ascii << QStringLiteral("bob");
        QTest::newRow("two-byte") << QString(1000, QChar(0xe9)) << QStringLiteral("bob");
        QTest::newRow("three-byte") << QString(700, QChar(0x20ac)) << QStringLiteral("bob");
        QString emoji;
        for (int i = 0; i < 500; ++i)
            emoji += str("\xf0\x9f\x98\x80");
        QTest::newRow("four-byte") << emoji << QStringLiteral("bob");
        QString mixed;
        for (int i = 0; i < 120; ++i)
            mixed += str("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ");
        QTest::newRow("mixed, long nick") << mixed << QString(gamecmd::kMaxNickLength, u'p');
        QString combining;
        for (int i = 0; i < 400; ++i)
            combining +=
                str("e\xcc\x81\xcc\xa3"); // e and two combining marks: one grapheme, 5 bytes
        QTest::newRow("combining marks") << combining << QStringLiteral("bob");
        QString family; // a single grapheme far longer than a piece
        for (int i = 0; i < 100; ++i)
            family += str("\xf0\x9f\x91\xa8\xe2\x80\x8d");
        QTest::newRow("one huge grapheme") << family << QStringLiteral("bob");
        QTest::newRow("blanks at the ends")
            << QStringLiteral("  ") + QString(1500, u'y') + QStringLiteral("  ")
            << QStringLiteral("bob");
    }
    void longChatLine()
    {
        QFETCH(QString, text);
        QFETCH(QString, peer);
        outbound::RelayLimits limits;
        limits.userBytes = 12;
        outbound::Pairer pairer(limits);
        QVERIFY(!pairer.add(ctcpLine(QStringLiteral("/ctcp %1 GRK MESSAGE").arg(peer))).unit);
        const outbound::Result result =
            pairer.add(ctcpLine(QStringLiteral("/ctcp %1 GRD ").arg(peer) + text));
        QVERIFY(result.dropped.isEmpty());
        QVERIFY(result.unit);
        QVERIFY(result.unit->groups.size() > 1);

        for (const QByteArray &line : result.unit->lines())
            QVERIFY2(relayedBytes(limits, line) <= irc::kMaxLineBytes, line.constData());
        const QList<Piece> pieces = readBack(*result.unit);
        QCOMPARE(pieces.size(), result.unit->groups.size());
        QString joined;
        for (const Piece &piece : pieces) {
            QCOMPARE(piece.key, ctcp::kChatKey);
            QVERIFY(!piece.data.isEmpty());
            joined += piece.data;
        }
        QCOMPARE(joined, text);

        // Every cut is a code point boundary in the bytes (no piece starts with a UTF-8
        // continuation byte), and a grapheme boundary wherever a grapheme fits in a piece.
        qsizetype at = 0;
        for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
            const QByteArray bytes = pieces[i + 1].data.toUtf8();
            QVERIFY((uchar(bytes[0]) & 0xc0) != 0x80);
            QVERIFY(!pieces[i].data.back().isHighSurrogate());
            at += pieces[i].data.size();
            if (QTest::currentDataTag() != QByteArray("one huge grapheme")) {
                QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
                finder.setPosition(at);
                QVERIFY2(finder.isAtBoundary(), QByteArray::number(at).constData());
            }
        }
    }

    void queueDropsTheOldestWaiting()
    {
        outbound::Queue queue(3);
        auto unit = [](const char *key) {
            return outbound::Unit{QStringLiteral("bob"),
                                  QString::fromLatin1(key),
                                  {{QByteArray(key) + "-k", QByteArray(key) + "-d"}}};
        };
        QVERIFY(!queue.push(unit("A")));
        QVERIFY(!queue.push(unit("B")));
        QVERIFY(!queue.push(unit("C")));
        const std::optional<QString> reason = queue.push(unit("D"));
        QVERIFY(reason);
        QVERIFY(reason->contains(QLatin1String("A")));
        QCOMPARE(queue.size(), 3);

        // A unit already half on the wire is finished, not dropped: the next oldest goes.
        pacing::Allowance one(pacing::fixedProfile(1, 1000), [] { return qint64(0); });
        QCOMPARE(queue.takeDue(one), (QList<QByteArray>{"B-k"}));
        const std::optional<QString> second = queue.push(unit("E"));
        QVERIFY(second && second->contains(QLatin1String("C")));
        pacing::Allowance free(pacing::fixedProfile(1, 0), [] { return qint64(0); });
        QCOMPARE(queue.takeDue(free), (QList<QByteArray>{"B-d", "D-k", "D-d", "E-k", "E-d"}));
        QVERIFY(queue.isEmpty());
    }

    // A move goes ahead of the chat queued before it, and of nothing else: not past another
    // key, not past another move, not into a pair on its way; chat keeps its own order.
    void moveGoesAheadOfChat_data()
    {
        QTest::addColumn<QStringList>("pushed");
        QTest::addColumn<int>("linesGone"); // of the first unit, before the rest is pushed
        QTest::addColumn<QStringList>("order");
        const QString m = QStringLiteral("MESSAGE");
        const QString g = QStringLiteral("GAME");
        const QString e = QStringLiteral("ENDS");
        QTest::newRow("behind chat") << QStringList{m, m, g} << 0 << QStringList{g, m, m};
        QTest::newRow("not past another key") << QStringList{e, m, g} << 0 << QStringList{e, g, m};
        QTest::newRow("past the chat after another key")
            << QStringList{m, e, m, g} << 0 << QStringList{m, e, g, m};
        QTest::newRow("moves keep their order")
            << QStringList{m, g, m, g} << 0 << QStringList{g, g, m, m};
        QTest::newRow("a move first stays first")
            << QStringList{g, m, g} << 0 << QStringList{g, g, m};
        QTest::newRow("not past a request") << QStringList{QStringLiteral("REQUESTS"), g} << 0
                                            << QStringList{QStringLiteral("REQUESTS"), g};
        QTest::newRow("between two pairs of a long line")
            << QStringList{m, g} << 2 << QStringList{g, m};
        QTest::newRow("not inside a pair") << QStringList{m, g} << 1 << QStringList{m, g};
    }

    void moveGoesAheadOfChat()
    {
        QFETCH(QStringList, pushed);
        QFETCH(int, linesGone);
        QFETCH(QStringList, order);
        outbound::Queue queue;
        auto unit = [](const QString &key) {
            // Two pairs each, so that a unit can be passed between them.
            const QByteArray k = key.toLatin1();
            return outbound::Unit{
                QStringLiteral("bob"), key, {{k + "-k1", k + "-d1"}, {k + "-k2", k + "-d2"}}};
        };
        queue.push(unit(pushed.first()));
        // One line at a time: lines of the first unit gone before the rest comes.
        qint64 now = 0;
        pacing::Allowance oneByOne(pacing::fixedProfile(1, 1000), [&now] { return now; });
        for (int i = 0; i < linesGone; ++i) {
            QCOMPARE(queue.takeDue(oneByOne).size(), 1);
            now += 1000;
        }
        for (const QString &key : pushed.mid(1))
            queue.push(unit(key));
        QCOMPARE(queue.keys(), order);
    }

    // Units to a nick that must wait stay, in their order; the others go past them in
    // theirs; a unit already on its way is finished first.
    void heldUnitsWait()
    {
        outbound::Queue queue;
        auto unit = [](const char *to, const char *key) {
            return outbound::Unit{QString::fromLatin1(to),
                                  QString::fromLatin1(key),
                                  {{QByteArray(key) + "-k", QByteArray(key) + "-d"}}};
        };
        const outbound::Queue::Hold bobWaits = [](const outbound::Unit &u) {
            return u.target == QLatin1String("bob");
        };
        pacing::Allowance one(pacing::fixedProfile(1, 1000), [] { return qint64(0); });
        QVERIFY(!queue.push(unit("bob", "A")));
        QCOMPARE(queue.takeDue(one), (QList<QByteArray>{"A-k"}));
        QVERIFY(!queue.push(unit("bob", "B")));
        QVERIFY(!queue.push(unit("carol", "C")));
        QVERIFY(!queue.push(unit("bob", "D")));
        QVERIFY(!queue.push(unit("dave", "E")));
        pacing::Allowance free(pacing::fixedProfile(1, 0), [] { return qint64(0); });
        QCOMPARE(queue.msUntilDue(free, bobWaits), 0);
        QCOMPARE(queue.takeDue(free, bobWaits),
                 (QList<QByteArray>{"A-d", "C-k", "C-d", "E-k", "E-d"}));
        QCOMPARE(queue.size(), 2);
        QCOMPARE(queue.msUntilDue(free, bobWaits), -1);
        QCOMPARE(queue.takeDue(free, bobWaits), QList<QByteArray>());
        QCOMPARE(queue.msUntilDue(free), 0);
        QCOMPARE(queue.takeDue(free), (QList<QByteArray>{"B-k", "B-d", "D-k", "D-d"}));
        QVERIFY(queue.isEmpty());
        QCOMPARE(queue.msUntilDue(free), -1);
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TestOutbound)
#include "tst_outbound.moc"
