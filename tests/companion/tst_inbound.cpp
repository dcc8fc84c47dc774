// Inbound: pairing received CTCPs per sender, who counts as a sender, how long a key is held,
// the delivery scheduler for the four receive buffers, the door, and a flood from many
// senders staying within its bounds.
#include "companion/proto/ctcp.h"
#include "companion/proto/inbound.h"
#include "support/test_main.h"

#include <QRandomGenerator>

using inbound::Action;
using inbound::Deliver;
using inbound::Drop;
using inbound::Message;

// Lets Message sit in the QVariant cells of the data tables. Qt then handles QList<Message> by
// itself, which the "messages" columns rely on.
Q_DECLARE_METATYPE(inbound::Message)

namespace {

// Control characters and multi-byte text are written as byte escapes. Where a hex digit follows an
// escape, the rows split the literal, because the escape would otherwise swallow that digit.
QString str(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// A text that ctcp::parse() rejects is a mistake in the test itself, so the run aborts at once
// through qFatal; the optional is read only after that check.
ctcp::Request req(const QString &text)
{
    const std::optional<ctcp::Request> r = ctcp::parse(text);
    if (!r)
        qFatal("not a ctcp request");
    return *r;
}

// Nick and key are read as Latin-1, so a non-ASCII text belongs in the data, which comes in as a
// ready QString.
Message m(const char *nick, const char *key, const QString &data)
{
    return Message{QString::fromLatin1(nick), QString::fromLatin1(key), data};
}

// The number travels in the data, so a test can tell which message came out and in what order;
// schedulerAgainstModel() reads it back with toInt().
Message numbered(int i)
{
    return Message{QStringLiteral("bob"), QStringLiteral("MESSAGE"), QString::number(i)};
}

// Keeps the order of the actions, so comparing the result with a list also checks which message
// went out first. Drops are left out; tests count them with drops().
QList<Deliver> delivers(const QList<Action> &actions)
{
    QList<Deliver> out;
    for (const Action &a : actions) {
        if (const auto *d = std::get_if<Deliver>(&a))
            out.append(*d);
    }
    return out;
}

qsizetype drops(const QList<Action> &actions)
{
    return std::count_if(actions.begin(), actions.end(),
                         [](const Action &a) { return std::holds_alternative<Drop>(a); });
}

} // namespace

// Each test builds its own Pairer, Scheduler or Inbound, so no state passes between tests. Where
// age matters, the clock is a lambda over a local number, and a test moves a minute ahead by
// setting it.
class TestInbound : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // (source, CTCP text) in; the messages paired, and how many requests were dropped.
    void pairing_data()
    {
        // The first bar ends the source, and everything after it is the CTCP text with its \x01
        // delimiters.
        QTest::addColumn<QStringList>("events"); // "source|text"
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<int>("dropped");

        QTest::newRow("pair") << QStringList{str("bob!b@h|\x01GRK GAME\x01"),
                                             str("bob!b@h|\x01GRD TSC\x01")}
                              << QList<Message>{m("bob", "GAME", QStringLiteral("TSC"))} << 0;
        QTest::newRow("GRD without rest")
            << QStringList{str("bob!b@h|\x01GRK ENDS\x01"), str("bob!b@h|\x01GRD\x01")}
            << QList<Message>{m("bob", "ENDS", QString())} << 0;
        QTest::newRow("GRD with empty rest")
            << QStringList{str("bob!b@h|\x01GRK ENDS\x01"), str("bob!b@h|\x01GRD \x01")}
            << QList<Message>{m("bob", "ENDS", QString())} << 0;
        // A request without the closing \x01 still parses. The first blank after GRD separates, so
        // two blanks before the a leave one in the data, and the trailing blanks stay too.
        QTest::newRow("no closing delimiter, blanks kept")
            << QStringList{str("bob!b@h|\x01GRK MESSAGE"), str("bob!b@h|\x01GRD  a  b  ")}
            << QList<Message>{m("bob", "MESSAGE", QStringLiteral(" a  b  "))} << 0;
        QTest::newRow("utf-8 data")
            << QStringList{str("bob!b@h|\x01GRK MESSAGE\x01"),
                           str("bob!b@h|\x01GRD \xc3\xa9t\xc3\xa9\x01")}
            << QList<Message>{m("bob", "MESSAGE", str("\xc3\xa9t\xc3\xa9"))} << 0;
        // A source holds one key at a time. The second GRK pushes MESSAGE out, which is the one
        // drop, and the data then completes GAME.
        QTest::newRow("newer key replaces")
            << QStringList{str("bob!b@h|\x01GRK MESSAGE\x01"), str("bob!b@h|\x01GRK GAME\x01"),
                           str("bob!b@h|\x01GRD TSC\x01")}
            << QList<Message>{m("bob", "GAME", QStringLiteral("TSC"))} << 1;
        QTest::newRow("data without key")
            << QStringList{str("bob!b@h|\x01GRD TSC\x01")} << QList<Message>{} << 1;
        // TSC uses the key up, so MSC finds none and is the one drop. A key kept after use would
        // deliver MSC under GAME as well.
        QTest::newRow("a key completes once")
            << QStringList{str("bob!b@h|\x01GRK GAME\x01"), str("bob!b@h|\x01GRD TSC\x01"),
                           str("bob!b@h|\x01GRD MSC\x01")}
            << QList<Message>{m("bob", "GAME", QStringLiteral("TSC"))} << 1;
        // Messages come out in the order their data arrives and not in the order of the keys:
        // bob's GRK is first, but eve's pair is complete first.
        QTest::newRow("per sender")
            << QStringList{str("bob!b@h|\x01GRK GAME\x01"), str("eve!e@h|\x01GRK MESSAGE\x01"),
                           str("eve!e@h|\x01GRD hi\x01"), str("bob!b@h|\x01GRD TSC\x01")}
            << QList<Message>{m("eve", "MESSAGE", QStringLiteral("hi")),
                              m("bob", "GAME", QStringLiteral("TSC"))}
            << 0;
        QTest::newRow("data from another nick does not complete")
            << QStringList{str("bob!b@h|\x01GRK GAME\x01"), str("eve!e@h|\x01GRD TSC\x01")}
            << QList<Message>{} << 1;
        // We see no QUIT or NICK of others: the same nick later may be someone else.
        QTest::newRow("same nick, another user and host: a new user under a quit one's nick")
            << QStringList{str("peer!p@one.example|\x01GRK GAME\x01"),
                           str("peer!x@two.example|\x01GRD INJECTED\x01")}
            << QList<Message>{} << 1;
        // The whole nick!user@host identifies a sender, so a match in nick and user is not enough.
        QTest::newRow("same nick and user, another host")
            << QStringList{str("peer!p@one.example|\x01GRK GAME\x01"),
                           str("peer!p@two.example|\x01GRD INJECTED\x01")}
            << QList<Message>{} << 1;
        // The stranger's data costs one drop and leaves the held key alone; otherwise anyone using
        // the nick could spoil a pair that is under way.
        QTest::newRow("the first sender's data still completes its own key")
            << QStringList{str("peer!p@one.example|\x01GRK GAME\x01"),
                           str("peer!x@two.example|\x01GRD INJECTED\x01"),
                           str("peer!p@one.example|\x01GRD TSC\x01")}
            << QList<Message>{m("peer", "GAME", QStringLiteral("TSC"))} << 1;
        QTest::newRow("a nick-only source pairs with itself")
            << QStringList{str("bob|\x01GRK GAME\x01"), str("bob|\x01GRD TSC\x01")}
            << QList<Message>{m("bob", "GAME", QStringLiteral("TSC"))} << 0;
        QTest::newRow("source compared exactly")
            << QStringList{str("Bob!b@h|\x01GRK GAME\x01"), str("bob!b@h|\x01GRD TSC\x01")}
            << QList<Message>{} << 1;
        // The lower-case grd is one of the other words: it neither uses up the key nor counts as a
        // drop, so the real GRD after it still completes the pair.
        QTest::newRow("other words ignored, no drop line")
            << QStringList{str("bob!b@h|\x01GRK GAME\x01"), str("bob!b@h|\x01VERSION\x01"),
                           str("bob!b@h|\x01PING 1\x01"), str("bob!b@h|\x01grd x\x01"),
                           str("bob!b@h|\x01GRD TSC\x01")}
            << QList<Message>{m("bob", "GAME", QStringLiteral("TSC"))} << 0;
        // The lower-case grk stores nothing, and the one drop comes from the GRD that then has no
        // key.
        QTest::newRow("key word case matters")
            << QStringList{str("bob!b@h|\x01grk GAME\x01"), str("bob!b@h|\x01GRD TSC\x01")}
            << QList<Message>{} << 1;
    }
    void pairing()
    {
        QFETCH(QStringList, events);
        QFETCH(QList<Message>, messages);
        QFETCH(int, dropped);
        // The clock stands still at 0, so no key goes by age and each drop counted here comes from
        // the pairing rules.
        inbound::Pairer pairer([] { return qint64(0); });
        QList<Message> got;
        // This local count hides the helper drops() within the function. Each reason that
        // receive() appends is one dropped request.
        qsizetype drops = 0;
        for (const QString &event : events) {
            const qsizetype bar = event.indexOf(u'|');
            QStringList reasons;
            const std::optional<Message> message =
                pairer.receive(event.left(bar), req(event.mid(bar + 1)), &reasons);
            if (message)
                got.append(*message);
            drops += reasons.size();
            // No row uses more than two sources, and a source holds at most one key.
            QVERIFY(pairer.unpairedKeys() <= 2);
        }
        QCOMPARE(got, messages);
        QCOMPARE(drops, dropped);
    }

