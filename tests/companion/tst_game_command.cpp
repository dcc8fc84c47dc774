// The game's command lines: what each form parses to, and every line that must be refused.
#include "companion/proto/game_command.h"
#include "link/printable.h"
#include "support/test_main.h"

using gamecmd::Command;

// QTest keeps the cells of a data table in QVariant, so the variant type has to be known to the
// meta-type system before addColumn<Command> and QFETCH can use it. The macro must stand at global
// scope.
Q_DECLARE_METATYPE(gamecmd::Command)

namespace {

// The input ends at its first NUL, so a row that needs a NUL joins QChar(0) in by hand. Two UTF-8
// bytes such as \xc2\x9b arrive as one character, U+009B.
QString str(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// The rest has three shapes: nullopt when no blank follows the word, an empty string when a blank
// follows with nothing after it, and otherwise the text after that one blank.
Command ctcpCmd(const char *nick, const char *word, std::optional<QString> rest)
{
    return gamecmd::Ctcp{QString::fromLatin1(nick), QString::fromLatin1(word), std::move(rest)};
}

// Only the kind of a refusal is compared; its wording is for people.
Command refused()
{
    // The reason stays empty; parse() compares the variant's index for refusals, so this value is
    // never matched against a real reason.
    return gamecmd::Refused{};
}

} // namespace

class TestGameCommand : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<Command>("expected");

        QTest::newRow("key line") << QStringLiteral("/ctcp bob GRK GAME")
                                  << ctcpCmd("bob", "GRK", QStringLiteral("GAME"));
        QTest::newRow("data line")
            << QStringLiteral("/ctcp bob GRD TSC") << ctcpCmd("bob", "GRD", QStringLiteral("TSC"));
        // One blank ends the word GRD; the second one already belongs to the data, as do the inner
        // run of three and the one at the end. Trimming or joining blanks would change what the
        // other player reads.
        QTest::newRow("data with blanks kept verbatim")
            << QStringLiteral("/ctcp bob GRD  hello   there ")
            << ctcpCmd("bob", "GRD", QStringLiteral(" hello   there "));
        // This row and the next differ by one trailing blank, and std::optional equality keeps
        // them apart: an empty string here, nullopt there.
        QTest::newRow("GRD with empty rest")
            << QStringLiteral("/ctcp bob GRD ") << ctcpCmd("bob", "GRD", QString());
        QTest::newRow("GRD without rest")
            << QStringLiteral("/ctcp bob GRD") << ctcpCmd("bob", "GRD", std::nullopt);
        QTest::newRow("utf-8 data")
            << str("/ctcp bob GRD gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80")
            << ctcpCmd("bob", "GRD", str("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"));
        QTest::newRow("other word passes")
            << QStringLiteral("/ctcp bob PING 1") << ctcpCmd("bob", "PING", QStringLiteral("1"));
        // Digits and the dash are fine after the first character; the rows "digit first" and "dash
        // first" below refuse them at the front. The doubled backslash in the literal is a single
        // one in the nick.
        QTest::newRow("nick with specials")
            << QStringLiteral("/ctcp [a]\\`_^{|}-9 GRK GAME")
            << ctcpCmd("[a]\\`_^{|}-9", "GRK", QStringLiteral("GAME"));
        QTest::newRow("nick query") << QStringLiteral("/grwNICK") << Command(gamecmd::NickQuery{});
        QTest::newRow("door open") << QStringLiteral("/%grwdoor = open")
                                   << Command(gamecmd::SetDoor{QStringLiteral("open")});
        QTest::newRow("door closed") << QStringLiteral("/%grwdoor = closed")
                                     << Command(gamecmd::SetDoor{QStringLiteral("closed")});
        QTest::newRow("door nick") << QStringLiteral("/%grwdoor = bob")
                                   << Command(gamecmd::SetDoor{QStringLiteral("bob")});
        QTest::newRow("door empty")
            << QStringLiteral("/%grwdoor = ") << Command(gamecmd::SetDoor{QString()});
        // The blank after = may be missing only when no value follows: this line gives an empty
        // value, while "/%grwdoor =open" further down is Unknown.
        QTest::newRow("door empty without blank")
            << QStringLiteral("/%grwdoor =") << Command(gamecmd::SetDoor{QString()});

