// When gridwick-irc gives a notice of connection trouble, without a client: the events of a
// run in order, and the notices that come of them.
#include "companion/notify/connection_notices.h"
#include "support/test_main.h"

#include <QtTest>

using namespace Qt::StringLiterals;

// Feeds scripted runs of failed attempts and registrations to ConnectionNotices and compares the
// notices it returns with the expected list. Each row is one run against a fresh object, whose
// state carries from event to event and decides whether an event is told or passed over in
// silence.
class TstConnectionNotices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void notices_data()
    {
        // Events: "fail REASON" (an attempt that did not register), "reg NICK" (registered).
        // Notices: "trouble REASON" or "back NICK".
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("notices");
        QTest::newRow("registered at once: nothing")
            << QStringList{u"reg alice"_s} << QStringList{};
        // The later failures stay silent even when their reason changes, so "Host not found" is
        // never told.
        QTest::newRow("the first attempt fails, then the back-off")
            << QStringList{u"fail Connection refused"_s, u"fail Connection refused"_s,
                           u"fail Host not found"_s}
            << QStringList{u"trouble Connection refused"_s};
        QTest::newRow("trouble, then registered")
            << QStringList{u"fail Connection refused"_s, u"fail Connection refused"_s,
                           u"reg alice_"_s}
            << QStringList{u"trouble Connection refused"_s, u"back alice_"_s};
        QTest::newRow("lost after registering: the first failed attempt tells")
            << QStringList{u"reg alice"_s, u"fail Connection refused"_s,
                           u"fail Connection refused"_s, u"reg alice"_s}
            << QStringList{u"trouble Connection refused"_s, u"back alice"_s};
        // "b" is told because the registration before it ended the first run of trouble; "c"
        // belongs to the same run as "b". The second "reg alice" in a row has no trouble to end
        // and gives nothing.
        QTest::newRow("each run of trouble once")
            << QStringList{u"fail a"_s, u"reg alice"_s, u"fail b"_s,
                           u"fail c"_s, u"reg alice"_s, u"reg alice"_s}
            << QStringList{u"trouble a"_s, u"back alice"_s, u"trouble b"_s, u"back alice"_s};
        QTest::newRow("a login refused counts as any failure")
            << QStringList{u"fail SASL authentication failed"_s}
            << QStringList{u"trouble SASL authentication failed"_s};
    }
    void notices()
    {
        QFETCH(QStringList, events);
        QFETCH(QStringList, notices);
        notify::ConnectionNotices rules(u"irc.example.net:6697"_s);
        QStringList seen;
        for (const QString &event : events) {
            // Takes everything after the first blank, so a reason of several words stays whole.
            const QString what = event.section(QLatin1Char(' '), 1);
            const std::optional<notify::Notice> n =
                event.startsWith(u"fail "_s) ? rules.attemptFailed(what) : rules.registered(what);
            if (!n)
                continue;
            QVERIFY2(n->body.contains(u"irc.example.net:6697"_s), qPrintable(n->body));
            QVERIFY2(n->body.contains(what), qPrintable(n->body));
            // The body's wording is left free: it need only name the server and the reason or
            // nick, while the trouble flag tells the kind.
            seen << (n->trouble ? u"trouble "_s : u"back "_s) + what;
        }
        QCOMPARE(seen, notices);
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TstConnectionNotices)
#include "tst_connection_notices.moc"
