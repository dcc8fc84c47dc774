// IRC lines and CTCP requests: parsing, formatting and the line reader, as data tables.
#include "companion/proto/ctcp.h"
#include "companion/proto/irc_message.h"
#include "support/test_main.h"

using irc::Message;
using Tags = QList<std::pair<QString, QString>>;

// QTest::addColumn and QFETCH carry table cells through Qt's meta-type system, so a column type of
// our own has to be made known to it. The macro specialises a global template, which is why these
// declarations stay outside the unnamed namespace below.
Q_DECLARE_METATYPE(irc::Message)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Builds the expected value of a parseLine row. The tags come last so that rows without them can
// leave them out; an empty source, written {}, stands for a line without a prefix.
Message msg(const QString &source, const QString &command, const QStringList &params,
            const Tags &tags = {})
{
    Message m;
    m.tags = tags;
    m.source = source;
    m.command = command;
    m.params = params;
    return m;
}

// Takes UTF-8 bytes spelt as hex escapes. QStringLiteral would turn "\xc3\xa9" into two UTF-16
// units, U+00C3 and U+00A9, where this gives the one character U+00E9. It reads up to the first
// NUL, so rows that need a NUL build their string from QChar(0) instead.
QString str(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

// Qt Test runs the private slots as tests. A slot with a _data partner runs once per row of that
// table, and QFETCH picks cells by column name, so the name in addColumn and the variable in
// QFETCH must match. The format and encode tests also feed their output back into the matching
// parser, so a change to one side of the protocol code can fail a test of the other.
class TestIrcMessage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows with ok set list the exact message expected. In the refused rows at the end, Message()
    // just fills the column, since parseLine() compares the fields only when ok is true.
    void parseLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<Message>("expected");

        const QString bob = QStringLiteral("bob!~b@host.example");
        QTest::newRow("privmsg") << QByteArray(":bob!~b@host.example PRIVMSG alice :hi there")
                                 << true
                                 << msg(bob, QStringLiteral("PRIVMSG"),
                                        {QStringLiteral("alice"), QStringLiteral("hi there")});
        // A leading colon marks a source only at the start of the line. Here the colon comes after
        // the command, so it opens the trailing parameter and the source stays empty.
        QTest::newRow("no source")
            << QByteArray("PING :irc.example") << true
            << msg({}, QStringLiteral("PING"), {QStringLiteral("irc.example")});
        QTest::newRow("lower-case command upper-cased")
            << QByteArray("ping token") << true
            << msg({}, QStringLiteral("PING"), {QStringLiteral("token")});
        QTest::newRow("numeric") << QByteArray(":irc.example 001 alice :Welcome") << true
                                 << msg(QStringLiteral("irc.example"), QStringLiteral("001"),
                                        {QStringLiteral("alice"), QStringLiteral("Welcome")});
        // Without a colon-led trailing part the last word is an ordinary parameter, so both forms
        // must end up in the same params list.
        QTest::newRow("middles only") << QByteArray(":s 005 alice NICKLEN=30 CHANTYPES=#") << true
                                      << msg(QStringLiteral("s"), QStringLiteral("005"),
                                             {QStringLiteral("alice"), QStringLiteral("NICKLEN=30"),
                                              QStringLiteral("CHANTYPES=#")});
        // A bare colon still counts as a parameter: params has two entries, the second empty.
        // Dropping it would make this line look like a PRIVMSG without text.
        QTest::newRow("empty trailing") << QByteArray(":bob PRIVMSG alice :") << true
                                        << msg(QStringLiteral("bob"), QStringLiteral("PRIVMSG"),
                                               {QStringLiteral("alice"), QString()});
        // Only the first colon after a blank is markup. From there on the text is taken as it
        // stands: the two leading blanks, the later " :b" and the two closing blanks survive.
        QTest::newRow("trailing keeps blanks and colons")
            << QByteArray(":bob PRIVMSG alice :  a :b  ") << true
            << msg(QStringLiteral("bob"), QStringLiteral("PRIVMSG"),
                   {QStringLiteral("alice"), QStringLiteral("  a :b  ")});
        QTest::newRow("runs of blanks between params")
            << QByteArray(":bob   PRIVMSG  alice   :x") << true
            << msg(QStringLiteral("bob"), QStringLiteral("PRIVMSG"),
                   {QStringLiteral("alice"), QStringLiteral("x")});
        // Allows for a caller that split on LF alone. Only a CR at the end is forgiven; the "CR
        // inside" row below is refused.
        QTest::newRow("trailing CR is dropped")
            << QByteArray("PING x\r") << true
            << msg({}, QStringLiteral("PING"), {QStringLiteral("x")});
        QTest::newRow("ctcp text") << QByteArray(":bob!u@h PRIVMSG alice :\x01GRD \x01") << true
                                   << msg(QStringLiteral("bob!u@h"), QStringLiteral("PRIVMSG"),
                                          {QStringLiteral("alice"), str("\x01GRD \x01")});
        // The colons within the time value must not be mistaken for the start of the source, which
        // begins after the blank that ends the tags. Tags keep their order on the line, as QList
        // compares by position.
        QTest::newRow("tags")
            << QByteArray("@time=2024-01-01T00:00:00Z;msgid=abc :bob PRIVMSG alice :x") << true
            << msg(QStringLiteral("bob"), QStringLiteral("PRIVMSG"),
                   {QStringLiteral("alice"), QStringLiteral("x")},
                   {{QStringLiteral("time"), QStringLiteral("2024-01-01T00:00:00Z")},
                    {QStringLiteral("msgid"), QStringLiteral("abc")}});
        // On the wire the first value is a\:b\sc\\d\re\nf\x. The escapes give, in turn, a
        // semicolon, a blank, a backslash, CR and LF; the unknown \x loses its backslash and
        // leaves x. A tag without "=" and one with nothing after it both compare equal to
        // QString(), because Qt treats null and empty strings as equal.
        QTest::newRow("tag escapes")
            << QByteArray("@k=a\\:b\\sc\\\\d\\re\\nf\\x;flag;+vendor/k= PING y") << true
            << msg({}, QStringLiteral("PING"), {QStringLiteral("y")},
                   {{QStringLiteral("k"), str("a;b c\\d\re\nfx")},
                    {QStringLiteral("flag"), QString()},
                    {QStringLiteral("+vendor/k"), QString()}});
        // The C++ literal holds one backslash, directly before the blank that ends the tags. With
        // no character left to escape it is dropped, and it must not swallow that blank.
        QTest::newRow("tag lone backslash at end dropped")
            << QByteArray("@k=ab\\ PING y") << true
            << msg({}, QStringLiteral("PING"), {QStringLiteral("y")},
                   {{QStringLiteral("k"), QStringLiteral("ab")}});
        // The later value replaces the earlier one in place: k stays first in the list but holds
        // 3, and j follows. Appending the repeat at the end would fail the ordered comparison.
        QTest::newRow("repeated tag: last counts")
            << QByteArray("@k=1;j=2;k=3 PING y") << true
            << msg({}, QStringLiteral("PING"), {QStringLiteral("y")},
                   {{QStringLiteral("k"), QStringLiteral("3")},
                    {QStringLiteral("j"), QStringLiteral("2")}});
        QTest::newRow("utf-8") << QByteArray(":b PRIVMSG a :gr\xc3\xbc\xc3\x9f \xe2\x82\xac")
                               << true
                               << msg(QStringLiteral("b"), QStringLiteral("PRIVMSG"),
                                      {QStringLiteral("a"),
                                       str("gr\xc3\xbc\xc3\x9f \xe2\x82\xac")});
        // 0xfc cannot occur in UTF-8, so the parameter is read as Latin-1, one character per byte:
        // fc and df become U+00FC and U+00DF, the same two letters the row above sends as UTF-8.
        QTest::newRow("latin-1 fallback") << QByteArray(":b PRIVMSG a :gr\xfc\xdf") << true
                                          << msg(QStringLiteral("b"), QStringLiteral("PRIVMSG"),
                                                 {QStringLiteral("a"), str("gr\xc3\xbc\xc3\x9f")});
        // The bytes c3 bc are good UTF-8, but e2 82 is a three-byte sequence lacking its last
        // byte. The fallback covers the whole parameter, not just the bad tail, so four bytes
        // become the four characters U+00C3, U+00BC, U+00E2 and U+0082.
        QTest::newRow("truncated utf-8 falls back for that parameter")
            << QByteArray(":b PRIVMSG a :\xc3\xbc\xe2\x82") << true
            << msg(QStringLiteral("b"), QStringLiteral("PRIVMSG"),
                   {QStringLiteral("a"), str("\xc3\x83\xc2\xbc\xc3\xa2\xc2\x82")});
        // Each part on its own: one part's odd byte leaves the others' UTF-8 alone.
        QTest::newRow("latin-1 source, utf-8 trailing")
            << QByteArray(":n\xff!u@h PRIVMSG a :\xc3\xa9t\xc3\xa9") << true
            << msg(str("n\xc3\xbf!u@h"), QStringLiteral("PRIVMSG"),
                   {QStringLiteral("a"), str("\xc3\xa9t\xc3\xa9")});
        // Both parameters must come out as U+00E9, one from a single Latin-1 byte and one from two
        // UTF-8 bytes. Choosing one encoding for the whole line would turn the trailing part into
        // two characters.
        QTest::newRow("latin-1 middle, utf-8 trailing")
            << QByteArray(":b PRIVMSG \xe9 :\xc3\xa9") << true
            << msg(QStringLiteral("b"), QStringLiteral("PRIVMSG"),
                   {str("\xc3\xa9"), str("\xc3\xa9")});
        QTest::newRow("utf-8 middle, latin-1 trailing")
            << QByteArray(":b PRIVMSG \xc3\xa9 :\xe9") << true
            << msg(QStringLiteral("b"), QStringLiteral("PRIVMSG"),
                   {str("\xc3\xa9"), str("\xc3\xa9")});
        // The choice of encoding goes down to the single tag value: k falls back to Latin-1 and
        // gives U+00FF, while j in the same tag block is still read as UTF-8.
        QTest::newRow("latin-1 tag value, utf-8 elsewhere")
            << QByteArray("@k=\xff;j=\xc3\xa9 :b\xc3\xa9 PRIVMSG a :\xc3\xa9") << true
            << msg(str("b\xc3\xa9"), QStringLiteral("PRIVMSG"),
                   {QStringLiteral("a"), str("\xc3\xa9")},
                   {{QStringLiteral("k"), str("\xc3\xbf")},
                    {QStringLiteral("j"), str("\xc3\xa9")}});
        // The escape stands directly between two multi-byte characters, so unescaping must neither
        // split their bytes nor upset the decoding.
        QTest::newRow("tag value escapes around utf-8")
            << QByteArray("@k=\xc3\xa9\\s\xc3\xa9 PING y") << true
            << msg({}, QStringLiteral("PING"), {QStringLiteral("y")},
                   {{QStringLiteral("k"), str("\xc3\xa9 \xc3\xa9")}});

        // From here on the lines are refused: nothing to parse, no command after the prefix or
        // tags, a command that is neither a word of letters nor three digits, or a control byte
        // that cannot stand inside a line.
        QTest::newRow("empty") << QByteArray() << false << Message();
        QTest::newRow("blanks only") << QByteArray("   ") << false << Message();
        QTest::newRow("source only") << QByteArray(":bob") << false << Message();
        QTest::newRow("tags only") << QByteArray("@a=b") << false << Message();
        QTest::newRow("bad command") << QByteArray(":bob PRIV/MSG x") << false << Message();
        QTest::newRow("two-digit numeric") << QByteArray(":s 01 x") << false << Message();
        // The length is given because QByteArray would otherwise stop at the NUL and the row would
        // test "PRIVMSG a :x", a valid line. The 14 counts the NUL and the y after it.
        QTest::newRow("NUL inside") << QByteArray("PRIVMSG a :x\0y", 14) << false << Message();
        QTest::newRow("CR inside") << QByteArray("PRIVMSG a :x\ry") << false << Message();
    }
    void parseLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, ok);
        QFETCH(Message, expected);
        const std::optional<Message> got = irc::parseLine(line);
        // QCOMPARE leaves the slot on a mismatch, so from here on got holds a message whenever ok
        // is true. Comparing field by field makes a failure name the part that differs.
        QCOMPARE(got.has_value(), ok);
        if (ok) {
            QCOMPARE(got->tags, expected.tags);
            QCOMPARE(got->source, expected.source);
            QCOMPARE(got->command, expected.command);
            QCOMPARE(got->params, expected.params);
        }
    }

    // The nick ends at the first "!" or "@". A source with neither, such as a server name, is
    // returned whole, and an empty source gives an empty nick.
    void nick_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("nick");
        QTest::newRow("full") << QStringLiteral("bob!~b@h") << QStringLiteral("bob");
        QTest::newRow("no user") << QStringLiteral("bob@h") << QStringLiteral("bob");
        QTest::newRow("server") << QStringLiteral("irc.example") << QStringLiteral("irc.example");
        QTest::newRow("none") << QString() << QString();
    }
    void nick()
    {
        QFETCH(QString, source);
        QFETCH(QString, nick);
        Message m;
        m.source = source;
        QCOMPARE(m.nick(), nick);
    }

    // An empty wire cell can stand for "refused" because a line that is written holds at least its
    // CR LF.
    void formatLine_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<QByteArray>("wire"); // empty: refused

        QTest::newRow("no params")
            << QStringLiteral("QUIT") << QStringList() << QByteArray("QUIT\r\n");
        QTest::newRow("plain last") << QStringLiteral("NICK") << QStringList{QStringLiteral("bob")}
                                    << QByteArray("NICK bob\r\n");
        // The last parameter gets a colon when it holds a blank, is empty or itself starts with a
        // colon; "plain last" above and "utf-8" below go without one. In the ":)" row the wire
        // shows two colons, and the parser takes off the first.
        QTest::newRow("blank in last") << QStringLiteral("PRIVMSG")
                                       << QStringList{QStringLiteral("bob"), QStringLiteral("a b")}
                                       << QByteArray("PRIVMSG bob :a b\r\n");
        QTest::newRow("empty last")
            << QStringLiteral("PRIVMSG") << QStringList{QStringLiteral("bob"), QString()}
            << QByteArray("PRIVMSG bob :\r\n");
        QTest::newRow("colon-led last")
            << QStringLiteral("PRIVMSG") << QStringList{QStringLiteral("bob"), QStringLiteral(":)")}
            << QByteArray("PRIVMSG bob ::)\r\n");
        QTest::newRow("ctcp") << QStringLiteral("PRIVMSG")
                              << QStringList{QStringLiteral("bob"), str("\x01GRD \x01")}
                              << QByteArray("PRIVMSG bob :\x01GRD \x01\r\n");
        QTest::newRow("utf-8") << QStringLiteral("PRIVMSG")
                               << QStringList{QStringLiteral("bob"), str("\xe2\x82\xac")}
                               << QByteArray("PRIVMSG bob \xe2\x82\xac\r\n");
        // "PRIVMSG bob " takes 12 bytes and CR LF takes 2, which leaves 498 for the text: 12 + 498
        // + 2 = 512. The limit includes the line ending, and the next row, one byte longer, is
        // refused rather than cut.
        QTest::newRow("exactly 512")
            << QStringLiteral("PRIVMSG") << QStringList{QStringLiteral("bob"), QString(498, u'x')}
            << QByteArray("PRIVMSG bob " + QByteArray(498, 'x') + "\r\n");
        QTest::newRow("513 refused")
            << QStringLiteral("PRIVMSG") << QStringList{QStringLiteral("bob"), QString(499, u'x')}
            << QByteArray();
        // 250 characters of two bytes each make 500 bytes, and 12 + 500 + 2 = 514 is over the
        // limit. Counted in characters the line would come to 264 and pass.
        QTest::newRow("multi-byte counted as bytes")
            << QStringLiteral("PRIVMSG")
            << QStringList{QStringLiteral("bob"), QString(250, QChar(0xe9))} << QByteArray();
        // A CR or LF let through would end the line early, and the receiver would read the rest,
        // here QUIT, as a command of its own. The message is refused as a whole; nothing is
        // stripped or replaced.
        QTest::newRow("CR") << QStringLiteral("PRIVMSG")
                            << QStringList{QStringLiteral("bob"), QStringLiteral("a\rQUIT")}
                            << QByteArray();
        QTest::newRow("LF") << QStringLiteral("PRIVMSG")
                            << QStringList{QStringLiteral("bob"), QStringLiteral("a\nQUIT")}
                            << QByteArray();
        QTest::newRow("NUL") << QStringLiteral("PRIVMSG")
                             << QStringList{QStringLiteral("bob"), QString(QChar(0))}
                             << QByteArray();
        QTest::newRow("LF in middle")
            << QStringLiteral("PRIVMSG")
            << QStringList{QStringLiteral("b\nQUIT"), QStringLiteral("x")} << QByteArray();
        // Only the last parameter can take the colon form. A blank in an earlier one would split
        // it in two, an empty one would vanish among the blanks, and a leading colon would make it
        // swallow everything after it.
        QTest::newRow("blank in middle")
            << QStringLiteral("PRIVMSG")
            << QStringList{QStringLiteral("bob alice"), QStringLiteral("x")} << QByteArray();
        QTest::newRow("empty middle")
            << QStringLiteral("PRIVMSG") << QStringList{QString(), QStringLiteral("x")}
            << QByteArray();
        QTest::newRow("colon-led middle")
            << QStringLiteral("PRIVMSG") << QStringList{QStringLiteral(":bob"), QStringLiteral("x")}
            << QByteArray();
        QTest::newRow("bad command") << QStringLiteral("PRIV MSG") << QStringList() << QByteArray();
        QTest::newRow("empty command") << QString() << QStringList() << QByteArray();
    }
    void formatLine()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, params);
        QFETCH(QByteArray, wire);
        const std::optional<QByteArray> got = irc::formatLine(command, params);
        // For a refused row the test ends at the return below, once this has confirmed that no
        // line was made.
        QCOMPARE(got.has_value(), !wire.isEmpty());
        if (!got)
            return;
        QCOMPARE(*got, wire);
        QVERIFY(got->size() <= irc::kMaxLineBytes);
        // What we write reads back as what we meant.
        const std::optional<Message> back = irc::parseLine(*got);
        QVERIFY(back);
        // parseLine upper-cases the command, so the round trip is compared with the upper-case
        // form. The line goes back with its CR LF still on, which the parser has to take off
        // itself.
        QCOMPARE(back->command, command.toUpper());
        QCOMPARE(back->params, params);
    }

    // Each chunk is one feed() call, so the tables decide where the stream is cut. The entries of
    // dropped are pieces of text that must occur in the matching reason, not the full wording.
    void lineReader_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<qsizetype>("max");
        QTest::addColumn<QByteArrayList>("lines");
        QTest::addColumn<QStringList>("dropped"); // what each drop's reason says, in order

        // The limit is cast because Qt Test checks the type of a cell against its column: a plain
        // int literal does not match qsizetype.
        QTest::newRow("crlf") << QByteArrayList{"PING a\r\nPING b\r\n"} << qsizetype(512)
                              << QByteArrayList{"PING a", "PING b"} << QStringList();
        QTest::newRow("bare lf") << QByteArrayList{"PING a\nPING b\n"} << qsizetype(512)
                                 << QByteArrayList{"PING a", "PING b"} << QStringList();
        // The cuts fall inside a word, between CR and LF, and before a parameter. "PING c" has no
        // LF yet, so it stays in the reader and is not among the expected lines.
        QTest::newRow("split across chunks")
            << QByteArrayList{"PI", "NG a\r", "\nPING", " b\n", "PING c"} << qsizetype(512)
            << QByteArrayList{"PING a", "PING b"} << QStringList();
        QTest::newRow("empty lines kept for the parser to skip")
            << QByteArrayList{"\r\n\nX\n"} << qsizetype(512) << QByteArrayList{"", "", "X"}
            << QStringList();
        // The limit of 8 counts the line without its ending. After the first chunk the reader
        // holds 9 bytes, eight letters and a CR, and must not give up yet, because the LF that
        // follows turns that CR into part of the ending.
        QTest::newRow("exactly max with CR")
            << QByteArrayList{QByteArray(8, 'a') + "\r", "\nok\n"} << qsizetype(8)
            << QByteArrayList{QByteArray(8, 'a'), "ok"} << QStringList();
        QTest::newRow("a run of CRs before LF is not inside")
            << QByteArrayList{"PING a\r\r\n"} << qsizetype(512) << QByteArrayList{"PING a"}
            << QStringList();
        QTest::newRow("over-long in one chunk")
            << QByteArrayList{"ok1\n" + QByteArray(9, 'a') + "\nok2\n"} << qsizetype(8)
            << QByteArrayList{"ok1", "ok2"} << QStringList{QStringLiteral("longer than 8 bytes")};
        // The line grows to 6, 12, 112 and then 114 bytes before its LF. It passes the limit of 8
        // in the second chunk, and the rest must be skipped up to the LF: the closing "dd" is
        // short enough to pass for a line but belongs to the dropped one. The whole makes a single
        // report.
        QTest::newRow("over-long across chunks, never cut in two")
            << QByteArrayList{"ok1\n" + QByteArray(6, 'a'), QByteArray(6, 'b'),
                              QByteArray(100, 'c'), "dd\nok2\n"}
            << qsizetype(8) << QByteArrayList{"ok1", "ok2"}
            << QStringList{QStringLiteral("longer than 8 bytes")};
        QTest::newRow("two over-long")
            << QByteArrayList{QByteArray(20, 'a') + "\n" + QByteArray(20, 'b'), "\nok\n"}
            << qsizetype(8) << QByteArrayList{"ok"}
            << QStringList{QStringLiteral("longer than 8 bytes"),
                           QStringLiteral("longer than 8 bytes")};
        // The reason quotes the dropped line with the NUL spelt as the four characters \x00, so
        // the report can be shown as text. The lines before and after it still come through.
        QTest::newRow("NUL inside")
            << QByteArrayList{"ok1\n" + QByteArray("PRIVMSG a :x\0y", 14) + "\r\nok2\n"}
            << qsizetype(512) << QByteArrayList{"ok1", "ok2"}
            << QStringList{QStringLiteral("holding a NUL dropped: PRIVMSG a :x\\x00y")};
        QTest::newRow("CR inside")
            << QByteArrayList{"ok1\nPRIVMSG a :x\ry\r\nok2\n"} << qsizetype(512)
            << QByteArrayList{"ok1", "ok2"}
            << QStringList{QStringLiteral("holding a CR dropped: PRIVMSG a :x\\x0dy")};
        // Reasons must follow the order of the lines in the stream, whatever the kind of drop.
        // "a", CR, "b" is within the limit of 8, so it is reported for its CR and not for its
        // length.
        QTest::newRow("every kind, in order")
            << QByteArrayList{"a\rb\n" + QByteArray(20, 'x') + "\nok\n" + QByteArray("c\0\n", 3)}
            << qsizetype(8) << QByteArrayList{"ok"}
            << QStringList{QStringLiteral("holding a CR"), QStringLiteral("longer than 8"),
                           QStringLiteral("holding a NUL")};
    }
    void lineReader()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(qsizetype, max);
        QFETCH(QByteArrayList, lines);
        QFETCH(QStringList, dropped);
        irc::LineReader reader(max);
        QByteArrayList got;
        QStringList reasons;
        for (const QByteArray &chunk : chunks) {
            reader.feed(chunk);
            // Drains the reader after every chunk, since one chunk can finish several lines.
            // Dropped reports are collected before the check for an end, because a call that finds
            // no line may still have thrown one away.
            for (;;) {
                const std::optional<QByteArray> line = reader.next();
                reasons += reader.takeDropped();
                if (!line)
                    break;
                got.append(*line);
            }
        }
        QCOMPARE(got, lines);
        // The sizes are compared first, as the loop below indexes reasons by the positions of
        // dropped.
        QCOMPARE(reasons.size(), dropped.size());
        for (qsizetype i = 0; i < dropped.size(); ++i)
            QVERIFY2(reasons[i].contains(dropped[i]), qPrintable(reasons[i]));
        // discarded() is a running total that takeDropped() does not reset, while the list of
        // reasons is emptied by each take. The reports were taken many times in the loop, yet the
        // total still has to match.
        QCOMPARE(reader.discarded(), dropped.size());
        QVERIFY(reader.takeDropped().isEmpty());
    }

    // A peer that never sends LF cannot grow the reader without bound.
    void lineReaderBoundedWithoutLf()
    {
        irc::LineReader reader(512);
        // Feeds 1,000,000 bytes without an LF against a limit of 512. The very first chunk is
        // already too long, and no later call may hand out a piece of it as a line.
        for (int i = 0; i < 1000; ++i) {
            reader.feed(QByteArray(1000, 'x'));
            QVERIFY(!reader.next());
        }
        // The first LF ends the over-long line and is where the reader picks up again; the text
        // after it must arrive intact.
        reader.feed("\nPING ok\n");
        QCOMPARE(reader.next(), std::optional<QByteArray>("PING ok"));
        QCOMPARE(reader.discarded(), qsizetype(1));
        QCOMPARE(reader.takeDropped().size(), 1); // one line, one report
    }

    // The refused rows leave word and rest empty, and ctcpParse() does not compare them.
    void ctcpParse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("rest");

        QTest::newRow("key") << str("\x01GRK GAME\x01") << true << QStringLiteral("GRK")
                             << QStringLiteral("GAME");
        QTest::newRow("no closing")
            << str("\x01GRK GAME") << true << QStringLiteral("GRK") << QStringLiteral("GAME");
        // The first blank ends the word and belongs to neither part. Of the two blanks after GRD
        // one therefore remains at the front of rest, and the blank before the closing delimiter
        // is kept too.
        QTest::newRow("data with blanks")
            << str("\x01GRD  two  blanks \x01") << true << QStringLiteral("GRD")
            << QStringLiteral(" two  blanks ");
        QTest::newRow("data with blanks, no closing")
            << str("\x01GRD  two  blanks ") << true << QStringLiteral("GRD")
            << QStringLiteral(" two  blanks ");
        QTest::newRow("GRD without rest")
            << str("\x01GRD\x01") << true << QStringLiteral("GRD") << QString();
        // With or without the blank, rest is empty, so a parsed request does not tell these two
        // forms apart, though ctcp::encode() writes them differently.
        QTest::newRow("GRD with empty rest")
            << str("\x01GRD \x01") << true << QStringLiteral("GRD") << QString();
        QTest::newRow("GRD without rest, no closing")
            << str("\x01GRD") << true << QStringLiteral("GRD") << QString();
        // The blank after \x01 is needed in the literal as well: a hex escape takes every hex
        // digit that follows, so "\x01b" would be the single character 0x1b.
        QTest::newRow("text after closing ignored")
            << str("\x01GRD a\x01 b") << true << QStringLiteral("GRD") << QStringLiteral("a");
        QTest::newRow("word case kept")
            << str("\x01grk x\x01") << true << QStringLiteral("grk") << QStringLiteral("x");
        QTest::newRow("utf-8 rest") << str("\x01GRD \xc3\xa9t\xc3\xa9\x01") << true
                                    << QStringLiteral("GRD") << str("\xc3\xa9t\xc3\xa9");

        QTest::newRow("plain text") << QStringLiteral("hello") << false << QString() << QString();
        // A request has to start at the first character. A delimiter further on leaves the message
        // ordinary text.
        QTest::newRow("delimiter later")
            << str("hi \x01GRK x\x01") << false << QString() << QString();
        QTest::newRow("empty request") << str("\x01\x01") << false << QString() << QString();
        QTest::newRow("lone delimiter") << str("\x01") << false << QString() << QString();
        QTest::newRow("blank first") << str("\x01 GRK\x01") << false << QString() << QString();
        QTest::newRow("empty") << QString() << false << QString() << QString();
    }
    void ctcpParse()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, word);
        QFETCH(QString, rest);
        const std::optional<ctcp::Request> got = ctcp::parse(text);
        QCOMPARE(got.has_value(), ok);
        if (ok) {
            QCOMPARE(got->word, word);
            QCOMPARE(got->rest, rest);
        }
    }

    // rest has three cases: a value, an empty string and no value at all. std::optional(QString())
    // holds an empty string, while std::optional<QString>() holds nothing; the first writes the
    // separating blank and the second leaves it out.
    void ctcpEncode_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<std::optional<QString>>("rest");
        QTest::addColumn<QString>("text"); // empty: refused

        QTest::newRow("key") << QStringLiteral("GRK") << std::optional(QStringLiteral("GAME"))
                             << str("\x01GRK GAME\x01");
        QTest::newRow("empty rest keeps its blank")
            << QStringLiteral("GRD") << std::optional(QString()) << str("\x01GRD \x01");
        QTest::newRow("absent rest")
            << QStringLiteral("GRD") << std::optional<QString>() << str("\x01GRD\x01");
        // One separating blank is added to the two that open rest, so three follow GRD on the
        // wire. The parser removes one again and gets the original back.
        QTest::newRow("blanks kept")
            << QStringLiteral("GRD") << std::optional(QStringLiteral("  a  b  "))
            << str("\x01GRD   a  b  \x01");

        // Sent as it is, the delimiter would close the request early and the parser would return
        // just "a". Like CR, LF and NUL below, it makes encode() refuse instead of escaping.
        QTest::newRow("delim in rest")
            << QStringLiteral("GRD") << std::optional(str("a\x01 b")) << QString();
        QTest::newRow("CR in rest")
            << QStringLiteral("GRD") << std::optional(QStringLiteral("a\r")) << QString();
        QTest::newRow("LF in rest")
            << QStringLiteral("GRD") << std::optional(QStringLiteral("a\n")) << QString();
        QTest::newRow("NUL in rest")
            << QStringLiteral("GRD") << std::optional(QString(QChar(0))) << QString();
        QTest::newRow("delim in word") << str("GR\x01") << std::optional(QString()) << QString();
        // The parser ends the word at the first blank, so "G R" would come back as the word G with
        // R in its rest.
        QTest::newRow("blank in word")
            << QStringLiteral("G R") << std::optional(QString()) << QString();
        QTest::newRow("empty word") << QString() << std::optional(QStringLiteral("x")) << QString();
    }
    void ctcpEncode()
    {
        QFETCH(QString, word);
        QFETCH(std::optional<QString>, rest);
        QFETCH(QString, text);
        const std::optional<QString> got = ctcp::encode(word, rest);
        QCOMPARE(got.has_value(), !text.isEmpty());
        if (!got)
            return;
        QCOMPARE(*got, text);
        const std::optional<ctcp::Request> back = ctcp::parse(*got);
        QVERIFY(back);
        QCOMPARE(back->word, word);
        // An absent rest reads back as an empty one, so value_or() folds the two cases together
        // for the comparison.
        QCOMPARE(back->rest, rest.value_or(QString()));
    }

    void foldNick_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("case") << QStringLiteral("Alice") << QStringLiteral("aLICE") << true;
        // RFC 1459: []\~ are the upper case of {}|^.
        QTest::newRow("brackets") << QStringLiteral("[a]\\~") << QStringLiteral("{A}|^") << true;
        QTest::newRow("other nicks")
            << QStringLiteral("alice") << QStringLiteral("alice_") << false;
    }
    // Compares two folded nicks with each other and not with a fixed form, so the test does not
    // care whether foldNick() folds up or down.
    void foldNick()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(irc::foldNick(a) == irc::foldNick(b), same);
    }

    // The table fixes what may be shown of a raw line: secrets become four asterisks whatever
    // their length, the CR LF is left off, and the command stays readable.
    void maskedLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("shown");
        QTest::newRow("server password")
            << QByteArray("PASS secret\r\n") << QStringLiteral("PASS ****");
        QTest::newRow("SASL payload, ours") << QByteArray("AUTHENTICATE YWxpY2UAYWxpY2UAcHc=\r\n")
                                            << QStringLiteral("AUTHENTICATE ****");
        // The command has to be found behind the source. A check of the line's first word alone
        // would miss this one and show the payload.
        QTest::newRow("SASL challenge, the server's, with a prefix")
            << QByteArray(":irc.test AUTHENTICATE cj1zYWx0\r\n")
            << QStringLiteral(":irc.test AUTHENTICATE ****");
        // Not everything after AUTHENTICATE is hidden: the mechanism name and the bare "+" of the
        // next row stay visible, so the course of a login can still be followed.
        QTest::newRow("mechanism shown") << QByteArray("AUTHENTICATE SCRAM-SHA-256\r\n")
                                         << QStringLiteral("AUTHENTICATE SCRAM-SHA-256");
        QTest::newRow("empty response shown")
            << QByteArray("AUTHENTICATE +\r\n") << QStringLiteral("AUTHENTICATE +");
        QTest::newRow("control characters spelt")
            << QByteArray(":bob!u@h PRIVMSG alice :\x01GRK GAME\x01\r\n")
            << QStringLiteral(":bob!u@h PRIVMSG alice :\\x01GRK GAME\\x01");
    }
    void maskedLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, shown);
        QCOMPARE(irc::maskedLine(line), shown);
    }
};

// The class is defined in this source file and not in a header, so the code moc generates for
// Q_OBJECT is included at the end, after the class it refers to. Without it the class's
// meta-object would be undefined at link time.
GRIDWICK_TEST_GUILESS_MAIN(TestIrcMessage)
#include "tst_irc_message.moc"