    // A held key waits at least the hold time for its data, then goes with a reason.
    void keyHoldTime_data()
    {
        QTest::addColumn<QStringList>("events"); // "ms|source|text"
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<QStringList>("dropped"); // what each reason says, in order

        QTest::newRow("data a second later")
            << QStringList{str("0|bob!b@h|\x01GRK GAME\x01"), str("1000|bob!b@h|\x01GRD TSC\x01")}
            << QList<Message>{m("bob", "GAME", QStringLiteral("TSC"))} << QStringList();
        // Age is compared with the hold time of 60000 ms: at 59999 the key still pairs, and one
        // millisecond later, in the next row, it has gone.
        QTest::newRow("data just inside the hold time")
            << QStringList{str("0|bob!b@h|\x01GRK GAME\x01"), str("59999|bob!b@h|\x01GRD TSC\x01")}
            << QList<Message>{m("bob", "GAME", QStringLiteral("TSC"))} << QStringList();
        // Old keys are cleared before the request is handled. So the reasons come in this order:
        // first the key is forgotten, then the data finds no key.
        QTest::newRow("data at the hold time: the key has gone")
            << QStringList{str("0|bob!b@h|\x01GRK GAME\x01"), str("60000|bob!b@h|\x01GRD TSC\x01")}
            << QList<Message>{}
            << QStringList{
                   QStringLiteral("key GAME from bob!b@h forgotten: no data for it within 60 s"),
                   QStringLiteral("data from bob!b@h without a key")};
        // Nothing runs on a timer; receive() is what clears old keys, and it clears those of other
        // sources too. Here eve's GRK at 70000 removes bob's key from 0.
        QTest::newRow("an old key goes when anyone's request comes")
            << QStringList{str("0|bob!b@h|\x01GRK GAME\x01"),
                           str("70000|eve!e@h|\x01GRK MESSAGE\x01"),
                           str("70001|eve!e@h|\x01GRD hi\x01")}
            << QList<Message>{m("eve", "MESSAGE", QStringLiteral("hi"))}
            << QStringList{QStringLiteral("key GAME from bob!b@h forgotten")};
        // At 100000 the second key is 100000 - 50000 = 50000 ms old and still pairs. Counted from
        // the first GRK it would be 100000 ms old and gone.
        QTest::newRow("a renewed key counts from its own GRK")
            << QStringList{str("0|bob!b@h|\x01GRK GAME\x01"),
                           str("50000|bob!b@h|\x01GRK MESSAGE\x01"),
                           str("100000|bob!b@h|\x01GRD hi\x01")}
            << QList<Message>{m("bob", "MESSAGE", QStringLiteral("hi"))}
            << QStringList{QStringLiteral("key GAME from bob!b@h replaced")};
        // The key has the form of QString::arg() placeholders. If the reason were filled in by one
        // arg() call after another, a later call could replace the %1 or %3 inside the key.
        QTest::newRow("a key that looks like a placeholder stays as sent")
            << QStringList{str("0|bob!b@h|\x01GRK %1%3\x01"), str("60000|bob!b@h|\x01GRK GAME\x01")}
            << QList<Message>{}
            << QStringList{
                   QStringLiteral("key %1%3 from bob!b@h forgotten: no data for it within 60 s")};
        // The age works out as 0 - 100000, a negative number, which must count as young. Read as
        // an unsigned value it would be huge, and the key would be lost.
        QTest::newRow("a clock that goes back forgets nothing")
            << QStringList{str("100000|bob!b@h|\x01GRK GAME\x01"), str("0|bob!b@h|\x01GRD TSC\x01")}
            << QList<Message>{m("bob", "GAME", QStringLiteral("TSC"))} << QStringList();
    }
    void keyHoldTime()
    {
        QFETCH(QStringList, events);
        QFETCH(QList<Message>, messages);
        QFETCH(QStringList, dropped);
        qint64 now = 0;
        // The lambda holds a reference to now, so setting now before a receive() sets the time of
        // that request; now is declared first and so outlives the pairer.
        inbound::Pairer pairer([&now] { return now; });
        // The rows spell out times such as 59999 and 60000, so they mean what they say only while
        // the default hold time is one minute.
        QCOMPARE(pairer.holdMs(), qint64(60000));
        QList<Message> got;
        QStringList reasons;
        for (const QString &event : events) {
            // This splits at every bar, unlike pairing(), so a row's source and text must not
            // contain one.
            const QStringList parts = event.split(u'|');
            now = parts[0].toLongLong();
            if (const std::optional<Message> message =
                    pairer.receive(parts[1], req(parts[2]), &reasons))
                got.append(*message);
        }
        QCOMPARE(got, messages);
        // The counts are compared first, so the loop below cannot index past the end of reasons. A
        // row may give just a part of a reason, hence contains().
        QCOMPARE(reasons.size(), dropped.size());
        for (qsizetype i = 0; i < dropped.size(); ++i)
            QVERIFY2(reasons[i].contains(dropped[i]), qPrintable(reasons[i]));
    }

