/*
 * Turns the command line and the environment into the settings the client runs with, or into one
 * message saying why not. One table describes the options; it drives both the parsing and the
 * --help text. parse() first lets each argument write into a Draft, then runs the checks that need
 * several options at once, in a fixed order, since later ones read what earlier ones stored. The
 * first refusal ends the work, while warnings pile up and do not stop the start. Files are read
 * here too: certificate, key and passwords.
 */
#include "companion/options.h"

#include "companion/auth/sts_store.h"
#include "companion/auth/tls_pin.h"
#include "companion/net/status_line.h"
#include "companion/proto/game_command.h"
#include "link/link_namespace.h"

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>

#include <cstdlib>

#ifndef GRIDWICK_VERSION
// Used when the build defines no version: --version then prints "gridwick-irc 0".
#define GRIDWICK_VERSION "0"
#endif

namespace options {

namespace {

// An IRC line ends at its line break, so a value holding one would end its command early and start
// another with the rest. The checks below apply this to what is sent to the server as text.
bool hasLineBreakOrNul(const QString &s)
{
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
}

// Looks at the read bits for group and others; the owner's own rights do not matter. The callers
// turn a hit into a warning, not a refusal.
bool othersMayRead(const QFile &f)
{
    return f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

// An unencrypted private key in PEM, of whichever kind it is.
QSslKey readPrivateKey(const QByteArray &pem)
{
    // QSslKey must be told the algorithm and gives a null key when the PEM does not fit it, so
    // each kind is tried until one loads. An encrypted key fails them all, as no passphrase is
    // passed, and the caller sees the null key returned at the end.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return {};
}

// The first line of the file, without its line end.
std::optional<QString> readSecretFile(const QString &path, const char *what, Parsed *out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        out->error = QStringLiteral("cannot read the %1 file %2: %3")
                         .arg(QLatin1String(what), printable(path, 1024), f.errorString());
        return std::nullopt;
    }
    QByteArray line = f.readLine(4096);
    // Takes off every CR and LF at the end, so a file saved with CRLF gives the same secret as one
    // with LF. Blanks stay, since they may belong to the password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    // Judged by the first line alone: a file that starts with a blank line counts as empty even if
    // text follows.
    if (line.isEmpty()) {
        out->error = QStringLiteral("the %1 file %2 is empty")
                         .arg(QLatin1String(what), printable(path, 1024));
        return std::nullopt;
    }
    // Checked on the file still open, after a good read; the secret is used all the same.
    if (othersMayRead(f))
        out->warnings << QStringLiteral("the %1 file %2 can be read by other users")
                             .arg(QLatin1String(what), printable(path, 1024));
    return QString::fromUtf8(line);
}

// Both bounds are allowed values. On text that is no number, overflows or lies outside them,
// *value is left as it was, so a caller may put its default there first, as parseServer() does
// with the port.
bool toNumber(const QString &text, qint64 min, qint64 max, qint64 *value)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// What the arguments say, before the checks that look at several of them together.
struct Draft
{
    Parsed out;
    // Kept as text until all arguments are read, because the default port depends on --tls, which
    // may come after --server.
    QString server;
    QString passwordFile;
    QString saslPasswordFile;
    // Empty while the option was not given. That differs from an explicit PLAIN, which checkSasl()
    // refuses without a user name.
    std::optional<SaslMechanism> mechanism;
    QString tlsCertFile;
    QString tlsKeyFile;
    bool haveNick = false;
    // The numbers stay empty unless given, so that applyWaits() overwrites just those the user
    // chose and leaves the other settings at their defaults.
    std::optional<qint64> burst;
    std::optional<qint64> interval;
    std::optional<qint64> nickRetry;
    std::optional<qint64> reconnect;
    std::optional<qint64> reconnectMax;
    std::optional<qint64> watchInterval;
    std::optional<qint64> quitDrain;
};

// What an option does with its value (empty for a flag): nothing, or why it is refused.
using Apply = std::optional<QString> (*)(Draft &, const QString &);

// The range is checked as the option is read, so whatever reaches the target is already within
// bounds. The message is fixed by the table entry and does not repeat the text that was typed.
std::optional<QString> setNumber(const QString &text, qint64 min, qint64 max,
                                 std::optional<qint64> *target, const char *refusal)
{
    qint64 n = 0;
    if (!toNumber(text, min, max, &n))
        return QString::fromLatin1(refusal);
    *target = n;
    return std::nullopt;
}

// One row of the option table. The valueName decides whether readArguments() takes a value for it,
// and the same field is printed in the help, so the two cannot disagree. The lambdas in the rows
// capture nothing, which lets them become plain function pointers and the table a constant.
struct Option
{
    const char *name;
    const char *alias;     // or nullptr
    const char *valueName; // nullptr for a flag
    const char *help;      // each '\n' starts a line of its own in --help
    Apply apply;           // nullptr for --help and --version, which end the parse
    // Read just for rows without apply; the others leave it at its default.
    Parsed::Action action = Parsed::Action::Run;
};

// Every option there is, in the order --help lists them.
constexpr Option kOptions[] = {
    {"--server", nullptr, "HOST[:PORT]", "IRC server (port 6667, or 6697 with --tls)",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.server = v;
         return std::nullopt;
     }},
    {"--nick", nullptr, "NICK", "the nick to use (NICK_, NICK__ ... while it is taken)",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.out.irc.nick = v;
         d.haveNick = true;
         return std::nullopt;
     }},
    {"--user", nullptr, "USER", "user name (default gridwick)",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.out.irc.user = v;
         return std::nullopt;
     }},
    {"--realname", nullptr, "TEXT", "real name (default \"IRC Gridwick\")",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.out.irc.realname = v;
         return std::nullopt;
     }},
    {"--tls", nullptr, nullptr, "connect with TLS, checking the server's certificate",
     [](Draft &d, const QString &) -> std::optional<QString> {
         d.out.irc.tls = true;
         return std::nullopt;
     }},
    {"--tls-ca", nullptr, "FILE",
     "also trust the certificates in FILE (PEM); without\n--tls, on connections an STS policy "
     "makes TLS",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.out.irc.tlsCaFile = v;
         return std::nullopt;
     }},
    {"--tls-insecure", nullptr, nullptr, "do not check the certificate at all (unsafe)",
     [](Draft &d, const QString &) -> std::optional<QString> {
         d.out.irc.tlsInsecure = true;
         return std::nullopt;
     }},
    {"--tls-cert", nullptr, "FILE",
     "client certificate (PEM), for SASL EXTERNAL or networks\nthat know accounts by "
     "certificate fingerprint; without\n--tls, shown on connections an STS policy makes TLS",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.tlsCertFile = v;
         return std::nullopt;
     }},
    {"--tls-key", nullptr, "FILE",
     "its private key (PEM, unencrypted); default: in the\n--tls-cert file",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.tlsKeyFile = v;
         return std::nullopt;
     }},
    {"--tls-pin", nullptr, "SHA256",
     "trust the server certificate with this SHA-256\nfingerprint (hex, colons allowed), "
     "whatever its\nissuer or name; may be given several times;\nwithout --tls, on "
     "connections an STS policy makes TLS",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         // Parsed at once, so that a mistyped pin stops the start instead of failing to match
         // later. Pins add up when the option is repeated, where a repeated --server or --nick
         // keeps the last value.
         const std::optional<QByteArray> pin = tlspin::parse(v);
         if (!pin)
             return QStringLiteral("--tls-pin: not a SHA-256 fingerprint (64 hex digits, "
                                   "colons allowed between pairs): %1")
                 .arg(printable(v, 200));
         d.out.irc.tlsPins.append(*pin);
         return std::nullopt;
     }},
    {"--password-file", nullptr, "FILE",
     "server password (PASS), first line of FILE;\nor set GRIDWICK_IRC_PASSWORD",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.passwordFile = v;
         return std::nullopt;
     }},
    {"--sasl-user", nullptr, "NAME", "log in with SASL as NAME (PLAIN unless told)",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.out.irc.saslUser = v;
         return std::nullopt;
     }},
    {"--sasl-password-file", nullptr, "FILE",
     "its password, first line of FILE;\nor set GRIDWICK_IRC_SASL_PASSWORD",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.saslPasswordFile = v;
         return std::nullopt;
     }},
    {"--sasl-mechanism", nullptr, "MECH",
     "PLAIN (the default), SCRAM-SHA-256 (with --sasl-user),\nor EXTERNAL (with --tls-cert)",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         // Compared in capitals, so "scram-sha-256" works as well. What the mechanism needs
         // besides is left to checkSasl(), as those options may still follow.
         const QString upper = v.toUpper();
         if (upper == QLatin1String("PLAIN"))
             d.mechanism = SaslMechanism::Plain;
         else if (upper == QLatin1String("SCRAM-SHA-256"))
             d.mechanism = SaslMechanism::ScramSha256;
         else if (upper == QLatin1String("EXTERNAL"))
             d.mechanism = SaslMechanism::External;
         else
             return QStringLiteral("--sasl-mechanism: PLAIN, SCRAM-SHA-256 or EXTERNAL, not %1")
                 .arg(printable(v, 200));
         return std::nullopt;
     }},
    {"--service", nullptr, "NAME", "link service of the command topic (default mIRC)",
     [](Draft &d, const QString &v) -> std::optional<QString> {
         d.out.service = v;
         return std::nullopt;
     }},
    {"--burst", nullptr, "N", "lines sent at once before pacing (default 4)",
     [](Draft &d, const QString &v) {
         // The upper bound also keeps the number within an int, which applyWaits() casts it to.
         return setNumber(v, 1, 1000000, &d.burst,
                          "--burst takes a whole number of lines, 1 or more");
     }},
    {"--line-interval-ms", nullptr, "MS", "then one line per MS milliseconds (default 1000)",
     [](Draft &d, const QString &v) {
         return setNumber(v, 0, 3600000, &d.interval,
                          "--line-interval-ms takes milliseconds, 0 or more");
     }},
    {"--nick-retry-ms", nullptr, "MS",
     "how often to try for NICK while it is taken and the\nserver cannot say when it frees "
     "(default 30000)",
     [](Draft &d, const QString &v) {
         return setNumber(v, 100, 86400000, &d.nickRetry,
                          "--nick-retry-ms takes milliseconds, 100 or more");
     }},
    {"--reconnect-ms", nullptr, "MS",
     "the first wait before reconnecting, doubled on each\nfailure (default 1000)",
     [](Draft &d, const QString &v) {
         return setNumber(v, 100, 3600000, &d.reconnect,
                          "--reconnect-ms takes milliseconds, 100 or more");
     }},
    {"--reconnect-max-ms", nullptr, "MS", "the longest wait before reconnecting (default 60000)",
     [](Draft &d, const QString &v) {
         return setNumber(v, 100, 3600000, &d.reconnectMax,
                          "--reconnect-max-ms takes milliseconds, 100 or more");
     }},
    {"--watch-interval-ms", nullptr, "MS",
     "how often to ask (ISON) whether the partner is still on\nIRC where the server has no "
     "MONITOR (default 30000)",
     [](Draft &d, const QString &v) {
         return setNumber(v, 100, 86400000, &d.watchInterval,
                          "--watch-interval-ms takes milliseconds, 100 or more");
     }},
    {"--quit-drain-ms", nullptr, "MS",
     "on a quit signal, how long to go on sending what is\nqueued before QUIT (default and "
     "at most 10000)",
     [](Draft &d, const QString &v) {
         // The bound comes from the settings' own constant, but the refusal and the help spell out
         // 10000: a change to one needs the others changed too.
         return setNumber(v, 0, IrcSettings::kMaxQuitDrainMs, &d.quitDrain,
                          "--quit-drain-ms takes milliseconds, 0 to 10000");
     }},
    {"--no-notify", nullptr, nullptr,
     "no desktop notices when the connection fails or\ncomes back (stderr says it all the same)",
     [](Draft &d, const QString &) -> std::optional<QString> {
         d.out.notify = false;
         return std::nullopt;
     }},
    {"--verbose", "-v", nullptr, "one stderr line per IRC line (passwords masked)",
     [](Draft &d, const QString &) -> std::optional<QString> {
         d.out.irc.verbose = true;
         return std::nullopt;
     }},
    {"--help", "-h", nullptr, "this text", nullptr, Parsed::Action::Help},
    {"--version", nullptr, nullptr, "the version", nullptr, Parsed::Action::Version},
};

