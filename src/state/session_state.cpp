/*
 * Stores the session's values; the setters here, except the one for OwnNick, signal only a real
 * change and only after storing it, so a slot that reads the getters finds the new value.
 */
#include "state/session_state.h"

SessionState::SessionState(QObject *parent) : QObject(parent) {}

void SessionState::setSessionOpen(bool open)
{
    if (m_sessionOpen == open)
        return;
    m_sessionOpen = open;
    Q_EMIT sessionOpenChanged(open);
}

void SessionState::setPeerNick(const QString &nick)
{
    if (m_peerNick == nick)
        return;
    m_peerNick = nick;
    Q_EMIT peerNickChanged(nick);
}

void SessionState::setOwnNick(const QString &nick)
{
    m_ownNick = nick;
}

void SessionState::setOwnWins(qint16 wins)
{
    if (m_ownWins == wins)
        return;
    m_ownWins = wins;
    Q_EMIT scoreChanged(m_ownWins, m_peerWins);
}

void SessionState::setPeerWins(qint16 wins)
{
    if (m_peerWins == wins)
        return;
    m_peerWins = wins;
    Q_EMIT scoreChanged(m_ownWins, m_peerWins);
}

void SessionState::resetScore()
{
    if (m_ownWins == 0 && m_peerWins == 0)
        return;
    // Both counters drop before the single signal: from 3:2 a listener hears 0:0 once, where two
    // setter calls would also announce 0:2.
    m_ownWins = 0;
    m_peerWins = 0;
    Q_EMIT scoreChanged(0, 0);
}
