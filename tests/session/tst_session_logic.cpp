// The pure parts of the session, without a window: the command lines of the message set, the
// dispatcher's branch choice by state, the transcript notices and the trimming of typed nicks.
#include "platform/trim_blanks.h"
#include "session/dispatcher.h"
#include "session/notices.h"
#include "session/state/handler_guard.h"
#include "session/state/messages.h"
#include "support/test_main.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using messages::Key;

Q_DECLARE_METATYPE(messages::Key)

namespace {

// The branch a row expects: a key word, or "" for none.
QString branchName(const dispatch::Choice &choice)
{
    return choice.branch ? messages::keyWord(*choice.branch) : QString();
}

} // namespace

class TestSessionLogic : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keyLines_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<Key>("key");
        QTest::addColumn<QString>("line");
        QTest::newRow("REQUESTS") << u"bob"_s << Key::REQUESTS << u"/ctcp bob GRK REQUESTS"_s;
        QTest::newRow("ACCEPTS") << u"bob"_s << Key::ACCEPTS << u"/ctcp bob GRK ACCEPTS"_s;
        QTest::newRow("DENIED") << u"bob"_s << Key::DENIED << u"/ctcp bob GRK DENIED"_s;
        QTest::newRow("ENDS") << u"bob"_s << Key::ENDS << u"/ctcp bob GRK ENDS"_s;
        QTest::newRow("MESSAGE") << u"bob"_s << Key::MESSAGE << u"/ctcp bob GRK MESSAGE"_s;
        QTest::newRow("GAME") << u"bob"_s << Key::GAME << u"/ctcp bob GRK GAME"_s;
        QTest::newRow("empty nick: two blanks") << u""_s << Key::GAME << u"/ctcp  GRK GAME"_s;
        QTest::newRow("nick as given") << u"B o"_s << Key::ENDS << u"/ctcp B o GRK ENDS"_s;
    }
    void keyLines()
    {
        QFETCH(QString, peer);
        QFETCH(Key, key);
        QFETCH(QString, line);
        QCOMPARE(messages::keyLine(peer, key), line);
    }

    void dataAndDoorLines_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("line");
        QTest::newRow("own nick") << u"bob"_s << u"alice"_s << u"/ctcp bob GRD alice"_s;
        QTest::newRow("own nick unknown") << u"bob"_s << u""_s << u"/ctcp bob GRD "_s;
        QTest::newRow("both empty") << u""_s << u""_s << u"/ctcp  GRD "_s;
        QTest::newRow("START") << u"bob"_s << messages::kStart << u"/ctcp bob GRD START"_s;
        QTest::newRow("a move") << u"bob"_s << u"TSC"_s << u"/ctcp bob GRD TSC"_s;
        QTest::newRow("chat with blanks, kept whole")
            << u"bob"_s << u" hi  there "_s << u"/ctcp bob GRD  hi  there "_s;
        QTest::newRow("nothing escaped")
            << u"bob"_s << u"a|b \"c\" %x $y"_s << u"/ctcp bob GRD a|b \"c\" %x $y"_s;
    }
    void dataAndDoorLines()
    {
        QFETCH(QString, peer);
        QFETCH(QString, data);
        QFETCH(QString, line);
        QCOMPARE(messages::dataLine(peer, data), line);
    }

    void doorLines_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("line");
        QTest::newRow("open") << messages::kDoorOpen << u"/%grwdoor = open"_s;
        QTest::newRow("closed") << messages::kDoorClosed << u"/%grwdoor = closed"_s;
        QTest::newRow("a nick") << u"bob"_s << u"/%grwdoor = bob"_s;
        QTest::newRow("empty: nothing after the blank") << u""_s << u"/%grwdoor = "_s;
    }
    void doorLines()
    {
        QFETCH(QString, value);
        QFETCH(QString, line);
        QCOMPARE(messages::doorLine(value), line);
    }

    // Rows grouped by state: Idle (no session, no peer), Requesting or Asked (no session,
    // PeerNick bob), Open (session with bob).
    void branchChoice_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("branch");
        QTest::addColumn<bool>("honoured");

        auto row = [](const char *name, bool open, const QString &peer, const QString &nick,
                      const QString &key, const QString &data, const QString &branch,
                      bool honoured) {
            QTest::newRow(name) << open << peer << nick << key << data << branch << honoured;
        };
        const QString none;
        const QString bob = u"bob"_s;
        // Idle
        row("idle: NICK", false, none, u"alice"_s, u"NICK"_s, u"alice"_s, u"NICK"_s, true);
        row("idle: NICK data differs", false, none, u"alice"_s, u"NICK"_s, u"al"_s, u"NICK"_s,
            false);
        row("idle: NICK with a trailing blank", false, none, u"alice"_s, u"NICK "_s, u"alice"_s,
            none, false);
        row("idle: nick in lower case", false, none, u"alice"_s, u"nick"_s, u"alice"_s, none,
            false);
        row("idle: REQUESTS", false, none, bob, u"REQUESTS"_s, bob, u"REQUESTS"_s, true);
        row("idle: REQUESTS data differs", false, none, bob, u"REQUESTS"_s, u"carol"_s,
            u"REQUESTS"_s, false);
        row("idle: REQUESTS data with a blank", false, none, bob, u"REQUESTS"_s, u"bob "_s,
            u"REQUESTS"_s, false);
        row("idle: ACCEPTS", false, none, bob, u"ACCEPTS"_s, bob, u"ACCEPTS"_s, false);
        row("idle: ACCEPTS from an empty nick", false, none, none, u"ACCEPTS"_s, bob, u"ACCEPTS"_s,
            true);
        row("idle: ENDS", false, none, bob, u"ENDS"_s, bob, u"ENDS"_s, false);
        row("idle: MESSAGE", false, none, bob, u"MESSAGE"_s, u"hi"_s, u"MESSAGE"_s, false);
        row("idle: GAME", false, none, bob, u"GAME"_s, u"TSC"_s, u"GAME"_s, false);
        row("idle: unknown key", false, none, bob, u"HELLO"_s, bob, none, false);
        row("idle: empty key", false, none, none, none, none, none, false);
        // Requesting, or asked
        row("peer set: NICK", false, bob, u"alice"_s, u"NICK"_s, u"alice"_s, u"NICK"_s, true);
        row("peer set: REQUESTS from another", false, bob, u"carol"_s, u"REQUESTS"_s, u"carol"_s,
            u"REQUESTS"_s, true);
        row("peer set: ACCEPTS from bob", false, bob, bob, u"ACCEPTS"_s, u"anything"_s,
            u"ACCEPTS"_s, true);
        row("peer set: ACCEPTS from carol", false, bob, u"carol"_s, u"ACCEPTS"_s, u"carol"_s,
            u"ACCEPTS"_s, false);
        row("peer set: ACCEPTS from Bob", false, bob, u"Bob"_s, u"ACCEPTS"_s, u"Bob"_s,
            u"ACCEPTS"_s, false);
        row("peer set: Accepts from bob", false, bob, bob, u"Accepts"_s, bob, none, false);
        row("peer set: DENIED from bob", false, bob, bob, u"DENIED"_s, bob, u"DENIED"_s, true);
        row("peer set: DENIED from carol", false, bob, u"carol"_s, u"DENIED"_s, u"carol"_s,
            u"DENIED"_s, false);
        row("peer set: ENDS from bob", false, bob, bob, u"ENDS"_s, bob, u"ENDS"_s, true);
        row("peer set: ENDS from bob with a blank", false, bob, u"bob "_s, u"ENDS"_s, bob,
            u"ENDS"_s, false);
        row("peer set: MESSAGE from bob", false, bob, bob, u"MESSAGE"_s, u""_s, u"MESSAGE"_s, true);
        row("peer set: GAME from bob", false, bob, bob, u"GAME"_s, u"TSC"_s, u"GAME"_s, true);
        row("peer set: GAME any data", false, bob, bob, u"GAME"_s, u"xyz"_s, u"GAME"_s, true);
        // Open
        row("open: NICK", true, bob, u"alice"_s, u"NICK"_s, u"alice"_s, u"NICK"_s, false);
        row("open: REQUESTS", true, bob, u"carol"_s, u"REQUESTS"_s, u"carol"_s, u"REQUESTS"_s,
            false);
        row("open: REQUESTS from bob", true, bob, bob, u"REQUESTS"_s, bob, u"REQUESTS"_s, false);
        row("open: ACCEPTS from bob", true, bob, bob, u"ACCEPTS"_s, bob, u"ACCEPTS"_s, false);
        row("open: DENIED from bob", true, bob, bob, u"DENIED"_s, bob, u"DENIED"_s, false);
        row("open: ENDS from bob", true, bob, bob, u"ENDS"_s, bob, u"ENDS"_s, true);
        row("open: ENDS from carol", true, bob, u"carol"_s, u"ENDS"_s, u"carol"_s, u"ENDS"_s,
            false);
        row("open: MESSAGE from bob", true, bob, bob, u"MESSAGE"_s, u"hi"_s, u"MESSAGE"_s, true);
        row("open: MESSAGE from BOB", true, bob, u"BOB"_s, u"MESSAGE"_s, u"hi"_s, u"MESSAGE"_s,
            false);
        row("open: GAME from bob", true, bob, bob, u"GAME"_s, u"START"_s, u"GAME"_s, true);
        row("open: GAME from carol", true, bob, u"carol"_s, u"GAME"_s, u"START"_s, u"GAME"_s,
            false);
        row("open: game in lower case", true, bob, bob, u"game"_s, u"START"_s, none, false);
        row("open: key with a leading blank", true, bob, bob, u" GAME"_s, u"START"_s, none, false);
    }
    void branchChoice()
    {
        QFETCH(bool, open);
        QFETCH(QString, peer);
        QFETCH(QString, nick);
        QFETCH(QString, key);
        QFETCH(QString, data);
        QFETCH(QString, branch);
        QFETCH(bool, honoured);
        const dispatch::Choice choice = dispatch::chooseBranch({nick, key, data}, open, peer);
        QCOMPARE(branchName(choice), branch);
        QCOMPARE(choice.honoured, honoured);
    }

    void keysInTheDispatchOrder()
    {
        QStringList words;
        for (Key key : messages::kDispatchOrder)
            words << messages::keyWord(key);
        QCOMPARE(words, (QStringList{u"NICK"_s, u"REQUESTS"_s, u"ACCEPTS"_s, u"DENIED"_s, u"ENDS"_s,
                                     u"MESSAGE"_s, u"GAME"_s}));
    }

    void notices_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("requesting")
            << notices::requesting(u"bob"_s) << u"Requesting Session With: bob\r\n"_s;
        QTest::newRow("starting, a blank before CR LF")
            << notices::starting(u"bob"_s) << u"Starting Session With: bob \r\n"_s;
        QTest::newRow("accepted") << notices::accepted(u"bob"_s)
                                  << u"Session Request Accepted By: bob\r\n"_s;
        QTest::newRow("denied") << notices::denied(u"bob"_s)
                                << u"bob Has Denied you request to begin a session ...\r\n"_s;
        QTest::newRow("ended by the peer")
            << notices::endedByPeer(u"bob"_s) << u"bob Has Ended your session ...\r\n"_s;
        QTest::newRow("closed, a blank first")
            << notices::closedByUser(u"bob"_s) << u" Session With: bob closed.\r\n"_s;
        QTest::newRow("closed, no peer")
            << notices::closedByUser(QString()) << u" Session With:  closed.\r\n"_s;
    }
    void notices()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void trimBlanks_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("nick");
        QTest::newRow("plain") << u"bob"_s << u"bob"_s;
        QTest::newRow("blanks around") << u"   bob  "_s << u"bob"_s;
        QTest::newRow("inner blank kept") << u" b ob "_s << u"b ob"_s;
        QTest::newRow("blanks only") << u"    "_s << u""_s;
        QTest::newRow("empty") << u""_s << u""_s;
        QTest::newRow("a tab is not a blank") << u"\tbob "_s << u"\tbob"_s;
    }
    void trimBlanks()
    {
        QFETCH(QString, typed);
        QFETCH(QString, nick);
        QCOMPARE(platform::trimBlanks(typed), nick);
    }

    void guardIgnoresAnActivationWhileRunningAndClearsOnEveryExit()
    {
        bool running = false;
        int runs = 0;
        std::function<void(bool)> handler = [&](bool leaveEarly) {
            HandlerGuard guard(running);
            if (!guard.entered())
                return;
            ++runs;
            // A second activation from inside a pause of the first.
            handler(false);
            if (leaveEarly)
                return;
            ++runs;
        };
        handler(true);
        QCOMPARE(runs, 1);
        QVERIFY(!running);
        handler(false);
        QCOMPARE(runs, 3);
        QVERIFY(!running);
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TestSessionLogic)
#include "tst_session_logic.moc"