// Options that would put a password where other users can read it.
constexpr const char *kRefusedSecrets[] = {"--password", "--pass", "--sasl-password"};

// Matches whole names or aliases, with no shortened forms: "--verb" is unknown. The pointer leads
// into the constant table, so it stays valid; nullptr means that there is no such option.
const Option *findOption(const QString &name)
{
    for (const Option &option : kOptions) {
        if (name == QLatin1String(option.name) ||
            (option.alias && name == QLatin1String(option.alias)))
            return &option;
    }
    return nullptr;
}

// The arguments one by one into the draft; ended when one of them ends the parse (--help).
std::optional<QString> readArguments(const QStringList &arguments, Draft &d, bool *ended)
{
    Parsed &out = d.out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString name = arguments[i];
        std::optional<QString> inlineValue;
        // Splits at the first '=', so "--realname=a=b" gives the name "--realname" and the value
        // "a=b". Short aliases are not split: "-v=1" is looked up whole and refused as unknown.
        if (name.startsWith(QLatin1String("--")) && name.contains(QLatin1Char('='))) {
            inlineValue = name.section(QLatin1Char('='), 1);
            name = name.section(QLatin1Char('='), 0, 0);
        }
        // Comes after the split, so that "--password=x" is caught like "--password x", and before
        // the lookup, which would otherwise report an unknown option and not say where passwords
        // go.
        for (const char *secret : kRefusedSecrets) {
            if (name == QLatin1String(secret)) {
                // Never echo what followed: it may be the secret itself.
                return QStringLiteral("%1: passwords are not taken on the command line, "
                                      "where other users can read them; use "
                                      "--password-file or --sasl-password-file, or %2 / %3")
                    .arg(name, QLatin1String(kPasswordEnv), QLatin1String(kSaslPasswordEnv));
            }
        }
        const Option *option = findOption(name);
        if (!option)
            return QStringLiteral("unknown option %1 (see --help)").arg(printable(name));
        // Arguments after this one are not looked at, but a bad one before it has already been
        // refused: "--bogus --help" fails, "--help --bogus" prints the help.
        if (!option->apply) {
            out.action = option->action;
            *ended = true;
            return std::nullopt;
        }
        QString value;
        // A separate value is taken whatever it looks like: "--nick --tls" makes "--tls" the nick,
        // and the ++i keeps it from being read again as an option. "--user=" hands over an empty
        // value, which counts as given here and is refused in checkIdentity().
        if (option->valueName) {
            if (inlineValue)
                value = *inlineValue;
            else if (i + 1 < arguments.size())
                value = arguments[++i];
            else
                return QStringLiteral("%1 needs a value").arg(name);
        } else if (inlineValue) {
            // A flag with a value is refused rather than having the value dropped, so that
            // "--tls=no" cannot turn TLS on.
            return QStringLiteral("%1 takes no value").arg(name);
        }
        if (const std::optional<QString> refusal = option->apply(d, value))
            return *refusal;
    }

    return std::nullopt;
}

