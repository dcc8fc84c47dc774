// gridwick-irc's command line: what it accepts, what it refuses, and where passwords come from.

#include "companion/auth/tls_pin.h"
#include "companion/options.h"
#include "support/test_certificates.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>

using options::Parsed;

namespace {

// Creates a file in the test's directory and returns its full path, ready to be an option's value.
// The bytes go out untranslated, so a "\r\n" in text reaches the disk as it stands. Using a name
// again replaces the earlier contents.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    f.close();
    // Owner-only access matters to the callers: the parser warns about secrets that others can
    // read, and several tests count the warnings or expect none.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return path;
}

} // namespace

// Except for the help and version calls, each options::parse here gets a lookup function in place
// of the real environment, so variables set in the tester's shell cannot change a result. A slot
// whose name ends in _data fills the rows for the slot of the same name, which then runs once for
// each row.
class TstOptions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the other slots and runs none of them if it fails, so they can use
    // m_dir without checking it again.
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void passwordsFromFilesAndEnvironment();
    void helpAndVersion();
    void everyOptionOfTheTable_data();
    void everyOptionOfTheTable();
    void helpSetsEachOptionApart();
    void repeatedOptionsLastWins();
    void saslMechanisms_data();
    void saslMechanisms();
    void clientCertificate();
    void pinsAddUp();
    void tlsOptionsWithoutTls_data();
    void tlsOptionsWithoutTls();
    void stsFileFromEnvironment();

private:
    // One directory for the whole run, removed with its contents when the object goes. Files from
    // one test are still there for the next, so tests that need different contents must use
    // different names.
    QTemporaryDir m_dir;
};

// Each row is a command line with the host, port and TLS flag it must give. The columns must be
// streamed in the order they are added here.
void TstOptions::accepted_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    // Added to each row because a line without a nick is refused; accepted() expects this same
    // name back.
    const QStringList nick = {QStringLiteral("--nick"), QStringLiteral("alice")};
    // No port is given, so the plain default 6667 applies. The next row differs only by --tls and
    // must get 6697.
    QTest::newRow("default port")
        << (QStringList{QStringLiteral("--server"), QStringLiteral("irc.example.org")} + nick)
        << QStringLiteral("irc.example.org") << 6667 << false;
    QTest::newRow("TLS default port")
        << (QStringList{QStringLiteral("--server"), QStringLiteral("irc.example.org"),
                        QStringLiteral("--tls")} +
            nick)
        << QStringLiteral("irc.example.org") << 6697 << true;
    // Option and value in a single argument must parse like the two-argument form, and the host
    // must be cut from the port at the colon.
    QTest::newRow("explicit port, = form")
        << (QStringList{QStringLiteral("--server=127.0.0.1:7000")} + nick)
        << QStringLiteral("127.0.0.1") << 7000 << false;
    // The brackets mark where the address ends, so the last colon starts the port. They are not
    // part of the host that comes back.
    QTest::newRow("IPv6 with port")
        << (QStringList{QStringLiteral("--server"), QStringLiteral("[::1]:6668")} + nick)
        << QStringLiteral("::1") << 6668 << false;
    // Without brackets the colons belong to the address: "::1" must stay whole and take the
    // default port, and must not be split into a host and port 1.
    QTest::newRow("bare IPv6") << (QStringList{QStringLiteral("--server"), QStringLiteral("::1")} +
                                   nick)
                               << QStringLiteral("::1") << 6667 << false;
}

// Checks the row's values, then the defaults of options that no row sets. Changing a default in
// the parser has to be matched here.
void TstOptions::accepted()
{
    QFETCH(QStringList, args);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, tls);
    // A lookup that finds nothing. The check for no password at the end depends on it, since a
    // password may also come from the environment.
    const Parsed p = options::parse(args, [](const char *) { return std::nullopt; });
    QCOMPARE(int(p.action), int(Parsed::Action::Run));
    QCOMPARE(p.irc.host, host);
    QCOMPARE(int(p.irc.port), port);
    QCOMPARE(p.irc.tls, tls);
    QCOMPARE(p.irc.nick, QStringLiteral("alice"));
    QCOMPARE(p.service, QStringLiteral("mIRC"));
    // No pacing asked for: the profile of the server's family decides it.
    QCOMPARE(p.irc.burst, std::nullopt);
    // Unset is not the same as zero here: an empty optional leaves the choice open, while a number
    // would count as a pace the user asked for.
    QCOMPARE(p.irc.lineIntervalMs, std::nullopt);
    QCOMPARE(p.irc.firstBackoffMs, 1000);
    // This default is also a limit for --reconnect-ms: a first wait above 60000 is refused unless
    // --reconnect-max-ms is raised with it, as a row of refused_data() shows.
    QCOMPARE(p.irc.maxBackoffMs, 60000);
    QCOMPARE(p.irc.watchIntervalMs, 30000);
    // The default is also the largest value allowed; 10001 is refused below.
    QCOMPARE(p.irc.quitDrainMs, 10000);
    QVERIFY(!p.irc.password);
}

