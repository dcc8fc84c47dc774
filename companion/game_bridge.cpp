#include "companion/game_bridge.h"

#include "companion/proto/game_command.h"
#include "companion/net/irc_client.h"
#include "companion/net/status_line.h"
#include "link/async_link_client.h"
#include "link/game_link_names.h"
#include "link/link_server.h"

#include <variant>

// The scheduler counts the buffers the game serves.
static_assert(inbound::kBuffers == gwlink::names::kBuffers);

GameBridge::GameBridge(IrcClient *client, QString service, gwlink::LinkNamespace ns,
                       QObject *parent)
    : QObject(parent), m_client(client), m_service(std::move(service)), m_ns(std::move(ns)),
      m_command(new gwlink::LinkServer(m_service, gwlink::names::kCommandTopic, m_ns, this))
{
    // The game pokes its lines into item "".
    m_command->addItem(QString());
    connect(m_command, &gwlink::LinkServer::poked, this,
            [this](const QString &, const QString &text) {
                const gamecmd::Command command = gamecmd::parse(text);
                // The server sends ACK when this slot returns. A line that only queues IRC
                // output (a CTCP request, or its refusal) runs here, before the ACK, so that
                // the PRIVMSG leaves while the game still waits, not after the game has woken
                // for the ACK and taken the CPU for its own work. Every other line runs
                // afterwards, from the event loop, so that the game hears "received" before
                // anything is done for it; and a line behind one still queued waits its turn,
                // so that lines always run in the order they came.
                const bool ircOnly = std::holds_alternative<gamecmd::Ctcp>(command) ||
                                     std::holds_alternative<gamecmd::Refused>(command);
                if (ircOnly && m_queuedLines == 0) {
                    execute(text, command);
                    return;
                }
                ++m_queuedLines;
                QMetaObject::invokeMethod(
                    this,
                    [this, text, command] {
                        --m_queuedLines;
                        execute(text, command);
                    },
                    Qt::QueuedConnection);
            });

    connect(m_client, &IrcClient::registered, this,
            [this](const QString &nick) { apply(m_inbound.nickAnswer(nick)); });
    connect(m_client, &IrcClient::nickChanged, this,
            [this](const QString &nick) { apply(m_inbound.nickAnswer(nick)); });
    connect(m_client, &IrcClient::ctcpRequestFrom, this,
            [this](const QString &source, const ctcp::Request &request, int nickLen) {
                apply(m_inbound.ctcpReceived(source, request, nickLen));
            });
    connect(m_client, &IrcClient::userQuit, this,
            [this](const QString &nick) { apply(m_inbound.forget(nick)); });
    connect(m_client, &IrcClient::userRenamed, this,
            [this](const QString &from, const QString &to) { m_inbound.rename(from, to); });
    // The partner's ENDS, as if it had sent one: the game ends the session the usual way.
    connect(m_client, &IrcClient::watchedNickLeft, this, [this](const QString &nick) {
        apply(m_inbound.forget(nick));
        apply(m_inbound.peerLeft(nick));
    });
}

GameBridge::~GameBridge() = default;

bool GameBridge::listen(QString *error)
{
    return m_command->listen(error);
}

void GameBridge::execute(const QString &line, const gamecmd::Command &command)
{
    if (const auto *c = std::get_if<gamecmd::Ctcp>(&command)) {
        m_pairer.setLimits(m_client->relayLimits());
        outbound::Result result = m_pairer.add(*c);
        for (const QString &why : std::as_const(result.dropped))
            statusLine(why);
        if (result.unit)
            m_client->send(std::move(*result.unit));
    } else if (std::holds_alternative<gamecmd::NickQuery>(command)) {
        apply(m_inbound.nickAnswer(m_client->nick()));
    } else if (const auto *door = std::get_if<gamecmd::SetDoor>(&command)) {
        if (door->closed()) {
            for (const QString &why : m_pairer.discardHeld(QStringLiteral("the game has gone")))
                statusLine(why);
        }
        apply(m_inbound.setDoor(door->value));
        // The game has no time-out of its own: a partner who leaves IRC would hold it in its
        // session for ever. Only a nick is watched; "open" and "closed" end the watch.
        const bool nick = !door->closed() && door->value != QLatin1String("open") &&
                          gamecmd::isValidNick(door->value);
        m_client->watchNick(nick ? door->value : QString());
    } else if (const auto *refused = std::get_if<gamecmd::Refused>(&command)) {
        statusLine(QStringLiteral("refused, nothing sent: ") + refused->reason);
        // The refusal takes the line's whole pair.
        if (!refused->target.isEmpty()) {
            for (const QString &why : m_pairer.refuse(refused->target, refused->word))
                statusLine(why);
        }
    } else {
        statusLine(QStringLiteral("unknown command line, nothing sent: ") + printable(line));
    }
}

