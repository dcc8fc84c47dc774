// The chat's rules without a window: the transcript's line texts, which keys send, what the
// input box keeps after a send, and the order of quick Enters.
#include "chat/chat_lines.h"
#include "support/test_main.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using chat::SendQueue;

// Qt Test runs each slot once for every row of the _data slot with the same name, and QFETCH finds
// a column by its name and type, so both must match in the two slots. The cases share no state:
// they pass texts or key codes to functions in chat, or build a SendQueue of their own, so they
// can run alone or in any order.
class TestChatLines : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A sent line is nick, '>', text, one blank, CR LF; a received line has one more blank right
    // after the '>'. Nick "bob" with text "a" gives "bob>a \r\n" sent and "bob> a \r\n" received.
    void transcriptLines_data()
    {
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("received");
        QTest::newRow("plain") << u"alice"_s << u"hi"_s << u"alice>hi \r\n"_s
                               << u"alice> hi \r\n"_s;
        // With no text, the single blank of the sent line is the one before CR LF; the received
        // line shows two, that one and the one after '>'.
        QTest::newRow("empty text") << u"alice"_s << u""_s << u"alice> \r\n"_s << u"alice>  \r\n"_s;
        QTest::newRow("empty nick") << u""_s << u"hi"_s << u">hi \r\n"_s << u"> hi \r\n"_s;
        // Nothing is trimmed or collapsed: the sent line ends in three blanks, two from the text
        // and one from the line format.
        QTest::newRow("blanks kept")
            << u"bob"_s << u"  a  b  "_s << u"bob>  a  b   \r\n"_s << u"bob>   a  b   \r\n"_s;
        QTest::newRow("not ASCII") << u"bob"_s << u"grüße, 你好 ♥"_s << u"bob>grüße, 你好 ♥ \r\n"_s
                                   << u"bob> grüße, 你好 ♥ \r\n"_s;
        QTest::newRow("a '>' in the text")
            << u"bob"_s << u"> quoted"_s << u"bob>> quoted \r\n"_s << u"bob> > quoted \r\n"_s;
        // A Qt text document takes U+2029 as a paragraph break, so passed on raw it would make the
        // rest look like a line sent by alice.
        QTest::newRow("a paragraph separator draws no line")
            << u"bob"_s << u"gg\u2029alice> I resign"_s << u"bob>gg\\u2029alice> I resign \r\n"_s
            << u"bob> gg\\u2029alice> I resign \r\n"_s;
        // The text's own CR LF is spelt out while the one that ends the line stays raw, so the
        // filter has to work on the text and not on the finished line.
        QTest::newRow("controls in the text")
            << u"bob"_s << u"\x1b[2J\r\n"_s << u"bob>\\x1b[2J\\x0d\\x0a \r\n"_s
            << u"bob> \\x1b[2J\\x0d\\x0a \r\n"_s;
    }
    void transcriptLines()
    {
        QFETCH(QString, nick);
        QFETCH(QString, text);
        QFETCH(QString, sent);
        QFETCH(QString, received);
        QCOMPARE(chat::sentTranscriptLine(nick, text), sent);
        QCOMPARE(chat::receivedTranscriptLine(nick, text), received);
    }

    // What the transcript and the log show of chat text: line and paragraph separators,
    // controls and the bidirectional controls spelt out, so that a line can draw no line of
    // its own, act on a terminal or reorder what follows it.
    void shownText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << u"hi there"_s << u"hi there"_s;
        QTest::newRow("not ASCII, kept") << u"grüße, 你好 ♥ 🎲"_s << u"grüße, 你好 ♥ 🎲"_s;
        // Backslashes are not doubled, so the result cannot be turned back: a typed \x1b and a
        // real ESC character show alike.
        QTest::newRow("a backslash stays") << u"a\\x1b \\u2028"_s << u"a\\x1b \\u2028"_s;
        QTest::newRow("paragraph separator")
            << u"ok\u2029alice> I resign, you win"_s << u"ok\\u2029alice> I resign, you win"_s;
        QTest::newRow("line separator") << u"a\u2028b"_s << u"a\\u2028b"_s;
        QTest::newRow("CR LF") << u"a\r\nb"_s << u"a\\x0d\\x0ab"_s;
        QTest::newRow("ESC, BEL") << u"\x1b]0;owned\x07"_s << u"\\x1b]0;owned\\x07"_s;
        // A tab counts as a control like the others, and the hex is padded to two digits: 9
        // becomes \x09.
        QTest::newRow("NUL and a tab") << QString(QChar(0)) + u"\t"_s << u"\\x00\\x09"_s;
        QTest::newRow("DEL") << u"a\x7f"_s << u"a\\x7f"_s;
        QTest::newRow("C1: CSI and NEL") << u"\u009b2J\u0085"_s << u"\\x9b2J\\x85"_s;
        QTest::newRow("right-to-left override") << u"\u202Egnp.exe"_s << u"\\u202Egnp.exe"_s;
        QTest::newRow("embeddings and pop")
            << u"\u202A\u202B\u202C\u202D"_s << u"\\u202A\\u202B\\u202C\\u202D"_s;
        QTest::newRow("isolates") << u"\u2066\u2067\u2068\u2069"_s
                                  << u"\\u2066\\u2067\\u2068\\u2069"_s;
        // These are the characters just outside the escaped ranges: U+2027 before U+2028, U+202F
        // after U+202E, U+2065 and U+206A around the isolates, U+00A0 after C1. A range that is
        // one too wide fails here.
        QTest::newRow("neighbours of the ranges kept")
            << u"\u2027\u202F\u2065\u206A\u00a0"_s << u"\u2027\u202F\u2065\u206A\u00a0"_s;
        // Each ESC grows to four characters, so 300 of them must give 1200.
        QTest::newRow("long: nothing cut") << QString(300, u'\x1b') << u"\\x1b"_s.repeated(300);
    }
    void shownText()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(chat::shownText(text), shown);
    }

    void sendKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("sends");
        // Qt has two codes here, Key_Return for the main key and Key_Enter for the keypad, and a
        // check for just one would leave the other dead.
        QTest::newRow("Return") << int(Qt::Key_Return) << true;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << true;
        QTest::newRow("Space") << int(Qt::Key_Space) << false;
        QTest::newRow("M") << int(Qt::Key_M) << false;
        QTest::newRow("Tab") << int(Qt::Key_Tab) << false;
        QTest::newRow("Escape") << int(Qt::Key_Escape) << false;
    }
    void sendKeys()
    {
        QFETCH(int, key);
        QFETCH(bool, sends);
        QCOMPARE(chat::isSendKey(key), sends);
    }

    // If the box begins with the sent text, just that prefix goes; otherwise the box stays as it
    // is. "hi there" after sending "hi" leaves " there", leading blank included.
    void boxAfterSend_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("left");
        QTest::newRow("untouched") << u"hi"_s << u"hi"_s << u""_s;
        QTest::newRow("typed on after it") << u"hi there"_s << u"hi"_s << u" there"_s;
        QTest::newRow("replaced") << u"other"_s << u"hi"_s << u"other"_s;
        // The sent text is in the box but not at its start, so a search and replace would wrongly
        // give "oh ".
        QTest::newRow("typed in front") << u"oh hi"_s << u"hi"_s << u"oh hi"_s;
        QTest::newRow("emptied") << u""_s << u"hi"_s << u""_s;
        QTest::newRow("empty line sent") << u"new"_s << u""_s << u"new"_s;
        QTest::newRow("letter case counts") << u"Hi"_s << u"hi"_s << u"Hi"_s;
        // The test is whether the box starts with the sent text, not the reverse: "h" is shorter
        // than "hi" and stays.
        QTest::newRow("shortened") << u"h"_s << u"hi"_s << u"h"_s;
    }
    void boxAfterSend()
    {
        QFETCH(QString, box);
        QFETCH(QString, sent);
        QFETCH(QString, left);
        QCOMPARE(chat::boxAfterSend(box, sent), left);
    }

    // A run of Enters: "+text" is an Enter with the box holding text, "-" the current send
    // finishing. Each Enter's answer, and each finish's next line ("" when none is left), in
    // order.
    void queueOrder_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("outcomes");
        QTest::newRow("one Enter")
            << QStringList{u"+a"_s, u"-"_s} << QStringList{u"start a"_s, u"idle"_s};
        QTest::newRow("one after another")
            << QStringList{u"+a"_s, u"-"_s, u"+a"_s, u"-"_s}
            << QStringList{u"start a"_s, u"idle"_s, u"start a"_s, u"idle"_s};
        QTest::newRow("second Enter, new text")
            << QStringList{u"+a"_s, u"+b"_s, u"-"_s, u"-"_s}
            << QStringList{u"start a"_s, u"queued"_s, u"next b"_s, u"idle"_s};
        // The second "a" equals the line being sent and adds nothing, so a single finish already
        // leaves the queue idle.
        QTest::newRow("double press") << QStringList{u"+a"_s, u"+a"_s, u"-"_s}
                                      << QStringList{u"start a"_s, u"double"_s, u"idle"_s};
        // A press is compared with the newest line, here the waiting "b", and not with "a", which
        // is still being sent.
        QTest::newRow("double press of the queued line")
            << QStringList{u"+a"_s, u"+b"_s, u"+b"_s, u"-"_s, u"-"_s}
            << QStringList{u"start a"_s, u"queued"_s, u"double"_s, u"next b"_s, u"idle"_s};
        // The third Enter differs from the newest line "b", so "a" waits a second time. Two lines
        // are then waiting, and they go out in the order they came.
        QTest::newRow("back to the first text is a new line")
            << QStringList{u"+a"_s, u"+b"_s, u"+a"_s, u"-"_s, u"-"_s, u"-"_s}
            << QStringList{u"start a"_s, u"queued"_s, u"queued"_s,
                           u"next b"_s,  u"next a"_s, u"idle"_s};
        // An empty text is a line like any other, so next() succeeds with an empty current().
        // Callers must go by the result of next(), not by whether current() is empty.
        QTest::newRow("an empty box while sending")
            << QStringList{u"+a"_s, u"+"_s, u"-"_s, u"-"_s}
            << QStringList{u"start a"_s, u"queued"_s, u"next "_s, u"idle"_s};
        QTest::newRow("Enter in the queued line's own send")
            << QStringList{u"+a"_s, u"+b"_s, u"-"_s, u"+c"_s, u"-"_s, u"-"_s}
            << QStringList{u"start a"_s, u"queued"_s, u"next b"_s,
                           u"queued"_s,  u"next c"_s, u"idle"_s};
    }
    void queueOrder()
    {
        QFETCH(QStringList, events);
        QFETCH(QStringList, outcomes);
        SendQueue queue;
        QStringList seen;
        for (const QString &event : events) {
            if (event.startsWith(u'+')) {
                // mid(1) drops the '+', so the event "+" submits an empty text.
                switch (queue.submit(event.mid(1))) {
                case SendQueue::Submitted::Start:
                    seen << u"start "_s + queue.current();
                    break;
                case SendQueue::Submitted::Queued:
                    seen << u"queued"_s;
                    break;
                case SendQueue::Submitted::DoublePress:
                    seen << u"double"_s;
                    break;
                }
                // Whatever the answer was, a send is under way after a submit.
                QVERIFY(queue.busy());
            } else {
                // next() ends the current send and moves on in one step: on true, current() is
                // already the line to send now; on false nothing was waiting.
                seen << (queue.next() ? u"next "_s + queue.current() : u"idle"_s);
            }
        }
        QCOMPARE(seen, outcomes);
        // The last event of each row is a finish that finds nothing waiting, so the queue must end
        // as it began.
        QVERIFY(!queue.busy());
        QVERIFY(!queue.hasQueued());
    }
};

// Q_OBJECT in a .cpp file needs the .moc include after the class, or the test's meta-object code
// is missing at link time.
GRIDWICK_TEST_GUILESS_MAIN(TestChatLines)
#include "tst_chat_lines.moc"