// Each row is a bad command line and a piece of text that its error must contain. The text names
// the option or the reason, so a line refused for some other cause does not pass.
void TstOptions::refused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("mentions");
    // A server and a nick, enough for a line to be accepted. In rows that start from it, whatever
    // they add is the reason for the refusal.
    const QStringList base = {QStringLiteral("--server"), QStringLiteral("h"),
                              QStringLiteral("--nick"), QStringLiteral("alice")};
    // On many systems other users can see a process's arguments in the process list. The error
    // must point to the option that takes a file instead, and refused() checks that the password
    // itself is not echoed.
    QTest::newRow("password in argv")
        << (base + QStringList{QStringLiteral("--password"), QStringLiteral("hunter2")})
        << QStringLiteral("--password-file");
    QTest::newRow("password in argv, = form")
        << (base + QStringList{QStringLiteral("--sasl-password=hunter2")})
        << QStringLiteral("not taken on the command line");
    QTest::newRow("no server") << QStringList{QStringLiteral("--nick"), QStringLiteral("a")}
                               << QStringLiteral("--server");
    QTest::newRow("no nick") << QStringList{QStringLiteral("--server"), QStringLiteral("h")}
                             << QStringLiteral("--nick");
    QTest::newRow("invalid nick") << QStringList{QStringLiteral("--server"), QStringLiteral("h"),
                                                 QStringLiteral("--nick"), QStringLiteral("#x")}
                                  << QStringLiteral("not a valid IRC nick");
    // 99999 does not fit a 16-bit port, whose largest value is 65535. Cut to 16 bits it would
    // become 34463, a port nobody asked for, so it has to be refused before it is narrowed.
    QTest::newRow("bad port") << QStringList{QStringLiteral("--server"), QStringLiteral("h:99999"),
                                             QStringLiteral("--nick"), QStringLiteral("a")}
                              << QStringLiteral("HOST[:PORT]");
    // A colon announces a port, so "h:" is an error and does not fall back to 6667 as a plain "h"
    // would.
    QTest::newRow("empty port") << QStringList{QStringLiteral("--server"), QStringLiteral("h:"),
                                               QStringLiteral("--nick"), QStringLiteral("a")}
                                << QStringLiteral("HOST[:PORT]");
    QTest::newRow("--tls-insecure without --tls")
        << (base + QStringList{QStringLiteral("--tls-insecure")}) << QStringLiteral("--tls");
    // The file is looked at while parsing, so a wrong path ends the start at once and does not
    // wait for the first connection.
    QTest::newRow("--tls-ca without a certificate")
        << (base + QStringList{QStringLiteral("--tls"), QStringLiteral("--tls-ca"),
                               QStringLiteral("/nonexistent")})
        << QStringLiteral("no certificate");
    // Neither a password file nor the environment supplies a password here, and a user name alone
    // is not enough to log in.
    QTest::newRow("SASL user without password")
        << (base + QStringList{QStringLiteral("--sasl-user"), QStringLiteral("alice")})
        << QStringLiteral("needs a password");
    QTest::newRow("unknown SASL mechanism")
        << (base + QStringList{QStringLiteral("--sasl-mechanism"), QStringLiteral("DIGEST-MD5")})
        << QStringLiteral("PLAIN, SCRAM-SHA-256 or EXTERNAL");
    // Both the user and the password are missing; the error must name the user. The next row adds
    // the user, and then the password is what is asked for.
    QTest::newRow("SCRAM-SHA-256 without --sasl-user")
        << (base + QStringList{QStringLiteral("--sasl-mechanism"), QStringLiteral("SCRAM-SHA-256")})
        << QStringLiteral("needs --sasl-user");
    QTest::newRow("SCRAM-SHA-256 without a password")
        << (base + QStringList{QStringLiteral("--sasl-mechanism"), QStringLiteral("SCRAM-SHA-256"),
                               QStringLiteral("--sasl-user"), QStringLiteral("alice")})
        << QStringLiteral("needs a password");
    // --tls is present so that the missing certificate is the only thing left to complain about.
    QTest::newRow("EXTERNAL without --tls-cert")
        << (base + QStringList{QStringLiteral("--tls"), QStringLiteral("--sasl-mechanism"),
                               QStringLiteral("EXTERNAL")})
        << QStringLiteral("needs --tls-cert");
    QTest::newRow("--tls-cert without a certificate")
        << (base + QStringList{QStringLiteral("--tls"), QStringLiteral("--tls-cert"),
                               QStringLiteral("/nonexistent")})
        << QStringLiteral("no certificate");
    // The key's path does not exist either, yet the error must be about the missing --tls-cert,
    // the mistake the user has to mend first.
    QTest::newRow("--tls-key without --tls-cert")
        << (base + QStringList{QStringLiteral("--tls"), QStringLiteral("--tls-key"),
                               QStringLiteral("/nonexistent")})
        << QStringLiteral("--tls-key goes with --tls-cert");
    // Well-formed hex, but only two bytes. A SHA-256 digest has 32 bytes, which is 64 hex digits.
    QTest::newRow("--tls-pin not a fingerprint")
        << (base + QStringList{QStringLiteral("--tls"), QStringLiteral("--tls-pin"),
                               QStringLiteral("AB:CD")})
        << QStringLiteral("not a SHA-256 fingerprint");
    QTest::newRow("zero burst") << (base +
                                    QStringList{QStringLiteral("--burst"), QStringLiteral("0")})
                                << QStringLiteral("--burst");
    QTest::newRow("negative interval")
        << (base + QStringList{QStringLiteral("--line-interval-ms"), QStringLiteral("-5")})
        << QStringLiteral("--line-interval-ms");
    // 10 is a valid positive number, so this row tests the lower bound and not the reading of
    // numbers.
    QTest::newRow("reconnect below 100 ms")
        << (base + QStringList{QStringLiteral("--reconnect-ms"), QStringLiteral("10")})
        << QStringLiteral("--reconnect-ms takes milliseconds");
    // The message must carry the first wait actually in force, 5000, so that the user sees which
    // value the 1000 was compared with.
    QTest::newRow("longest reconnect wait below the first")
        << (base + QStringList{QStringLiteral("--reconnect-ms"), QStringLiteral("5000"),
                               QStringLiteral("--reconnect-max-ms"), QStringLiteral("1000")})
        << QStringLiteral("--reconnect-max-ms is shorter than the first wait (5000 ms)");
    // Only the first wait is given, and 120000 is above the default longest wait of 60000. The
    // comparison therefore has to use the final values, defaults included, and not just the
    // options that were typed.
    QTest::newRow("default longest wait below the first")
        << (base + QStringList{QStringLiteral("--reconnect-ms"), QStringLiteral("120000")})
        << QStringLiteral("--reconnect-max-ms is shorter");
    QTest::newRow("watch interval zero")
        << (base + QStringList{QStringLiteral("--watch-interval-ms"), QStringLiteral("0")})
        << QStringLiteral("--watch-interval-ms");
    // One past the bound. The message gives the range as 0 to 10000, so zero is allowed here,
    // unlike for --burst and --watch-interval-ms.
    QTest::newRow("quit drain past its bound")
        << (base + QStringList{QStringLiteral("--quit-drain-ms"), QStringLiteral("10001")})
        << QStringLiteral("--quit-drain-ms takes milliseconds, 0 to 10000");
    QTest::newRow("negative quit drain")
        << (base + QStringList{QStringLiteral("--quit-drain-ms"), QStringLiteral("-1")})
        << QStringLiteral("--quit-drain-ms");
    QTest::newRow("bad service") << (base + QStringList{QStringLiteral("--service"),
                                                        QStringLiteral("a/b")})
                                 << QStringLiteral("--service");
    // Blanks separate the parameters of IRC's USER command, so "a b" would push its second half
    // into the next parameter.
    QTest::newRow("user with a blank")
        << (base + QStringList{QStringLiteral("--user"), QStringLiteral("a b")})
        << QStringLiteral("--user");
    // The option stands last, so there is no argument left to take. Followed by another option it
    // would take that as its value, as repeatedOptionsLastWins() shows.
    QTest::newRow("value missing")
        << (base + QStringList{QStringLiteral("--realname")}) << QStringLiteral("needs a value");
    QTest::newRow("unknown option") << (base + QStringList{QStringLiteral("--colour")})
                                    << QStringLiteral("unknown option --colour");
    // What the user typed comes back with its control characters spelt out.
    QTest::newRow("unknown option, escape in it")
        << (base + QStringList{QStringLiteral("--col\x1b[2Jour")})
        << QStringLiteral("unknown option --col\\x1b[2Jour");
    // The literal is in two pieces because a hex escape in C++ takes every hex digit that follows:
    // "\x07b" would be the single character 0x7b, not a BEL and a "b".
    QTest::newRow("invalid nick, escape in it")
        << QStringList{QStringLiteral("--server"), QStringLiteral("h"), QStringLiteral("--nick"),
                       QStringLiteral("a\x07"
                                      "b")}
        << QStringLiteral("--nick: a\\x07b is not");
}