        // Refused: the line is well-formed on the link but must not reach IRC.
        QTest::newRow("empty nick") << QStringLiteral("/ctcp  GRK GAME") << refused();
        // With two blanks after /ctcp, the nick is the empty text between them; the parser must
        // not skip ahead and take GRK or GRD for the nick.
        QTest::newRow("empty nick, data") << QStringLiteral("/ctcp  GRD ") << refused();
        QTest::newRow("nick only") << QStringLiteral("/ctcp bob") << refused();
        QTest::newRow("empty word") << QStringLiteral("/ctcp bob  GAME") << refused();
        QTest::newRow("empty word at end") << QStringLiteral("/ctcp bob ") << refused();
        // CR or LF ends a message in IRC, so if this went out as it is, QUIT would reach the
        // server as a command of its own.
        QTest::newRow("CR in data") << QStringLiteral("/ctcp bob GRD a\rQUIT") << refused();
        QTest::newRow("LF in data") << QStringLiteral("/ctcp bob GRD a\nQUIT :x") << refused();
        QTest::newRow("NUL in data")
            << QStringLiteral("/ctcp bob GRD a") + QChar(0) + QStringLiteral("b") << refused();
        QTest::newRow("CR LF at end") << QStringLiteral("/ctcp bob GRD x\r\n") << refused();
        QTest::newRow("LF in nick query") << QStringLiteral("/grwNICK\n") << refused();
        QTest::newRow("LF in door") << QStringLiteral("/%grwdoor = open\nQUIT") << refused();
        // \x01 is the delimiter that closes a CTCP, so one inside the nick, word or data would end
        // the request early. The four rows try it in data with other text, as the whole data, in
        // the word and in the nick.
        QTest::newRow("\\x01 in data") << str("/ctcp bob GRD a\x01 VERSION") << refused();
        QTest::newRow("\\x01 alone as data") << str("/ctcp bob GRD \x01") << refused();
        QTest::newRow("\\x01 in word") << str("/ctcp bob GR\x01 x") << refused();
        QTest::newRow("\\x01 in nick") << str("/ctcp b\x01 GRK x") << refused();
        // A target led by # or & is a channel, and the request would go to everyone in it instead
        // of to one player.
        QTest::newRow("channel") << QStringLiteral("/ctcp #game GRK GAME") << refused();
        QTest::newRow("local channel") << QStringLiteral("/ctcp &game GRK GAME") << refused();
        QTest::newRow("colon-led") << QStringLiteral("/ctcp :bob GRK GAME") << refused();
        QTest::newRow("digit first") << QStringLiteral("/ctcp 9bob GRK GAME") << refused();
        QTest::newRow("dash first") << QStringLiteral("/ctcp -bob GRK GAME") << refused();
        // A comma separates several targets in IRC, so this one line would address two people.
        QTest::newRow("list") << QStringLiteral("/ctcp bob,carol GRK GAME") << refused();
        QTest::newRow("mask") << QStringLiteral("/ctcp bob* GRK GAME") << refused();
        QTest::newRow("hostmask") << QStringLiteral("/ctcp bob!u@h GRK GAME") << refused();
        QTest::newRow("at") << QStringLiteral("/ctcp bob@h GRK GAME") << refused();
        // The literal is split because a hex escape takes every hex digit after it: unsplit, \xb6
        // and the b would be read as \xb6b. The "C1 CSI in nick" row splits before its 2 for the
        // same reason.
        QTest::newRow("non-ascii nick") << str("/ctcp b\xc3\xb6"
                                               "b GRK GAME")
                                        << refused();
        QTest::newRow("tab in nick") << QStringLiteral("/ctcp bob\tx GRK GAME") << refused();
        QTest::newRow("ESC in nick") << str("/ctcp b\x1b[2Jb GRK GAME") << refused();
        QTest::newRow("C1 CSI in nick") << str("/ctcp b\xc2\x9b"
                                               "2Jb GRK GAME")
                                        << refused();
        // The \x01 in the data is enough to refuse the line; the ESC in the word is there for the
        // check in parse() that a reason has no raw control character, should it quote the word.
        QTest::newRow("ESC in the word of a refused line")
            << str("/ctcp bob G\x1b[2JR \x01") << refused();
        // One character over the bound; nickLengthBound() tests the longest nick that still
        // passes.
        QTest::newRow("nick too long")
            << QStringLiteral("/ctcp %1 GRK GAME").arg(QString(gamecmd::kMaxNickLength + 1, u'a'))
            << refused();