// Where to connect and who we are there.
std::optional<QString> checkIdentity(Draft &d)
{
    Parsed &out = d.out;
    if (d.server.isEmpty())
        return QStringLiteral("--server HOST[:PORT] is needed");
    // All arguments are in by now, so irc.tls is final and picks the default port wherever --tls
    // stood. A port in the text outranks it.
    if (!parseServer(d.server, out.irc.tls ? 6697 : 6667, &out.irc.host, &out.irc.port))
        return QStringLiteral("--server: not HOST[:PORT]: %1").arg(printable(d.server, 1024));
    if (!d.haveNick || out.irc.nick.isEmpty())
        return QStringLiteral("--nick NICK is needed");
    if (!gamecmd::isValidNick(out.irc.nick))
        return QStringLiteral("--nick: %1 is not a valid IRC nick").arg(printable(out.irc.nick));
    // USER separates its parameters with blanks, so one inside the name would push the rest along;
    // '@' is what divides user from host in an IRC address.
    if (out.irc.user.isEmpty() || out.irc.user.contains(QLatin1Char(' ')) ||
        out.irc.user.contains(QLatin1Char('@')) || hasLineBreakOrNul(out.irc.user))
        return QStringLiteral("--user: a user name without blanks or '@' is needed");
    // Blanks are fine here: the real name goes last in USER, after a colon, and runs to the end of
    // the line. It may also be empty.
    if (hasLineBreakOrNul(out.irc.realname))
        return QStringLiteral("--realname: no line breaks");
    return std::nullopt;
}