// Beyond the row's text, this holds two rules for every error message: it contains neither the
// secret used in the rows nor a raw control character that could act on the terminal.
void TstOptions::refused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, mentions);
    const Parsed p = options::parse(args, [](const char *) { return std::nullopt; });
    QCOMPARE(int(p.action), int(Parsed::Action::Fail));
    QVERIFY2(p.error.contains(mentions), qPrintable(p.error));
    // A refused password is never repeated back.
    QVERIFY(!p.error.contains(QStringLiteral("hunter2")));
    // Looks at each character, so one that slips through fails the row even when the expected text
    // is present. The failure is printed as hex to keep that character off the terminal.
    for (const QChar c : p.error)
        QVERIFY2(c.unicode() >= 0x20, p.error.toUtf8().toHex().constData());
}

// Follows one order of precedence through several parses: the environment alone, then files over
// the environment, then files that cannot be used. The same env serves throughout, so each file is
// tested against a variable that is set.
void TstOptions::passwordsFromFilesAndEnvironment()
{
    // --sasl-user is what makes a SASL password necessary; the parses below that reach Run without
    // a SASL file get it from env.
    const QStringList base = {QStringLiteral("--server"),    QStringLiteral("h"),
                              QStringLiteral("--nick"),      QStringLiteral("alice"),
                              QStringLiteral("--sasl-user"), QStringLiteral("alice")};
    // The two names give different answers, so a mix-up between the server's password and the SASL
    // one would show.
    auto env = [](const char *name) -> std::optional<QString> {
        if (qstrcmp(name, options::kPasswordEnv) == 0)
            return QStringLiteral("from-env");
        if (qstrcmp(name, options::kSaslPasswordEnv) == 0)
            return QStringLiteral("sasl-from-env");
        return std::nullopt;
    };
    Parsed p = options::parse(base, env);
    QCOMPARE(int(p.action), int(Parsed::Action::Run));
    QCOMPARE(p.irc.password, std::optional<QString>(QStringLiteral("from-env")));
    QCOMPARE(p.irc.saslPassword, std::optional<QString>(QStringLiteral("sasl-from-env")));

    // A file wins over the environment; its first line alone, without the line end.
    const QString pass = writeFile(m_dir, QStringLiteral("pass"), "file pass\r\nsecond line\n");
    // No line end at all: the last line of a file counts as a whole line, and nothing may be cut
    // from it.
    const QString sasl = writeFile(m_dir, QStringLiteral("sasl"), "sasl-file");
    p = options::parse(base + QStringList{QStringLiteral("--password-file"), pass,
                                          QStringLiteral("--sasl-password-file"), sasl},
                       env);
    QCOMPARE(int(p.action), int(Parsed::Action::Run));
    // From "file pass\r\nsecond line\n" the text up to "\n" is kept and the "\r" is dropped, while
    // the blank inside the password stays.
    QCOMPARE(p.irc.password, std::optional<QString>(QStringLiteral("file pass")));
    QCOMPARE(p.irc.saslPassword, std::optional<QString>(QStringLiteral("sasl-file")));
    QVERIFY(p.warnings.isEmpty());

    // Others may read it: allowed, with a warning.
    QFile::setPermissions(pass, QFileDevice::ReadOwner | QFileDevice::ReadOther);
    // Only the server's password comes from a file this time; the SASL password is back to env's,
    // so any warning is about this file's permissions.
    p = options::parse(base + QStringList{QStringLiteral("--password-file"), pass}, env);
    QCOMPARE(int(p.action), int(Parsed::Action::Run));
    QVERIFY(!p.warnings.isEmpty());

    const QString empty = writeFile(m_dir, QStringLiteral("empty"), "\n");
    p = options::parse(base + QStringList{QStringLiteral("--password-file"), empty}, env);
    // The first line is empty, which is a failure. env would have supplied "from-env", but a file
    // that was named is not silently replaced by the variable. The missing file below is treated
    // the same way.
    QCOMPARE(int(p.action), int(Parsed::Action::Fail));
    p = options::parse(base + QStringList{QStringLiteral("--password-file"),
                                          m_dir.filePath(QStringLiteral("missing"))},
                       env);
    QCOMPARE(int(p.action), int(Parsed::Action::Fail));
}

