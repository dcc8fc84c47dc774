/*
 * Keeps the bot's unsent answers in one line per peer and hands them out one peer at a time. add()
 * first removes what the new answer replaces, then makes room if the courtesy limit is reached,
 * and only then appends. take() serves the front peer. Whatever removes an answer also corrects
 * m_courtesies, and no peer stays in m_peers without an answer, which take() and isEmpty() depend
 * on.
 */
#include "bot/answer_queue.h"

#include "link/printable.h"

#include <algorithm>

using words::Key;

namespace bot {

// A DENIED is matched by userHost across every peer's line, the other keys only within the line of
// the same nick. A peer left with nothing is removed, so add() enters it again at the back.
void AnswerQueue::dropReplaced(const Outgoing &out, const QString &userHost, bool newGame)
{
    for (Peer &peer : m_peers) {
        auto replaced = [&](const Waiting &w) {
            if (out.key == Key::DENIED)
                return w.out.key == Key::DENIED && w.userHost == userHost;
            if (peer.nick != out.nick)
                return false;
            switch (out.key) {
            case Key::ACCEPTS:
                // A session started afresh: what waits belongs to the one the peer left.
                return w.out.key == Key::ACCEPTS || w.out.key == Key::GAME ||
                       w.out.key == Key::MESSAGE;
            case Key::GAME:
                return newGame && w.out.key == Key::GAME;
            default:
                return w.out.key == out.key;
            }
        };
        for (auto it = peer.answers.begin(); it != peer.answers.end();) {
            if (replaced(*it)) {
                // Must precede the erase, which invalidates the iterator.
                m_courtesies -= it->out.courtesy ? 1 : 0;
                it = peer.answers.erase(it);
            } else {
                ++it;
            }
        }
    }
    removeEmpty();
}

QString AnswerQueue::dropOldestCourtesy()
{
    Peer *oldestPeer = nullptr;
    std::deque<Waiting>::iterator oldest;
    for (Peer &peer : m_peers) {
        for (auto it = peer.answers.begin(); it != peer.answers.end(); ++it) {
            // The first courtesy found is taken unconditionally, because the iterator `oldest`
            // points at nothing until oldestPeer is set.
            if (it->out.courtesy && (!oldestPeer || it->order < oldest->order)) {
                oldestPeer = &peer;
                oldest = it;
            }
        }
    }
    if (!oldestPeer)
        return {};
    // The text is built before the erase, since it reads the answer being dropped.
    const QString why = QStringLiteral("more answers than the pacing can carry: dropped the "
                                       "oldest courtesy, %1 to %2")
                            .arg(words::keyWord(oldest->out.key), printable(oldest->out.nick));
    oldestPeer->answers.erase(oldest);
    --m_courtesies;
    removeEmpty();
    return why;
}

QStringList AnswerQueue::add(const Outgoing &out, const QString &userHost, bool newGame)
{
    QStringList dropped;
    dropReplaced(out, userHost, newGame);
    // Checked after the replacements, so an answer that takes a waiting courtesy's place pushes
    // out no other. With 32 waiting, one goes and the new one brings the count back to 32.
    if (out.courtesy && m_courtesies >= kMaxCourtesy)
        dropped << dropOldestCourtesy();
    // Looked up only now, because both removals above can erase peers and invalidate iterators
    // into m_peers.
    auto it = std::find_if(m_peers.begin(), m_peers.end(),
                           [&](const Peer &p) { return p.nick == out.nick; });
    if (it == m_peers.end()) {
        m_peers.push_back(Peer{out.nick, {}});
        it = std::prev(m_peers.end());
    }
    it->answers.push_back(Waiting{out, userHost, ++m_order});
    m_courtesies += out.courtesy ? 1 : 0;
    return dropped;
}

std::optional<Outgoing> AnswerQueue::take()
{
    if (m_peers.empty())
        return std::nullopt;
    Peer peer = std::move(m_peers.front());
    m_peers.pop_front();
    // Safe to read without a check only while empty peers are kept out of the queue.
    const Waiting next = peer.answers.front();
    peer.answers.pop_front();
    m_courtesies -= next.out.courtesy ? 1 : 0;
    // The peer's turn is over: it waits behind every other peer for its next answer.
    if (!peer.answers.empty())
        m_peers.push_back(std::move(peer));
    return next.out;
}

bool AnswerQueue::moveWaiting(const QString &nick) const
{
    for (const Peer &peer : m_peers) {
        if (peer.nick == nick)
            return std::any_of(peer.answers.begin(), peer.answers.end(),
                               [](const Waiting &w) { return w.out.key == Key::GAME; });
    }
    return false;
}

qsizetype AnswerQueue::size() const
{
    qsizetype n = 0;
    for (const Peer &peer : m_peers)
        n += qsizetype(peer.answers.size());
    return n;
}

QStringList AnswerQueue::peers() const
{
    QStringList out;
    for (const Peer &peer : m_peers)
        out << peer.nick;
    return out;
}

// Needed after each removal from the middle of a line; take() does without it by not putting an
// emptied peer back.
void AnswerQueue::removeEmpty()
{
    m_peers.erase(std::remove_if(m_peers.begin(), m_peers.end(),
                                 [](const Peer &p) { return p.answers.empty(); }),
                  m_peers.end());
}

} // namespace bot