    // Only a user's nick, within the server's NICKLEN, can send the game anything.
    void sendersThatAreNotUsers_data()
    {
        // A nickLen of 0 stands for a NICKLEN that is not known; the last two rows show the limit
        // that then applies, 64 characters.
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("nickLen");
        QTest::addColumn<bool>("delivered");

        QTest::newRow("a user") << QStringLiteral("bob!b@host.example") << 0 << true;
        QTest::newRow("a nick alone") << QStringLiteral("bob") << 0 << true;
        // The nick ends at ! or at @, so a source without the user part still gives bob.
        QTest::newRow("nick@host") << QStringLiteral("bob@host") << 0 << true;
        QTest::newRow("specials") << QStringLiteral("[b]o`b_^{|}-9!u@h") << 0 << true;
        // A server name has no ! or @ either, but the dot cannot be part of a nick, which sets it
        // apart from the bare "bob" above.
        QTest::newRow("a server") << QStringLiteral("irc.test") << 0 << false;
        QTest::newRow("no source") << QString() << 0 << false;
        QTest::newRow("empty nick") << QStringLiteral("!u@h") << 0 << false;
        QTest::newRow("empty nick before @") << QStringLiteral("@h") << 0 << false;
        QTest::newRow("a control character") << str("a\x01"
                                                    "b!u@h")
                                             << 0 << false;
        QTest::newRow("ESC") << str("a\x1b[2Jb!u@h") << 0 << false;
        // The length also tests the refusal's wording: the reason must stay under 300 characters,
        // so it cannot quote the whole source.
        QTest::newRow("400 characters")
            << QString(400, u'a') + QStringLiteral("!u@h") << 0 << false;
        QTest::newRow("digit first") << QStringLiteral("9bob!u@h") << 0 << false;
        QTest::newRow("a channel") << QStringLiteral("#games") << 0 << false;
        // Nine letters against a limit of 9 pass, and ten in the next row do not. The limit covers
        // the nick alone, without !u@h.
        QTest::newRow("within NICKLEN") << QStringLiteral("abcdefghi!u@h") << 9 << true;
        QTest::newRow("past NICKLEN") << QStringLiteral("abcdefghij!u@h") << 9 << false;
        QTest::newRow("64 with NICKLEN unknown")
            << QString(64, u'a') + QStringLiteral("!u@h") << 0 << true;
        QTest::newRow("65 with NICKLEN unknown")
            << QString(65, u'a') + QStringLiteral("!u@h") << 0 << false;
    }
    void sendersThatAreNotUsers()
    {
        QFETCH(QString, source);
        QFETCH(int, nickLen);
        QFETCH(bool, delivered);
        inbound::Inbound in([] { return qint64(0); });
        // A key and its data make one full message, so an accepted sender yields one Deliver:
        // nothing else is under way in a new Inbound, and the message goes out at once.
        QList<Action> actions = in.ctcpReceived(source, req(str("\x01GRK GAME\x01")), nickLen);
        actions += in.ctcpReceived(source, req(str("\x01GRD TSC\x01")), nickLen);
        // Other words from anyone are ignored without a line.
        QVERIFY(in.ctcpReceived(source, req(str("\x01VERSION\x01")), nickLen).isEmpty());
        const QList<Deliver> d = delivers(actions);
        QCOMPARE(d.size(), delivered ? 1 : 0);
        if (delivered) {
            QCOMPARE(drops(actions), 0);
            QCOMPARE(d[0].message.key, QStringLiteral("GAME"));
            QCOMPARE(d[0].message.data, QStringLiteral("TSC"));
            // The message carries the nick and not the full source, so the source has to begin
            // with it.
            QVERIFY(source.startsWith(d[0].message.nick));
            return;
        }
        // Key and data are refused one by one, each with its own Drop, and the key is not stored.
        // A refused sender therefore takes up no place among the tracked ones.
        QCOMPARE(drops(actions), 2);
        QCOMPARE(in.trackedSenders(), 0);
        for (const Action &a : actions) {
            // The count of 0 deliveries above means that each action left is a Drop, which
            // std::get needs, as it throws on another alternative.
            const QString reason = std::get<Drop>(a).reason;
            QVERIFY2(reason.contains(QLatin1String("not a user's nick")), qPrintable(reason));
            QVERIFY(reason.size() < 300);
            for (const QChar c : reason)
                QVERIFY2(c.category() != QChar::Other_Control, reason.toUtf8().toHex().constData());
        }
    }

