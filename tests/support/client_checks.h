#pragma once

#include "support/ngircd_pair.h"

#include <QString>
#include <QStringList>

// What the tests of the scripts for IRC clients (irssi, HexChat) check alike, between alice
// (gridwick-irc beside a stand-in game) and bob (the client with the script beside his own
// stand-in game). Each is a QtTest body: a failure returns from it, and the caller returns when
// QTest::currentTestFailed().
namespace testsupport::clientchecks {

inline constexpr int kWait = 30000;

// The IRC client with the game's script, as these checks drive and read it.
class Client
{
public:
    virtual ~Client() = default;
    // The stand-in game beside it.
    virtual StandinGame &standinGame() = 0;
    // One command typed into the client (on the game's network).
    virtual bool command(const QString &line) = 0;
    // The lines of "/gridwick status", as one text.
    virtual QString statusText() = 0;
    // Waits (running the event loop) until the client has shown text (its script's status
    // lines included).
    virtual bool waitForShown(const QString &text, int timeoutMs) = 0;
    // Everything the client has shown so far.
    virtual QString shown() = 0;
    virtual bool isRunning() const = 0;
};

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
// script until the innermost box closes and its buffer takes it.
void fifthMessageWaitsForAFreeBuffer(NgircdPair &pair, Client &bob);
// "/grwNICK" is answered with the client's own nick.
void nickQueryAnswered(Client &bob);
// The door closed: a peer's message is dropped with a status line, our own NICK answer still
// delivered; open again, a peer's message arrives.
void closedDoorStopsPeerDelivery(NgircdPair &pair, Client &bob);
// "/nick bobby" tells the game the new nick, pairs to the new nick are ours; and back.
void nickChangeToldToTheGame(NgircdPair &pair, Client &bob);
// A partner at the door who leaves IRC: the game gets its ENDS within the 30 s between two
// questions to the server, and the client shows none of the answers.
void partnerWhoLeavesEndsTheSession(NgircdPair &pair, Client &bob);
// With "Grw32" as the service (the game's own in this login) the script refuses to serve it and
// removes nothing; set back (serviceCommand + " mIRC"), the game links again.
void refusesAServiceAlreadyServed(Client &bob, LinkScope &scope, const QString &serviceCommand);

} // namespace testsupport::clientchecks
