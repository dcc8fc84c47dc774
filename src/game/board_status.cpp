/*
 * Works out one sentence about the board and announces it when it changes. Signals from the engine
 * and the session state, and calls to setSessionExists, update a few remembered flags and start a
 * timer. When it fires, publish gathers the facts afresh, boardPhase reduces them to one phase and
 * boardSentence words it. The flags hold what the engine and the state are not asked for: the last
 * outcome, and whether a session went away in mid-game.
 */
#include "game/board_status.h"

#include "game/game_engine.h"
#include "link/printable.h"
#include "state/session_state.h"

namespace game {

// The first fact that holds decides, so the order matters. A game cut off by the session's end
// outranks the turn, and the last outcome counts only in an open session with no game running.
BoardPhase boardPhase(const BoardFacts &f)
{
    if (f.sessionEndedDuringGame)
        return BoardPhase::SessionEnded;
    if (f.ownTurn)
        return BoardPhase::OwnTurn;
    // The own turn is ruled out above, so a running game here waits for the peer.
    if (f.gameRunning)
        return BoardPhase::PeerTurn;
    if (!f.sessionExists)
        return BoardPhase::NoSession;
    if (!f.sessionOpen)
        return BoardPhase::Requesting;
    switch (f.lastOutcome) {
    case Outcome::Win:
        return BoardPhase::Won;
    case Outcome::Loss:
        return BoardPhase::Lost;
    case Outcome::Draw:
        return BoardPhase::Draw;
    case Outcome::None:
        break;
    }
    return BoardPhase::NoGame;
}

QString boardSentence(BoardPhase phase, qint16 playsX, const QString &peerNick)
{
    // The nick is the other side's text: shown as it is, its control characters spelt out.
    const QString nick = printable(peerNick, 64);
    switch (phase) {
    case BoardPhase::NoSession:
        return QStringLiteral("No session: choose New Session from Menu.");
    case BoardPhase::Requesting:
        return nick.isEmpty() ? QStringLiteral("Asking for a session.")
                              : QStringLiteral("Asking %1 for a session.").arg(nick);
    case BoardPhase::NoGame:
        return QStringLiteral("No game yet: choose New Game.");
    case BoardPhase::OwnTurn:
        return QStringLiteral("Your move: you play %1.").arg(ownLetter(playsX));
    case BoardPhase::PeerTurn:
        return nick.isEmpty() ? QStringLiteral("Waiting for the other player to move.")
                              : QStringLiteral("Waiting for %1 to move.").arg(nick);
    case BoardPhase::Won:
        return QStringLiteral("You won: choose New Game to play again.");
    case BoardPhase::Lost:
        // The nick goes in through a single arg() call, so a "%1" inside it is not replaced again.
        return nick.isEmpty()
                   ? QStringLiteral("The other player won: choose New Game to play again.")
                   : QStringLiteral("%1 won: choose New Game to play again.").arg(nick);
    case BoardPhase::Draw:
        return QStringLiteral("A draw: choose New Game to play again.");
    case BoardPhase::SessionEnded:
        return QStringLiteral("The session ended during the game.");
    }
    // Each phase that boardPhase can give has returned above.
    Q_UNREACHABLE();
}

BoardStatus::BoardStatus(const GameEngine &engine, const SessionState &state, QObject *parent)
    : QObject(parent), m_engine(engine), m_state(state)
{
    // With a single shot at interval 0, several changes made in one go end in one publish from the
    // event loop, which sees the state they settle on.
    m_publish.setSingleShot(true);
    m_publish.setInterval(0);
    connect(&m_publish, &QTimer::timeout, this, &BoardStatus::publish);

    connect(&engine, &GameEngine::gameStarted, this, [this] {
        m_lastOutcome = Outcome::None;
        m_endedDuringGame = false;
        m_abandoned = false;
        schedule();
    });
    connect(&engine, &GameEngine::gameFinished, this, [this](Outcome outcome) {
        m_lastOutcome = outcome;
        m_endedDuringGame = false;
        m_abandoned = false;
        schedule();
    });
    connect(&engine, &GameEngine::boardEnabledChanged, this, &BoardStatus::schedule);
    connect(&state, &SessionState::sessionOpenChanged, this, [this](bool open) {
        // A new session starts with no game of its own, as its score starts at 0 : 0.
        if (open)
            m_lastOutcome = Outcome::None;
        schedule();
    });
    connect(&state, &SessionState::peerNickChanged, this, &BoardStatus::schedule);
    // The starting sentence counts as already published, so changed() is not emitted just to
    // repeat it.
    m_published = sentence();
}

void BoardStatus::setSessionExists(bool exists)
{
    // A repeated call with the same value must not wipe the outcome on show.
    if (exists == m_sessionExists)
        return;
    m_sessionExists = exists;
    // The engine is asked at this moment: if its game had already stopped, the end would not count
    // as one during a game.
    if (!exists && m_engine.gameRunning()) {
        m_endedDuringGame = true;
        // Outlasts m_endedDuringGame: a new session clears that one, while this stays until the
        // engine starts or finishes a game.
        m_abandoned = true;
    } else if (exists) {
        // A new session: whatever the last one left (an outcome, a game it ended in) is past.
        // The marks of that game stay on the board, but nobody waits in it any more.
        m_lastOutcome = Outcome::None;
        m_endedDuringGame = false;
    }
    schedule();
}

BoardFacts BoardStatus::facts() const
{
    BoardFacts f;
    f.sessionExists = m_sessionExists;
    f.sessionOpen = m_state.SessionOpen();
    f.ownTurn = m_engine.boardEnabled();
    // The engine may still report the abandoned game as running; without the second test a new
    // session would show it as waiting for the peer.
    f.gameRunning = m_engine.gameRunning() && !m_abandoned;
    f.lastOutcome = m_lastOutcome;
    f.sessionEndedDuringGame = m_endedDuringGame;
    return f;
}

QString BoardStatus::sentence() const
{
    return boardSentence(phase(), m_engine.PlaysX(), m_state.PeerNick());
}

bool BoardStatus::ownMove() const
{
    return m_engine.boardEnabled();
}

void BoardStatus::schedule()
{
    // Starting a timer that is already running only restarts it, so no second publish is queued.
    m_publish.start();
}

void BoardStatus::publish()
{
    const QString now = sentence();
    const bool move = ownMove();
    // Both are compared because the move can change under the same sentence, as after a session
    // that ended during a game.
    if (now == m_published && move == m_publishedOwnMove)
        return;
    // Stored before the signal, so a publish set off by a receiver compares with the new values.
    m_published = now;
    m_publishedOwnMove = move;
    Q_EMIT changed(now, move);
}

} // namespace game
