// The bot's queue of answers: each peer served in turn, one answer at a time; at most one
// answer of a key waiting per peer (DENIED: per user@host), a move a peer waits for never
// dropped, the first move of a new game in place of one from the game the peer left; and
// courtesies bounded, the oldest dropped with a status line, never a move.
#include "bot/answer_queue.h"

#include <QTest>

using bot::AnswerQueue;
using bot::Outgoing;
using words::Key;

namespace {

Outgoing answer(const QString &nick, Key key, const QString &data = QStringLiteral("x"))
{
    const bool courtesy = key == Key::MESSAGE || key == Key::DENIED;
    return {nick, key, data, courtesy};
}

QString host(const QString &nick)
{
    return nick + QStringLiteral("@") + nick + QStringLiteral(".example");
}

// What take() gives, all of it, as "nick KEY data".
QStringList drain(AnswerQueue &queue)
{
    QStringList out;
    while (const std::optional<Outgoing> o = queue.take())
        out << o->nick + QLatin1Char(' ') + words::keyWord(o->key) + QLatin1Char(' ') + o->data;
    return out;
}

} // namespace

class TestBotAnswers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A flooding peer gets one answer per turn, like everyone else: the others' moves go
    // between its answers, not behind all of them.
    void roundRobin()
    {
        AnswerQueue queue;
        for (int i = 0; i < 5; ++i)
            queue.add(answer(QStringLiteral("flood"), Key::MESSAGE, QString::number(i)),
                      host(QStringLiteral("flood")));
        queue.add(answer(QStringLiteral("a"), Key::GAME, QStringLiteral("TSL")),
                  host(QStringLiteral("a")));
        queue.add(answer(QStringLiteral("b"), Key::GAME, QStringLiteral("TSC")),
                  host(QStringLiteral("b")));
        queue.add(answer(QStringLiteral("a"), Key::MESSAGE, QStringLiteral("hi")),
                  host(QStringLiteral("a")));
        QCOMPARE(queue.peers(),
                 (QStringList{QStringLiteral("flood"), QStringLiteral("a"), QStringLiteral("b")}));
        // The flood's chat answers replace each other: one waits.
        QCOMPARE(drain(queue),
                 (QStringList{QStringLiteral("flood MESSAGE 4"), QStringLiteral("a GAME TSL"),
                              QStringLiteral("b GAME TSC"), QStringLiteral("a MESSAGE hi")}));
        QVERIFY(queue.isEmpty());
        QCOMPARE(queue.courtesies(), 0);
    }

    // One answer of a key per peer, where a newer one may take its place.
    void replacements_data()
    {
        QTest::addColumn<QList<Outgoing>>("added");
        QTest::addColumn<QList<bool>>("newGame");
        QTest::addColumn<QStringList>("sent");
        const QString a = QStringLiteral("a");
        QTest::newRow("a new game's first move replaces the old game's")
            << QList<Outgoing>{answer(a, Key::GAME, QStringLiteral("TSL")),
                               answer(a, Key::GAME, QStringLiteral("MSC"))}
            << QList<bool>{true, true} << QStringList{QStringLiteral("a GAME MSC")};
        QTest::newRow("a move the peer waits for is never dropped")
            << QList<Outgoing>{answer(a, Key::GAME, QStringLiteral("TSL")),
                               answer(a, Key::GAME, QStringLiteral("MSC"))}
            << QList<bool>{true, false}
            << QStringList{QStringLiteral("a GAME TSL"), QStringLiteral("a GAME MSC")};
        QTest::newRow("the latest chat answer")
            << QList<Outgoing>{answer(a, Key::MESSAGE, QStringLiteral("one")),
                               answer(a, Key::MESSAGE, QStringLiteral("two"))}
            << QList<bool>{false, false} << QStringList{QStringLiteral("a MESSAGE two")};
        QTest::newRow("a fresh session takes the old one's answers")
            << QList<Outgoing>{answer(a, Key::ACCEPTS), answer(a, Key::GAME, QStringLiteral("TSL")),
                               answer(a, Key::MESSAGE),
                               answer(a, Key::ACCEPTS, QStringLiteral("y"))}
            << QList<bool>{false, true, false, false} << QStringList{QStringLiteral("a ACCEPTS y")};
        QTest::newRow("ENDS after a move: both go")
            << QList<Outgoing>{answer(a, Key::GAME, QStringLiteral("TSL")), answer(a, Key::ENDS)}
            << QList<bool>{true, false}
            << QStringList{QStringLiteral("a GAME TSL"), QStringLiteral("a ENDS x")};
    }

    void replacements()
    {
        QFETCH(QList<Outgoing>, added);
        QFETCH(QList<bool>, newGame);
        QFETCH(QStringList, sent);
        AnswerQueue queue;
        for (qsizetype i = 0; i < added.size(); ++i)
            QVERIFY(queue.add(added[i], host(added[i].nick), newGame[i]).isEmpty());
        QCOMPARE(queue.moveWaiting(QStringLiteral("a")),
                 std::any_of(sent.begin(), sent.end(),
                             [](const QString &s) { return s.contains(QLatin1String(" GAME ")); }));
        QCOMPARE(drain(queue), sent);
    }

    // A client that renames itself has one DENIED waiting, whatever nick it asks under.
    void oneDeniedPerUserAtHost()
    {
        AnswerQueue queue;
        for (int i = 0; i < 50; ++i)
            queue.add(answer(QStringLiteral("sq%1").arg(i), Key::DENIED),
                      QStringLiteral("~sq@squat"));
        queue.add(answer(QStringLiteral("other"), Key::DENIED), QStringLiteral("o@elsewhere"));
        QCOMPARE(queue.size(), 2);
        QCOMPARE(drain(queue),
                 (QStringList{QStringLiteral("sq49 DENIED x"), QStringLiteral("other DENIED x")}));
    }

    // Past the bound the oldest courtesy goes, with a status line; moves never do.
    void courtesiesBoundedMovesKept()
    {
        AnswerQueue queue;
        for (int i = 0; i < 10; ++i)
            queue.add(answer(QStringLiteral("m%1").arg(i), Key::GAME, QStringLiteral("TSL")),
                      host(QStringLiteral("m%1").arg(i)), true);
        QStringList lines;
        for (int i = 0; i < AnswerQueue::kMaxCourtesy + 5; ++i)
            lines << queue.add(answer(QStringLiteral("d%1").arg(i), Key::DENIED),
                               host(QStringLiteral("d%1").arg(i)));
        QCOMPARE(queue.courtesies(), AnswerQueue::kMaxCourtesy);
        QCOMPARE(queue.size(), 10 + AnswerQueue::kMaxCourtesy);
        QCOMPARE(lines.size(), 5);
        QVERIFY2(lines.first().contains(QLatin1String("DENIED to d0")), qPrintable(lines.first()));
        const QStringList sent = drain(queue);
        QCOMPARE(sent.filter(QStringLiteral(" GAME ")).size(), 10);
        QVERIFY(!sent.join(QLatin1Char('\n')).contains(QLatin1String("d4 DENIED")));
        QVERIFY(sent.contains(QStringLiteral("d5 DENIED x")));
    }
};

QTEST_GUILESS_MAIN(TestBotAnswers)
#include "tst_bot_answers.moc"
