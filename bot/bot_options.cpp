/*
 * Splits the bot's command line in two: the options that set up the brain are read here, and
 * everything else is passed on in its original order to options::parse. Both results travel in one
 * Parsed, whose irc.action tells the caller whether to run. The first bad bot option ends the
 * parse at once, before the connection options are looked at. The help and version texts are
 * likewise derived from the shared option code, so that they follow its changes.
 */
#include "bot/bot_options.h"

#include "link/printable.h"

#include <algorithm>

namespace botoptions {

namespace {

constexpr qsizetype kMaxSessionsLimit = 10000;
// One week: 10080 minutes.
constexpr int kMaxIdleMinutes = 7 * 24 * 60;

// Accepts both "--level=good" and "--level good". In the second form i moves on to the value, so
// that the caller's loop doesn't read it as an option. The next argument is taken whatever it
// looks like, and "--level=" succeeds with an empty value. False means that no argument follows.
bool takeValue(const QStringList &arguments, qsizetype &i, const QString &name, QString *value)
{
    const QString &arg = arguments[i];
    if (arg.startsWith(name + QLatin1Char('='))) {
        *value = arg.mid(name.size() + 1);
        return true;
    }
    if (arg != name || i + 1 >= arguments.size())
        return false;
    *value = arguments[++i];
    return true;
}

} // namespace

Parsed parse(const QStringList &arguments, const options::EnvLookup &env)
{
    Parsed out;
    // Returns a copy of out, so brain settings read before the error are still in it; the caller
    // has to go by the action.
    auto fail = [&out](const QString &why) {
        out.irc.action = options::Parsed::Action::Fail;
        out.irc.error = why;
        return out;
    };
    QStringList rest;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];
        // For "--level=good" this is "--level"; an argument without "=" is its own name. Comparing
        // the whole name keeps a longer option with the same beginning from matching.
        const QString name = arg.section(QLatin1Char('='), 0, 0);
        QString value;
        if (name == QLatin1String("--level")) {
            if (!takeValue(arguments, i, name, &value))
                return fail(QStringLiteral("--level needs perfect, good or easy"));
            const std::optional<bot::Level> level = bot::levelFromName(value);
            if (!level)
                return fail(
                    QStringLiteral("--level %1: perfect, good or easy").arg(printable(value, 64)));
            out.brain.level = *level;
        } else if (name == QLatin1String("--max-sessions")) {
            bool ok = false;
            // A missing value leaves ok false, so it ends in the same error as text that isn't a
            // number or a number out of range.
            const qsizetype n = takeValue(arguments, i, name, &value) ? value.toLongLong(&ok) : 0;
            if (!ok || n < 1 || n > kMaxSessionsLimit)
                return fail(QStringLiteral("--max-sessions needs a number from 1 to %1")
                                .arg(kMaxSessionsLimit));
            out.brain.maxSessions = n;
        } else if (name == QLatin1String("--max-sessions-per-host")) {
            bool ok = false;
            const qsizetype n = takeValue(arguments, i, name, &value) ? value.toLongLong(&ok) : 0;
            if (!ok || n < 1 || n > kMaxSessionsLimit)
                return fail(QStringLiteral("--max-sessions-per-host needs a number from 1 to %1")
                                .arg(kMaxSessionsLimit));
            out.brain.maxSessionsPerHost = n;
        } else if (name == QLatin1String("--idle-minutes")) {
            bool ok = false;
            const int n = takeValue(arguments, i, name, &value) ? value.toInt(&ok) : 0;
            if (!ok || n < 1 || n > kMaxIdleMinutes)
                return fail(QStringLiteral("--idle-minutes needs a number from 1 to %1")
                                .arg(kMaxIdleMinutes));
            // Widened before multiplying, so the product is computed in 64 bits: 30 minutes become
            // 1800000 ms.
            out.brain.idleMs = qint64(n) * 60 * 1000;
        } else if (name == QLatin1String("--service")) {
            // Refused here by name, with or without a value, since options::parse would otherwise
            // receive it.
            return fail(QStringLiteral("--service: the bot serves no game"));
        } else if (name == QLatin1String("--no-notify")) {
            return fail(QStringLiteral("--no-notify: the bot sends no desktop notices"));
        } else {
            rest.append(arg);
        }
    }
    out.irc = options::parse(rest, env);
    // Others see in WHOIS that this is a bot, unless told otherwise.
    const bool realnameGiven = std::any_of(rest.cbegin(), rest.cend(), [](const QString &a) {
        // Both spellings count as given, even with an empty value.
        return a == QLatin1String("--realname") || a.startsWith(QLatin1String("--realname="));
    });
    // Set after options::parse, which fills in the whole of out.irc and would overwrite it.
    if (out.irc.action == options::Parsed::Action::Run && !realnameGiven)
        out.irc.irc.realname = QStringLiteral("IRC Gridwick bot");
    return out;
}

QString versionText()
{
    // The same version as gridwick-irc's: they are built and shipped together.
    QString text = options::versionText();
    text.replace(QLatin1String("gridwick-irc"), QLatin1String("gridwick-bot"));
    return text;
}

// The defaults in this text are written out by hand, while parse() leaves an option that isn't
// given as bot::Brain::Config has it. A changed default therefore has to be changed here too.
QString helpText()
{
    QString text = QStringLiteral(
        "Usage: gridwick-bot --server HOST[:PORT] --nick NICK [options]\n"
        "\n"
        "An IRC Gridwick opponent: accepts session requests and plays noughts and crosses.\n"
        "\n"
        "  --level LEVEL           perfect, good (default) or easy\n"
        "  --max-sessions N        peers at once (default 50); past that a request is denied\n"
        "  --max-sessions-per-host N\n"
        "                          sessions at once for one user@host (default 2)\n"
        "  --idle-minutes N        end a session silent this long (default 30)\n"
        "\n"
        "Connection options, as gridwick-irc's (but --service and --no-notify):\n");
    // Filtered from the shared list so that a new connection option appears here by itself. The
    // two names removed must match those parse() refuses.
    QList<options::OptionInfo> connection = options::optionList();
    connection.removeIf([](const options::OptionInfo &o) {
        return o.name == QLatin1String("--service") || o.name == QLatin1String("--no-notify");
    });
    text += options::formatOptions(connection);
    return text;
}

} // namespace botoptions
