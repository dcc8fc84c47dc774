#pragma once

#include <array>

// Well-known IRC networks the set-up window offers, each by its name and a server host:
// suggestions only, taken from the networks' public pages and not tried from here (TLS on
// port 6697 is the window's default; a network without it says so when tried). The player
// may type any other server.
namespace setup {

struct Network
{
    const char *name;
    const char *host;
};

inline constexpr std::array kNetworks{
    Network{"Libera.Chat", "irc.libera.chat"}, Network{"OFTC", "irc.oftc.net"},
    Network{"EFnet", "irc.efnet.org"},         Network{"IRCnet", "open.ircnet.net"},
    Network{"Rizon", "irc.rizon.net"},
};

} // namespace setup
