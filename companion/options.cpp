#include "companion/options.h"

#include "companion/game_command.h"
#include "platform/link_namespace.h"

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>

#include <cstdlib>

#ifndef GRIDWICK_VERSION
#define GRIDWICK_VERSION "0"
#endif

namespace options {

namespace {

bool hasLineBreakOrNul(const QString &s)
{
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
}

// The first line of the file, without its line end.
std::optional<QString> readSecretFile(const QString &path, const char *what, Parsed *out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        out->error = QStringLiteral("cannot read the %1 file %2: %3")
                         .arg(QLatin1String(what), path, f.errorString());
        return std::nullopt;
    }
    QByteArray line = f.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        out->error = QStringLiteral("the %1 file %2 is empty").arg(QLatin1String(what), path);
        return std::nullopt;
    }
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (f.permissions() & others)
        out->warnings << QStringLiteral("the %1 file %2 can be read by other users")
                             .arg(QLatin1String(what), path);
    return QString::fromUtf8(line);
}

bool toNumber(const QString &text, qint64 min, qint64 max, qint64 *value)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < min || v > max)
        return false;
    *value = v;
    return true;
}

} // namespace

std::optional<QString> processEnv(const char *name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qEnvironmentVariable(name);
}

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
        if (rest.startsWith(QLatin1Char(':')) && p.isEmpty())
            return false;
    } else if (h.count(QLatin1Char(':')) == 1) {
        p = h.section(QLatin1Char(':'), 1);
        h = h.section(QLatin1Char(':'), 0, 0);
        if (p.isEmpty())
            return false;
    }
    if (h.isEmpty() || h.contains(QLatin1Char(' ')) || hasLineBreakOrNul(h))
        return false;
    qint64 value = defaultPort;
    if (!p.isEmpty() && !toNumber(p, 1, 65535, &value))
        return false;
    *host = h;
    *port = quint16(value);
    return true;
}

Parsed parse(const QStringList &arguments, const EnvLookup &env)
{
    Parsed out;
    auto fail = [&out](const QString &why) {
        out.action = Parsed::Action::Fail;
        out.error = why;
        return out;
    };

    QString server;
    QString passwordFile;
    QString saslPasswordFile;
    bool haveNick = false;
    std::optional<qint64> burst, interval, nickRetry;

    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString name = arguments[i];
        std::optional<QString> inlineValue;
        if (name.startsWith(QLatin1String("--")) && name.contains(QLatin1Char('='))) {
            inlineValue = name.section(QLatin1Char('='), 1);
            name = name.section(QLatin1Char('='), 0, 0);
        }
        auto value = [&](QString *target) {
            if (inlineValue) {
                *target = *inlineValue;
                return true;
            }
            if (i + 1 >= arguments.size())
                return false;
            *target = arguments[++i];
            return true;
        };
        auto flag = [&] { return !inlineValue; };

        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            out.action = Parsed::Action::Help;
            return out;
        }
        if (name == QLatin1String("--version")) {
            out.action = Parsed::Action::Version;
            return out;
        }
        if (name == QLatin1String("--password") || name == QLatin1String("--pass") ||
            name == QLatin1String("--sasl-password")) {
            // Never echo what followed: it may be the secret itself.
            return fail(
                QStringLiteral("%1: passwords are not taken on the command line, where "
                               "other users can read them; use --password-file or "
                               "--sasl-password-file, or %2 / %3")
                    .arg(name, QLatin1String(kPasswordEnv), QLatin1String(kSaslPasswordEnv)));
        }

        QString v;
        bool ok = true;
        if (name == QLatin1String("--server")) {
            ok = value(&server);
        } else if (name == QLatin1String("--nick")) {
            ok = value(&out.irc.nick);
            haveNick = true;
        } else if (name == QLatin1String("--user")) {
            ok = value(&out.irc.user);
        } else if (name == QLatin1String("--realname")) {
            ok = value(&out.irc.realname);
        } else if (name == QLatin1String("--tls")) {
            ok = flag();
            out.irc.tls = true;
        } else if (name == QLatin1String("--tls-ca")) {
            ok = value(&out.irc.tlsCaFile);
        } else if (name == QLatin1String("--tls-insecure")) {
            ok = flag();
            out.irc.tlsInsecure = true;
        } else if (name == QLatin1String("--password-file")) {
            ok = value(&passwordFile);
        } else if (name == QLatin1String("--sasl-user")) {
            ok = value(&out.irc.saslUser);
        } else if (name == QLatin1String("--sasl-password-file")) {
            ok = value(&saslPasswordFile);
        } else if (name == QLatin1String("--service")) {
            ok = value(&out.service);
        } else if (name == QLatin1String("--burst")) {
            qint64 n = 0;
            ok = value(&v);
            if (ok && !toNumber(v, 1, 1000000, &n))
                return fail(QStringLiteral("--burst takes a whole number of lines, 1 or more"));
            burst = n;
        } else if (name == QLatin1String("--line-interval-ms")) {
            qint64 n = 0;
            ok = value(&v);
            if (ok && !toNumber(v, 0, 3600000, &n))
                return fail(QStringLiteral("--line-interval-ms takes milliseconds, 0 or more"));
            interval = n;
        } else if (name == QLatin1String("--nick-retry-ms")) {
            qint64 n = 0;
            ok = value(&v);
            if (ok && !toNumber(v, 100, 86400000, &n))
                return fail(QStringLiteral("--nick-retry-ms takes milliseconds, 100 or more"));
            nickRetry = n;
        } else if (name == QLatin1String("--verbose") || name == QLatin1String("-v")) {
            ok = flag();
            out.irc.verbose = true;
        } else {
            return fail(QStringLiteral("unknown option %1 (see --help)").arg(name));
        }
        if (!ok)
            return fail(inlineValue ? QStringLiteral("%1 takes no value").arg(name)
                                    : QStringLiteral("%1 needs a value").arg(name));
    }

    if (server.isEmpty())
        return fail(QStringLiteral("--server HOST[:PORT] is needed"));
    if (!parseServer(server, out.irc.tls ? 6697 : 6667, &out.irc.host, &out.irc.port))
        return fail(QStringLiteral("--server: not HOST[:PORT]: %1").arg(server));
    if (!haveNick || out.irc.nick.isEmpty())
        return fail(QStringLiteral("--nick NICK is needed"));
    if (!gamecmd::isValidNick(out.irc.nick))
        return fail(QStringLiteral("--nick: %1 is not a valid IRC nick").arg(out.irc.nick));
    if (out.irc.user.isEmpty() || out.irc.user.contains(QLatin1Char(' ')) ||
        out.irc.user.contains(QLatin1Char('@')) || hasLineBreakOrNul(out.irc.user))
        return fail(QStringLiteral("--user: a user name without blanks or '@' is needed"));
    if (hasLineBreakOrNul(out.irc.realname))
        return fail(QStringLiteral("--realname: no line breaks"));
    if (!out.irc.tlsCaFile.isEmpty() && !out.irc.tls)
        return fail(QStringLiteral("--tls-ca goes with --tls"));
    if (out.irc.tlsInsecure && !out.irc.tls)
        return fail(QStringLiteral("--tls-insecure goes with --tls"));
    if (!out.irc.tlsCaFile.isEmpty() && QSslCertificate::fromPath(out.irc.tlsCaFile).isEmpty())
        return fail(QStringLiteral("--tls-ca: no certificate in %1").arg(out.irc.tlsCaFile));
    if (out.irc.tlsInsecure)
        out.warnings << QStringLiteral("--tls-insecure: the server's certificate is not "
                                       "checked; anyone on the way can read and change "
                                       "everything");
    if (!gwlink::isValidName(out.service))
        return fail(QStringLiteral("--service: printable ASCII, 1 to 64 characters, no '/'"));

    if (!passwordFile.isEmpty()) {
        out.irc.password = readSecretFile(passwordFile, "password", &out);
        if (!out.irc.password)
            return fail(out.error);
    } else if (const std::optional<QString> p = env(kPasswordEnv); p && !p->isEmpty()) {
        out.irc.password = *p;
    }
    if (out.irc.password && hasLineBreakOrNul(*out.irc.password))
        return fail(QStringLiteral("the server password holds a line break"));

    if (!saslPasswordFile.isEmpty() && out.irc.saslUser.isEmpty())
        return fail(QStringLiteral("--sasl-password-file goes with --sasl-user"));
    if (!out.irc.saslUser.isEmpty()) {
        if (hasLineBreakOrNul(out.irc.saslUser) || out.irc.saslUser.contains(QChar(0)))
            return fail(QStringLiteral("--sasl-user: no line breaks"));
        if (!saslPasswordFile.isEmpty()) {
            out.irc.saslPassword = readSecretFile(saslPasswordFile, "SASL password", &out);
            if (!out.irc.saslPassword)
                return fail(out.error);
        } else if (const std::optional<QString> p = env(kSaslPasswordEnv); p && !p->isEmpty()) {
            out.irc.saslPassword = *p;
        } else {
            return fail(QStringLiteral("--sasl-user needs a password: --sasl-password-file FILE "
                                       "or %1")
                            .arg(QLatin1String(kSaslPasswordEnv)));
        }
    }

    if (burst)
        out.irc.burst = int(*burst);
    if (interval)
        out.irc.lineIntervalMs = *interval;
    if (nickRetry)
        out.irc.nickRetryMs = *nickRetry;
    out.action = Parsed::Action::Run;
    return out;
}