// The TLS options together, the client certificate and its key read.
std::optional<QString> checkTls(Draft &d)
{
    Parsed &out = d.out;
    if (out.irc.tlsInsecure && !out.irc.tls)
        return QStringLiteral("--tls-insecure goes with --tls");
    // Loaded merely to see that something is there, for fromPath() gives an empty list for a
    // missing file as well as for one without certificates. makeTlsSocket() reads the file itself
    // when it builds a socket.
    if (!out.irc.tlsCaFile.isEmpty() && QSslCertificate::fromPath(out.irc.tlsCaFile).isEmpty())
        return QStringLiteral("--tls-ca: no certificate in %1")
            .arg(printable(out.irc.tlsCaFile, 1024));
    if (!d.tlsKeyFile.isEmpty() && d.tlsCertFile.isEmpty())
        return QStringLiteral("--tls-key goes with --tls-cert");
    if (!d.tlsCertFile.isEmpty()) {
        const QList<QSslCertificate> certs = QSslCertificate::fromPath(d.tlsCertFile);
        if (certs.isEmpty())
            return QStringLiteral("--tls-cert: no certificate in %1")
                .arg(printable(d.tlsCertFile, 1024));
        // The first certificate in the file is the one shown to the server, so the client's own
        // has to stand before any issuer's. checkSasl() later looks at this field for EXTERNAL.
        out.irc.tlsCertificate = certs.first();
        const QString keyFile = d.tlsKeyFile.isEmpty() ? d.tlsCertFile : d.tlsKeyFile;
        QFile f(keyFile);
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read the TLS key file %1: %2")
                .arg(printable(keyFile, 1024), f.errorString());
        // Without --tls-key this is the certificate's file read a second time, now for the key
        // block beside it. The size limit keeps a wrong path, such as a huge file, from being
        // loaded whole.
        out.irc.tlsKey = readPrivateKey(f.read(1024 * 1024));
        if (out.irc.tlsKey.isNull())
            return QStringLiteral("%1: no unencrypted private key (PEM) in %2")
                .arg(d.tlsKeyFile.isEmpty() ? QStringLiteral("--tls-cert")
                                            : QStringLiteral("--tls-key"),
                     printable(keyFile, 1024));
        if (othersMayRead(f))
            out.warnings << QStringLiteral("the TLS key file %1 can be read by other users")
                                .arg(printable(keyFile, 1024));
    }
    // Without --tls they guard the TLS connections STS makes (a private server with its own
    // certificate), but nothing guards the plain connection before a policy is kept.
    if (!out.irc.tls) {
        // Gathers the names for one warning, such as "--tls-ca, --tls-pin without --tls". The key
        // needs no entry of its own, since it was refused above unless --tls-cert came with it.
        QStringList given;
        if (!out.irc.tlsCaFile.isEmpty())
            given << QStringLiteral("--tls-ca");
        if (!out.irc.tlsPins.isEmpty())
            given << QStringLiteral("--tls-pin");
        if (!d.tlsCertFile.isEmpty())
            given << QStringLiteral("--tls-cert");
        if (!given.isEmpty())
            out.warnings << QStringLiteral("%1 without --tls: used only on connections an STS "
                                           "policy makes TLS; until a policy is kept, the "
                                           "first plain connection can be stripped of its STS "
                                           "offer, and then they protect nothing")
                                .arg(given.join(QStringLiteral(", ")));
    }
    if (out.irc.tlsInsecure)
        out.warnings << QStringLiteral("--tls-insecure: the server's certificate is not "
                                       "checked; anyone on the way can read and change "
                                       "everything");
    return std::nullopt;
}