void TstOptions::helpAndVersion()
{
    // No server and no nick are given: these two actions must win over the errors that such a line
    // would otherwise cause.
    QCOMPARE(int(options::parse({QStringLiteral("--help")}).action), int(Parsed::Action::Help));
    QCOMPARE(int(options::parse({QStringLiteral("--version")}).action),
             int(Parsed::Action::Version));
    // Besides options, the list holds mechanism names and environment variables. The comparison
    // with the parser's table does not cover those, so this is where their place in the help text
    // is checked.
    for (const char *option : {"--server",
                               "--nick",
                               "--user",
                               "--realname",
                               "--tls",
                               "--tls-ca",
                               "--tls-insecure",
                               "--tls-cert",
                               "--tls-key",
                               "--tls-pin",
                               "--sasl-mechanism",
                               "SCRAM-SHA-256",
                               "EXTERNAL",
                               "--password-file",
                               "--sasl-user",
                               "--sasl-password-file",
                               "--service",
                               "--burst",
                               "--line-interval-ms",
                               "--verbose",
                               "--help",
                               "--version",
                               "GRIDWICK_IRC_PASSWORD",
                               "GRIDWICK_IRC_SASL_PASSWORD"})
        QVERIFY2(options::helpText().contains(QLatin1String(option)), option);
}

// Does two jobs: makes a row for each documented option, and compares the whole list with the
// parser's own. A new option in the parser fails here until it is added to this list.
void TstOptions::everyOptionOfTheTable_data()
{
    // The options as docs/irc-companion.md lists them: whether each takes a value.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("takesValue");
    // Short forms have entries of their own, so they get their own row and must carry the same
    // flag as the long form.
    const QList<std::pair<const char *, bool>> documented = {{"--server", true},
                                                             {"--nick", true},
                                                             {"--user", true},
                                                             {"--realname", true},
                                                             {"--tls", false},
                                                             {"--tls-ca", true},
                                                             {"--tls-insecure", false},
                                                             {"--tls-cert", true},
                                                             {"--tls-key", true},
                                                             {"--tls-pin", true},
                                                             {"--password-file", true},
                                                             {"--sasl-user", true},
                                                             {"--sasl-password-file", true},
                                                             {"--sasl-mechanism", true},
                                                             {"--service", true},
                                                             {"--burst", true},
                                                             {"--line-interval-ms", true},
                                                             {"--nick-retry-ms", true},
                                                             {"--reconnect-ms", true},
                                                             {"--reconnect-max-ms", true},
                                                             {"--watch-interval-ms", true},
                                                             {"--quit-drain-ms", true},
                                                             {"--no-notify", false},
                                                             {"--verbose", false},
                                                             {"-v", false},
                                                             {"--help", false},
                                                             {"-h", false},
                                                             {"--version", false}};
    // The parser's table says the same, no option more or less.
    QStringList fromTable;
    // Each entry becomes one string, such as "--server VALUE" or "-v", so name and kind are
    // compared together. An alias adds a second string with its option's flag.
    for (const options::OptionInfo &option : options::optionList()) {
        fromTable << option.name + (option.takesValue ? QStringLiteral(" VALUE") : QString());
        if (!option.alias.isEmpty())
            fromTable << option.alias + (option.takesValue ? QStringLiteral(" VALUE") : QString());
    }
    QStringList expected;
    for (const auto &[name, takesValue] : documented) {
        expected << QLatin1String(name) + (takesValue ? QStringLiteral(" VALUE") : QString());
        QTest::newRow(name) << QString::fromLatin1(name) << takesValue;
    }
    // Sorted, the two lists may differ in order but not in content; an option listed twice still
    // shows, because its list is longer.
    fromTable.sort();
    expected.sort();
    QCOMPARE(fromTable, expected);
}

