#pragma once

// What HandleGameMessage did with a GAME message from PeerNick. Only a START ends the
// dispatch without the outcome check. It lies on the low floor because the game returns it
// and the dispatcher above reads it.
enum class GameResult
{
    Ignored, // neither START nor a cell name: nothing changed, the buffer keeps the message
    Move,    // the peer's move was applied and the buffer cleared
    Start,   // a new game was started and the buffer cleared
};