void GameBridge::apply(const QList<inbound::Action> &actions)
{
    for (const inbound::Action &action : actions) {
        if (const auto *d = std::get_if<inbound::Deliver>(&action))
            deliver(*d);
        else if (const auto *drop = std::get_if<inbound::Drop>(&action))
            statusLine(drop->reason);
    }
}

void GameBridge::deliver(const inbound::Deliver &d)
{
    const int n = d.buffer;
    if (n < 1 || n > inbound::kBuffers)
        return;
    Buffer &b = m_buffers[size_t(n - 1)];
    if (!b.link) {
        b.link = new gwlink::AsyncLinkClient(m_ns, this);
        connect(b.link, &gwlink::AsyncLinkClient::taken, this,
                [this, n](quint32 seq) { onTaken(n, seq); });
        connect(b.link, &gwlink::AsyncLinkClient::acknowledged, this,
                [this, n](quint32 seq) { onAcknowledged(n, seq); });
        connect(b.link, &gwlink::AsyncLinkClient::failed, this,
                [this, n](quint32 seq, const QString &why) { onFailed(n, seq, why); });
        connect(b.link, &gwlink::AsyncLinkClient::closed, this, [this, n] { onClosed(n); });
    }
    if (!b.link->isOpen()) {
        QString why;
        if (!b.link->open(gwlink::names::kGameService, gwlink::names::kGameTopic, &why)) {
            deliveryFailed(n,
                           QStringLiteral("the game is not running (%1|%2: %3)")
                               .arg(gwlink::names::kGameService, gwlink::names::kGameTopic, why));
            return;
        }
    }
    const inbound::Message &m = d.message;
    const auto nickSeq = b.link->poke(gwlink::names::nickItem(n), m.nick);
    const auto keySeq = b.link->poke(gwlink::names::keyItem(n), m.key);
    const auto dataSeq = b.link->poke(gwlink::names::dataItem(n), m.data);
    // The three pokes (and a CONNECT before them) leave now, in one write, not after a
    // further turn of the event loop.
    b.link->flush();
    if (!nickSeq || !keySeq || !dataSeq) {
        // The link closed under us; the pokes that did go out are reported failed with it.
        deliveryFailed(n, QStringLiteral("the link to the game closed"), true);
        return;
    }
    b.active = true;
    b.taken = false;
    b.pokes = {*nickSeq, *keySeq, *dataSeq};
    b.dataSeq = *dataSeq;
}

void GameBridge::deliveryFailed(int n, const QString &reason, bool closeLink)
{
    Buffer &b = m_buffers[size_t(n - 1)];
    b.active = false;
    b.pokes.clear();
    statusLine(QStringLiteral("buffer %1: ").arg(n) + reason);
    // The failure is recorded before the link closes: closing reports synchronously, and
    // what follows (the next delivery, maybe into this very buffer) must find this one over.
    const QList<inbound::Action> next = m_inbound.failed(n);
    if (closeLink && b.link) {
        // Our own close needs no "game gone": this buffer's failure is recorded, and every
        // other buffer's link reports its own.
        m_closingLink = true;
        b.link->close();
        m_closingLink = false;
    }
    apply(next);
}

void GameBridge::onTaken(int n, quint32 seq)
{
    Buffer &b = m_buffers[size_t(n - 1)];
    if (!b.active || seq != b.dataSeq)
        return;
    b.taken = true;
    apply(m_inbound.taken(n));
}

void GameBridge::onAcknowledged(int n, quint32 seq)
{
    Buffer &b = m_buffers[size_t(n - 1)];
    if (!b.active || !b.pokes.remove(seq) || seq != b.dataSeq)
        return;
    b.active = false;
    b.pokes.clear();
    apply(m_inbound.acked(n));
}

void GameBridge::onFailed(int n, quint32 seq, const QString &reason)
{
    Buffer &b = m_buffers[size_t(n - 1)];
    if (!b.active || !b.pokes.contains(seq))
        return;
    deliveryFailed(n, QStringLiteral("the game refused the message (%1)").arg(printable(reason)));
}

void GameBridge::onClosed(int n)
{
    Q_UNUSED(n);
    if (m_closingLink)
        return;
    for (const Buffer &b : m_buffers) {
        if (b.link && b.link->isOpen())
            return;
    }
    // Every conversation with the game has ended: it has gone (or restarts).
    apply(m_inbound.gameGone());
}