// Each option the parser knows: listed by --help, known to the parser, and wanting a value
// exactly when it takes one.
void TstOptions::everyOptionOfTheTable()
{
    QFETCH(QString, name);
    QFETCH(bool, takesValue);
    const QStringList base = {QStringLiteral("--server"), QStringLiteral("h"),
                              QStringLiteral("--nick"), QStringLiteral("alice")};
    auto noEnv = [](const char *) { return std::nullopt; };
    // An option's own name follows two blanks at the start of its help line, and an alias follows
    // a comma and a blank, so either form is enough.
    QVERIFY2(options::helpText().contains(QStringLiteral("  ") + name) ||
                 options::helpText().contains(QStringLiteral(", ") + name),
             qPrintable(options::helpText()));

    // "x" is no valid value for many of these, such as --burst, so the parse may well fail. The
    // one error that must not come is that the option is unknown.
    const Parsed given = options::parse(
        base + (takesValue ? QStringList{name, QStringLiteral("x")} : QStringList{name}), noEnv);
    QVERIFY2(!given.error.contains(QStringLiteral("unknown option")), qPrintable(given.error));
    // These end the parse with an action of their own, so the checks on values below do not apply
    // to them.
    const bool endsParse = name == QLatin1String("--help") || name == QLatin1String("-h") ||
                           name == QLatin1String("--version");
    if (endsParse)
        return;
    if (takesValue) {
        // The name goes last, with nothing after it to take. The whole message is compared, so it
        // must begin with the option exactly as typed, an alias included.
        const Parsed missing = options::parse(base + QStringList{name}, noEnv);
        QCOMPARE(int(missing.action), int(Parsed::Action::Fail));
        QCOMPARE(missing.error, name + QStringLiteral(" needs a value"));
    } else if (name.startsWith(QLatin1String("--"))) {
        // Only long options are tried with "=". Of the short ones just -v gets this far, and it is
        // left out.
        const Parsed extra = options::parse(base + QStringList{name + QStringLiteral("=x")}, noEnv);
        QCOMPARE(int(extra.action), int(Parsed::Action::Fail));
        QCOMPARE(extra.error, name + QStringLiteral(" takes no value"));
    }
}

// Two blanks at least between an option (with its value) and its text, or the text on the
// next line: for a reader, and for help2man, which makes the man page of the same text.
void TstOptions::helpSetsEachOptionApart()
{
    const QStringList lines = options::helpText().split(QLatin1Char('\n'));
    // Rebuilds the start of the option's help line from the table: two blanks, the name, then ", "
    // and the alias, then a blank and the value's name, where there are any. The help text must
    // use this exact form.
    for (const options::OptionInfo &option : options::optionList()) {
        QString head = QStringLiteral("  ") + option.name;
        if (!option.alias.isEmpty())
            head += QStringLiteral(", ") + option.alias;
        if (option.takesValue)
            head += QLatin1Char(' ') + option.valueName;
        // Looks first for a line that is the head and nothing else, then for one where two blanks
        // follow it. The blanks keep "--tls" from matching the line of "--tls-ca". When neither
        // exists, find_if returns the end and the result equals lines.size(), which the next check
        // reports.
        const qsizetype at =
            lines.indexOf(head) >= 0
                ? lines.indexOf(head)
                : std::find_if(lines.cbegin(), lines.cend(), [&](const QString &l) {
                      return l.startsWith(head + QStringLiteral("  "));
                  }) - lines.cbegin();
        QVERIFY2(at < lines.size(), qPrintable(head + QStringLiteral(" is not set apart")));
        if (lines[at] == head) {
            // The head has a line to itself, so its text must start on the next one, at least 28
            // blanks in. The bound is tested first because the head might be the last line.
            QVERIFY2(at + 1 < lines.size() &&
                         lines[at + 1].startsWith(QString(28, QLatin1Char(' '))),
                     qPrintable(head));
        }
    }
}

