#pragma once

#include "support/client_side.h"
#include "support/ngircd_pair.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// What the live tests of the scripts for IRC clients (WeeChat, irssi, HexChat) check alike,
// between alice (gridwick-irc beside a stand-in game) and bob (the client with the script
// beside his own stand-in game), with carol, a bare IRC client that sends lines no game would.
// Each is a QtTest body: a failure returns from it, and the caller returns when
// QTest::currentTestFailed().
namespace testsupport::clientchecks {

inline constexpr int kWait = 30000;

// The two command lines of one message into the client, as the game pokes them.
bool sendPair(StandinGame &game, const QString &peer, const QString &key, const QString &data);
// "KEY DATA" of each message.
QStringList keysAndData(const QList<Delivered> &messages);
// Pokes line into the client's command topic, trying again until the game's link to it is up
// again (after the client served its topic anew): the line is answered exactly once.
bool answeredOnceLinked(StandinGame &game, const QString &line);
// The lines of a text that the client itself wrote: the script's own ("gridwick: ...",
// "gridwick status: ...") name the game's words on purpose.
QString clientsOwn(const QString &text);

// initTestCase's: ngircd with alice, then bob's client (not yet started), both registered,
// bob's script serving the game's command topic and having told the game its nick; then carol.
void startPlayers(NgircdPair &pair, ClientSide &bob, std::unique_ptr<RawIrcClient> &carol);

// One message of the set, bob to alice and alice to bob, exact in nick, key and data, as the
// three pokes of one buffer.
void messageBothWays(NgircdPair &pair, StandinGame &bob, const QString &key, const QString &data);
// A chat Enter during New Game's pause: the chat pair nests inside the game pair and arrives
// first.
void nestedPairArrivesInnerFirst(NgircdPair &pair, StandinGame &bob);
// A chat line of more than 1000 bytes arrives as whole MESSAGE pairs that join to it.
void longChatLineArrivesAsCompletePairs(NgircdPair &pair, StandinGame &bob);
// The rows (column "lines") of command lines the client must refuse, and the check: each is
// acknowledged, sends nothing, and a message after them arrives.
void addRefusedLineRows();
void refusedLinesSendNothing(NgircdPair &pair, StandinGame &bob, const QStringList &lines,
                             const std::function<bool()> &clientRunning);

// The game holds four boxes open: four messages in, one per buffer, the fifth waits in the
// script until the innermost box closes and its buffer takes it. whileHeld runs while the four
// are held and the fifth waits.
void fifthMessageWaitsForAFreeBuffer(NgircdPair &pair, ClientSide &bob,
                                     const std::function<void()> &whileHeld = {});
// "/grwNICK" is answered with the client's own nick, one delivery, the door closed or open.
void nickQueryAnswered(ClientSide &bob);
// The door closed: a peer's message is dropped with a status line, our own NICK answer still
// delivered; open again, a peer's message arrives.
void closedDoorStopsPeerDelivery(NgircdPair &pair, ClientSide &bob);
// "/nick bobby" tells the game the new nick, pairs to the new nick are ours and "/grwNICK" is
// answered with it; and back.
void nickChangeToldToTheGame(NgircdPair &pair, ClientSide &bob);
// The client off IRC (disconnect, and disconnectedStatus in its status): the game's pairs wait
// in the script, and after reconnect they go whole, the moves ahead of the chat queued before
// them; registering again tells the game the nick.
void pairsWaitWhileDisconnected(NgircdPair &pair, ClientSide &bob, const QString &disconnect,
                                const QString &disconnectedStatus, const QString &reconnect);
// carol's lines no game would send: a key with control codes (and formatCodes, the client's
// own) replaced by a newer one, shown with the codes visible; a data line from another source
// than the key's; Latin-1 data, which arrives as latin1Data; a lone data line; a peer's key
// NICK; a session request, with one short line. afterKey runs once the first drop is shown.
void strangersLinesAreDroppedVisibly(RawIrcClient &carol, ClientSide &bob,
                                     const QByteArray &formatCodes, const QString &latin1Data,
                                     const std::function<void()> &afterKey = {});
// A partner at the door who leaves IRC: the game gets its ENDS within the 30 s between two
// questions to the server, and the client shows none of the answers.
void partnerWhoLeavesEndsTheSession(NgircdPair &pair, ClientSide &bob);
// Three chat pairs and then a move, with the client's pacing on: the move goes ahead of the
// chat that waits.
void moveGoesAheadOfQueuedChat(NgircdPair &pair, StandinGame &bob);
// After every CTCP of the run, a plain line from carol shows; the client's own lines name none
// of the game's words, and nobody got a CTCP reply.
void gameCtcpsNeverShow(NgircdPair &pair, RawIrcClient &carol, ClientSide &bob);
// With "Grw32" as the service (the game's own in this login) the script refuses to serve it and
// removes nothing; set back (serviceCommand + " mIRC"), the game links again.
void refusesAServiceAlreadyServed(ClientSide &bob, const QString &serviceCommand);
// The script unloaded removes its socket; loaded again while connected, it serves and plays.
void unloadRemovesTheSocketAndLoadServes(NgircdPair &pair, ClientSide &bob, const QString &unload,
                                         const QString &load);

} // namespace testsupport::clientchecks