        // Unknown: not one of the game's lines at all.
        QTest::newRow("empty line") << QString() << Command(gamecmd::Unknown{});
        QTest::newRow("other command")
            << QStringLiteral("/msg bob hi") << Command(gamecmd::Unknown{});
        QTest::newRow("raw") << QStringLiteral("/quote QUIT") << Command(gamecmd::Unknown{});
        QTest::newRow("ctcp upper case")
            << QStringLiteral("/CTCP bob GRK GAME") << Command(gamecmd::Unknown{});
        QTest::newRow("ctcp without blank")
            << QStringLiteral("/ctcp") << Command(gamecmd::Unknown{});
        // Extra text after a blank makes the line Unknown, but a bare line feed after /grwNICK is
        // Refused, as the row "LF in nick query" has it.
        QTest::newRow("nick query with more")
            << QStringLiteral("/grwNICK x") << Command(gamecmd::Unknown{});
        QTest::newRow("nick query case")
            << QStringLiteral("/grwnick") << Command(gamecmd::Unknown{});
        QTest::newRow("door without blank after =")
            << QStringLiteral("/%grwdoor =open") << Command(gamecmd::Unknown{});
        QTest::newRow("plain text") << QStringLiteral("hello") << Command(gamecmd::Unknown{});
    }
    void parse()
    {
        QFETCH(QString, line);
        QFETCH(Command, expected);
        const Command got = gamecmd::parse(line);
        // The index goes first: QCOMPARE leaves the function on a mismatch, so the code below runs
        // with both variants holding the same alternative.
        QCOMPARE(got.index(), expected.index());
        if (std::holds_alternative<gamecmd::Refused>(got)) {
            const QString reason = std::get<gamecmd::Refused>(got).reason;
            QVERIFY(!reason.isEmpty());
            // The reason goes to stderr as one line: no control character (C0, DEL, C1) of
            // the line may reach the terminal as it is.
            for (const QChar c : reason)
                QVERIFY2(c.category() != QChar::Other_Control, reason.toUtf8().toHex().constData());
        } else {
            // For the other kinds the whole value counts, including whether the rest of a CTCP is
            // missing or empty.
            QVERIFY(got == expected);
        }
    }

    // The one filter every status line from outside text goes through.
    void printable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QStringLiteral("hello") << 120 << QStringLiteral("hello");
        // Each control character turns into \x and two lower-case hex digits, four characters in
        // place of one. The C1 pair \xc2\x9b is one character, so it shows as \x9b and not as two
        // escapes.
        QTest::newRow("C0, DEL, C1") << str("a\x1b[2J\x07\x7f\xc2\x9b\xc2\x85z") << 120
                                     << QStringLiteral("a\\x1b[2J\\x07\\x7f\\x9b\\x85z");
        QTest::newRow("NUL and line breaks")
            << QStringLiteral("a") + QChar(0) + QStringLiteral("\r\nb") << 120
            << QStringLiteral("a\\x00\\x0d\\x0ab");
        QTest::newRow("non-ASCII kept") << str("\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb2") << 120
                                        << str("\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb2");
        // The dots come on top of the bound: with max 4 the result is four characters of text plus
        // three dots, seven in all.
        QTest::newRow("cut") << QStringLiteral("abcdef") << 4 << QStringLiteral("abcd...");
        // "ab" takes 2 of the 4, and the escape \x1b needs 4 more, making 6. An escape is kept
        // whole or left out, so the cut falls after "ab".
        QTest::newRow("cut before an escape that would not fit")
            << str("ab\x1b") << 4 << QStringLiteral("ab...");
        // The emoji is two UTF-16 units: 3 + 2 = 5 is over 4, and keeping one unit would leave
        // half a character.
        QTest::newRow("never inside a surrogate pair")
            << str("abc\xf0\x9f\x8e\xb2") << 4 << QStringLiteral("abc...");
        QTest::newRow("no bound") << QString(300, u'x') << -1 << QString(300, u'x');
    }
    void printable()
    {
        QFETCH(QString, text);
        QFETCH(int, max);
        QFETCH(QString, shown);
        // The leading :: is needed, since inside this class the plain name finds the test slot and
        // not the function under test.
        QCOMPARE(::printable(text, max), shown);
    }

    void doorClosed_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("closed");
        QTest::newRow("closed") << QStringLiteral("closed") << true;
        QTest::newRow("open") << QStringLiteral("open") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("nick") << QStringLiteral("bob") << false;
        // Only the exact lower-case word closes the door; any other value, a nick included, leaves
        // closed() false.
        QTest::newRow("case differs") << QStringLiteral("Closed") << false;
    }
    void doorClosed()
    {
        QFETCH(QString, value);
        QFETCH(bool, closed);
        QCOMPARE(gamecmd::SetDoor{value}.closed(), closed);
    }

    void nickLengthBound()
    {
        QVERIFY(gamecmd::isValidNick(QString(gamecmd::kMaxNickLength, u'a')));
        QVERIFY(!gamecmd::isValidNick(QString(gamecmd::kMaxNickLength + 1, u'a')));
        QVERIFY(!gamecmd::isValidNick(QString()));
    }
};

// Q_OBJECT stands in a .cpp here, so the moc output is included at the end of the file, after the
// class it describes.
GRIDWICK_TEST_GUILESS_MAIN(TestGameCommand)
#include "tst_game_command.moc"