// The server password, from its file or the environment.
std::optional<QString> readServerPassword(Draft &d, const EnvLookup &env)
{
    Parsed &out = d.out;
    // The file outranks the environment, which is not even asked when a file is named. An
    // unreadable or empty file is an error rather than a reason to fall back; readSecretFile() has
    // put the text in out.error. With neither source the password stays unset, and that is
    // allowed.
    if (!d.passwordFile.isEmpty()) {
        out.irc.password = readSecretFile(d.passwordFile, "password", &out);
        if (!out.irc.password)
            return out.error;
    } else if (const std::optional<QString> p = env(kPasswordEnv); p && !p->isEmpty()) {
        out.irc.password = *p;
    }
    // Mostly for the environment, whose value comes in whole; from a file, the line's end is
    // already gone, but a CR or NUL in the middle would still be caught.
    if (out.irc.password && hasLineBreakOrNul(*out.irc.password))
        return QStringLiteral("the server password holds a line break");

    return std::nullopt;
}

// The SASL mechanism with what it needs, the password read.
std::optional<QString> checkSasl(Draft &d, const EnvLookup &env)
{
    Parsed &out = d.out;
    if (!d.saslPasswordFile.isEmpty() && out.irc.saslUser.isEmpty())
        return QStringLiteral("--sasl-password-file goes with --sasl-user");
    // Plain stands here even when no login is wanted; without a user name it asks for none.
    // EXTERNAL asks for a login by itself.
    out.irc.saslMechanism = d.mechanism.value_or(SaslMechanism::Plain);
    if (out.irc.saslMechanism == SaslMechanism::External) {
        // The account is the certificate's: a name and password here would be ignored.
        if (!out.irc.saslUser.isEmpty())
            return QStringLiteral("--sasl-mechanism EXTERNAL logs in by the client "
                                  "certificate: no --sasl-user");
        // Relies on checkTls() having loaded the certificate, so that check must run first.
        if (out.irc.tlsCertificate.isNull())
            return QStringLiteral("--sasl-mechanism EXTERNAL needs --tls-cert");
    } else if (d.mechanism && out.irc.saslUser.isEmpty()) {
        return QStringLiteral("--sasl-mechanism %1 needs --sasl-user")
            .arg(out.irc.saslMechanism == SaslMechanism::Plain ? QStringLiteral("PLAIN")
                                                               : QStringLiteral("SCRAM-SHA-256"));
    }
    if (!out.irc.saslUser.isEmpty()) {
        // PLAIN joins the name and password with NUL bytes, so a NUL inside the name would shift
        // where the server sees the password begin.
        if (hasLineBreakOrNul(out.irc.saslUser) || out.irc.saslUser.contains(QChar(0)))
            return QStringLiteral("--sasl-user: no line breaks");
        if (!d.saslPasswordFile.isEmpty()) {
            out.irc.saslPassword = readSecretFile(d.saslPasswordFile, "SASL password", &out);
            if (!out.irc.saslPassword)
                return out.error;
        } else if (const std::optional<QString> p = env(kSaslPasswordEnv); p && !p->isEmpty()) {
            out.irc.saslPassword = *p;
        } else {
            // Unlike the server password, this one is not optional: a login asked for without it
            // stops the start here instead of failing at the server.
            return QStringLiteral("--sasl-user needs a password: --sasl-password-file FILE "
                                  "or %1")
                .arg(QLatin1String(kSaslPasswordEnv));
        }
    }

    return std::nullopt;
}