    // Full: a newcomer's key is refused, never a held one within its time; once held keys
    // are old enough to go, there is room again.
    void trackedSendersBounded()
    {
        qint64 now = 0;
        // The second argument is the number of sources the pairer may track. With 3, the places
        // are full after a, b and c.
        inbound::Pairer pairer([&now] { return now; }, 3);
        const QString key = str("\x01GRK GAME\x01");
        const QString data = str("\x01GRD TSC\x01");
        for (const char *source : {"a!u@h", "b!u@h", "c!u@h"})
            pairer.receive(QString::fromLatin1(source), req(key));
        QCOMPARE(pairer.trackedSenders(), 3);
        now = 59999;
        // A renewal takes no new place, so it works while the pairer is full, and it restarts the
        // age of b's key at 59999.
        pairer.receive(QStringLiteral("b!u@h"), req(key)); // a tracked source renews its key
        QStringList reasons;
        pairer.receive(QStringLiteral("d!u@h"), req(key), &reasons);
        QCOMPARE(reasons.size(), 1);
        QVERIFY2(reasons[0].contains(QLatin1String("too many senders")) &&
                     reasons[0].contains(QLatin1String("from d!u@h dropped")),
                 qPrintable(reasons[0]));
        QCOMPARE(pairer.trackedSenders(), 3);
        QVERIFY(!pairer.receive(QStringLiteral("d!u@h"), req(data)));
        // The key of a is 59999 ms old, just within its time, so it pairs and its place becomes
        // free.
        QVERIFY(pairer.receive(QStringLiteral("a!u@h"), req(data)));
        // c's key is now as old as the hold time and goes; b's renewed one stays.
        now = 60000;
        reasons.clear();
        // At 60000 c's key is 60000 ms old and goes, while b's is 1 ms old. The key of e is kept
        // without a reason of its own, and a key alone yields no message, hence nullopt.
        QVERIFY(pairer.receive(QStringLiteral("e!u@h"), req(key), &reasons) == std::nullopt);
        QCOMPARE(reasons.size(), 1);
        QVERIFY2(reasons[0].contains(QLatin1String("from c!u@h forgotten")),
                 qPrintable(reasons[0]));
        QVERIFY(pairer.receive(QStringLiteral("b!u@h"), req(data)));
        QVERIFY(pairer.receive(QStringLiteral("e!u@h"), req(data)));
        // A completed pair gives its place back, so after b and e nothing is tracked.
        QCOMPARE(pairer.trackedSenders(), 0);
        QCOMPARE(pairer.unpairedKeys(), 0);
    }

    void forgetAndRename()
    {
        inbound::Pairer pairer([] { return qint64(0); });
        const QString key = str("\x01GRK GAME\x01");
        const QString data = str("\x01GRD TSC\x01");
        pairer.receive(QStringLiteral("bob!b@h"), req(key));
        pairer.receive(QStringLiteral("eve!e@h"), req(key));
        // Only the nick is passed, yet the key is held under bob!b@h, so forget() has to match on
        // the nick part. It returns one reason for the key it drops, and eve's key stays.
        const QStringList gone = pairer.forget(QStringLiteral("bob"));
        QCOMPARE(gone.size(), 1);
        QVERIFY2(gone[0].contains(QLatin1String("bob!b@h")), qPrintable(gone[0]));
        QVERIFY(!pairer.receive(QStringLiteral("bob!b@h"), req(data)));
        QVERIFY(pairer.receive(QStringLiteral("eve!e@h"), req(data)));

        pairer.receive(QStringLiteral("bob!b@h"), req(key));
        pairer.rename(QStringLiteral("bob"), QStringLiteral("bobby"));
        // The key now belongs to bobby!b@h. Data from the old source finds nothing, and must not
        // use up the moved key, which the next receive() completes.
        QVERIFY(!pairer.receive(QStringLiteral("bob!b@h"), req(data)));
        const std::optional<Message> message =
            pairer.receive(QStringLiteral("bobby!b@h"), req(data));
        QVERIFY(message);
        // The message bears the new nick, though its GRK came in under the old one.
        QCOMPARE(*message, m("bobby", "GAME", QStringLiteral("TSC")));
        QCOMPARE(pairer.trackedSenders(), 0);
    }