QString helpText()
{
    return QStringLiteral(
        "Usage: gridwick-irc --server HOST[:PORT] --nick NICK [options]\n"
        "\n"
        "The IRC client for IRC Gridwick: serves the game's command topic on the local link\n"
        "and carries its messages over IRC as CTCP requests.\n"
        "\n"
        "  --server HOST[:PORT]      IRC server (port 6667, or 6697 with --tls)\n"
        "  --nick NICK               the nick to use (NICK_, NICK__ ... while it is taken)\n"
        "  --user USER               user name (default gridwick)\n"
        "  --realname TEXT           real name (default \"IRC Gridwick\")\n"
        "  --tls                     connect with TLS, checking the server's certificate\n"
        "  --tls-ca FILE             also trust the certificates in FILE (PEM)\n"
        "  --tls-insecure            do not check the certificate at all (unsafe)\n"
        "  --password-file FILE      server password (PASS), first line of FILE;\n"
        "                            or set GRIDWICK_IRC_PASSWORD\n"
        "  --sasl-user NAME          log in with SASL PLAIN as NAME\n"
        "  --sasl-password-file FILE its password, first line of FILE;\n"
        "                            or set GRIDWICK_IRC_SASL_PASSWORD\n"
        "  --service NAME            link service of the command topic (default mIRC)\n"
        "  --burst N                 lines sent at once before pacing (default 4)\n"
        "  --line-interval-ms MS     then one line per MS milliseconds (default 1000)\n"
        "  --nick-retry-ms MS        how often to try for NICK while it is taken and the\n"
        "                            server cannot say when it frees (default 30000)\n"
        "  --verbose                 one stderr line per IRC line (passwords masked)\n"
        "  --help, --version\n"
        "\n"
        "Passwords are never taken as arguments. See docs/irc-companion.md.\n");
}

QString versionText()
{
    return QStringLiteral("gridwick-irc %1\n").arg(QLatin1String(GRIDWICK_VERSION));
}

} // namespace options
