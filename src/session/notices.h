#pragma once

#include <QString>

// The lifecycle's notices in the transcript, each with its CR LF.
namespace notices {

QString requesting(const QString &peerNick);  // "Requesting Session With: bob"
QString starting(const QString &peerNick);    // "Starting Session With: bob " (a blank at the end)
QString accepted(const QString &peerNick);    // "Session Request Accepted By: bob"
QString denied(const QString &peerNick);      // "bob Has Denied you request to begin a session ..."
QString endedByPeer(const QString &peerNick); // "bob Has Ended your session ..."
QString closedByUser(const QString &peerNick); // " Session With: bob closed." (a blank first)

} // namespace notices