    // Every drop line holds text from a peer; no control character of it reaches the
    // terminal as it is.
    void dropReasonsShowControlsVisibly_data()
    {
        // The first field picks the call: "door" sets the door, anything else is the source of a
        // CTCP, so no sender in these rows can be called door.
        QTest::addColumn<QStringList>("events"); // "nick|text", or "door|value"
        QTest::addColumn<QString>("shown");

        // The second GRK is there to cause a drop: it replaces the first key, and the reason
        // quotes that key. The ESC must show as \x1b and the BEL as \x07, with the plain text
        // between them untouched.
        QTest::newRow("a key replaced: ESC and BEL")
            << QStringList{str("bob|\x01GRK \x1b]0;owned\x07\x01"), str("bob|\x01GRK GAME\x01")}
            << QStringLiteral("\\x1b]0;owned\\x07");
        QTest::newRow("a key replaced: C1 CSI") << QStringList{str("bob|\x01GRK a\xc2\x9b"
                                                                   "2J\x01"),
                                                               str("bob|\x01GRK GAME\x01")}
                                                << QStringLiteral("a\\x9b2J");
        QTest::newRow("a key replaced: DEL and CR")
            << QStringList{str("bob|\x01GRK a\x7f\rb\x01"), str("bob|\x01GRK GAME\x01")}
            << QStringLiteral("a\\x7f\\x0db");
        // The door is closed first. The pair still completes, and the drop then names the key of
        // the finished message, so this takes another path to a reason than the rows above.
        QTest::newRow("door closed: the message's key")
            << QStringList{QStringLiteral("door|closed"), str("bob|\x01GRK \x1b[31m\x01"),
                           str("bob|\x01GRD x\x01")}
            << QStringLiteral("\\x1b[31m");
    }
    void dropReasonsShowControlsVisibly()
    {
        QFETCH(QStringList, events);
        QFETCH(QString, shown);
        inbound::Inbound in;
        QStringList reasons;
        for (const QString &event : events) {
            const qsizetype bar = event.indexOf(u'|');
            const QString who = event.left(bar);
            const QList<Action> actions = who == QLatin1String("door")
                                              ? in.setDoor(event.mid(bar + 1))
                                              : in.ctcpReceived(who, req(event.mid(bar + 1)));
            for (const Action &a : actions) {
                if (const auto *d = std::get_if<Drop>(&a))
                    reasons << d->reason;
            }
        }
        // Without this the loop below would pass on an empty list and prove nothing.
        QVERIFY(!reasons.isEmpty());
        for (const QString &reason : std::as_const(reasons)) {
            for (const QChar c : reason)
                QVERIFY2(c.category() != QChar::Other_Control, reason.toUtf8().toHex().constData());
        }
        // Having no raw control character is not enough, since leaving the key out would also
        // pass; the escaped form has to be there.
        QVERIFY2(reasons.join(u'\n').contains(shown), qPrintable(reasons.join(u'\n')));
    }

    // Only we tell the game its nick: a peer's key NICK is refused whatever its data and the
    // door, while keys the game would not take for NICK (another case, a blank) go on to it.
    void aPeersNickKeyIsRefused_data()
    {
        // A null door means that setDoor() is not called at all; the row with eve shows that a
        // door set to the sender's own nick does not let NICK through either.
        QTest::addColumn<QString>("door");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("data");
        QTest::addColumn<bool>("refused");
        const QString eve = QStringLiteral("eve");
        QTest::newRow("NICK eve") << QString() << QStringLiteral("NICK") << eve << true;
        QTest::newRow("NICK, door on the partner") << eve << QStringLiteral("NICK") << eve << true;
        QTest::newRow("NICK alice")
            << QString() << QStringLiteral("NICK") << QStringLiteral("alice") << true;
        QTest::newRow("NICK, empty data")
            << QString() << QStringLiteral("NICK") << QString() << true;
        QTest::newRow("Nick goes on") << QString() << QStringLiteral("Nick") << eve << false;
        // The blank is part of the key, as the text after GRK is kept verbatim, so this key is not
        // equal to NICK.
        QTest::newRow("NICK and a blank goes on")
            << QString() << QStringLiteral("NICK ") << eve << false;
        QTest::newRow("REQUESTS goes on")
            << QString() << QStringLiteral("REQUESTS") << eve << false;
    }
    void aPeersNickKeyIsRefused()
    {
        QFETCH(QString, door);
        QFETCH(QString, key);
        QFETCH(QString, data);
        QFETCH(bool, refused);
        inbound::Inbound in;
        if (!door.isNull())
            in.setDoor(door);
        // The GRK is accepted without an action even when its key is NICK; the refusal comes with
        // the data, when the message is complete.
        QVERIFY(in.ctcpReceived(QStringLiteral("eve!e@h"),
                                req(u'\x01' + QStringLiteral("GRK ") + key + u'\x01'))
                    .isEmpty());
        const QList<Action> actions = in.ctcpReceived(
            QStringLiteral("eve!e@h"), req(u'\x01' + QStringLiteral("GRD ") + data + u'\x01'));
        QCOMPARE(actions.size(), 1);
        if (refused) {
            const auto *drop = std::get_if<Drop>(&actions[0]);
            QVERIFY(drop);
            // The extra parentheses around Message{...} keep the preprocessor from splitting the
            // macro's arguments at the commas inside the braces. The Drop holds the full message,
            // data included.
            QCOMPARE(drop->message, (Message{QStringLiteral("eve"), key, data}));
            QCOMPARE(drop->reason, QStringLiteral("key NICK from eve refused: only this IRC "
                                                  "client tells the game its nick"));
            // A refused message leaves no trace in the scheduler: it neither waits in the queue
            // nor occupies buffer 1.
            QCOMPARE(in.queueLength(), 0);
            QVERIFY(!in.scheduler().busy(1));
        } else {
            QCOMPARE(delivers(actions),
                     (QList<Deliver>{{1, Message{QStringLiteral("eve"), key, data}}}));
        }
        // Our own answer still goes in.
        in.taken(1);
        // Where the peer's message was delivered, it sits in buffer 1, and without the TAKEN just
        // reported our answer would wait behind it. Where it was refused, that TAKEN is a stray
        // report and changes nothing.
        const QList<Deliver> own = delivers(in.nickAnswer(QStringLiteral("alice")));
        QCOMPARE(own.size(), 1);
        QCOMPARE(own[0].message, (Message{QStringLiteral("alice"), QStringLiteral("NICK"),
                                          QStringLiteral("alice")}));
    }

