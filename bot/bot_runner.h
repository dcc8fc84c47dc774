#pragma once

#include "bot/brain.h"
#include "companion/inbound.h"
#include "companion/irc_client.h"
#include "companion/outbound.h"

#include <QObject>
#include <QTimer>

// The brain on an IRC connection: CTCP requests paired by the whole source (as gridwick-irc
// pairs them), complete messages into the brain, its answers out as whole GRK+GRD units
// through the client's pacing and bounded queue.
class BotRunner : public QObject
{
    Q_OBJECT
public:
    BotRunner(IrcClient &client, bot::Brain::Config config, QObject *parent = nullptr);

    const bot::Brain &brain() const { return m_brain; }
    // What strangers can make it keep: half-sent pairs, and keys waiting for their data.
    const inbound::Pairer &pairer() const { return m_pairer; }
    const outbound::Pairer &outPairer() const { return m_outPairer; }

    // Courtesy answers (chat, DENIED) wait while the client's queue holds this many units.
    static constexpr qsizetype kCourtesyRoom = 32;
    // Senders with a key held for its data (each at most 64 bytes of nick and a short key):
    // more than gridwick-irc keeps, as the bot has many peers. Past it a new sender's key
    // waits out the oldest held key's 60 s.
    static constexpr qsizetype kMaxSenders = 1024;

private:
    void onRequest(const QString &source, const ctcp::Request &request, int nickLen);
    void sendAll(const QList<bot::Outgoing> &out);

    IrcClient &m_client;
    bot::Brain m_brain;
    inbound::Pairer m_pairer;
    outbound::Pairer m_outPairer;
    QTimer m_sweep;
};
