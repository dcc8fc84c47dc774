#pragma once

#include "bot/brain.h"
#include "companion/options.h"

// gridwick-bot's command line: its own options (--level, --max-sessions,
// --max-sessions-per-host, --idle-minutes),
// and every connection, TLS, SASL, reconnect and pacing option of gridwick-irc, parsed by
// gridwick-irc's own parser. --service is refused: the bot serves no game.
namespace botoptions {

struct Parsed
{
    options::Parsed irc; // its action says Run, Help, Version or Fail
    bot::Brain::Config brain;
};

Parsed parse(const QStringList &arguments, const options::EnvLookup &env = options::processEnv);
QString helpText();
QString versionText();

} // namespace botoptions
