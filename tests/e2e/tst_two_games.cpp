// Two real games, each in a process of its own beside its own gridwick-irc, in login scopes
// and working folders of their own, over a real ngircd on loopback; driven through the games'
// test-only control channel (support/driven_game.h).

#include "support/driven_game.h"
#include "support/test_main.h"

#include <QtTest>

using testsupport::DrivenGame;
using testsupport::TwoPlayers;
using testsupport::waitFor;

namespace {

const QStringList kSessionItems = {QStringLiteral("MNU_NEWSESSION"),
                                   QStringLiteral("MNU_ENDSESSION"), QStringLiteral("MNU_NEWGAME"),
                                   QStringLiteral("MNU_SCORE")};
const QString kIdleMenus =
    QStringLiteral("MNU_NEWSESSION=1 MNU_ENDSESSION=0 MNU_NEWGAME=0 MNU_SCORE=0");

QString menus(DrivenGame &game)
{
    return game.enabledStates(kSessionItems);
}

} // namespace

class TstTwoGames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void bothGamesLinkUpIdle();
};

void TstTwoGames::initTestCase()
{
    if (const QString why = TwoPlayers::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstTwoGames::bothGamesLinkUpIdle()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));

    for (testsupport::GamePlayer *player : {&p.alice, &p.bob}) {
        DrivenGame &game = player->game;
        const QList<testsupport::WindowInfo> windows = game.windows();
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows.first().name, QStringLiteral("frmMAIN"));
        QCOMPARE(windows.first().title, QStringLiteral("IRC Gridwick Version 2.0 (32-bit)"));
        QCOMPARE(menus(game), kIdleMenus);
        QVERIFY(game.enabled(QStringLiteral("MNU_VIEWLOG")));
        QCOMPARE(game.text(QStringLiteral("CHATLOG")), QString());
        // The link step asked for the nick; the IRC client's answer reached the game.
        QCOMPARE(game.buffer(1),
                 (QStringList{player->nick, QStringLiteral("NICK"), player->nick}));
        QVERIFY(game.logLines().isEmpty());
        QVERIFY(game.isRunning());
    }
}

GRIDWICK_TEST_GUILESS_MAIN(TstTwoGames)
#include "tst_two_games.moc"
