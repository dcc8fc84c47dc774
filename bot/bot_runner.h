#pragma once

#include "bot/answer_queue.h"
#include "bot/brain.h"
#include "companion/net/irc_client.h"
#include "companion/proto/inbound.h"
#include "companion/proto/outbound.h"

#include <QObject>
#include <QTimer>

// The brain on an IRC connection: CTCP requests paired by the whole source (as gridwick-irc
// pairs them), complete messages into the brain, its answers out as whole GRK+GRD units in
// turn (bot/answer_queue.h): the client is handed one unit at a time, the next when it has
// sent the last, so that its pacing serves the peers round-robin and no peer's flood queues
// ahead of another's move.
class BotRunner : public QObject
{
    Q_OBJECT
public:
    BotRunner(IrcClient &client, bot::Brain::Config config, QObject *parent = nullptr);

    const bot::Brain &brain() const { return m_brain; }
    // Half-sent pairs: strangers' (those without a session) apart from the peers', so that
    // a flood of strangers' keys never keeps a game from going on.
    const inbound::Pairer &pairer() const { return m_pairer; }
    const inbound::Pairer &peerPairer() const { return m_peerPairer; }
    const outbound::Pairer &outPairer() const { return m_outPairer; }
    const bot::AnswerQueue &answers() const { return m_answers; }
    // Strangers with a key held for its data (each at most 64 bytes of nick and a short key).
    // Past it a new stranger's key, a session request too, waits out the oldest's 60 s.
    static constexpr qsizetype kMaxSenders = 1024;

private:
    void onRequest(const QString &source, const ctcp::Request &request, int nickLen);
    // Queues the brain's answers; newGame: they answer the peer's START.
    void queueAll(const QList<bot::Outgoing> &out, const QString &userHost, bool newGame = false);
    // Hands the client the next answer in turn, when it holds none.
    void feed();

    IrcClient &m_client;
    bot::Brain m_brain;
    inbound::Pairer m_pairer;
    inbound::Pairer m_peerPairer;
    outbound::Pairer m_outPairer;
    bot::AnswerQueue m_answers;
    // The answer the client holds and has not sent yet.
    std::optional<bot::Outgoing> m_handedOver;
    QTimer m_sweep;
};