// The pacing and the waits, where the client reads them.
std::optional<QString> applyWaits(Draft &d)
{
    Parsed &out = d.out;
    if (d.burst)
        out.irc.burst = int(*d.burst);
    if (d.interval)
        out.irc.lineIntervalMs = *d.interval;
    if (d.nickRetry)
        out.irc.nickRetryMs = *d.nickRetry;
    if (d.reconnect)
        out.irc.firstBackoffMs = *d.reconnect;
    if (d.reconnectMax)
        out.irc.maxBackoffMs = *d.reconnectMax;
    // Compared after both are applied, so one option alone can fail against the other's default:
    // with the 60000 that --help names as the longest wait, "--reconnect-ms 90000" needs a larger
    // --reconnect-max-ms beside it.
    if (out.irc.maxBackoffMs < out.irc.firstBackoffMs)
        return QStringLiteral("--reconnect-max-ms is shorter than the first wait (%1 ms)")
            .arg(out.irc.firstBackoffMs);
    if (d.watchInterval)
        out.irc.watchIntervalMs = *d.watchInterval;
    if (d.quitDrain)
        out.irc.quitDrainMs = *d.quitDrain;
    return std::nullopt;
}

} // namespace

// Keeps an unset variable apart from an empty one. The password readers treat both alike, by
// testing for emptiness themselves.
std::optional<QString> processEnv(const char *name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qEnvironmentVariable(name);
}

