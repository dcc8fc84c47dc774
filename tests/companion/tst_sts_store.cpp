// The STS policy file: its format as read and written, what a server's offer means, and
// the store's updates on disk.

#include "companion/auth/sts_store.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>

class TstStsStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsed_data();
    void parsed();
    void formatReadsBack();
    void offer_data();
    void offer();
    void recordLookupRemove();
    void recordKeepsOtherHostsAndBound();
    void unwritableFolderReported();
    void defaultPath_data();
    void defaultPath();
};

void TstStsStore::parsed_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("expected"); // "host port expires"
    QTest::newRow("one policy") << QByteArray("# comment\nirc.example.net 6697 2000\n")
                                << QStringList{QStringLiteral("irc.example.net 6697 2000")};
    QTest::newRow("no final line end")
        << QByteArray("a.net 6697 2000") << QStringList{QStringLiteral("a.net 6697 2000")};
    QTest::newRow("expired dropped") << QByteArray("a.net 6697 1000\nb.net 7000 1001\n")
                                     << QStringList{QStringLiteral("b.net 7000 1001")};
    QTest::newRow("last line of a host wins") << QByteArray("a.net 6697 5000\na.net 7000 4000\n")
                                              << QStringList{QStringLiteral("a.net 7000 4000")};
    QTest::newRow("later expired line removes the host")
        << QByteArray("a.net 6697 5000\na.net 7000 10\n") << QStringList{};
    QTest::newRow("malformed lines skipped")
        << QByteArray("a.net 6697\nb.net 0 2000\nc.net 65536 2000\nd.net x 2000\n"
                      "e.net 6697 -5\nF.net 6697 2000\ng.net  6697 2000\nh.net 6697 2000 x\n"
                      "i.net 6697 2000\n")
        << QStringList{QStringLiteral("i.net 6697 2000")};
    QTest::newRow("empty") << QByteArray() << QStringList{};
}

void TstStsStore::parsed()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, expected);
    QStringList got;
    for (const sts::Policy &p : sts::parse(text, 1000))
        got << QStringLiteral("%1 %2 %3").arg(p.host).arg(p.port).arg(p.expires);
    QCOMPARE(got, expected);
}

void TstStsStore::formatReadsBack()
{
    const QList<sts::Policy> policies = {{QStringLiteral("irc.example.net"), 6697, 1800000000},
                                         {QStringLiteral("::1"), 7000, 1800000001}};
    const QByteArray text = sts::format(policies);
    QVERIFY(text.startsWith('#'));
    QVERIFY(text.endsWith('\n'));
    QVERIFY(text.contains("\nirc.example.net 6697 1800000000\n::1 7000 1800000001\n"));
    QCOMPARE(sts::parse(text, 0), policies);
}

void TstStsStore::offer_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("port");        // -1: none
    QTest::addColumn<qint64>("duration"); // -1: none
    QTest::newRow("both") << QStringLiteral("port=6697,duration=300") << 6697 << qint64(300);
    QTest::newRow("duration first") << QStringLiteral("duration=0,port=7000") << 7000 << qint64(0);
    QTest::newRow("unknown keys ignored")
        << QStringLiteral("preload,duration=86400,x=y") << -1 << qint64(86400);
    QTest::newRow("port out of range") << QStringLiteral("port=65536") << -1 << qint64(-1);
    QTest::newRow("port zero") << QStringLiteral("port=0") << -1 << qint64(-1);
    QTest::newRow("negative duration") << QStringLiteral("duration=-1") << -1 << qint64(-1);
    QTest::newRow("duration not a number") << QStringLiteral("duration=1d") << -1 << qint64(-1);
    QTest::newRow("huge duration held at a century")
        << QStringLiteral("duration=99999999999999999999") << -1 << qint64(100) * 366 * 24 * 3600;
    QTest::newRow("empty") << QString() << -1 << qint64(-1);
}

void TstStsStore::offer()
{
    QFETCH(QString, value);
    QFETCH(int, port);
    QFETCH(qint64, duration);
    const sts::Offer o = sts::parseOffer(value);
    QCOMPARE(o.port ? int(*o.port) : -1, port);
    QCOMPARE(o.duration ? *o.duration : -1, duration);
}

