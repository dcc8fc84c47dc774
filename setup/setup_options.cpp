/*
 * Turns a saved argument list into the form's choice and back. fromOptions walks the list once,
 * takes the options it knows and puts the rest in kept. It splits the server text after the walk,
 * because the default port depends on --tls, which may come later in the list. toOptions writes a
 * fixed order with the kept arguments last.
 */
#include "setup/setup_options.h"

namespace setup {

namespace {

const QString kServer = QStringLiteral("--server");
const QString kTls = QStringLiteral("--tls");
const QString kNick = QStringLiteral("--nick");
const QString kPasswordFile = QStringLiteral("--password-file");
const QString kSaslUser = QStringLiteral("--sasl-user");
const QString kSaslPasswordFile = QStringLiteral("--sasl-password-file");

// HOST[:PORT] or [IPV6]:PORT; the port stays as it is when none is given.
void splitServer(const QString &text, QString *host, std::optional<quint16> *port)
{
    QString h = text;
    QString p;
    // "[::1]:6697" gives "::1" and "6697". A bare "::1" has more than one colon, so it stays whole
    // as the host, without a port.
    if (h.startsWith(QLatin1Char('['))) {
        const qsizetype close = h.indexOf(QLatin1Char(']'));
        if (close > 0) {
            if (h.mid(close + 1).startsWith(QLatin1Char(':')))
                p = h.mid(close + 2);
            h = h.mid(1, close - 1);
        }
    } else if (h.count(QLatin1Char(':')) == 1) {
        p = h.section(QLatin1Char(':'), 1);
        h = h.section(QLatin1Char(':'), 0, 0);
    }
    *host = h;
    // Text that is empty, not a number or out of range, such as "70000", leaves *port unset, and
    // fromOptions then uses the default.
    bool ok = false;
    const uint n = p.toUInt(&ok);
    if (ok && n >= 1 && n <= 65535)
        *port = quint16(n);
}

bool isNickLetter(QChar c, bool first)
{
    // Explicit ASCII ranges, since QChar::isLetter() would also accept accented letters.
    if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
        (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
        return true;
    if (QStringLiteral("[]\\`_^{|}").contains(c))
        return true;
    return !first && ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-'));
}

} // namespace

quint16 defaultPort(bool tls)
{
    return tls ? 6697 : 6667;
}

Choice fromOptions(const QStringList &options)
{
    Choice c;
    c.tls = false;
    QString server;
    for (qsizetype i = 0; i < options.size(); ++i) {
        QString name = options[i];
        std::optional<QString> value;
        if (name.startsWith(QLatin1String("--")) && name.contains(QLatin1Char('='))) {
            value = name.section(QLatin1Char('='), 1);
            name = name.section(QLatin1Char('='), 0, 0);
        }
        // "--nick=ann" is one element; for "--nick ann" this moves i on, so the loop does not read
        // the value as an option. A name at the end of the list gives an empty string.
        auto take = [&]() -> QString {
            if (value)
                return *value;
            return i + 1 < options.size() ? options[++i] : QString();
        };
        if (name == kServer)
            server = take();
        else if (name == kTls && !value)
            c.tls = true;
        else if (name == kNick)
            c.nick = take();
        else if (name == kPasswordFile)
            c.passwordFile = take();
        else if (name == kSaslUser)
            c.saslUser = take();
        else if (name == kSaslPasswordFile)
            c.saslPasswordFile = take();
        else
            c.kept << options[i];
    }
    std::optional<quint16> port;
    splitServer(server, &c.host, &port);
    c.port = port.value_or(defaultPort(c.tls));
    return c;
}

QString serverArgument(const QString &host, quint16 port)
{
    const QString h =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return h + QLatin1Char(':') + QString::number(port);
}

QStringList toOptions(const Choice &c)
{
    QStringList out{kServer, serverArgument(c.host, c.port)};
    if (c.tls)
        out << kTls;
    out << kNick << c.nick;
    if (!c.passwordFile.isEmpty())
        out << kPasswordFile << c.passwordFile;
    // A password file is written only beside its account.
    if (!c.saslUser.isEmpty()) {
        out << kSaslUser << c.saslUser;
        if (!c.saslPasswordFile.isEmpty())
            out << kSaslPasswordFile << c.saslPasswordFile;
    }
    return out + c.kept;
}

QString nickFromLogin(const QString &login)
{
    if (login.isEmpty())
        return {};
    for (qsizetype i = 0; i < login.size(); ++i) {
        if (!isNickLetter(login[i], i == 0))
            return {};
    }
    return login;
}

} // namespace setup