// Two parses: one with options repeated in both forms, and one with all the waits set away from
// each other.
void TstOptions::repeatedOptionsLastWins()
{
    // The pairs and the "=" form are mixed on purpose: the later one wins whichever form it has.
    // --realname comes last with --tls behind it, so that --tls is its value and not an option.
    const Parsed p = options::parse(
        {QStringLiteral("--server"), QStringLiteral("first"), QStringLiteral("--nick"),
         QStringLiteral("alice"), QStringLiteral("--burst"), QStringLiteral("2"),
         QStringLiteral("--server=second:7000"), QStringLiteral("--nick"), QStringLiteral("bob"),
         QStringLiteral("--burst"), QStringLiteral("9"), QStringLiteral("--verbose"),
         QStringLiteral("-v"), QStringLiteral("--realname"), QStringLiteral("--tls")},
        [](const char *) { return std::nullopt; });
    QCOMPARE(int(p.action), int(Parsed::Action::Run));
    QCOMPARE(p.irc.host, QStringLiteral("second"));
    // The port belongs to the --server that won. The first one had no port, and its default of
    // 6667 must not survive.
    QCOMPARE(int(p.irc.port), 7000);
    QCOMPARE(p.irc.nick, QStringLiteral("bob"));
    QCOMPARE(p.irc.burst, 9);
    // Given as both --verbose and -v: a repeated flag stays on and does not switch back.
    QVERIFY(p.irc.verbose);
    // The waits, each where the client reads it.
    const Parsed waits = options::parse(
        {QStringLiteral("--server"), QStringLiteral("h"), QStringLiteral("--nick"),
         QStringLiteral("alice"), QStringLiteral("--reconnect-ms"), QStringLiteral("150"),
         QStringLiteral("--reconnect-max-ms"), QStringLiteral("700"),
         QStringLiteral("--watch-interval-ms"), QStringLiteral("250"),
         QStringLiteral("--nick-retry-ms"), QStringLiteral("300"),
         QStringLiteral("--quit-drain-ms"), QStringLiteral("1000")},
        [](const char *) { return std::nullopt; });
    QCOMPARE(int(waits.action), int(Parsed::Action::Run));
    // The five numbers all differ, so a value stored in another wait's field would be noticed. 150
    // is also close above the lower bound of 100.
    QCOMPARE(waits.irc.firstBackoffMs, 150);
    QCOMPARE(waits.irc.maxBackoffMs, 700);
    QCOMPARE(waits.irc.watchIntervalMs, 250);
    QCOMPARE(waits.irc.nickRetryMs, 300);
    QCOMPARE(waits.irc.quitDrainMs, 1000);
    // A value is taken as it stands, even one that looks like an option.
    QCOMPARE(p.irc.realname, QStringLiteral("--tls"));
    // The other half of the check above: an argument taken as a value must not also act as an
    // option.
    QVERIFY(!p.irc.tls);
    // Desktop notices unless told otherwise.
    QVERIFY(p.notify);
    QVERIFY(
        !options::parse({QStringLiteral("--server"), QStringLiteral("h"), QStringLiteral("--nick"),
                         QStringLiteral("alice"), QStringLiteral("--no-notify")},
                        [](const char *) { return std::nullopt; })
             .notify);
}

void TstOptions::saslMechanisms_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<SaslMechanism>("mechanism");
    const QStringList user = {QStringLiteral("--sasl-user"), QStringLiteral("alice")};
    // No mechanism is named, so a user name by itself has to select PLAIN.
    QTest::newRow("--sasl-user alone: PLAIN") << user << SaslMechanism::Plain;
    QTest::newRow("PLAIN named") << (user + QStringList{QStringLiteral("--sasl-mechanism"),
                                                        QStringLiteral("PLAIN")})
                                 << SaslMechanism::Plain;
    // The lower-case name must give the same mechanism as the upper-case one, here through the "="
    // form.
    QTest::newRow("SCRAM-SHA-256, any case")
        << (user + QStringList{QStringLiteral("--sasl-mechanism=scram-sha-256")})
        << SaslMechanism::ScramSha256;
}

void TstOptions::saslMechanisms()
{
    QFETCH(QStringList, args);
    QFETCH(SaslMechanism, mechanism);
    // The SCRAM password comes from where PLAIN's does.
    const Parsed p = options::parse(QStringList{QStringLiteral("--server"), QStringLiteral("h"),
                                                QStringLiteral("--nick"), QStringLiteral("alice")} +
                                        args,
                                    [](const char *name) -> std::optional<QString> {
                                        // Without this answer every row would be refused for want
                                        // of a password, whichever mechanism it names.
                                        if (qstrcmp(name, options::kSaslPasswordEnv) == 0)
                                            return QStringLiteral("pw");
                                        return std::nullopt;
                                    });
    QCOMPARE(int(p.action), int(Parsed::Action::Run));
    QCOMPARE(p.irc.saslMechanism, mechanism);
    QCOMPARE(p.irc.saslUser, QStringLiteral("alice"));
    QCOMPARE(p.irc.saslPassword, std::optional<QString>(QStringLiteral("pw")));
}