void TstStsStore::recordLookupRemove()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const sts::Store store(dir.filePath(QStringLiteral("state/gridwick/sts")));
    QString error;
    QVERIFY(!store.lookup(QStringLiteral("irc.example.net"), 1000, &error));
    QVERIFY(error.isEmpty());

    QVERIFY2(store.record(QStringLiteral("IRC.Example.net"), 6697, 300, 1000, &error),
             qPrintable(error));
    const std::optional<sts::Policy> p =
        store.lookup(QStringLiteral("irc.example.NET"), 1000, &error);
    QVERIFY(p);
    QCOMPARE(p->port, quint16(6697));
    QCOMPARE(p->expires, qint64(1300));
    // Held until it expires, and no longer.
    QVERIFY(store.lookup(QStringLiteral("irc.example.net"), 1299, &error));
    QVERIFY(!store.lookup(QStringLiteral("irc.example.net"), 1300, &error));

    // Each connection renews it.
    QVERIFY(store.record(QStringLiteral("irc.example.net"), 6697, 300, 2000, &error));
    QCOMPARE(store.lookup(QStringLiteral("irc.example.net"), 2000, &error)->expires, qint64(2300));

    // No temporary file is left beside it.
    QCOMPARE(
        QDir(dir.filePath(QStringLiteral("state/gridwick"))).entryList(QDir::Files | QDir::Hidden),
        QStringList{QStringLiteral("sts")});

    QVERIFY(store.record(QStringLiteral("irc.example.net"), 6697, 0, 2100, &error));
    QVERIFY(!store.lookup(QStringLiteral("irc.example.net"), 2100, &error));
    QVERIFY(error.isEmpty());
}

void TstStsStore::recordKeepsOtherHostsAndBound()
{
    QTemporaryDir dir;
    const sts::Store store(dir.filePath(QStringLiteral("sts")));
    QString error;
    for (int i = 0; i < sts::kMaxPolicies + 10; ++i)
        QVERIFY(store.record(QStringLiteral("h%1.net").arg(i), 6697, 1000 + i, 0, &error));
    QFile f(store.path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<sts::Policy> all = sts::parse(f.readAll(), 0);
    QCOMPARE(all.size(), sts::kMaxPolicies);
    // Those that last longest stay.
    QVERIFY(store.lookup(QStringLiteral("h%1.net").arg(sts::kMaxPolicies + 9), 0, &error));
    QVERIFY(!store.lookup(QStringLiteral("h0.net"), 0, &error));
    QVERIFY(store.lookup(QStringLiteral("h10.net"), 0, &error));
}

void TstStsStore::unwritableFolderReported()
{
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("file"));
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // A folder that cannot be made, since a file holds its name.
    const sts::Store store(blocker + QStringLiteral("/gridwick/sts"));
    QString error;
    QVERIFY(!store.record(QStringLiteral("a.net"), 6697, 10, 0, &error));
    QVERIFY(!error.isEmpty());
}

void TstStsStore::defaultPath_data()
{
    QTest::addColumn<QString>("xdg"); // "-" for unset
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("XDG_STATE_HOME")
        << QStringLiteral("/s") << QStringLiteral("/h") << QStringLiteral("/s/gridwick/sts");
    QTest::newRow("unset") << QStringLiteral("-") << QStringLiteral("/h")
                           << QStringLiteral("/h/.local/state/gridwick/sts");
    QTest::newRow("relative ignored") << QStringLiteral("rel") << QStringLiteral("/h")
                                      << QStringLiteral("/h/.local/state/gridwick/sts");
    QTest::newRow("nothing known") << QStringLiteral("-") << QStringLiteral("-") << QString();
}

void TstStsStore::defaultPath()
{
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    auto value = [](const QString &v) {
        return v == QLatin1String("-") ? std::nullopt : std::optional<QString>(v);
    };
    QCOMPARE(sts::defaultPath(value(xdg), value(home)), expected);
}

GRIDWICK_TEST_GUILESS_MAIN(TstStsStore)
#include "tst_sts_store.moc"