    // With every acknowledgement held, messages start one by one as each DATAn is TAKEN, the
    // fifth waits for a free buffer, and order holds.
    void fifthMessageWaits()
    {
        // Two conditions hold a message back: an earlier one not yet TAKEN, and no free buffer.
        // Messages 2 to 4 meet the first, message 5 the second, and message 6 each in turn.
        inbound::Scheduler s;
        QCOMPARE(delivers(s.peerMessage(numbered(1))), (QList<Deliver>{{1, numbered(1)}}));
        // The next one does not start before DATA1 is TAKEN.
        QVERIFY(s.peerMessage(numbered(2)).isEmpty());
        QVERIFY(s.peerMessage(numbered(3)).isEmpty());
        QCOMPARE(delivers(s.taken(1)), (QList<Deliver>{{2, numbered(2)}}));
        QCOMPARE(delivers(s.taken(2)), (QList<Deliver>{{3, numbered(3)}}));
        // Message 3 is in buffer 3 and not TAKEN yet, so 4 waits although buffer 4 is free.
        QVERIFY(s.peerMessage(numbered(4)).isEmpty());
        QCOMPARE(delivers(s.taken(3)), (QList<Deliver>{{4, numbered(4)}}));
        QVERIFY(s.taken(4).isEmpty());
        // Buffer 4 has been TAKEN, so nothing is under way; 5 waits because no buffer has been
        // acknowledged.
        QVERIFY(s.peerMessage(numbered(5)).isEmpty());
        QVERIFY(s.peerMessage(numbered(6)).isEmpty());
        QCOMPARE(s.queueLength(), 2);
        // TAKEN lets the next message start but does not free the buffer; that needs the ACK.
        for (int n = 1; n <= inbound::kBuffers; ++n)
            QVERIFY(s.busy(n));
        // Buffer 3 frees first: the fifth goes there, the sixth waits for its TAKEN and a
        // free buffer, and then takes the lowest one.
        QCOMPARE(delivers(s.acked(3)), (QList<Deliver>{{3, numbered(5)}}));
        // Buffers 2 and 1 become free here, yet 6 must wait until 5 in buffer 3 is TAKEN. Then
        // both are free, and it goes to 1 and not to 2, which was freed first.
        QVERIFY(s.acked(2).isEmpty());
        QVERIFY(s.acked(1).isEmpty());
        QCOMPARE(delivers(s.taken(3)), (QList<Deliver>{{1, numbered(6)}}));
        QCOMPARE(s.queueLength(), 0);
    }

    void failedDelivery()
    {
        inbound::Scheduler s;
        s.peerMessage(numbered(1));
        s.peerMessage(numbered(2));
        // The game is not running: the message is dropped, the next tries again.
        QList<Action> actions = s.failed(1);
        QCOMPARE(drops(actions), 1);
        // The Drop for message 1 comes first in the list, and message 2 follows into the buffer
        // just freed, again number 1.
        QCOMPARE(std::get<Drop>(actions[0]).message, numbered(1));
        QCOMPARE(delivers(actions), (QList<Deliver>{{1, numbered(2)}}));
        // After TAKEN the game has it: a failure then drops nothing and frees the buffer.
        s.taken(1);
        // Message 2 has been TAKEN by now, so it counts as delivered: reporting it as dropped
        // would be false, but the buffer must still come free.
        actions = s.failed(1);
        QCOMPARE(drops(actions), 0);
        QVERIFY(!s.busy(1));
    }

    void gameGone()
    {
        inbound::Scheduler s;
        // Sets up the three states a message can be in when the game goes: 1 is TAKEN but not
        // acknowledged, 2 is delivered but not TAKEN, and 3 is in the queue.
        s.peerMessage(numbered(1));
        s.taken(1);
        s.peerMessage(numbered(2)); // into buffer 2, not yet TAKEN
        s.peerMessage(numbered(3));
        const QList<Action> actions = s.gameGone();
        QCOMPARE(drops(actions), 1); // only the one the game never held
        // Both buffers are freed and the queue is kept, so message 3 is tried right away in the
        // lowest buffer, 1, which message 1 had held.
        QCOMPARE(delivers(actions), (QList<Deliver>{{1, numbered(3)}}));
        QVERIFY(!s.busy(2));
    }

    void strayReportsAreHarmless()
    {
        inbound::Scheduler s;
        // Buffers are numbered from 1 to kBuffers, so 0, 5 and -1 name none and must not be used
        // as an index. The two calls after them name real buffers that hold nothing.
        QVERIFY(s.taken(0).isEmpty());
        QVERIFY(s.acked(5).isEmpty());
        QVERIFY(s.failed(-1).isEmpty());
        QVERIFY(s.acked(2).isEmpty());
        QVERIFY(s.taken(1).isEmpty());
        QCOMPARE(delivers(s.peerMessage(numbered(1))), (QList<Deliver>{{1, numbered(1)}}));
        // If a TAKEN for any buffer cleared the wait, message 2 would start while the game had not
        // yet taken message 1.
        QVERIFY(s.taken(2).isEmpty()); // the wrong buffer does not let the next one start
        QVERIFY(s.peerMessage(numbered(2)).isEmpty());
        QCOMPARE(delivers(s.taken(1)), (QList<Deliver>{{2, numbered(2)}}));
    }

