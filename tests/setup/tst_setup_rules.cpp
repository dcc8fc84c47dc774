// The set-up window's pure rules: saved options into the form and back (what it does not ask
// for kept as it was), and the status lines of gridwick-irc it reads while it tries them.
#include "setup/client_lines.h"
#include "setup/setup_options.h"
#include "support/test_main.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using setup::Choice;
using setup::ClientLine;

// Calls four functions of the setup namespace with fixed rows and compares what they return; no
// window, process or socket is involved. Each test has a _data slot that fills a table, and Qt
// Test runs the slot of the same name once per row, finding the columns by their names. Options
// are checked in both directions: fromOptions takes a list apart into a Choice, and toOptions must
// build the one exact list from it. The other two tests cover the nick taken from a login name and
// the sorting of a client line into a kind and its text.
Q_DECLARE_METATYPE(ClientLine::Kind)
Q_DECLARE_METATYPE(Choice)

class TestSetupRules : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fromSavedOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("saslUser");
        QTest::addColumn<QStringList>("kept");
        // With no port in --server the port follows --tls: 6697 with it, 6667 without, as in the
        // next row.
        QTest::newRow("TLS, default port")
            << QStringList{u"--server"_s, u"irc.libera.chat"_s, u"--tls"_s, u"--nick"_s, u"alice"_s}
            << u"irc.libera.chat"_s << 6697 << true << u"alice"_s << QString() << QStringList();
        QTest::newRow("plain, default port")
            << QStringList{u"--server"_s, u"irc.example.net"_s, u"--nick"_s, u"bob"_s}
            << u"irc.example.net"_s << 6667 << false << u"bob"_s << QString() << QStringList();
        // Both spellings are mixed on purpose, --server=value as one item and --sasl-user with its
        // value as the next. The explicit 7000 wins over the default. The empty kept list shows
        // that --sasl-password-file and its path are taken out as known options, though the path
        // itself has no column here.
        QTest::newRow("port, = forms, SASL")
            << QStringList{u"--server=irc.example.net:7000"_s,
                           u"--nick=alice"_s,
                           u"--sasl-user"_s,
                           u"acct"_s,
                           u"--sasl-password-file"_s,
                           u"/p"_s}
            << u"irc.example.net"_s << 7000 << false << u"alice"_s << u"acct"_s << QStringList();
        // The brackets only separate the address from the port: [::1]:6697 gives the host ::1,
        // whose own colons must not be read as a port mark.
        QTest::newRow("IPv6 with port")
            << QStringList{u"--server"_s, u"[::1]:6697"_s, u"--tls"_s, u"--nick"_s, u"a"_s}
            << u"::1"_s << 6697 << true << u"a"_s << QString() << QStringList();
        // Known options are lifted out from between the others, which close up without changing
        // order. An unknown option's value stays behind it, and the double and trailing spaces in
        // the real name survive.
        QTest::newRow("others kept in order")
            << QStringList{u"--realname"_s, u"Alice  Smith "_s, u"--server"_s,
                           u"h"_s,          u"--verbose"_s,     u"--nick"_s,
                           u"a"_s,          u"--service"_s,     u"X"_s}
            << u"h"_s << 6667 << false << u"a"_s << QString()
            << QStringList{u"--realname"_s, u"Alice  Smith "_s, u"--verbose"_s, u"--service"_s,
                           u"X"_s};
    }
    void fromSavedOptions()
    {
        QFETCH(QStringList, options);
        const Choice c = setup::fromOptions(options);
        QTEST(c.host, "host");
        // QTEST looks the column up by the type of its first argument, so the port is cast to
        // match the int column.
        QTEST(int(c.port), "port");
        QTEST(c.tls, "tls");
        QTEST(c.nick, "nick");
        QTEST(c.saslUser, "saslUser");
        QTEST(c.kept, "kept");
    }

    void toOptionsAndBack_data()
    {
        QTest::addColumn<Choice>("choice");
        QTest::addColumn<QStringList>("options");
        // The base that the later rows copy, so a change here changes their expected lists too.
        Choice plain;
        plain.host = u"irc.example.net"_s;
        plain.port = 6667;
        plain.tls = false;
        plain.nick = u"bob"_s;
        // The port is written out even when it is the default: 6667 without TLS still gives
        // irc.example.net:6667.
        QTest::newRow("plain") << plain
                               << QStringList{u"--server"_s, u"irc.example.net:6667"_s, u"--nick"_s,
                                              u"bob"_s};
        // Fixes the whole order of the list: server, TLS, nick, server password file, SASL account
        // and its file, with the kept options last.
        Choice full = plain;
        full.port = 6697;
        full.tls = true;
        full.passwordFile = u"/d/server.pass"_s;
        full.saslUser = u"acct"_s;
        full.saslPasswordFile = u"/d/sasl.pass"_s;
        full.kept = {u"--realname"_s, u"Bob B"_s};
        QTest::newRow("everything")
            << full
            << QStringList{
                   u"--server"_s, u"irc.example.net:6697"_s, u"--tls"_s,          u"--nick"_s,
                   u"bob"_s,      u"--password-file"_s,      u"/d/server.pass"_s, u"--sasl-user"_s,
                   u"acct"_s,     u"--sasl-password-file"_s, u"/d/sasl.pass"_s,   u"--realname"_s,
                   u"Bob B"_s};
        Choice v6 = plain;
        v6.host = u"::1"_s;
        QTest::newRow("IPv6") << v6
                              << QStringList{u"--server"_s, u"[::1]:6667"_s, u"--nick"_s, u"bob"_s};
        // A password file without its account is no login: not passed.
        Choice stray = plain;
        stray.saslPasswordFile = u"/d/sasl.pass"_s;
        QTest::newRow("SASL file without account")
            << stray
            << QStringList{u"--server"_s, u"irc.example.net:6667"_s, u"--nick"_s, u"bob"_s};
    }
    // Compares the list exactly, order included, then reads that list back and writes it once
    // more.
    void toOptionsAndBack()
    {
        QFETCH(Choice, choice);
        QFETCH(QStringList, options);
        QCOMPARE(setup::toOptions(choice), options);
        const Choice back = setup::fromOptions(options);
        QCOMPARE(back.host, choice.host);
        QCOMPARE(back.port, choice.port);
        QCOMPARE(back.tls, choice.tls);
        QCOMPARE(back.nick, choice.nick);
        QCOMPARE(back.kept, choice.kept);
        // Covers the account and password files, which are not compared one by one above. They
        // could not be: in the row without an account the choice holds /d/sasl.pass, but the list
        // does not carry it, so it cannot come back.
        QCOMPARE(setup::toOptions(back), options);
    }

    void nickFromLogin_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("nick");
        QTest::newRow("plain") << u"alice"_s << u"alice"_s;
        QTest::newRow("special letters") << u"a[b]_c"_s << u"a[b]_c"_s;
        QTest::newRow("digit inside") << u"bob2"_s << u"bob2"_s;
        // An unusable login gives an empty nick rather than a repaired one: 2bob does not become
        // bob.
        QTest::newRow("digit first") << u"2bob"_s << QString();
        QTest::newRow("dash first") << u"-bob"_s << QString();
        QTest::newRow("dot") << u"a.b"_s << QString();
        QTest::newRow("empty") << QString() << QString();
    }
    void nickFromLogin()
    {
        QFETCH(QString, login);
        QTEST(setup::nickFromLogin(login), "nick");
    }

    void clientLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<ClientLine::Kind>("kind");
        QTest::addColumn<QString>("text");
        using K = ClientLine::Kind;
        QTest::newRow("connecting") << u"gridwick-irc: connecting to h:6697 (TLS, STS policy)"_s
                                    << K::Connecting << u"h:6697 (TLS, STS policy)"_s;
        QTest::newRow("registered")
            << u"gridwick-irc: registered as alice_"_s << K::Registered << u"alice_"_s;
        // The text is the nick being tried next, alice_, not the one that is taken.
        QTest::newRow("nick taken") << u"gridwick-irc: nick alice is in use, trying alice_"_s
                                    << K::NickTaken << u"alice_"_s;
        QTest::newRow("refused") << u"gridwick-irc: disconnected: Connection refused"_s
                                 << K::Disconnected << u"Connection refused"_s;
        // Only the leading "disconnected: " is cut off; later colons belong to the reason and stay
        // in the text.
        QTest::newRow("server error")
            << u"gridwick-irc: disconnected: server error: Access denied: Bad password?"_s
            << K::Disconnected << u"server error: Access denied: Bad password?"_s;
        // A line with the program's prefix but no special form is Said, and its text is all that
        // follows the prefix.
        QTest::newRow("SASL") << u"gridwick-irc: SASL authentication failed: Invalid credentials"_s
                              << K::Said << u"SASL authentication failed: Invalid credentials"_s;
        // Routine lines also keep everything after the prefix, so only the kind sets them apart
        // from Said.
        QTest::newRow("serving") << u"gridwick-irc: serving gridwick-setup-9|command"_s
                                 << K::Routine << u"serving gridwick-setup-9|command"_s;
        QTest::newRow("reconnecting")
            << u"gridwick-irc: reconnecting in 1 s"_s << K::Routine << u"reconnecting in 1 s"_s;
        QTest::newRow("no game") << u"gridwick-irc: buffer 1: the game is not running (x)"_s
                                 << K::Routine << u"buffer 1: the game is not running (x)"_s;
        QTest::newRow("usage error") << u"gridwick-irc: --nick: 1a is not a valid IRC nick"_s
                                     << K::Said << u"--nick: 1a is not a valid IRC nick"_s;
        // Without the gridwick-irc prefix the wording does not count: this is Said with the line
        // unchanged, not Connecting with "nowhere".
        QTest::newRow("another program")
            << u"connecting to nowhere"_s << K::Said << u"connecting to nowhere"_s;
    }
    void clientLines()
    {
        QFETCH(QString, line);
        const ClientLine l = setup::readClientLine(line);
        QTEST(l.kind, "kind");
        QTEST(l.text, "text");
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TestSetupRules)
#include "tst_setup_rules.moc"