// Goes through the ways a certificate and its key can be given, then the refusals. The order
// matters: the key file's permissions are widened halfway and stay so for the parses after that.
void TstOptions::clientCertificate()
{
    TestCertificate made;
    QString error;
    QVERIFY2(makeTestCertificate(m_dir.path(), QStringLiteral("client"), QStringLiteral("alice"),
                                 &made, &error),
             qPrintable(error));
    // Has a certificate but no key. made.certificateFile holds the certificate alone, so each
    // parse must add the key or expect to fail.
    const QStringList base = {QStringLiteral("--server"), QStringLiteral("h"),
                              QStringLiteral("--nick"),   QStringLiteral("alice"),
                              QStringLiteral("--tls"),    QStringLiteral("--tls-cert"),
                              made.certificateFile};
    auto noEnv = [](const char *) { return std::nullopt; };

    // Certificate and key apart; EXTERNAL needs no user name.
    Parsed p = options::parse(base + QStringList{QStringLiteral("--tls-key"), made.keyFile,
                                                 QStringLiteral("--sasl-mechanism"),
                                                 QStringLiteral("EXTERNAL")},
                              noEnv);
    QVERIFY2(p.action == Parsed::Action::Run, qPrintable(p.error));
    // Comparing fingerprints shows that the parser loaded this very certificate, which a check for
    // a non-null one would not.
    QCOMPARE(tlspin::format(tlspin::fingerprint(p.irc.tlsCertificate)), made.fingerprint);
    QVERIFY(!p.irc.tlsKey.isNull());
    // Neither a user name nor a SASL password was given, and noEnv offers none: with EXTERNAL the
    // certificate is the credential.
    QCOMPARE(p.irc.saslMechanism, SaslMechanism::External);
    // Holds only while the key file is closed to other users; further down, opening it to the
    // group brings the warning.
    QVERIFY(p.warnings.isEmpty());

    // Both in one file: the key is found there without --tls-key.
    QFile cert(made.certificateFile);
    QFile key(made.keyFile);
    QVERIFY(cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
    // PEM blocks can follow one another in a file, so joining the two is enough. writeFile() also
    // keeps the result readable by its owner alone.
    const QString both =
        writeFile(m_dir, QStringLiteral("both.pem"), cert.readAll() + key.readAll());
    p = options::parse({QStringLiteral("--server"), QStringLiteral("h"), QStringLiteral("--nick"),
                        QStringLiteral("alice"), QStringLiteral("--tls"),
                        QStringLiteral("--tls-cert"), both},
                       noEnv);
    QVERIFY2(p.action == Parsed::Action::Run, qPrintable(p.error));
    QVERIFY(!p.irc.tlsKey.isNull());

    // A key others can read: allowed, with the password file's warning.
    QFile::setPermissions(made.keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ReadGroup);
    p = options::parse(base + QStringList{QStringLiteral("--tls-key"), made.keyFile}, noEnv);
    QVERIFY2(p.action == Parsed::Action::Run, qPrintable(p.error));
    // Read access for the group is already enough for the warning, and the certificate file adds
    // none of its own.
    QCOMPARE(p.warnings.size(), 1);
    QVERIFY2(p.warnings.first().contains(QStringLiteral("can be read by other users")),
             qPrintable(p.warnings.first()));

    // No key where it should be; EXTERNAL with a user name.
    p = options::parse(base, noEnv);
    // The same certificate file as before, without --tls-key: the key is then looked for in that
    // file and is not there.
    QCOMPARE(int(p.action), int(Parsed::Action::Fail));
    QVERIFY2(p.error.contains(QStringLiteral("no unencrypted private key")), qPrintable(p.error));
    // The key can still be read by the group, which only warns, so the refusal must come from the
    // user name.
    p = options::parse(base + QStringList{QStringLiteral("--tls-key"), made.keyFile,
                                          QStringLiteral("--sasl-mechanism"),
                                          QStringLiteral("EXTERNAL"), QStringLiteral("--sasl-user"),
                                          QStringLiteral("alice")},
                       noEnv);
    QCOMPARE(int(p.action), int(Parsed::Action::Fail));
    QVERIFY2(p.error.contains(QStringLiteral("no --sasl-user")), qPrintable(p.error));
}

// --tls-pin is the exception to the rule that the last of a repeated option wins: each one adds a
// pin, so that any of several certificates can be named.
void TstOptions::pinsAddUp()
{
    // The plain form: 64 hex digits with no separators, which is 32 bytes of 0xaa.
    const QString a = QString(64, QLatin1Char('a'));
    QStringList pairs;
    // The other common form: 32 upper-case pairs joined by colons, 64 digits and 31 colons, 95
    // characters in all.
    for (int i = 0; i < 32; ++i)
        pairs << QStringLiteral("0B");
    const Parsed p = options::parse({QStringLiteral("--server"), QStringLiteral("h"),
                                     QStringLiteral("--nick"), QStringLiteral("alice"),
                                     QStringLiteral("--tls"), QStringLiteral("--tls-pin"), a,
                                     QStringLiteral("--tls-pin=") + pairs.join(QLatin1Char(':'))},
                                    [](const char *) { return std::nullopt; });
    QVERIFY2(p.action == Parsed::Action::Run, qPrintable(p.error));
    // Both forms end as 32 raw bytes, in the order given, so later comparisons need not care how a
    // pin was typed.
    QCOMPARE(p.irc.tlsPins,
             (QList<QByteArray>{QByteArray(32, char(0xaa)), QByteArray(32, char(0x0b))}));
}

// Without --tls the certificate options are kept for the TLS connections STS makes, with a
// warning that they guard nothing before a policy is kept; --tls-insecure still needs --tls.
void TstOptions::tlsOptionsWithoutTls_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("--tls-pin") << QStringLiteral("--tls-pin");
    QTest::newRow("--tls-ca") << QStringLiteral("--tls-ca");
    QTest::newRow("--tls-cert") << QStringLiteral("--tls-cert");
    // This row passes the certificate along with the key, since --tls-key alone is refused.
    QTest::newRow("--tls-cert and --tls-key") << QStringLiteral("--tls-key");
}

