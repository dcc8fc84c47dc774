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

} // namespace testsupport::clientchecks