// Splits HOST, HOST:PORT, [HOST] or [HOST]:PORT. For "[::1]:6697" the bracket closes at index 4,
// the rest is ":6697", and so the host is "::1" and the port 6697. *host and *port are written at
// the very end, so a refused text leaves them untouched.
bool parseServer(const QString &text, quint16 defaultPort, QString *host, quint16 *port)
{
    QString h = text;
    QString p;
    if (h.startsWith(QLatin1Char('['))) {
        const qsizetype close = h.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        const QString rest = h.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
            return false;
        p = rest.mid(1);
        h = h.mid(1, close - 1);
        // Without this "[::1]:" would quietly get the default port; the colon promises a number.
        if (rest.startsWith(QLatin1Char(':')) && p.isEmpty())
            return false;
    } else if (h.count(QLatin1Char(':')) == 1) {
        // Reached with exactly one colon. A bare IPv6 address such as "2001:db8::1" has more, so
        // it is taken whole as the host with the default port; to name a port it needs the
        // brackets.
        p = h.section(QLatin1Char(':'), 1);
        h = h.section(QLatin1Char(':'), 0, 0);
        if (p.isEmpty())
            return false;
    }
    if (h.isEmpty() || h.contains(QLatin1Char(' ')) || hasLineBreakOrNul(h))
        return false;
    // The default stays when no port was given. Port 0 and anything above 65535 are refused, so
    // the cast below loses nothing.
    qint64 value = defaultPort;
    if (!p.isEmpty() && !toNumber(p, 1, 65535, &value))
        return false;
    *host = h;
    *port = quint16(value);
    return true;
}

// Missing aliases and value names become empty strings, which is what formatOptions() tests for.
// The order is the table's.
QList<OptionInfo> optionList()
{
    QList<OptionInfo> list;
    for (const Option &option : kOptions)
        list.append(
            OptionInfo{QLatin1String(option.name),
                       option.alias ? QString(QLatin1String(option.alias)) : QString(),
                       option.valueName != nullptr,
                       option.valueName ? QString(QLatin1String(option.valueName)) : QString(),
                       QString::fromUtf8(option.help)});
    return list;
}