    void queueBound()
    {
        // The bound of 2 counts waiting messages; the one being delivered is not among them. So 1
        // goes out, 2 and 3 wait, and 4 is dropped: a full queue turns the newest peer message
        // away.
        inbound::Scheduler s(2);
        s.peerMessage(numbered(1)); // delivering
        QCOMPARE(drops(s.peerMessage(numbered(2))), 0);
        QCOMPARE(drops(s.peerMessage(numbered(3))), 0);
        QCOMPARE(drops(s.peerMessage(numbered(4))), 1);
        QCOMPARE(s.queueLength(), 2);
        // Our own NICK answer gets in anyway, in place of the oldest peer message.
        const Message own{QStringLiteral("me"), QStringLiteral("NICK"), QStringLiteral("me")};
        const QList<Action> actions = s.ownMessage(own);
        // A peer's message is turned away when the queue is full, but ours makes room by pushing
        // out number 2, the oldest one waiting. The length stays at 2, with 3 and then our own
        // left.
        QCOMPARE(drops(actions), 1);
        QCOMPARE(std::get<Drop>(actions[0]).message, numbered(2));
        QCOMPARE(s.queueLength(), 2);
        QCOMPARE(delivers(s.taken(1)), (QList<Deliver>{{2, numbered(3)}}));
        // Our answer gets a place but no priority: it goes out after message 3, which was waiting
        // before it.
        QCOMPARE(delivers(s.taken(2)), (QList<Deliver>{{3, own}}));
    }

    void door()
    {
        inbound::Inbound in;
        const QString key = str("\x01GRK GAME\x01");
        const QString data = str("\x01GRD TSC\x01");
        // The source is a bare nick, which counts as a user. The first pair fills buffer 1, which
        // stays without a TAKEN until much further down, so later messages have to wait.
        in.ctcpReceived(QStringLiteral("bob"), req(key));
        QCOMPARE(delivers(in.ctcpReceived(QStringLiteral("bob"), req(data))).size(), 1);
        in.ctcpReceived(QStringLiteral("bob"), req(key));
        in.ctcpReceived(QStringLiteral("bob"), req(data)); // waits for TAKEN
        QCOMPARE(in.queueLength(), 1);

        // Closed: waiting peer messages go, new ones are not delivered, our NICK answer is.
        QList<Action> actions = in.setDoor(QStringLiteral("closed"));
        QCOMPARE(drops(actions), 1);
        QCOMPARE(in.queueLength(), 0);
        in.ctcpReceived(QStringLiteral("bob"), req(key));
        // The pair is still put together while the door is closed; the finished message is then
        // dropped, which gives one reason and no delivery.
        actions = in.ctcpReceived(QStringLiteral("bob"), req(data));
        QCOMPARE(drops(actions), 1);
        QVERIFY(delivers(actions).isEmpty());
        QVERIFY(in.nickAnswer(QStringLiteral("me")).isEmpty()); // queued behind buffer 1
        actions = in.taken(1);
        // Buffer 1 has been TAKEN but not acknowledged, so it is still busy and the answer goes to
        // buffer 2.
        QCOMPARE(delivers(actions),
                 (QList<Deliver>{{2, Message{QStringLiteral("me"), QStringLiteral("NICK"),
                                             QStringLiteral("me")}}}));

        // Each of these values opens the door again, even "eve", which is not the sender's nick.
        // On the first pass the reports free the buffers used above; on later passes they are
        // stray and change nothing.
        for (const QString &value : {QStringLiteral("open"), QString(), QStringLiteral("eve")}) {
            in.setDoor(value);
            in.taken(2);
            in.acked(1);
            in.acked(2);
            in.ctcpReceived(QStringLiteral("bob"), req(key));
            QCOMPARE(delivers(in.ctcpReceived(QStringLiteral("bob"), req(data))).size(), 1);
            in.taken(1);
            in.acked(1);
        }
    }

    // 10,000 CTCPs from 1,000 nicks, the game never answering: every count stays within its
    // bound, and the game still gets the legitimate peer's message once it drains and the
    // flood's keys have had their minute.
    void floodStaysBounded()
    {
        // The clock stays at 0 during the flood, so no key goes by age and the number of tracked
        // senders can climb to its limit.
        qint64 now = 0;
        inbound::Inbound in([&now] { return now; });
        // A fixed seed gives the same sequence on each run, so a failure can be repeated.
        QRandomGenerator rng(4711);
        // Two keys, two kinds of data and two words that are ignored, drawn with equal chance, so
        // keys are stored, replaced, completed and missed in a mixed order.
        const QStringList texts{str("\x01GRK MESSAGE\x01"), str("\x01GRK GAME\x01"),
                                str("\x01GRD x\x01"),       str("\x01GRD \x01"),
                                str("\x01VERSION\x01"),     str("\x01PING 123\x01")};
        qsizetype delivered = 0;
        qsizetype mostTracked = 0;
        for (int i = 0; i < 10000; ++i) {
            const QString nick = QStringLiteral("n%1").arg(rng.bounded(1000));
            const QList<Action> actions =
                in.ctcpReceived(nick, req(texts[rng.bounded(int(texts.size()))]));
            delivered += delivers(actions).size();
            QVERIFY(in.trackedSenders() <= in.pairer().maxSenders());
            // One source holds one key at most, so there cannot be more unpaired keys than tracked
            // senders.
            QVERIFY(in.unpairedKeys() <= in.trackedSenders());
            QVERIFY(in.queueLength() <= in.scheduler().maxQueued());
            mostTracked = std::max(mostTracked, in.trackedSenders());
        }
        QCOMPARE(mostTracked, in.pairer().maxSenders()); // the bound was reached and held
        // The queue has to end exactly full; otherwise the checks against its bound in the loop
        // could pass without the bound ever being reached.
        QCOMPARE(in.queueLength(), in.scheduler().maxQueued());
        QCOMPARE(delivered, 1); // the game took nothing, so only the first one went out

        // The game drains: the queue empties and a new message from the peer gets through.
        for (int round = 0; round < 200 && in.queueLength() > 0; ++round) {
            for (int n = 1; n <= inbound::kBuffers; ++n) {
                in.taken(n);
                in.acked(n);
            }
        }
        QCOMPARE(in.queueLength(), 0);
        // An empty queue does not mean empty buffers: the last messages sent may still lack their
        // TAKEN and ACK. One more pass frees them, so the peer's message can go out at once.
        for (int n = 1; n <= inbound::kBuffers; ++n) {
            in.taken(n);
            in.acked(n);
        }
        // The flood's keys hold every place until they are a minute old; then a new sender's
        // key is kept again.
        now += in.pairer().holdMs();
        // This request also does the clearing: the flood's keys are now as old as the hold time,
        // so they go before the new key looks for a place.
        in.ctcpReceived(QStringLiteral("peer"), req(str("\x01GRK GAME\x01")));
        const QList<Deliver> last =
            delivers(in.ctcpReceived(QStringLiteral("peer"), req(str("\x01GRD TSC\x01"))));
        QCOMPARE(last.size(), 1);
        QCOMPARE(last[0].message, m("peer", "GAME", QStringLiteral("TSC")));
    }

