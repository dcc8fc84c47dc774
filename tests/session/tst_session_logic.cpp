// The pure parts of the session, without a window: the command lines of the message set, the
// dispatcher's branch choice by state, the transcript notices and the trimming of typed nicks.
#include "platform/trim_blanks.h"
#include "session/dispatcher.h"
#include "session/notices.h"
#include "state/handler_guard.h"
#include "state/messages.h"
#include "support/test_main.h"

#include <QtTest>

#include <array>

using namespace Qt::StringLiterals;
using messages::Key;

// Checks the session's text formats and its consent rules by comparing each result with the exact
// string, branch or flag written in a table row. Rows name a session state in words, which
// consentNamed turns into the value that dispatch::chooseBranch judges a message against. Each
// such check looks at two separate answers: which key's branch was picked, and whether the message
// is honoured. One test has no table and drives HandlerGuard through a handler that calls itself.
Q_DECLARE_METATYPE(messages::Key)

namespace {

// The branch a row expects: a key word, or "" for none.
QString branchName(const dispatch::Choice &choice)
{
    // A choice without a branch becomes a null QString. QString comparison treats null and empty
    // as equal, so it matches a row that expects either form.
    return choice.branch ? messages::keyWord(*choice.branch) : QString();
}

// The session states the rows name.
dispatch::Consent consentNamed(const QString &name)
{
    // The rows below fix how the four members are read: session open or not, the current peer, the
    // nick our own request went to, and the nick whose box is open here. An absent request or box
    // is std::nullopt, which is not the same as an empty nick.
    const QString bob = u"bob"_s, carol = u"carol"_s;
    if (name == u"idle"_s)
        return {};
    if (name == u"requesting bob"_s)
        return {false, bob, bob, std::nullopt};
    // The third member holds a value here, an empty nick, so a request counts as being out. With
    // std::nullopt in its place the state would be that of having asked no one.
    if (name == u"requesting nobody"_s) // OK with an empty box in frmREQ
        return {false, QString(), QString(), std::nullopt};
    if (name == u"asked by bob"_s)
        return {false, bob, std::nullopt, bob};
    if (name == u"crossing with bob"_s) // our request to bob out, and bob's box open
        return {false, bob, bob, bob};
    if (name == u"asked by bob, requesting carol"_s)
        return {false, carol, carol, bob};
    // Inside OK or Cancel in bob's box, whose first step makes bob PeerNick.
    if (name == u"answering bob, requesting carol"_s)
        return {false, bob, carol, bob};
    if (name == u"open with bob"_s)
        return {true, bob, std::nullopt, std::nullopt};
    // The peer and the owner of the open box differ, so rows using this state show that bob's
    // pending box gives him no say in the session with carol.
    if (name == u"open with carol, bob's box open"_s)
        return {true, carol, std::nullopt, bob};
    // A misspelt state name in a row stops the whole run here, instead of quietly testing some
    // default state. The call never returns, so no return statement has to follow.
    qFatal("no state named %s", qPrintable(name));
}

} // namespace