// Each row builds its line without --tls and checks three things: TLS stays off, the option's
// value is kept, and one warning is given. It then repeats the line with --tls.
void TstOptions::tlsOptionsWithoutTls()
{
    QFETCH(QString, which);
    TestCertificate made;
    QString error;
    // Runs again for each row and uses the same names, so every row works with a certificate and
    // key just made.
    QVERIFY2(makeTestCertificate(m_dir.path(), QStringLiteral("plain"), QStringLiteral("alice"),
                                 &made, &error),
             qPrintable(error));
    QStringList args = {QStringLiteral("--server"), QStringLiteral("h"), QStringLiteral("--nick"),
                        QStringLiteral("alice")};
    if (which == QLatin1String("--tls-pin"))
        args << which << made.fingerprint;
    else if (which == QLatin1String("--tls-ca"))
        args << which << made.certificateFile;
    else if (which == QLatin1String("--tls-cert")) {
        QFile cert(made.certificateFile);
        QFile key(made.keyFile);
        QVERIFY(cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
        // This row has no --tls-key, so the file must hold the key as well. Its owner-only
        // permissions keep the warning about other readers from raising the count below.
        args << which
             << writeFile(m_dir, QStringLiteral("plain-both.pem"), cert.readAll() + key.readAll());
    } else
        args << QStringLiteral("--tls-cert") << made.certificateFile << which << made.keyFile;
    const Parsed p = options::parse(args, [](const char *) { return std::nullopt; });
    QVERIFY2(p.action == Parsed::Action::Run, qPrintable(p.error));
    QVERIFY(!p.irc.tls);
    // The certificate options must not switch TLS on by themselves, and so must not move the
    // default port to 6697 either.
    QCOMPARE(int(p.irc.port), 6667);
    if (which == QLatin1String("--tls-pin"))
        QCOMPARE(p.irc.tlsPins.size(), 1);
    else if (which == QLatin1String("--tls-ca"))
        QCOMPARE(p.irc.tlsCaFile, made.certificateFile);
    else
        QVERIFY(!p.irc.tlsCertificate.isNull() && !p.irc.tlsKey.isNull());
    // One warning even where both a certificate and a key were given.
    QCOMPARE(p.warnings.size(), 1);
    // For that pair the warning speaks of --tls-cert, the option the key depends on, so the row's
    // own name is not what to look for.
    const QString named =
        which == QLatin1String("--tls-key") ? QStringLiteral("--tls-cert") : which;
    QVERIFY2(p.warnings.first().startsWith(named + QStringLiteral(" without --tls")),
             qPrintable(p.warnings.first()));
    QVERIFY2(p.warnings.first().contains(QStringLiteral("protect nothing")),
             qPrintable(p.warnings.first()));

    // With --tls they are what they always were: no warning.
    const Parsed withTls = options::parse(args + QStringList{QStringLiteral("--tls")},
                                          [](const char *) { return std::nullopt; });
    // --tls is added at the very end, after the options that go with it. Whether they have TLS can
    // therefore be judged only once the whole line has been read.
    QVERIFY2(withTls.action == Parsed::Action::Run, qPrintable(withTls.error));
    QVERIFY(withTls.warnings.isEmpty());
    QVERIFY(options::helpText().contains(QStringLiteral("protect nothing")));
}

// Checks how the path of the STS file is put together from the environment: the state directory
// comes from XDG_STATE_HOME if set, and otherwise is .local/state under HOME, with gridwick/sts
// added to either.
void TstOptions::stsFileFromEnvironment()
{
    const QStringList args = {QStringLiteral("--server"), QStringLiteral("h"),
                              QStringLiteral("--nick"), QStringLiteral("alice")};
    // Leaves XDG_STATE_HOME unset, so the path has to be built from HOME.
    auto env = [](const char *name) -> std::optional<QString> {
        if (qstrcmp(name, "HOME") == 0)
            return QStringLiteral("/home/alice");
        return std::nullopt;
    };
    QCOMPARE(options::parse(args, env).irc.stsFile,
             QStringLiteral("/home/alice/.local/state/gridwick/sts"));
    // Sets both variables, so the result shows which one wins: /tmp/state is used and HOME is
    // ignored.
    auto xdg = [](const char *name) -> std::optional<QString> {
        if (qstrcmp(name, "XDG_STATE_HOME") == 0)
            return QStringLiteral("/tmp/state");
        if (qstrcmp(name, "HOME") == 0)
            return QStringLiteral("/home/alice");
        return std::nullopt;
    };
    QCOMPARE(options::parse(args, xdg).irc.stsFile, QStringLiteral("/tmp/state/gridwick/sts"));
    QVERIFY(options::helpText().contains(QStringLiteral("$XDG_STATE_HOME/gridwick/sts")));
    QVERIFY(options::helpText().contains(QStringLiteral("never in plain text")));
}

// The moc file is included after this because the Q_OBJECT class is declared in a .cpp file, and
// its generated code needs to see that declaration.
GRIDWICK_TEST_GUILESS_MAIN(TstOptions)
#include "tst_options.moc"