    // Random reports from the game against a model of the rules: messages are delivered in
    // the order accepted, never into a busy buffer, never two before a TAKEN, always the
    // lowest free buffer, and nothing is delivered twice.
    void schedulerAgainstModel()
    {
        QRandomGenerator rng(99);
        // A queue of 8 is small enough to fill up often, so the run covers refused messages as
        // well as delivered ones.
        inbound::Scheduler s(8);
        enum class St
        {
            // Free buffers can receive. Poking means that a message was delivered there and has no
            // TAKEN yet; Taken means that it was TAKEN and its ACK is still due. The last two both
            // count as busy.
            Free,
            Poking,
            Taken
        };
        std::array<St, inbound::kBuffers> model{};
        model.fill(St::Free);
        // nextIn numbers the messages offered, and nextOut is the number expected next at the
        // game. Messages in dropped never arrive, so nextOut steps over them.
        int nextIn = 0;
        int nextOut = 0;
        QList<int> dropped;
        // Compares each action with the model and then brings the model up to date. QVERIFY and
        // QCOMPARE return only from the lambda, so the test itself goes on until
        // currentTestFailed() is asked at the end of the step.
        auto check = [&](const QList<Action> &actions) {
            for (const Action &a : actions) {
                if (const auto *d = std::get_if<Deliver>(&a)) {
                    QVERIFY(d->buffer >= 1 && d->buffer <= inbound::kBuffers);
                    // The model must show the state just before this delivery, so the cases below
                    // change the reported buffer first and call check() afterwards.
                    QCOMPARE(model[d->buffer - 1], St::Free);
                    // Each lower buffer must be in use, otherwise this one was not the lowest
                    // free. A delivery to buffer 3 requires 1 and 2 to be busy.
                    for (int k = 0; k < d->buffer - 1; ++k)
                        QVERIFY(model[k] != St::Free);
                    for (const St st : model)
                        QVERIFY(st != St::Poking);
                    const int number = d->message.data.toInt();
                    // If 7 was delivered and 8 and 9 were dropped at a full queue, nextOut moves
                    // from 8 to 10 before the comparison. A repeated or reordered message then
                    // shows up as a wrong number.
                    while (dropped.contains(nextOut))
                        ++nextOut;
                    QCOMPARE(number, nextOut);
                    ++nextOut;
                    model[d->buffer - 1] = St::Poking;
                } else {
                    // A drop leaves the buffer states alone; where a failed delivery caused it,
                    // case 4 has already set the buffer to Free.
                    dropped.append(std::get<Drop>(a).message.data.toInt());
                }
            }
        };
        for (int step = 0; step < 20000; ++step) {
            const int n = 1 + rng.bounded(inbound::kBuffers);
            // New messages get two chances in five, and TAKEN and ACK one each, so more comes in
            // than goes out and the queue stays under pressure. A failure comes in about one step
            // of fifty.
            switch (rng.bounded(5)) {
            case 0:
            case 1:
                check(s.peerMessage(numbered(nextIn++)));
                break;
            case 2: {
                const bool wasPoking = model[n - 1] == St::Poking;
                // The change comes before the call because taken() may deliver the next message at
                // once, and check() accepts no Poking buffer at that moment.
                if (wasPoking)
                    model[n - 1] = St::Taken;
                // The call is made even when the buffer was not Poking, so stray TAKEN reports are
                // part of the mix; they must change nothing.
                check(s.taken(n));
                break;
            }
            case 3:
                // An ACK only ever follows a TAKEN on the link.
                if (model[n - 1] == St::Taken) {
                    model[n - 1] = St::Free;
                    check(s.acked(n));
                }
                break;
            case 4:
                if (rng.bounded(10) == 0) {
                    // A failure may hit a buffer in any state. Free is right for each: the message
                    // is dropped if Poking, already with the game if Taken, and there is none if
                    // Free.
                    model[n - 1] = St::Free;
                    check(s.failed(n));
                }
                break;
            }
            QVERIFY(s.queueLength() <= s.maxQueued());
            // Runs after each step, so a buffer that stays busy too long or comes free too early
            // is caught even when no message goes out.
            for (int k = 0; k < inbound::kBuffers; ++k)
                QCOMPARE(s.busy(k + 1), model[k] != St::Free);
            // Stops at the first failing step; going on would bury it under failures that merely
            // follow from it.
            if (QTest::currentTestFailed())
                return;
        }
        // The checks sit on deliveries, so a scheduler that soon got stuck would meet few of them;
        // this makes sure that the run had enough.
        QVERIFY(nextOut > 1000);
    }
};

// As the test class is declared in this .cpp, its moc output has to be included here, below the
// class.
GRIDWICK_TEST_GUILESS_MAIN(TestInbound)
#include "tst_inbound.moc"
