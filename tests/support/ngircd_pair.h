#pragma once

#include "support/irc_server_fixture.h"
#include "support/standin_game.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

namespace testsupport {

// What the two-player tests over ngircd share: a private ngircd on loopback (penalties out of
// the way), alice as a stand-in game beside her own gridwick-irc, and a bob the test starts
// itself (another such player, or a WeeChat with the script) and names with setBob(). The
// test calls start() from initTestCase(), clearGames() from init() and endTest() from
// cleanup().
//
//     if (const QString why = NgircdPair::missing(); !why.isEmpty())
//         QSKIP(qPrintable(why));
//     QVERIFY2(m_pair.start(&error), qPrintable(error));
//     m_bob = m_pair.startPlayer(QStringLiteral("bob"), &error);
//     m_pair.setBob(m_bob->game, [this] { return m_bob->irc.isRunning(); });
//     QVERIFY(m_pair.waitRegistered(*m_pair.alice, kWait));
struct NgircdPair
{
    // Empty when ngircd is installed; otherwise why not, for a QSKIP.
    static QString missing();

    // The server, then alice (her game, then her gridwick-irc, which goes on registering).
    [[nodiscard]] bool start(QString *error);
    // One more player like alice on this server, started; null (and why) when its game
    // could not serve its buffers.
    std::unique_ptr<IrcPlayer> startPlayer(const QString &nick, QString *error) const;
    // Waits (running the event loop) until the player's gridwick-irc says it registered.
    static bool waitRegistered(IrcPlayer &player, int timeoutMs);

    // The other side: its game, and whether its IRC client still runs.
    void setBob(StandinGame &game, std::function<bool()> isRunning);
    // Before each test: both games forget what reached them.
    void clearGames();
    // After each test: every box still held in either game closed, both doors open again,
    // and both IRC clients still running; false, and why, when not.
    [[nodiscard]] bool endTest(QString *why);

    // The rows of a data table (columns "key" and "data") of the whole message set, each
    // key with the data it carries, the awkward texts among them; extraMessages are more
    // MESSAGE rows, after the others (row name, text).
    static void
    addMessageSetRows(const QList<std::pair<const char *, QString>> &extraMessages = {});

    std::unique_ptr<IrcServerFixture> server;
    std::unique_ptr<IrcPlayer> alice;

private:
    StandinGame *m_bobGame = nullptr;
    std::function<bool()> m_bobRunning;
};

} // namespace testsupport
