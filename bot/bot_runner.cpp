#include "bot/bot_runner.h"

#include "companion/net/status_line.h"
#include "companion/proto/token_bucket.h"

#include <QRandomGenerator>

BotRunner::BotRunner(IrcClient &client, bot::Brain::Config config, QObject *parent)
    : QObject(parent), m_client(client), m_brain(config, TokenBucket::steadyClock()),
      m_pairer(TokenBucket::steadyClock(), kMaxSenders),
      // A peer may come from more than one source (the same nick, another host): room for two.
      m_peerPairer(TokenBucket::steadyClock(), 2 * config.maxSessions),
      m_outPairer({}, outbound::Pairer::kDefaultMaxKeysPerNick,
                  std::max<qsizetype>(outbound::Pairer::kDefaultMaxNicks, config.maxSessions))
{
    m_brain.setOwnNick(client.nick());
    connect(&client, &IrcClient::registered, this,
            [this](const QString &nick) { m_brain.setOwnNick(nick); });
    connect(&client, &IrcClient::nickChanged, this,
            [this](const QString &nick) { m_brain.setOwnNick(nick); });
    connect(&client, &IrcClient::ctcpRequestFrom, this, &BotRunner::onRequest);
    connect(&client, &IrcClient::userQuit, this, [this](const QString &nick) {
        m_pairer.forget(nick);
        m_peerPairer.forget(nick);
    });
    connect(&client, &IrcClient::userRenamed, this, [this](const QString &from, const QString &to) {
        m_pairer.rename(from, to);
        m_peerPairer.rename(from, to);
    });
    // Idle sessions are looked for every half minute: well within any --idle-minutes.
    m_sweep.setInterval(30000);
    connect(&m_sweep, &QTimer::timeout, this, [this] { queueAll(m_brain.sweep(), QString()); });
    m_sweep.start();
    connect(&client, &IrcClient::unitSent, this, [this] {
        m_handedOver.reset();
        feed();
    });
}

void BotRunner::onRequest(const QString &source, const ctcp::Request &request, int nickLen)
{
    if (request.word != ctcp::kKeyWord && request.word != ctcp::kDataWord)
        return; // other CTCPs are not answered at all
    const std::optional<QString> nick = inbound::senderNick(source, nickLen);
    if (!nick)
        return;
    inbound::Pairer &pairer = m_brain.session(*nick) ? m_peerPairer : m_pairer;
    QStringList dropped;
    const std::optional<inbound::Message> message = pairer.receive(source, request, &dropped);
    if (!message)
        return;
    const bool start =
        message->key == words::keyWord(words::Key::GAME) && message->data == words::kStart;
    // A peer moves once it has the bot's move: a move while the bot's own to it still waits
    // is out of turn, and taking it would make the bot answer twice in a row.
    const bool botMoveWaiting = m_answers.moveWaiting(message->nick) ||
                                (m_handedOver && m_handedOver->nick == message->nick &&
                                 m_handedOver->key == words::Key::GAME);
    if (message->key == words::keyWord(words::Key::GAME) && !start && botMoveWaiting)
        return;
    queueAll(m_brain.receive(message->nick, message->key, message->data,
                             source.section(QLatin1Char('!'), 1)),
             source.section(QLatin1Char('!'), 1), start);
}

void BotRunner::queueAll(const QList<bot::Outgoing> &out, const QString &userHost, bool newGame)
{
    for (const bot::Outgoing &o : out) {
        for (const QString &why : m_answers.add(o, userHost, newGame && o.key == words::Key::GAME))
            statusLine(why);
    }
    feed();
}

void BotRunner::feed()
{
    m_outPairer.setLimits(m_client.relayLimits());
    while (m_client.queuedUnits() == 0 && !m_handedOver) {
        const std::optional<bot::Outgoing> o = m_answers.take();
        if (!o)
            return;
        m_outPairer.add({o->nick, ctcp::kKeyWord, words::keyWord(o->key)});
        const outbound::Result r = m_outPairer.add({o->nick, ctcp::kDataWord, o->data});
        for (const QString &why : r.dropped)
            statusLine(why);
        if (!r.unit)
            continue;
        m_handedOver = *o;
        m_client.send(*r.unit);
    }
}
