#include "bot/brain.h"

using game::Outcome;
using words::Key;

namespace bot {

Brain::Brain(Config config, Clock clock)
    : m_config(config), m_clock(std::move(clock)), m_strategy(config.level, config.seed)
{
}

const Session *Brain::session(const QString &nick) const
{
    const auto it = m_sessions.constFind(nick);
    return it == m_sessions.cend() ? nullptr : &it.value();
}

QList<Outgoing> Brain::receive(const QString &nick, const QString &key, const QString &data,
                               const QString &userHost)
{
    if (nick.isEmpty())
        return {};
    if (key == words::keyWord(Key::REQUESTS))
        return requests(nick, data, userHost);

    const auto it = m_sessions.find(nick);
    if (it == m_sessions.end())
        return {}; // no session: nothing counts, nothing is answered
    Session &s = it.value();
    s.lastHeardMs = m_clock();

    if (key == words::keyWord(Key::ENDS)) {
        m_sessions.erase(it);
        return {};
    }
    if (key == words::keyWord(Key::GAME))
        return game(nick, s, data);
    if (key == words::keyWord(Key::MESSAGE))
        return chat(nick, s, data);
    return {}; // NICK, ACCEPTS, DENIED or an unknown key: nothing for a bot to do
}

QList<Outgoing> Brain::requests(const QString &nick, const QString &data, const QString &userHost)
{
    // The game sends its own nick as the data; anything else is not a real request.
    if (data != nick)
        return {};
    // The host's other sessions (a request from a peer with one restarts that one).
    qsizetype hostSessions = 0;
    for (auto it = m_sessions.cbegin(); !userHost.isEmpty() && it != m_sessions.cend(); ++it)
        hostSessions += it.key() != nick && it->userHost == userHost ? 1 : 0;
    if ((!m_sessions.contains(nick) && m_sessions.size() >= m_config.maxSessions) ||
        hostSessions >= m_config.maxSessionsPerHost)
        return {{nick, Key::DENIED, m_ownNick, true}};
    // A request from a peer that has a session starts it afresh: that game was restarted.
    Session fresh;
    fresh.lastHeardMs = m_clock();
    fresh.userHost = userHost;
    m_sessions.insert(nick, fresh);
    return {{nick, Key::ACCEPTS, m_ownNick}};
}

QList<Outgoing> Brain::game(const QString &nick, Session &s, const QString &data)
{
    if (data == words::kStart) {
        // The receiver of START plays "X" and moves first, on a clear board.
        game::ClearBoard(s.board);
        s.playing = true;
        return botMove(nick, s);
    }
    const std::optional<int> cell = game::cellIndex(data);
    if (!cell || !s.playing || s.board.CellTaken[size_t(*cell)] != game::kClear)
        return {};
    // It is the peer's turn whenever a game is on: the bot answers every move at once.
    game::placePeer(s.board, *cell);
    const Outcome outcome = game::findLossOrDraw(s.board);
    if (outcome == Outcome::Loss)
        s.peerWins = game::countedWin(s.peerWins);
    if (outcome != Outcome::None) {
        s.playing = false;
        return {};
    }
    return botMove(nick, s);
}

QList<Outgoing> Brain::botMove(const QString &nick, Session &s)
{
    const std::optional<int> cell = m_strategy.choose(s.board, s.botMoves + 1);
    if (!cell) {
        s.playing = false;
        return {};
    }
    ++s.botMoves;
    game::placeOwn(s.board, *cell);
    const Outcome outcome = game::findWinOrDraw(s.board);
    if (outcome == Outcome::Win)
        s.botWins = game::countedWin(s.botWins);
    if (outcome != Outcome::None)
        s.playing = false;
    return {{nick, Key::GAME, game::cellName(*cell)}};
}

QString Brain::helpText(const QString &peer) const
{
    const Session *s = session(peer);
    return QStringLiteral("I am a bot (%1). Choose New Game and I move first as X. %2")
        .arg(levelName(m_config.level), s ? scoreText(peer, *s) : QString());
}

QString Brain::scoreText(const QString &peer, const Session &s) const
{
    return QStringLiteral("Score: ") + game::ScoreLine(m_ownNick, s.botWins, peer, s.peerWins);
}

QList<Outgoing> Brain::chat(const QString &nick, const Session &s, const QString &text) const
{
    // The only command read from chat is "score"; everything else (help too) gets the help.
    const QString word = text.trimmed().toLower();
    const QString answer = word == QLatin1String("score") ? scoreText(nick, s) : helpText(nick);
    return {{nick, Key::MESSAGE, answer, true}};
}

QList<Outgoing> Brain::sweep()
{
    QList<Outgoing> out;
    const qint64 now = m_clock();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (now - it.value().lastHeardMs >= m_config.idleMs) {
            out.append({it.key(), Key::ENDS, m_ownNick});
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

} // namespace bot
