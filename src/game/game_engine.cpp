#include "game/game_engine.h"

#include "bridge/receive_buffers.h"
#include "platform/seam.h"
#include "session/state/messages.h"
#include "session/state/session_state.h"

namespace game {

GameEngine::GameEngine(MessageSet &messages, SessionState &state, ReceiveBuffers &buffers,
                       UiSeam &seam, QObject *parent)
    : QObject(parent), m_messages(messages), m_state(state), m_buffers(buffers), m_seam(seam)
{
    // A START sent to an earlier partner, or before the session opened, is not one that the
    // peer's START can cross.
    connect(&m_state, &SessionState::peerNickChanged, this, [this] { m_ownStartSent = false; });
    connect(&m_state, &SessionState::sessionOpenChanged, this, [this] { m_ownStartSent = false; });
}

QString GameEngine::caption(int cell) const
{
    return cell >= 0 && cell < kCellCount ? m_captions[size_t(cell)] : QString();
}

void GameEngine::cellClicked(int cell)
{
    if (!m_boardEnabled || cell < 0 || cell >= kCellCount)
        return;
    if (m_board.CellTaken[size_t(cell)] != kClear) {
        // Modal: a poke may be dispatched meanwhile; nothing follows, so nothing to re-read.
        m_seam.showMessage(kCheater, kCheater);
        return;
    }
    setCaption(cell, ownLetter(m_playsX));
    placeOwn(m_board, cell);
    m_ownStartSent = false;
    // Back to back: no events between or after the lines. CheckWinOrDraw runs after the key
    // line, so a move that ends the game shows its box and clears the board before the cell
    // goes out; the cell line follows once the box is closed.
    m_messages.sendMove(cellName(cell));
    setBoardEnabled(false);
}

void GameEngine::NewGame()
{
    m_ownStartSent = true;
    const int crossingsBefore = m_crossingsResolved;
    const int peerMovesBefore = m_peerMovesApplied;
    // This side plays "O" from here on, so a first move of the peer's that comes in during the
    // lines below is shown with the peer's letter, "X".
    m_playsX = kClear;
    // Pending events are processed after each line: the peer's START or move may be handled
    // meanwhile, so the state is read again afterwards.
    m_messages.sendNewGame();
    if (m_crossingsResolved != crossingsBefore) {
        // The peer's START crossed ours during the lines and has set this game up (cleared,
        // banner hidden, letter and turn by the nicks): that stands.
        Q_EMIT gameStarted();
        return;
    }
    if (m_peerMovesApplied != peerMovesBefore) {
        // A quick peer has already answered our START with its first move: clearing now
        // would wipe that move and leave this side's turn on an empty board.
        setGameOverShown(false);
        Q_EMIT gameStarted();
        return;
    }
    ClearBoard();
    setGameOverShown(false);
    // The enabled state is left as it is: disabled in the usual course, enabled by the other
    // player's first move.
    m_playsX = kClear;
    Q_EMIT gameStarted();
}

bool GameEngine::startCrossesOurs() const
{
    const QString own = m_state.OwnNick();
    return m_ownStartSent && !own.isEmpty() && own != m_state.PeerNick();
}

GameResult GameEngine::HandleGameMessage(int n)
{
    const QString data = m_buffers.data(n);
    if (data == messages::kStart) {
        const bool crossing = startCrossesOurs();
        m_ownStartSent = false;
        ClearBoard();
        setGameOverShown(false);
        if (crossing) {
            // Both sides chose New Game: the lower nick, byte by byte, moves first as "X",
            // the higher waits as "O". Both sides reach the same verdict.
            ++m_crossingsResolved;
            const bool lower = m_state.OwnNick().toUtf8() < m_state.PeerNick().toUtf8();
            setBoardEnabled(lower);
            m_playsX = lower ? kSet : kClear;
        } else {
            setBoardEnabled(true);
            m_playsX = kSet;
        }
        Q_EMIT gameStarted();
        // Runs the dispatcher again, nested: its outcome check sees the cleared board.
        m_buffers.clear(n);
        return GameResult::Start;
    }
    if (const std::optional<int> cell = cellIndex(data)) {
        // Applied as it comes: no check of the cell, the turn or a running game.
        setCaption(*cell, peerLetter(m_playsX));
        placePeer(m_board, *cell);
        ++m_peerMovesApplied;
        m_ownStartSent = false;
        setBoardEnabled(true);
        // The nested run of the dispatcher checks for a loss or a draw inside this clearing.
        m_buffers.clear(n);
        return GameResult::Move;
    }
    return GameResult::Ignored;
}

void GameEngine::CheckWinOrDraw()
{
    // While an outcome box is open the board still shows the finished game: it is not
    // finished twice.
    if (m_outcomeBoxOpen)
        return;
    finishIf(findWinOrDraw(m_board));
}

void GameEngine::CheckLossOrDraw()
{
    if (m_outcomeBoxOpen)
        return;
    finishIf(findLossOrDraw(m_board));
}

void GameEngine::finishIf(Outcome outcome)
{
    if (outcome == Outcome::None)
        return;
    Q_EMIT gameFinished(outcome);
    const BoxText box = outcomeBox(outcome);
    switch (outcome) {
    case Outcome::None:
        return;
    case Outcome::Draw:
        FinishGame(box.firstLine, box.title, Counter::None);
        return;
    case Outcome::Win:
        FinishGame(box.firstLine, box.title, Counter::Own);
        return;
    case Outcome::Loss:
        FinishGame(box.firstLine, box.title, Counter::Peer);
        return;
    }
}

void GameEngine::FinishGame(const QString &firstLine, const QString &title, Counter counter)
{
    setBoardEnabled(false);
    setGameOverShown(true);
    if (counter == Counter::Own)
        m_state.setOwnWins(countedWin(m_state.OwnWins()));
    else if (counter == Counter::Peer)
        m_state.setPeerWins(countedWin(m_state.PeerWins()));
    m_outcomeBoxOpen = true;
    // Modal: a poke may be dispatched meanwhile (a chat line, a START, an ENDS and its door
    // line); the checks stay off until the box is closed. The board is read again afterwards
    // only by ClearBoard, which empties whatever it holds.
    m_seam.showMessage(boxText(firstLine, scoreLine()), title);
    m_outcomeBoxOpen = false;
    ClearBoard();
}

void GameEngine::ShowScore()
{
    // Modal: a poke may be dispatched meanwhile; nothing is read or changed after it.
    m_seam.showMessage(boxText(kScoreBoard, scoreLine()), kScoreTitle);
}

void GameEngine::ClearBoard()
{
    game::ClearBoard(m_board);
    for (int cell = 0; cell < kCellCount; ++cell)
        setCaption(cell, QString());
}

QString GameEngine::scoreLine() const
{
    return ScoreLine(m_state.OwnNick(), m_state.OwnWins(), m_state.PeerNick(), m_state.PeerWins());
}

void GameEngine::setCaption(int cell, const QString &caption)
{
    QString &current = m_captions[size_t(cell)];
    if (current == caption)
        return;
    current = caption;
    Q_EMIT captionChanged(cell, caption);
}

void GameEngine::setBoardEnabled(bool enabled)
{
    if (m_boardEnabled == enabled)
        return;
    m_boardEnabled = enabled;
    Q_EMIT boardEnabledChanged(enabled);
}

void GameEngine::setGameOverShown(bool shown)
{
    if (m_gameOverShown == shown)
        return;
    m_gameOverShown = shown;
    Q_EMIT gameOverShownChanged(shown);
}

} // namespace game
