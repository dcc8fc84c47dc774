#pragma once

#include "support/driven_game.h"

#include <QString>
#include <QStringList>

namespace testsupport {

// What the end-to-end tests read off driven games and do to them, in one place so that every
// test reads a game the same way.

// The session menu items' enabled states (DrivenGame::enabledStates), and those states with
// no session and with one open.
QString sessionMenus(DrivenGame &game);
inline const QString kIdleMenus =
    QStringLiteral("MNU_NEWSESSION=1 MNU_ENDSESSION=0 MNU_NEWGAME=0 MNU_SCORE=0");
inline const QString kSessionMenus =
    QStringLiteral("MNU_NEWSESSION=0 MNU_ENDSESSION=1 MNU_NEWGAME=1 MNU_SCORE=1");

// The board cells' names, top left to bottom right.
inline const QStringList kCells = {
    QStringLiteral("TSL"), QStringLiteral("TSC"), QStringLiteral("TSR"),
    QStringLiteral("MSL"), QStringLiteral("MSC"), QStringLiteral("MSR"),
    QStringLiteral("BSL"), QStringLiteral("BSC"), QStringLiteral("BSR")};
// The nine captions ("." for an empty cell), then whether the board takes clicks: " turn" or
// " wait".
QString boardView(DrivenGame &game);

// CHATLOG as the widget holds it: each CR LF of a notice is one line break there.
QString transcript(DrivenGame &game);

// The user types text into CHATSEND and presses keys (Enter, say) there.
bool say(DrivenGame &game, const QString &text, QString *error,
         const QString &keys = QStringLiteral("Return"));

// New Session, the nick typed into frmREQ, OK: returns once the request is on its way.
bool askForSession(DrivenGame &game, const QString &nick, QString *error);

// GRWLOG.TXT's lines with each session line's date-time cut off after "At: "; a chat line
// (no "At: ") whole. A session line whose date-time is missing or has spaces around it comes
// back as "<LINE>", so that it matches no expected kind.
QStringList logKinds(DrivenGame &game);

// The CTCP requests a player's gridwick-irc has put on IRC, as --verbose shows them.
QStringList ctcpSent(GamePlayer &player);
// One message to nick `to` as ctcpSent shows it: its key's request, then its data's.
QStringList ctcpMessage(const QString &to, const QString &key, const QString &data);

} // namespace testsupport
