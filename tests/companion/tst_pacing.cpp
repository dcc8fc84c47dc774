// Pacing by server family, with a fake clock: which family a server's 004 and 005 name, lines
// alone paced as the token bucket was, bytes charged where the family charges them, lines
// counted again when the server says what it is, chat leaving room for a move; and each
// profile against the flood rules of the scripted servers (support/flood_model.h), run in
// fake time: a registration, a 2,000-character chat line and 30 moves all parsed in order,
// nobody dropped, no message throttled, where the profile is meant to keep the rule; and the
// rule breaking where it is not.
#include "companion/proto/ctcp.h"
#include "companion/proto/outbound.h"
#include "companion/proto/pacing.h"
#include "support/flood_model.h"
#include "support/test_main.h"

using pacing::Family;
using Rule = testsupport::flood::Family;

Q_DECLARE_METATYPE(pacing::Family)
Q_DECLARE_METATYPE(pacing::Profile)
Q_DECLARE_METATYPE(testsupport::flood::Family)

namespace {

struct FakeClock
{
    qint64 now = 0;
    pacing::Allowance::Clock clock()
    {
        return [this] { return now; };
    }
};

// The times at which count lines of bytes each may go, one after the other, as soon as they
// fit.
QList<qint64> schedule(const pacing::Profile &profile, qsizetype bytes, int count)
{
    FakeClock fake;
    pacing::Allowance allowance(profile, fake.clock());
    QList<qint64> times;
    while (times.size() < count) {
        fake.now += allowance.msUntilFits({bytes});
        times << fake.now;
        allowance.charge(bytes);
    }
    return times;
}

outbound::Unit unit(const QString &key, const QString &data)
{
    outbound::Pairer pairer;
    pairer.add({QStringLiteral("bob"), QString(ctcp::kKeyWord), key});
    return *pairer.add({QStringLiteral("bob"), QString(ctcp::kDataWord), data}).unit;
}

} // namespace