// Qt Test finds the tests through the private slots, so a new one must be declared in that
// section. A slot named like another plus _data runs first and fills its table; the plain slot
// then runs once for each row, and its QFETCH names and types must match the columns.
class TestSessionLogic : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keyLines_data()
    {
        QTest::addColumn<QString>("peer");
        // A column of type Key relies on the metatype declaration at the top, since Qt Test stores
        // cell values by metatype.
        QTest::addColumn<Key>("key");
        QTest::addColumn<QString>("line");
        QTest::newRow("REQUESTS") << u"bob"_s << Key::REQUESTS << u"/ctcp bob GRK REQUESTS"_s;
        QTest::newRow("ACCEPTS") << u"bob"_s << Key::ACCEPTS << u"/ctcp bob GRK ACCEPTS"_s;
        QTest::newRow("DENIED") << u"bob"_s << Key::DENIED << u"/ctcp bob GRK DENIED"_s;
        QTest::newRow("ENDS") << u"bob"_s << Key::ENDS << u"/ctcp bob GRK ENDS"_s;
        QTest::newRow("MESSAGE") << u"bob"_s << Key::MESSAGE << u"/ctcp bob GRK MESSAGE"_s;
        QTest::newRow("GAME") << u"bob"_s << Key::GAME << u"/ctcp bob GRK GAME"_s;
        // The blanks on both sides of the nick are fixed parts of the line, so an empty nick
        // leaves them next to each other.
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
        // With empty data the line still ends in the blank after GRD. An editor that strips
        // trailing blanks inside strings would break this row.
        QTest::newRow("own nick unknown") << u"bob"_s << u""_s << u"/ctcp bob GRD "_s;
        QTest::newRow("both empty") << u""_s << u""_s << u"/ctcp  GRD "_s;
        // The expected text is spelled out while the input uses the constant, so this row also
        // pins the value of kStart.
        QTest::newRow("START") << u"bob"_s << messages::kStart << u"/ctcp bob GRD START"_s;
        QTest::newRow("a move") << u"bob"_s << u"TSC"_s << u"/ctcp bob GRD TSC"_s;
        // The data brings its own leading blank, which follows the separator: two blanks after
        // GRD, two between the words and one at the end.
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
        // As with kStart, the literals in this row and the next pin what the two door constants
        // contain.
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

    // Exact comparison of keys, nicks and data, by state (see consentNamed).
    void branchChoice_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("branch");
        QTest::addColumn<bool>("honoured");

        // The arguments follow the column order above. A swap of nick, key and data would still
        // compile, as all three are strings.
        auto row = [](const char *name, const char *state, const QString &nick, const QString &key,
                      const QString &data, const QString &branch, bool honoured) {
            QTest::newRow(name) << QString::fromLatin1(state) << nick << key << data << branch
                                << honoured;
        };
        // Stands for an empty nick, an empty key, empty data or no expected branch, depending on
        // the argument position.
        const QString none;
        const QString bob = u"bob"_s;
        // Idle
        row("idle: NICK", "idle", u"alice"_s, u"NICK"_s, u"alice"_s, u"NICK"_s, true);
        // The key alone picks the branch, so NICK is still reported although "al" is not the
        // sender "alice"; only honoured turns false. An unknown key, by contrast, gives no branch
        // at all.
        row("idle: NICK data differs", "idle", u"alice"_s, u"NICK"_s, u"al"_s, u"NICK"_s, false);
        row("idle: NICK with a trailing blank", "idle", u"alice"_s, u"NICK "_s, u"alice"_s, none,
            false);
        row("idle: nick in lower case", "idle", u"alice"_s, u"nick"_s, u"alice"_s, none, false);
        row("idle: REQUESTS", "idle", bob, u"REQUESTS"_s, bob, u"REQUESTS"_s, true);
        row("idle: REQUESTS data differs", "idle", bob, u"REQUESTS"_s, u"carol"_s, u"REQUESTS"_s,
            false);
        row("idle: REQUESTS data with a blank", "idle", bob, u"REQUESTS"_s, u"bob "_s,
            u"REQUESTS"_s, false);
        // When idle there is no request to answer, and an empty sender must not be taken as
        // matching that absence.
        row("idle: ACCEPTS from an empty nick", "idle", none, u"ACCEPTS"_s, bob, u"ACCEPTS"_s,
            false);
        row("idle: unknown key", "idle", bob, u"HELLO"_s, bob, none, false);
        row("idle: empty key", "idle", none, none, none, none, false);
        // Our own request to bob
        row("requesting: ACCEPTS, its data not read", "requesting bob", bob, u"ACCEPTS"_s,
            u"anything"_s, u"ACCEPTS"_s, true);
        row("requesting: Accepts from bob", "requesting bob", bob, u"Accepts"_s, bob, none, false);
        // The sender "bob " is not the peer "bob": nicks are compared without trimming, even
        // though the data here is right.
        row("requesting: ENDS from bob with a blank", "requesting bob", u"bob "_s, u"ENDS"_s, bob,
            u"ENDS"_s, false);
        row("requesting: MESSAGE, empty", "requesting bob", bob, u"MESSAGE"_s, u""_s, u"MESSAGE"_s,
            true);
        row("requesting: GAME, any data", "requesting bob", bob, u"GAME"_s, u"xyz"_s, u"GAME"_s,
            true);
        // Bob may send REQUESTS while our own request to him is out, but the data must still
        // repeat his nick; being the expected sender is not enough.
        row("requesting: REQUESTS from bob, data differs", "requesting bob", bob, u"REQUESTS"_s,
            u"carol"_s, u"REQUESTS"_s, false);
        // An empty box in frmREQ: the request goes to the empty nick, which no real sender has.
        // A message without a sender comes from nobody: it would open a session with no one.
        row("requesting nobody: ACCEPTS from an empty nick", "requesting nobody", none,
            u"ACCEPTS"_s, none, u"ACCEPTS"_s, false);
        row("requesting nobody: GAME from an empty nick", "requesting nobody", none, u"GAME"_s,
            u"START"_s, u"GAME"_s, false);
        row("requesting nobody: ENDS from an empty nick", "requesting nobody", none, u"ENDS"_s,
            none, u"ENDS"_s, false);
        row("idle: REQUESTS from an empty nick", "idle", none, u"REQUESTS"_s, none, u"REQUESTS"_s,
            false);
        // The same message is honoured when idle. Here a request is already out, though to an
        // empty nick, and bob is not the one it went to.
        row("requesting nobody: REQUESTS", "requesting nobody", bob, u"REQUESTS"_s, bob,
            u"REQUESTS"_s, false);
        // Open
        row("open: MESSAGE from BOB", "open with bob", u"BOB"_s, u"MESSAGE"_s, u"hi"_s,
            u"MESSAGE"_s, false);
        row("open: GAME START", "open with bob", bob, u"GAME"_s, u"START"_s, u"GAME"_s, true);
        row("open: game in lower case", "open with bob", bob, u"game"_s, u"START"_s, none, false);
        row("open: key with a leading blank", "open with bob", bob, u" GAME"_s, u"START"_s, none,
            false);
    }
    void branchChoice()
    {
        QFETCH(QString, state);
        QFETCH(QString, nick);
        QFETCH(QString, key);
        QFETCH(QString, data);
        QFETCH(QString, branch);
        QFETCH(bool, honoured);
        const dispatch::Choice choice =
            dispatch::chooseBranch({nick, key, data}, consentNamed(state));
        QCOMPARE(branchName(choice), branch);
        QCOMPARE(choice.honoured, honoured);
    }

    // Who may send what, state by state: for every key, which of bob (the peer, where there
    // is one), mallory (a stranger) and Bob (bob in other letter case) it is honoured from.
    // The data is the sender's own nick, "hi" for MESSAGE, "TSC" for GAME.
    void whoMaySendWhat_data()
    {
        // These rows vary state, key and sender with well-formed data, while branchChoice covers
        // malformed or mismatched input.
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("from");
        struct Row
        {
            const char *state;
            // NICK REQUESTS ACCEPTS DENIED ENDS MESSAGE GAME, each "" or honoured senders.
            std::array<const char *, 7> from;
        };
        // The order matters: the test collects honoured nicks in the order it tries them, and the
        // two lists are compared element by element.
        const char *all = "bob mallory Bob";
        // Once a request is out, REQUESTS is honoured only from the nick it went to. When bob's
        // box is open and the request went to carol, bob gets nothing but NICK through, and an
        // open session refuses even that.
        const Row rows[] = {
            {"idle", {all, all, "", "", "", "", ""}},
            {"requesting bob", {all, "bob", "bob", "bob", "bob", "bob", "bob"}},
            {"asked by bob", {all, all, "", "", "bob", "bob", ""}},
            {"crossing with bob", {all, "bob", "bob", "bob", "bob", "bob", "bob"}},
            {"asked by bob, requesting carol", {all, "", "", "", "", "", ""}},
            {"answering bob, requesting carol", {all, "", "", "", "", "", ""}},
            {"open with bob", {"", "", "", "", "bob", "bob", "bob"}},
            {"open with carol, bob's box open", {"", "", "", "", "", "", ""}},
        };
        for (const Row &r : rows) {
            // The same k indexes the key order and the from array, so a key added to
            // kDispatchOrder needs a further entry in every row, at the same position.
            // keysInTheDispatchOrder guards the order itself.
            for (size_t k = 0; k < messages::kDispatchOrder.size(); ++k) {
                const QString key = messages::keyWord(messages::kDispatchOrder[k]);
                // Eight states times seven keys make 56 rows. Skipping empty parts turns "" into
                // an empty list; otherwise it would be a list holding one empty string and never
                // equal the result for no honoured sender.
                QTest::addRow("%s: %s", r.state, qPrintable(key))
                    << QString::fromLatin1(r.state) << key
                    << QString::fromLatin1(r.from[k]).split(u' ', Qt::SkipEmptyParts);
            }
        }
    }
    void whoMaySendWhat()
    {
        QFETCH(QString, state);
        QFETCH(QString, key);
        QFETCH(QStringList, from);
        QStringList honoured;
        for (const QString &nick : {u"bob"_s, u"mallory"_s, u"Bob"_s}) {
            // NICK and REQUESTS are honoured only when the data repeats the sender, so each nick
            // sends its own spelling: "Bob" sends "Bob". A fixed nick would make the other senders
            // fail for the wrong reason.
            const QString data = key == u"MESSAGE"_s ? u"hi"_s : key == u"GAME"_s ? u"TSC"_s : nick;
            const dispatch::Choice choice =
                dispatch::chooseBranch({nick, key, data}, consentNamed(state));
            // Checked for refused messages too: the state decides whether a message is honoured,
            // never which branch it belongs to.
            QCOMPARE(branchName(choice), key);
            if (choice.honoured)
                honoured << nick;
        }
        QCOMPARE(honoured, from);
    }

    void keysInTheDispatchOrder()
    {
        QStringList words;
        for (Key key : messages::kDispatchOrder)
            words << messages::keyWord(key);
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE(words, (QStringList{u"NICK"_s, u"REQUESTS"_s, u"ACCEPTS"_s, u"DENIED"_s, u"ENDS"_s,
                                     u"MESSAGE"_s, u"GAME"_s}));
    }

    void notices_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The notices are built here, while the table is filled, and the test slot only compares
        // the strings. The slot named notices does not hide the namespace, because a name before
        // :: is looked up only among namespaces and types.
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
        // Only the space character is trimmed. The tab stays and stops trimming at the front,
        // while the blank at the end still goes.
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
        // The lambda calls itself through this variable, which is captured by reference; an auto
        // variable could not be used inside its own initializer.
        std::function<void(bool)> handler = [&](bool leaveEarly) {
            // The guard lives until the handler returns, by either way out, and works on the flag
            // shared by all the calls.
            HandlerGuard guard(running);
            if (!guard.entered())
                return;
            // Counts calls that got past the guard; the second increment counts those that also
            // reached the end. A nested call that was let in would raise the total, and with false
            // passed each time it would recurse without end.
            ++runs;
            // A second activation from inside a pause of the first.
            handler(false);
            if (leaveEarly)
                return;
            ++runs;
        };
        // Traced: the outer call raises runs to 1, the nested one is turned away, then the early
        // return skips the second increment.
        handler(true);
        QCOMPARE(runs, 1);
        QVERIFY(!running);
        // Adds two, from 1 to 3, which is possible only if the early exit before it released the
        // flag. This call leaves by the normal end, so both exits are covered.
        handler(false);
        QCOMPARE(runs, 3);
        QVERIFY(!running);
    }
};

// The include that follows supplies the moc code for the Q_OBJECT class, which is needed here
// because the class is declared in a .cpp and not in a header.
GRIDWICK_TEST_GUILESS_MAIN(TestSessionLogic)
#include "tst_session_logic.moc"
