/*
 * Follows our nick through a connection: refusals during registration step through alternates
 * until the welcome settles one, and from then on a repeating timer and news of other users' nicks
 * both lead to the same attempt to take the wanted one. That goes on until a rename to the wanted
 * nick arrives, which ends the tries and takes it off the MONITOR list. The facts about the server
 * are shared and only read here; lines leave through the pump. reset has to come before a new
 * registration, so that the alternates start over.
 */
#include "companion/net/nick_keeper.h"

#include "companion/net/monitor_list.h"
#include "companion/net/numerics.h"
#include "companion/net/outbound_pump.h"
#include "companion/net/status_line.h"
#include "companion/proto/game_command.h"
#include "companion/proto/irc_message.h"

#include <QTimer>

namespace net {

NickKeeper::NickKeeper(QString wanted, qint64 retryMs, const ServerFacts &facts,
                       MonitorList &monitor, OutboundPump &pump, QObject *parent)
    : QObject(parent), m_wanted(std::move(wanted)), m_facts(facts), m_monitor(monitor),
      m_pump(pump), m_regainTimer(new QTimer(this))
{
    // The floor of 100 ms keeps a zero or negative setting from firing the timer without pause.
    m_regainTimer->setInterval(int(qMax<qint64>(retryMs, 100)));
    connect(m_regainTimer, &QTimer::timeout, this, &NickKeeper::tryOwnNick);
}

void NickKeeper::reset()
{
    m_nick.clear();
    m_attempt = 0;
}

void NickKeeper::lost()
{
    m_regainTimer->stop();
}

bool NickKeeper::isOwn(const QString &nick) const
{
    // Between reset and the welcome m_nick is empty and nothing counts as ours, not even the
    // wanted nick.
    return !m_nick.isEmpty() && irc::foldNick(nick) == irc::foldNick(m_nick);
}

void NickKeeper::noteNickLen(int nickLen)
{
    // It only grows, so a server with a shorter limit does not shrink it.
    m_networkNickLen = qMax(m_networkNickLen, nickLen);
}

bool NickKeeper::isValidOwnNick(const QString &nick) const
{
    return gamecmd::isValidNick(nick) && (m_facts.nickLen <= 0 || nick.size() <= m_facts.nickLen);
}

QString NickKeeper::welcomed(const QString &given)
{
    if (isValidOwnNick(given)) {
        m_nick = given;
    } else {
        // m_attempt has not moved since the last NICK we sent, so this rebuilds that same nick;
        // with no refusal it is the wanted one.
        m_nick = alternateNick(m_attempt);
        statusLine(QStringLiteral("the server's welcome names no valid nick (\"%1\"): going by %2")
                       .arg(printable(given), m_nick));
    }
    if (!isOwn(m_wanted))
        m_regainTimer->start();
    return m_nick;
}

void NickKeeper::endOfMotd()
{
    // This waits for the end of the MOTD because MONITOR support is announced in 005, which
    // follows the welcome.
    if (!m_facts.registered || isOwn(m_wanted))
        return;
    // The server tells us (731) the moment our nick is free; the timer stays as a net.
    if (m_facts.monitor && !m_facts.monitorFull)
        m_monitor.addOwn();
}

void NickKeeper::stopRegain()
{
    m_regainTimer->stop();
    m_monitor.removeOwn();
}

void NickKeeper::tryOwnNick()
{
    if (!m_facts.registered || isOwn(m_wanted))
        return;
    // However often the server tells us the nick is free, one try waits.
    if (const std::optional<QByteArray> line = irc::formatLine(QStringLiteral("NICK"), {m_wanted}))
        m_pump.requestRegain(*line);
}

void NickKeeper::otherGone(const QString &nick)
{
    if (m_facts.registered && !isOwn(m_wanted) && irc::foldNick(nick) == irc::foldNick(m_wanted))
        tryOwnNick();
}

void NickKeeper::monitorRefused(const QString &nick)
{
    // Our own nick: the regain timer keeps trying without it.
    if (m_monitor.ownListed() && irc::foldNick(nick) == irc::foldNick(m_wanted))
        m_monitor.ownRefused();
}

QString NickKeeper::alternateNick(int attempt) const
{
    if (attempt <= 0)
        return m_wanted;
    // NICK_, NICK__, ... cut to the server's NICKLEN (9, the classic limit, until we know).
    const int known = m_facts.nickLen > 0 ? m_facts.nickLen : m_networkNickLen;
    const int limit = known > 0 ? known : 9;
    const int underscores = qMin(attempt, 8);
    QString base = m_wanted;
    // Ninth attempt for "gridwick" with limit 9: 9 * 37 % 900 = 333, plus 100 is 433, giving
    // "gridwi433". The number is always three digits, hence the limit - 3.
    if (attempt > 8) // then a number instead, so that we always find something free
        return base.left(qMax(1, limit - 3)) + QString::number(100 + attempt * 37 % 900);
    // The base gives way, not the underscores, or the server's cut could restore a nick already
    // refused. "gridwick" with limit 9 becomes "gridwick_", then "gridwic__".
    if (base.size() + underscores > limit)
        base = base.left(qMax(1, limit - underscores));
    return base + QString(underscores, QLatin1Char('_'));
}

void NickKeeper::refused(const irc::Message &m)
{
    // Registered: our try to win the own nick back failed; keep the one we have, try later.
    if (!m_facts.registering)
        return;
    // The first refusal is of the wanted nick and leads to alternate 1, so alternates 1 to 30 are
    // all tried and the 31st refusal gives up.
    if (++m_attempt > kMaxNickAttempts) {
        Q_EMIT noFreeNick();
        return;
    }
    const QString next = alternateNick(m_attempt);
    statusLine(QStringLiteral("nick %1 is %2, trying %3")
                   .arg(printable(m.param(1)),
                        m.command == irc::numeric::kErrErroneusNickname ? QStringLiteral("refused")
                                                                        : QStringLiteral("in use"),
                        next));
    m_pump.sendControl(QStringLiteral("NICK"), {next});
}

bool NickKeeper::renamed(const QString &from, const QString &to)
{
    if (!m_facts.registered || !isOwn(from))
        return false;
    if (!isValidOwnNick(to)) {
        statusLine(QStringLiteral("the server renamed us to no valid nick (\"%1\"): still %2")
                       .arg(printable(to), m_nick));
        // Still true, since the line was about us and not another user; changed is not emitted
        // because the nick we go by stays.
        return true;
    }
    m_nick = to;
    statusLine(QStringLiteral("now known as ") + to);
    if (isOwn(m_wanted)) {
        // A NICK still waiting in the pump would ask for what we now have.
        m_pump.cancelRegain();
        stopRegain();
    } else if (!m_regainTimer->isActive()) {
        m_regainTimer->start();
    }
    Q_EMIT changed(to);
    return true;
}

} // namespace net
