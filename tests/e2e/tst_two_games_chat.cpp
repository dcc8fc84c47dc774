// Chat between two real games, each in a process of its own beside its own gridwick-irc, over
// a real ngircd on loopback: lines typed into CHATSEND and sent with Enter go both ways, a
// line too long for one IRC line arrives in pieces, and both logs and transcripts hold what
// each side saw.

#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QtTest>

using testsupport::DrivenGame;
using testsupport::say;
using testsupport::transcript;
using testsupport::TwoPlayers;
using testsupport::waitFor;

namespace {

// A line longer than one IRC line can carry, with letters of one, two, three and four UTF-8
// bytes, so that the pieces are cut somewhere among all of them.
QString longLine(int characters)
{
    const QString pattern = QStringLiteral("Grüße, 你好 🎲 line ");
    QString line;
    for (int i = 0; line.size() < characters; ++i)
        line += pattern + QString::number(i) + QLatin1Char(' ');
    line.truncate(characters);
    // Never end inside a surrogate pair.
    if (line.back().isHighSurrogate())
        line.back() = QLatin1Char('.');
    return line;
}

} // namespace

class TstTwoGamesChat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString why = TwoPlayers::missing(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    // Lines both ways, non-ASCII and blanks at both ends, then a 2,000-character line.
    void linesBothWays()
    {
        TwoPlayers p;
        QString error;
        QVERIFY2(p.start(&error), qPrintable(error));
        QVERIFY2(p.openSession(&error), qPrintable(error));
        DrivenGame &alice = p.alice.game;
        DrivenGame &bob = p.bob.game;
        const QString aliceBefore = transcript(alice);
        const QString bobBefore = transcript(bob);
        const QStringList aliceLogBefore = alice.logLines();
        const QStringList bobLogBefore = bob.logLines();

        QVERIFY2(say(alice, QStringLiteral("hello bob"), &error), qPrintable(error));
        QVERIFY(waitFor(
            [&] { return transcript(bob) == bobBefore + QStringLiteral("alice> hello bob \n"); }));
        QCOMPARE(transcript(alice), aliceBefore + QStringLiteral("alice>hello bob \n"));
        QCOMPARE(alice.text(QStringLiteral("CHATSEND")), QString());

        // The keypad's Enter, with a modifier held.
        const QString unicode = QStringLiteral("  grüße, 你好 ♥ 🎲  ");
        QVERIFY2(say(bob, unicode, &error, QStringLiteral("Shift+Enter")), qPrintable(error));
        QVERIFY(waitFor([&] {
            return transcript(alice) == aliceBefore + QStringLiteral("alice>hello bob \n") +
                                            QStringLiteral("bob> ") + unicode +
                                            QStringLiteral(" \n");
        }));
        QCOMPARE(transcript(bob), bobBefore + QStringLiteral("alice> hello bob \nbob>") + unicode +
                                      QStringLiteral(" \n"));

        const QString line = longLine(2000);
        QCOMPARE(line.size(), 2000);
        QVERIFY2(say(alice, line, &error), qPrintable(error));
        // bob's log gets one line per piece; together they give the line back.
        const QStringList bobHead = bobLogBefore + QStringList{QStringLiteral("alice>hello bob"),
                                                               QStringLiteral("bob>") + unicode};
        QStringList pieces;
        QVERIFY2(waitFor([&] {
                     const QStringList lines = bob.logLines();
                     if (lines.size() <= bobHead.size() || lines.mid(0, bobHead.size()) != bobHead)
                         return false;
                     pieces.clear();
                     for (const QString &l : lines.mid(bobHead.size())) {
                         if (!l.startsWith(QLatin1String("alice>")))
                             return false;
                         pieces << l.mid(6);
                     }
                     return pieces.join(QString()) == line;
                 }),
                 qPrintable(bob.logLines().join(QLatin1Char('\n'))));
        QVERIFY2(pieces.size() >= 2, "a line this long does not fit one IRC line");
        for (const QString &piece : std::as_const(pieces))
            QVERIFY(!piece.isEmpty());

        // alice's log and transcript have the line whole, once.
        const QStringList aliceLog = aliceLogBefore + QStringList{QStringLiteral("alice>hello bob"),
                                                                  QStringLiteral("bob>") + unicode,
                                                                  QStringLiteral("alice>") + line};
        QCOMPARE(alice.logLines(), aliceLog);
        QCOMPARE(transcript(alice), aliceBefore + QStringLiteral("alice>hello bob \nbob> ") +
                                        unicode + QStringLiteral(" \nalice>") + line +
                                        QStringLiteral(" \n"));
        // bob's transcript: a chat line for each piece.
        QString bobLines =
            bobBefore + QStringLiteral("alice> hello bob \nbob>") + unicode + QStringLiteral(" \n");
        for (const QString &piece : std::as_const(pieces))
            bobLines += QStringLiteral("alice> ") + piece + QStringLiteral(" \n");
        QCOMPARE(transcript(bob), bobLines);

        // And back: bob answers after the pieces, and alice sees it after her own line.
        QVERIFY2(say(bob, QStringLiteral("got it all"), &error), qPrintable(error));
        QVERIFY(waitFor([&] {
            return transcript(alice).endsWith(QStringLiteral("alice>") + line +
                                              QStringLiteral(" \nbob> got it all \n"));
        }));
        QCOMPARE(bob.logLines().last(), QStringLiteral("bob>got it all"));
        QCOMPARE(alice.logLines().last(), QStringLiteral("bob>got it all"));
        QVERIFY(alice.messageBoxes().isEmpty());
        QVERIFY(bob.messageBoxes().isEmpty());
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TstTwoGamesChat)
#include "tst_two_games_chat.moc"
