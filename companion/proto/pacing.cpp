#include "companion/proto/pacing.h"

#include <QRegularExpression>

#include <algorithm>

namespace pacing {

QString familyName(Family family)
{
    switch (family) {
    case Family::Unknown:
        break;
    case Family::Ircu:
        return QStringLiteral("ircu");
    case Family::Hybrid:
        return QStringLiteral("hybrid");
    case Family::Ngircd:
        return QStringLiteral("ngircd");
    case Family::Inspircd:
        return QStringLiteral("inspircd");
    case Family::Irc2:
        return QStringLiteral("irc2");
    }
    return QStringLiteral("unknown");
}

qint64 Profile::costMs(qsizetype bytes) const
{
    return lineMs + (qint64(bytes) * byteUs + 999) / 1000;
}

Profile profileOf(Family family)
{
    // Registration goes at once up to 9 lines: a SCRAM login is 9 (CAP LS, NICK, USER, CAP
    // REQ, four AUTHENTICATE, CAP END), and no family's rule is broken by them. What the
    // allowance keeps ahead is 2 s short of where a byte-charging server stops parsing (10
    // s): it counts whole seconds, and lines take time to arrive.
    constexpr int kRegistration = 9;
    switch (family) {
    case Family::Ircu:
        // 2 s a line and 1 s per 120 bytes of it; parsed while less than 10 s ahead, else
        // kept in a receive queue of 1024 bytes.
        return {family, 2000, 1000000 / 120 + 1, 8000, kRegistration};
    case Family::Irc2:
        // 1 s and 1 s per 100 bytes before a command runs, and the command's own second; the
        // same 10 s.
        return {family, 2000, 1000000 / 100, 8000, kRegistration};
    case Family::Hybrid:
        // Lines parsed at two a second after five; at most ten messages a second to one user,
        // counted down by one a second: a line a second after a burst of four keeps both.
    case Family::Ngircd:
        // Three lines a turn, and a second's penalty past 256 bytes in a second.
    case Family::Inspircd:
        // Ten seconds of penalty at most, a second a command, one second off each second.
        return {family, 1000, 0, 3000, kRegistration};
    case Family::Unknown:
        break;
    }
    // Every rule above at once: ircu's two seconds a line, and a byte cost above all of theirs
    // (UnrealIRCd's fake lag charges 1 s per 90 bytes).
    return {Family::Unknown, 2000, 1000000 / 90 + 1, 8000, kRegistration};
}

Profile fixedProfile(int burst, qint64 intervalMs)
{
    if (intervalMs <= 0)
        return {};
    return {Family::Unknown, intervalMs, 0, qint64(std::max(1, burst) - 1) * intervalMs, 0};
}

Family familyOf(const QString &version, const QStringList &isupport)
{
    const QString v = version.toLower();
    auto startsWith = [&v](const char *prefix) { return v.startsWith(QLatin1String(prefix)); };
    if (startsWith("u2."))
        return Family::Ircu;
    for (const char *prefix : {"ircd-hybrid", "hybrid-", "ircd-ratbox", "ratbox-", "charybdis",
                               "solanum", "ircd-seven"}) {
        if (startsWith(prefix))
            return Family::Hybrid;
    }
    if (startsWith("ngircd"))
        return Family::Ngircd;
    if (startsWith("inspircd"))
        return Family::Inspircd;
    static const QRegularExpression irc2(QStringLiteral("^2\\.1[01]([.p]|$)"));
    if (irc2.match(v).hasMatch())
        return Family::Irc2;
    // No version we know: what the tokens say. ngIRCd names itself; a server that offers
    // PENALTY charges each command against a penalty window, as ircd 2.11 does.
    if (isupport.contains(QStringLiteral("IRCD=ngIRCd"), Qt::CaseInsensitive))
        return Family::Ngircd;
    if (isupport.contains(QStringLiteral("PENALTY")))
        return Family::Irc2;
    return Family::Unknown;
}

Allowance::Allowance(Profile profile, Clock clock)
    : m_profile(profile), m_clock(std::move(clock)), m_serverMs(m_clock())
{
}

void Allowance::setProfile(const Profile &profile)
{
    m_profile = profile;
    if (m_log.empty())
        return;
    qint64 server = m_log.front().atMs;
    for (const Sent &sent : m_log)
        server = std::max(server, sent.atMs) + m_profile.costMs(sent.bytes);
    // With lines missing from the log, what is owed can only be more than they show.
    m_serverMs = m_logFull ? std::max(m_serverMs, server) : server;
}

void Allowance::reset()
{
    m_serverMs = m_clock();
    m_log.clear();
    m_logFull = false;
}

void Allowance::charge(qsizetype bytes)
{
    const qint64 now = m_clock();
    m_serverMs = std::max(m_serverMs, now) + m_profile.costMs(bytes);
    if (qsizetype(m_log.size()) < kLogged)
        m_log.push_back({now, bytes});
    else
        m_logFull = true;
}

qint64 Allowance::owedMs() const
{
    return std::max<qint64>(0, m_serverMs - m_clock());
}

qint64 Allowance::allowedBefore(const QList<qsizetype> &lines,
                                const QList<qsizetype> &reserve) const
{
    // Each line may find at most aheadMs owed; the last one finds what all before it cost.
    qint64 before = 0;
    const qsizetype count = lines.size() + reserve.size();
    for (qsizetype i = 0; i + 1 < count; ++i)
        before += m_profile.costMs(i < lines.size() ? lines[i] : reserve[i - lines.size()]);
    return std::max<qint64>(0, m_profile.aheadMs - before);
}

bool Allowance::fits(const QList<qsizetype> &lines, const QList<qsizetype> &reserve) const
{
    return msUntilFits(lines, reserve) == 0;
}

qint64 Allowance::msUntilFits(const QList<qsizetype> &lines, const QList<qsizetype> &reserve) const
{
    if (m_profile.unpaced())
        return 0;
    return std::max<qint64>(0, owedMs() - allowedBefore(lines, reserve));
}

} // namespace pacing
