#pragma once

#include <QString>

// What the set-up window reads in gridwick-irc's stderr while it tries a connection: one
// status line per event, "gridwick-irc: TEXT" (docs/irc-companion.md, "What it prints").
namespace setup {

struct ClientLine
{
    enum class Kind
    {
        Connecting,   // "connecting to HOST:PORT": text is "HOST:PORT" (and what follows)
        Registered,   // "registered as NICK": text is NICK
        NickTaken,    // "nick NICK is in use, trying NEXT": text is NEXT
        Disconnected, // "disconnected: REASON": text is REASON
        Routine,      // its life without a game (serving, reconnecting, undelivered buffers)
        Said          // anything else it said: a refusal, the server's words
    };
    Kind kind = Kind::Said;
    QString text;
};

// One line without its line end; lines of another program count as Said, whole.
ClientLine readClientLine(const QString &line);

} // namespace setup
