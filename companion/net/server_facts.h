#pragma once

#include <QString>
#include <QStringList>

// What the parts of one connection share of it: where it stands and what its server has said.
// The connection writes it; a new connection starts from a fresh one, so nothing of the last
// server carries over by accident.
namespace net {

struct ServerFacts
{
    bool registering = false; // connected, 001 not yet come
    bool registered = false;  // 001 has come, and the connection is still up
    int nickLen = 0;          // NICKLEN from this server's 005, 0 while unknown
    bool monitor = false;     // its 005 offers MONITOR
    bool monitorFull = false; // a 734 came: what MONITOR would watch goes by ISON
    QString version;          // what the server calls itself in 004
    QStringList familyTokens; // the 005 tokens that tell a server family (IRCD=, PENALTY)
    QString bouncerSign;      // a 005 token only a bouncer offers (BOUNCER_NETID)
};

} // namespace net
