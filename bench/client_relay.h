#pragma once

// The relay of one CTCP pair by a script inside an IRC client against the same pair relayed by
// gridwick-irc, both to the same gridwick-irc through the same ngircd in the same run: from the
// game's key line to the DATAn poke at the receiving stand-in game. Shared by bench_weechat,
// bench_irssi and bench_hexchat.

#include "support/client_side.h"
#include "support/standin_game.h"

#include <QString>

#include <functional>
#include <vector>

namespace clientrelay {

struct Phase
{
    QString name;                // the client's pacing, as printed
    std::function<bool()> apply; // sets the client's pacing (its own profile only)
    int rounds;
    int warmup;
    int idleMs; // before each of the client's samples: its allowance full again
    // A random pause of up to this before each of the client's samples, so that they do not
    // keep step with a timer of the client's (a sample started just after the previous one
    // arrived would always find the timer at the start of its period).
    int jitterMs = 0;
};

// Runs every phase, interleaving the client's samples with gridwick-irc's so that both see the
// same load, and prints each one's median and p99 and their ratio. Also times the command
// line's acknowledgement (the game's wait for each line) both ways. 0 when everything arrived.
int run(const char *bench, const QString &client, testsupport::StandinGame &clientGame,
        testsupport::IrcPlayer &baseline, testsupport::IrcPlayer &receiver,
        const std::vector<Phase> &phases);

// A client's whole benchmark: ngircd, alice on gridwick-irc (the baseline sender), bob on
// gridwick-irc (the receiver of both) and carol, the client side under test (not yet started);
// then every phase (run()). missing: why the client cannot run here, empty when it can.
int bench(const char *bench, const QString &client, testsupport::ClientSide &carol,
          const QString &missing, const std::vector<Phase> &phases);

// Runs the event loop for ms.
void idle(int ms);

} // namespace clientrelay
