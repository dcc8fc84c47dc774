/*
 * Checks how botoptions::parse turns a command line into bot settings, held in brain, and
 * connection settings, held in irc. Each test appends extra arguments to the same valid base line
 * and parses the result with an environment lookup that finds nothing. Qt Test runs a slot named
 * with _data first and then repeats its partner once per row, so a new case needs only a new row.
 * Success shows as Action::Run and refusal as Action::Fail with an error text.
 */
#include "bot/bot_options.h"

#include <QTest>

using Action = options::Parsed::Action;

namespace {

// Answers nullopt for whatever it is asked, so the machine's real environment cannot change a
// result.
std::optional<QString> noEnv(const char *)
{
    return std::nullopt;
}

QStringList L(std::initializer_list<const char *> words)
{
    QStringList out;
    for (const char *w : words)
        out.append(QString::fromLatin1(w));
    return out;
}

// The defaults row parses this list alone and expects Run, so a refusal in refused() comes from
// the appended arguments. The server word is expected to split at the colon into host
// irc.example.net and port 6697.
QStringList base()
{
    return {QStringLiteral("--server"), QStringLiteral("irc.example.net:6697"),
            QStringLiteral("--nick"), QStringLiteral("gwbot")};
}

} // namespace

class TestBotOptions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parsed_data()
    {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("level");
        // QFETCH must name the same type as the column, and each row must stream that type, hence
        // the casts in the rows.
        QTest::addColumn<qsizetype>("sessions");
        QTest::addColumn<qint64>("idleMs");
        QTest::addColumn<qsizetype>("perHost");
        QTest::newRow("defaults") << QStringList{} << int(bot::Level::Good) << qsizetype(50)
                                  << qint64(30 * 60000) << qsizetype(2);
        QTest::newRow("all four") << L({"--level", "perfect", "--max-sessions", "7",
                                        "--idle-minutes", "2", "--max-sessions-per-host", "3"})
                                  << int(bot::Level::Perfect) << qsizetype(7) << qint64(120000)
                                  << qsizetype(3);
        // Covers the --name=value spelling together with accepted limits: 10080 minutes is 7 * 24
        // * 60, one week, or 604800000 ms. refused_data() holds the neighbours 0, 10001 and 10081.
        QTest::newRow("with =") << L({"--level=easy", "--max-sessions=1", "--idle-minutes=10080",
                                      "--max-sessions-per-host=10000"})
                                << int(bot::Level::Easy) << qsizetype(1) << qint64(10080) * 60000
                                << qsizetype(10000);
    }
    void parsed()
    {
        QFETCH(QStringList, extra);
        QFETCH(int, level);
        QFETCH(qsizetype, sessions);
        QFETCH(qint64, idleMs);
        QFETCH(qsizetype, perHost);
        const botoptions::Parsed p = botoptions::parse(base() + extra, noEnv);
        QCOMPARE(p.irc.action, Action::Run);
        QCOMPARE(int(p.brain.level), level);
        QCOMPARE(p.brain.maxSessions, sessions);
        QCOMPARE(p.brain.idleMs, idleMs);
        QCOMPARE(p.brain.maxSessionsPerHost, perHost);
        QCOMPARE(p.irc.irc.host, QStringLiteral("irc.example.net"));
        QCOMPARE(p.irc.irc.port, quint16(6697));
        QCOMPARE(p.irc.irc.nick, QStringLiteral("gwbot"));
    }

    void connectionOptionsPassThrough()
    {
        const botoptions::Parsed p =
            botoptions::parse(base() + L({"--tls", "--line-interval-ms", "250", "--burst", "2",
                                          "--realname", "Grid Bot", "--level", "easy"}),
                              noEnv);
        QCOMPARE(p.irc.action, Action::Run);
        QVERIFY(p.irc.irc.tls);
        QCOMPARE(p.irc.irc.lineIntervalMs, qint64(250));
        QCOMPARE(p.irc.irc.burst, 2);
        QCOMPARE(p.irc.irc.realname, QStringLiteral("Grid Bot"));
        // Without --realname, the bot's own default applies.
        QCOMPARE(botoptions::parse(base(), noEnv).irc.irc.realname,
                 QStringLiteral("IRC Gridwick bot"));
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("extra");
        QTest::newRow("unknown level") << L({"--level", "hard"});
        QTest::newRow("level without value") << L({"--level"});
        QTest::newRow("no sessions") << L({"--max-sessions", "0"});
        QTest::newRow("too many sessions") << L({"--max-sessions", "10001"});
        // Digits followed by other characters must fail rather than be read as 5.
        QTest::newRow("sessions not a number") << L({"--max-sessions", "5x"});
        QTest::newRow("no sessions per host") << L({"--max-sessions-per-host", "0"});
        QTest::newRow("too many per host") << L({"--max-sessions-per-host", "10001"});
        QTest::newRow("idle 0") << L({"--idle-minutes", "0"});
        QTest::newRow("idle past a week") << L({"--idle-minutes", "10081"});
        QTest::newRow("service") << L({"--service", "mIRC"});
        QTest::newRow("no-notify: the bot sends no notices") << L({"--no-notify"});
        QTest::newRow("a password as an argument") << L({"--sasl-password", "secret"});
        QTest::newRow("unknown") << L({"--colour", "red"});
    }
    void refused()
    {
        QFETCH(QStringList, extra);
        const botoptions::Parsed p = botoptions::parse(base() + extra, noEnv);
        QCOMPARE(p.irc.action, Action::Fail);
        QVERIFY(!p.irc.error.isEmpty());
        // Matters for the --sasl-password row: the error must not echo the argument's value.
        QVERIFY(!p.irc.error.contains(QStringLiteral("secret")));
    }
};

QTEST_GUILESS_MAIN(TestBotOptions)
#include "tst_bot_options.moc"