class TestPacing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void familyFromWhatTheServerSays_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("isupport");
        QTest::addColumn<Family>("family");
        const QStringList none;
        QTest::newRow("ircu") << QStringLiteral("u2.10.12.10") << none << Family::Ircu;
        QTest::newRow("ircu, with a patch")
            << QStringLiteral("u2.10.12.14+snircd(1.3.4a)") << none << Family::Ircu;
        QTest::newRow("hybrid") << QStringLiteral("ircd-hybrid-8.2.43") << none << Family::Hybrid;
        QTest::newRow("hybrid, Debian's")
            << QStringLiteral("ircd-hybrid-1:8.2.43+dfsg.1-1") << none << Family::Hybrid;
        QTest::newRow("ratbox") << QStringLiteral("ircd-ratbox-3.0.10") << none << Family::Hybrid;
        QTest::newRow("charybdis") << QStringLiteral("charybdis-4.1.2") << none << Family::Hybrid;
        QTest::newRow("solanum") << QStringLiteral("solanum-1.0-dev") << none << Family::Hybrid;
        QTest::newRow("ngircd") << QStringLiteral("ngircd-26.1") << none << Family::Ngircd;
        QTest::newRow("inspircd") << QStringLiteral("InspIRCd-3") << none << Family::Inspircd;
        QTest::newRow("ircd 2.11") << QStringLiteral("2.11.2p3") << none << Family::Irc2;
        QTest::newRow("ircd 2.10") << QStringLiteral("2.10.3p3") << none << Family::Irc2;
        QTest::newRow("not ircd 2.11") << QStringLiteral("2.110") << none << Family::Unknown;
        QTest::newRow("unrealircd")
            << QStringLiteral("UnrealIRCd-6.1.0") << none << Family::Unknown;
        QTest::newRow("ergo") << QStringLiteral("ergo-2.11.0") << none << Family::Unknown;
        QTest::newRow("no version") << QString() << none << Family::Unknown;
        // Where the version names no family, tokens that only one family offers.
        QTest::newRow("IRCD=ngIRCd")
            << QStringLiteral("custom") << QStringList{QStringLiteral("IRCD=ngIRCd")}
            << Family::Ngircd;
        QTest::newRow("PENALTY") << QStringLiteral("custom")
                                 << QStringList{QStringLiteral("PENALTY")} << Family::Irc2;
        // The version outranks them: ngircd offers PENALTY too.
        QTest::newRow("ngircd with PENALTY")
            << QStringLiteral("ngircd-26.1")
            << QStringList{QStringLiteral("PENALTY"), QStringLiteral("FNC")} << Family::Ngircd;
    }

    void familyFromWhatTheServerSays()
    {
        QFETCH(QString, version);
        QFETCH(QStringList, isupport);
        QFETCH(Family, family);
        QCOMPARE(pacing::familyOf(version, isupport), family);
    }

    // Lines alone (--burst, --line-interval-ms, and the line-counting families) pace as the
    // token bucket did: the burst at once, then one per interval; bytes cost nothing there.
    // Where bytes are charged, long lines go apart: ircu charges a 425-byte line 5.5 s.
    void lineTimes_data()
    {
        QTest::addColumn<pacing::Profile>("profile");
        QTest::addColumn<qsizetype>("bytes");
        QTest::addColumn<QList<qint64>>("times");
        QTest::newRow("4 at once, then 1 a second")
            << pacing::fixedProfile(4, 1000) << qsizetype(400)
            << QList<qint64>{0, 0, 0, 0, 1000, 2000, 3000};
        QTest::newRow("1 at once, then 1 each 250 ms")
            << pacing::fixedProfile(1, 250) << qsizetype(20) << QList<qint64>{0, 250, 500, 750};
        QTest::newRow("a burst below 1 counts as 1")
            << pacing::fixedProfile(0, 500) << qsizetype(20) << QList<qint64>{0, 500, 1000};
        QTest::newRow("no interval, no pacing")
            << pacing::fixedProfile(4, 0) << qsizetype(400) << QList<qint64>{0, 0, 0, 0, 0, 0};
        QTest::newRow("ngircd") << pacing::profileOf(Family::Ngircd) << qsizetype(500)
                                << QList<qint64>{0, 0, 0, 0, 1000, 2000};
        QTest::newRow("ircu, long lines") << pacing::profileOf(Family::Ircu) << qsizetype(425)
                                          << QList<qint64>{0, 0, 3084, 8626, 14168};
        QTest::newRow("ircu, short lines") << pacing::profileOf(Family::Ircu) << qsizetype(30)
                                           << QList<qint64>{0, 0, 0, 0, 1004, 3255, 5506};
    }

    void lineTimes()
    {
        QFETCH(pacing::Profile, profile);
        QFETCH(qsizetype, bytes);
        QFETCH(QList<qint64>, times);
        QCOMPARE(schedule(profile, bytes, int(times.size())), times);
    }

    // Registration goes before the server says what it is; once it has, those lines are
    // counted again by its profile: dearer for a byte-charging family, cheaper for another.
    void linesCountedAgainWhenTheServerSaysWhatItIs()
    {
        FakeClock fake;
        pacing::Allowance allowance(pacing::profileOf(Family::Unknown), fake.clock());
        for (int i = 0; i < 9; ++i)
            allowance.charge(60);
        QVERIFY(allowance.owedMs() > 9 * 2000);
        allowance.setProfile(pacing::profileOf(Family::Ngircd));
        QCOMPARE(allowance.owedMs(), 9000);
        QCOMPARE(allowance.msUntilFits({60}), 6000);
        fake.now = 6000;
        QVERIFY(allowance.fits({60}));
        allowance.reset();
        QCOMPARE(allowance.owedMs(), 0);
    }

    // Chat never takes the last of the allowance: a move queued right after a long line goes
    // at once, while the rest of the line waits its turn; the line goes on after it, whole.
    void moveRightAfterALongChatLineGoesAtOnce()
    {
        FakeClock fake;
        pacing::Allowance allowance(pacing::fixedProfile(4, 1000), fake.clock());
        outbound::Queue queue;
        const outbound::Unit chat =
            unit(QStringLiteral("MESSAGE"), QString(2000, QLatin1Char('x')));
        QVERIFY(chat.groups.size() >= 5);
        queue.push(chat);
        QList<QByteArray> sent = queue.takeDue(allowance);
        QCOMPARE(sent.size(), 2); // one pair: the other two lines of the burst are the move's
        queue.push(unit(QStringLiteral("GAME"), QStringLiteral("TSC")));
        sent = queue.takeDue(allowance);
        QCOMPARE(sent, unit(QStringLiteral("GAME"), QStringLiteral("TSC")).lines());
        // The rest of the line goes at its pace, a pair every two seconds.
        QList<QByteArray> rest;
        while (!queue.isEmpty()) {
            fake.now += std::max<qint64>(1, queue.msUntilDue(allowance));
            rest << queue.takeDue(allowance);
        }
        QCOMPARE(rest, chat.lines().mid(2));
        QCOMPARE(fake.now, 2000 * (chat.groups.size() - 1) + 2000);
    }

    // Each profile against a scripted server's rule, in fake time, sending as fast as it
    // allows: the registration (at once, as the profiles let it go), then a 2,000-character
    // chat line and 30 moves in a row. Where the profile is meant to keep the rule, all of it
    // is parsed in order and nothing is dropped or throttled.
    void profileAgainstRule_data()
    {
        QTest::addColumn<pacing::Profile>("profile");
        QTest::addColumn<Rule>("rule");
        QTest::addColumn<bool>("kept");
        QTest::newRow("ircu, ircu's rule") << pacing::profileOf(Family::Ircu) << Rule::Ircu << true;
        QTest::newRow("hybrid, hybrid's rule")
            << pacing::profileOf(Family::Hybrid) << Rule::Hybrid << true;
        QTest::newRow("ngircd, ngircd's rule")
            << pacing::profileOf(Family::Ngircd) << Rule::Ngircd << true;
        for (const Rule rule : {Rule::Ircu, Rule::Hybrid, Rule::Ngircd}) {
            const QByteArray name =
                "unknown, " + testsupport::flood::familyName(rule).toUtf8() + "'s rule";
            QTest::newRow(name.constData()) << pacing::profileOf(Family::Unknown) << rule << true;
        }
        // The rule bites: lines alone are not enough for ircu.
        QTest::newRow("4 at once then 1 a second, ircu's rule")
            << pacing::fixedProfile(4, 1000) << Rule::Ircu << false;
        QTest::newRow("hybrid, ircu's rule")
            << pacing::profileOf(Family::Hybrid) << Rule::Ircu << false;
        QTest::newRow("unpaced, hybrid's rule")
            << pacing::fixedProfile(4, 0) << Rule::Hybrid << false;
    }

    void profileAgainstRule()
    {
        QFETCH(pacing::Profile, profile);
        QFETCH(Rule, rule);
        QFETCH(bool, kept);

        FakeClock fake;
        pacing::Allowance allowance(profile, fake.clock());
        const std::unique_ptr<testsupport::flood::Model> server =
            testsupport::flood::makeModel(rule, 0);
        testsupport::flood::TargetRule bob(rule);
        QList<QByteArray> parsed;
        int throttled = 0;
        auto deliver = [&](const QByteArray &line) { server->receive(line, fake.now); };
        auto parse = [&] {
            for (const QByteArray &line : server->parse(fake.now)) {
                if (line.startsWith("PRIVMSG") && !bob.accept(fake.now))
                    ++throttled;
                else
                    parsed << line;
            }
        };

        const QList<QByteArray> registration = {"CAP LS 302\r\n", "NICK alice\r\n",
                                                "USER gridwick 0 * :IRC Gridwick\r\n",
                                                "CAP END\r\n"};
        for (const QByteArray &line : registration) {
            deliver(line);
            allowance.charge(line.size());
        }
        parse();
        server->registered(fake.now);

        outbound::Queue queue;
        QList<QByteArray> expected;
        const outbound::Unit chat =
            unit(QStringLiteral("MESSAGE"), QString(2000, QLatin1Char('w')));
        queue.push(chat);
        for (int i = 0; i < 30; ++i)
            queue.push(unit(QStringLiteral("GAME"),
                            i % 10 == 0 ? QStringLiteral("START") : QStringLiteral("TSC")));
        // What the server gets, in the queue's order (the moves ahead of the chat).
        pacing::Allowance free(pacing::fixedProfile(1, 0), [] { return qint64(0); });
        outbound::Queue order = queue;
        for (const QByteArray &line : order.takeDue(free)) {
            QByteArray bare = line;
            bare.chop(2);
            expected << bare;
        }

        while (fake.now < 600000 && !server->dropped() &&
               (!queue.isEmpty() || server->waitingBytes())) {
            for (const QByteArray &line : queue.takeDue(allowance))
                deliver(line);
            parse();
            fake.now += 50;
        }
        parse();
        const bool wasKept = !server->dropped() && throttled == 0 && queue.isEmpty();
        QVERIFY2(wasKept == kept,
                 qPrintable(QStringLiteral("dropped: %1, throttled: %2, at %3 ms")
                                .arg(server->dropped().value_or(QStringLiteral("no")))
                                .arg(throttled)
                                .arg(fake.now)));
        if (kept)
            QCOMPARE(parsed.mid(registration.size()), expected);
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TestPacing)
#include "tst_pacing.moc"
