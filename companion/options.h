#pragma once

#include "companion/net/irc_settings.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// gridwick-irc's command line. Passwords never come from the arguments (other users can
// read them in the process list): only from a file named there, or from the environment.
namespace options {

inline constexpr const char *kPasswordEnv = "GRIDWICK_IRC_PASSWORD";
inline constexpr const char *kSaslPasswordEnv = "GRIDWICK_IRC_SASL_PASSWORD";

struct Parsed
{
    enum class Action
    {
        Run,
        Help,
        Version,
        Fail
    };
    Action action = Action::Fail;
    IrcSettings irc;
    QString service = QStringLiteral("mIRC");
    bool notify = true;   // desktop notices of connection trouble (--no-notify: none)
    QString error;        // for Fail: one line, no secret in it
    QStringList warnings; // for Run: worth a stderr line each
};

// The value of an environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<QString>(const char *name)>;
std::optional<QString> processEnv(const char *name);

// One option as the parser knows it, for whoever lists them.
struct OptionInfo
{
    QString name;  // "--server"
    QString alias; // "-v", or empty
    bool takesValue = false;
    QString valueName; // "HOST[:PORT]", or empty for a flag
    QString help;      // each '\n' starts a line of its own
};
// Every option parse() accepts (besides those it refuses on purpose), in --help's order.
QList<OptionInfo> optionList();
// The options as --help lists them: the option and its value, then its help from one column
// on (on the next line when the option is too long for that column), two blanks between at
// least, so that a reader of the text (and help2man, which makes the man page) tells them
// apart.
QString formatOptions(const QList<OptionInfo> &options);

// arguments without the program name.
Parsed parse(const QStringList &arguments, const EnvLookup &env = processEnv);

QString helpText();
QString versionText();

// "HOST[:PORT]", "[IPV6]:PORT" or a bare IPv6 address; the port defaults to defaultPort.
bool parseServer(const QString &text, quint16 defaultPort, QString *host, quint16 *port);

} // namespace options
