#include "game/game_engine.h"

#include "bridge/receive_buffers.h"
#include "platform/seam.h"
#include "state/messages.h"
#include "state/session_state.h"

namespace game {

GameEngine::GameEngine(MessageSet &messages, SessionState &state, ReceiveBuffers &buffers,
                       UiSeam &seam, QObject *parent)
    : QObject(parent), m_messages(messages), m_state(state), m_buffers(buffers), m_seam(seam)
{
    // A START sent to or received from an earlier partner, or before the session opened, is
    // not one that the peer's START can cross or New Game can answer.
    auto forgetStarts = [this] {
        m_ownStartSent = false;
        m_peerStartReceived = false;
    };
    connect(&m_state, &SessionState::peerNickChanged, this, forgetStarts);
    connect(&m_state, &SessionState::sessionOpenChanged, this, forgetStarts);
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
    m_peerStartReceived = false;
    // Back to back: no events between or after the lines. The outcome check that the key
    // line's delivery would run waits until the cell line has gone too, so that the peer has
    // the whole move (and its own box) whether or not this side's box is ever closed.
    m_moveGoingOut = true;
    m_checkAfterMove = false;
    m_messages.sendMove(cellName(cell));
    m_moveGoingOut = false;
    setBoardEnabled(false);
    // The box is the last step: whatever a poke handled inside it starts (a new game) stands.
    if (m_checkAfterMove)
        CheckWinOrDraw();
}

void GameEngine::beginGame(bool ownTurn)
{
    ++m_gamesBegun;
    m_gameRunning = true;
    ClearBoard();
    setGameOverShown(false);
    m_playsX = ownTurn ? kSet : kClear;
    setBoardEnabled(ownTurn);
    Q_EMIT gameStarted();
}

bool GameEngine::crossingResolvable() const
{
    const QString own = m_state.OwnNick();
    return !own.isEmpty() && own != m_state.PeerNick();
}

bool GameEngine::lowerNick() const
{
    return m_state.OwnNick().toUtf8() < m_state.PeerNick().toUtf8();
}

void GameEngine::NewGame()
{
    // Answering the peer's START with no move between (a restart on this side's turn): the
    // peer cannot tell our START from one that crossed its own and resolves it by the nicks,
    // so this side takes the same verdict now. Otherwise this side plays "O" and waits.
    const bool answersStart = m_peerStartReceived && crossingResolvable();
    const bool ownTurn = answersStart && lowerNick();
    m_peerStartReceived = false;
    m_ownStartSent = true;
    // The new game is set up before its lines go: pending events are processed after each,
    // and the peer's first move, or its START, may be handled there. Either stands: a first
    // move lands on the cleared board, a START that crossed ours sets the game up by itself.
    beginGame(ownTurn);
    m_messages.sendNewGame();
}

GameResult GameEngine::HandleGameMessage(int n)
{
    const QString data = m_buffers.data(n);
    if (data == messages::kStart) {
        bool ownTurn = true;
        if (m_ownStartSent && crossingResolvable()) {
            // Both sides chose New Game: the lower nick, byte by byte, moves first as "X",
            // the higher waits as "O". Both sides reach the same verdict.
            ownTurn = lowerNick();
        }
        m_ownStartSent = false;
        beginGame(ownTurn);
        m_peerStartReceived = true;
        // Runs the dispatcher again, nested: its outcome check sees the cleared board.
        m_buffers.clear(n);
        return GameResult::Start;
    }
    if (const std::optional<int> cell = cellIndex(data)) {
        // Only the peer's turn in a running game, into a free cell: an honest peer sends no
        // other move, and applying one would put a mark out of turn or over another.
        if (!m_gameRunning || m_boardEnabled || m_board.CellTaken[size_t(*cell)] != kClear)
            return GameResult::Ignored;
        setCaption(*cell, peerLetter(m_playsX));
        placePeer(m_board, *cell);
        m_ownStartSent = false;
        m_peerStartReceived = false;
        setBoardEnabled(true);
        // The nested run of the dispatcher checks for a loss or a draw inside this clearing.
        m_buffers.clear(n);
        return GameResult::Move;
    }
    return GameResult::Ignored;
}

void GameEngine::CheckWinOrDraw()
{
    if (m_moveGoingOut) {
        m_checkAfterMove = true;
        return;
    }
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
    m_gameRunning = false;
    m_ownStartSent = false;
    m_peerStartReceived = false;
    setBoardEnabled(false);
    setGameOverShown(true);
    if (counter == Counter::Own)
        m_state.setOwnWins(countedWin(m_state.OwnWins()));
    else if (counter == Counter::Peer)
        m_state.setPeerWins(countedWin(m_state.PeerWins()));
    m_outcomeBoxOpen = true;
    const quint64 finished = m_gamesBegun;
    // Modal: a poke may be dispatched meanwhile (a chat line, a START, an ENDS and its door
    // line); the checks stay off until the box is closed. Since we're spinning the event
    // loop, a START may have begun a new game meanwhile: its board is left alone.
    m_seam.showMessage(boxText(firstLine, scoreLine()), title);
    m_outcomeBoxOpen = false;
    if (m_gamesBegun == finished)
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
