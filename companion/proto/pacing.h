#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// How fast we may send to one server without its flood protection dropping us. Servers of
// one family share a rule, and they differ in kind: some count lines, some charge each line by
// its length as well, and a byte-charging server that finds a client too far ahead keeps what
// it has not parsed in a small receive queue, whose overflow kills the client ("Excess
// Flood"). So each family has a profile of the same shape, kept on the client: every line we
// send costs lineMs plus byteUs per byte (its whole length, CR LF included) on a clock of the
// server's, which never lags behind the real one; a line may go only while that clock runs
// at most aheadMs ahead of now. With no byte cost and aheadMs = (burst - 1) * lineMs that is
// the classic token bucket: burst lines at once, then one per lineMs.
//
// The family comes from what the server says of itself after 001 (the version in 004, the
// tokens in 005); until then, and for a server of no family we know, the unknown profile,
// which keeps every family's rule at once. Registration lines (CAP, PASS, NICK, USER,
// AUTHENTICATE) go at once, up to registrationLines of them, but are charged like any other,
// so that the pacing after 001 starts with them counted. The profiles and the rules they keep
// are described in docs/irc-companion.md ("Pacing").
namespace pacing {

enum class Family
{
    Unknown,
    Ircu,     // ircu and its descendants ("u2.10...")
    Hybrid,   // ircd-hybrid, ircd-ratbox, charybdis, solanum
    Ngircd,   // ngIRCd
    Inspircd, // InspIRCd
    Irc2      // ircd 2.10/2.11 (IRCnet), and servers of its penalty rule
};
QString familyName(Family family);

struct Profile
{
    Family family = Family::Unknown;
    qint64 lineMs = 0;
    qint64 byteUs = 0;
    qint64 aheadMs = 0;
    int registrationLines = 0;

    // Nothing is paced: every line may go at once.
    bool unpaced() const { return lineMs <= 0 && byteUs <= 0; }
    qint64 costMs(qsizetype bytes) const;
};

// The profile of a family (Unknown: the one that keeps every family's rule).
Profile profileOf(Family family);
// What --burst and --line-interval-ms ask for: lines only, burst at once and then one per
// intervalMs; an interval of 0 or less paces nothing.
Profile fixedProfile(int burst, qint64 intervalMs);

// The family of a server that calls itself version in its 004 line and offers these 005
// tokens. The version decides where it names a family; otherwise the tokens that only one
// family's servers offer.
Family familyOf(const QString &version, const QStringList &isupport);

// One connection's account with its server, by a profile. The clock is injected (ms,
// monotonic), so it holds no timer: the caller asks msUntilFits() and arms its own.
class Allowance
{
public:
    using Clock = std::function<qint64()>;

    Allowance(Profile profile, Clock clock);

    const Profile &profile() const { return m_profile; }
    // The server has said what it is: the lines charged so far on this connection are counted
    // again by the new profile (its registration among them).
    void setProfile(const Profile &profile);
    // A new connection: nothing owed.
    void reset();

    // Whether lines of these sizes may go now, back to back, with then still room for lines
    // of the sizes of reserve right after them. Where both together never fit, the lines may
    // go once nothing is owed.
    bool fits(const QList<qsizetype> &lines, const QList<qsizetype> &reserve = {}) const;
    // 0 when they fit now, else the milliseconds until they do.
    qint64 msUntilFits(const QList<qsizetype> &lines, const QList<qsizetype> &reserve = {}) const;
    // A line went (whether it fitted or had to go all the same: a PONG, registration).
    void charge(qsizetype bytes);
    // How far the server's clock runs ahead of now.
    qint64 owedMs() const;

    // The lines a connection keeps for counting them again: registration and the first
    // lines after it, long before the server has said what it is.
    static constexpr qsizetype kLogged = 64;

private:
    // The most that may be owed before these lines (and the reserve) start.
    qint64 allowedBefore(const QList<qsizetype> &lines, const QList<qsizetype> &reserve) const;

    struct Sent
    {
        qint64 atMs;
        qsizetype bytes;
    };

    Profile m_profile;
    Clock m_clock;
    qint64 m_serverMs; // the server's clock for us
    std::vector<Sent> m_log;
    bool m_logFull = false;
};

} // namespace pacing
