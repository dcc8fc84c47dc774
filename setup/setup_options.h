#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the set-up window asks for and the options of gridwick-irc it stands for: pure
// functions both ways, so that a saved companion.args fills the form in and the form gives
// the options back, with everything else the file held kept as it was.
namespace setup {

struct Choice
{
    QString host;
    quint16 port = 6697;
    bool tls = true;
    QString nick;
    QString passwordFile;     // --password-file, or empty
    QString saslUser;         // --sasl-user, or empty
    QString saslPasswordFile; // --sasl-password-file, or empty
    // Every other argument of the saved options, in its order (--realname and its value,
    // --verbose, ...): the window does not ask for them and keeps them.
    QStringList kept;
};

// The port gridwick-irc takes without one: 6697 with TLS, 6667 without.
quint16 defaultPort(bool tls);

// The choice a list of gridwick-irc options stands for (companion.args, one argument per
// line, comments and empty lines already gone). --server "HOST[:PORT]" or "[IPV6]:PORT";
// without --tls the port defaults to 6667 and TLS is off.
Choice fromOptions(const QStringList &options);

// The options of a choice: --server HOST:PORT, --tls when chosen, --nick, the password files
// and --sasl-user when given, then the kept arguments.
QStringList toOptions(const Choice &choice);

// "HOST:PORT", with an IPv6 address in brackets.
QString serverArgument(const QString &host, quint16 port);

// The login's name as a nick, when it is one (letters, digits and -[]\`_^{|}, not starting
// with a digit or '-'); else empty.
QString nickFromLogin(const QString &login);

} // namespace setup