Parsed parse(const QStringList &arguments, const EnvLookup &env)
{
    Draft d;
    Parsed &out = d.out;
    // Returns a copy of the result with the reason set. Warnings gathered before the failure stay
    // in it, so the caller can still show them.
    auto fail = [&out](const QString &why) {
        out.action = Parsed::Action::Fail;
        out.error = why;
        return out;
    };
    bool ended = false;
    if (const std::optional<QString> refusal = readArguments(arguments, d, &ended))
        return fail(*refusal);
    // Leaves before the checks, so that --help and --version work without --server or --nick; the
    // action was set in readArguments().
    if (ended)
        return out;
    if (const std::optional<QString> refusal = checkIdentity(d))
        return fail(*refusal);
    if (const std::optional<QString> refusal = checkTls(d))
        return fail(*refusal);
    if (!gwlink::isValidName(out.service))
        return fail(QStringLiteral("--service: printable ASCII, 1 to 64 characters, no '/'"));
    if (const std::optional<QString> refusal = readServerPassword(d, env))
        return fail(*refusal);
    if (const std::optional<QString> refusal = checkSasl(d, env))
        return fail(*refusal);
    // Worked out from the same lookup as the passwords, so a caller that passes its own env, a
    // test for instance, also decides where the policies are kept.
    out.irc.stsFile = sts::defaultPath(env("XDG_STATE_HOME"), env("HOME"));
    if (const std::optional<QString> refusal = applyWaits(d))
        return fail(*refusal);
    out.action = Parsed::Action::Run;
    return out;
}

QString formatOptions(const QList<OptionInfo> &options)
{
    // Option and value, then the help from this column on.
    constexpr qsizetype kColumn = 28;
    QString text;
    for (const OptionInfo &option : options) {
        QString left = QStringLiteral("  ") + option.name;
        if (!option.alias.isEmpty())
            left += QStringLiteral(", ") + option.alias;
        if (!option.valueName.isEmpty())
            left += QLatin1Char(' ') + option.valueName;
        const QString indent(kColumn, QLatin1Char(' '));
        // Leaves at least two blanks before the help. "  --server HOST[:PORT]" is 22 characters
        // and gets padded to 28; "  --sasl-password-file FILE" is 27, over the limit of 26, so it
        // takes a line of its own and its help starts on the next.
        if (left.size() > kColumn - 2) {
            text += left + QLatin1Char('\n');
            left = indent;
        } else {
            left = left.leftJustified(kColumn);
        }
        const QStringList lines = option.help.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i)
            text += (i == 0 ? left : indent) + lines[i] + QLatin1Char('\n');
    }
    return text;
}

// The option list in the middle comes from the table, so a new row shows up by itself. The text
// around it is written by hand and has to be kept in step with what the client does.
QString helpText()
{
    QString text = QStringLiteral(
        "Usage: gridwick-irc --server HOST[:PORT] --nick NICK [options]\n"
        "\n"
        "The IRC client for IRC Gridwick: serves the game's command topic on the local link\n"
        "and carries its messages over IRC as CTCP requests.\n"
        "\n");
    text += formatOptions(optionList());
    text += QStringLiteral(
        "\nPasswords are never taken as arguments: the SASL password (PLAIN and\n"
        "SCRAM-SHA-256) comes from --sasl-password-file or GRIDWICK_IRC_SASL_PASSWORD.\n"
        "\n"
        "Connection trouble: when the first attempt after the start, or after a\n"
        "registered connection, fails, and when it is registered again after that, a\n"
        "desktop notice goes to the session bus's notification service (where there is\n"
        "a session bus) and a \"notice:\" line to stderr; none during the back-off.\n"
        "\n"
        "STS: a server that offers sts on a plain connection is left at once for TLS\n"
        "on the port it names. A policy received over TLS (with the certificate\n"
        "checked) is kept for its duration in $XDG_STATE_HOME/gridwick/sts\n"
        "(~/.local/state/gridwick/sts); while it holds, that host is reached with TLS\n"
        "on the policy's port whatever --tls and --server say, and a TLS failure is\n"
        "tried again with TLS, never in plain text. Without --tls, --tls-ca, --tls-pin,\n"
        "--tls-cert and --tls-key apply to the TLS connections STS makes; but until a\n"
        "policy is kept, anyone on the way can strip the STS offer from the first plain\n"
        "connection, and then they protect nothing. See docs/irc-companion.md.\n");
    return text;
}

QString versionText()
{
    return QStringLiteral("gridwick-irc %1\n").arg(QLatin1String(GRIDWICK_VERSION));
}

} // namespace options
