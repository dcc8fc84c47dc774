// The STS policy file, $XDG_STATE_HOME/gridwick/sts.
//
// Text, one policy per line, three fields separated by single spaces and the line ended by
// LF:
//
//     HOST PORT EXPIRES
//
// HOST is the server's name as given to --server, in lower case (an IPv6 address without
// brackets); PORT the TLS port (1 to 65535) on which the policy was last received; EXPIRES
// the moment it ends, in whole seconds since 1970-01-01 UTC. The first line is a comment
// starting with '#'. Reading skips comments, blank lines and any line that is not exactly
// these three fields, keeps the last line of a host, and drops what has expired; a file of
// more than 64 KiB is read only that far. Every write replaces the file whole: the new text
// goes into a temporary file in the same folder, is flushed to the disk, and is renamed over
// the old name; then the folder is flushed, so that the rename lasts too.

#include "companion/auth/sts_store.h"

#include "platform/replace_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace sts {

namespace {

constexpr qint64 kMaxFileBytes = 64 * 1024;
// No policy lasts longer than this, so that expiry times stay far from overflowing.
constexpr qint64 kMaxDuration = qint64(100) * 366 * 24 * 3600;

bool isValidHost(const QString &host)
{
    if (host.isEmpty() || host.size() > 255)
        return false;
    for (const QChar c : host) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// Decimal digits alone. Past max: refused, or held at max where "longer" means the same.
bool toUnsigned(const QString &text, qint64 max, qint64 *value, bool clamp = false)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok);
    if (!ok || v > qulonglong(max)) {
        if (!clamp)
            return false;
        *value = max;
        return true;
    }
    *value = qint64(v);
    return true;
}

} // namespace

QList<Policy> parse(const QByteArray &text, qint64 now)
{
    QList<Policy> out;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() != 3)
            continue;
        Policy p;
        p.host = fields[0];
        qint64 port = 0;
        if (!isValidHost(p.host) || p.host != p.host.toLower() ||
            !toUnsigned(fields[1], 65535, &port) || port == 0 ||
            !toUnsigned(fields[2], std::numeric_limits<qint64>::max(), &p.expires, true))
            continue;
        p.port = quint16(port);
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const Policy &o) { return o.host == p.host; }),
                  out.end());
        if (p.expires > now)
            out.append(p);
    }
    return out;
}

QByteArray format(const QList<Policy> &policies)
{
    QByteArray out =
        "# gridwick-irc STS policies: HOST TLS-PORT EXPIRES (seconds since 1970, UTC)\n";
    for (const Policy &p : policies)
        out += p.host.toUtf8() + ' ' + QByteArray::number(p.port) + ' ' +
               QByteArray::number(p.expires) + '\n';
    return out;
}

Offer parseOffer(const QString &value)
{
    Offer offer;
    for (const QString &item : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString key = item.section(QLatin1Char('='), 0, 0);
        const QString v = item.section(QLatin1Char('='), 1);
        qint64 n = 0;
        if (key == QLatin1String("port")) {
            if (toUnsigned(v, 65535, &n) && n >= 1)
                offer.port = quint16(n);
        } else if (key == QLatin1String("duration")) {
            if (toUnsigned(v, kMaxDuration, &n, true))
                offer.duration = n;
        }
    }
    return offer;
}

std::optional<QList<Policy>> Store::read(qint64 now, QString *error) const
{
    QFile f(m_path);
    if (!f.exists())
        return QList<Policy>{};
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(m_path, f.errorString());
        return std::nullopt;
    }
    return parse(f.read(kMaxFileBytes), now);
}

std::optional<Policy> Store::lookup(const QString &host, qint64 now, QString *error) const
{
    const std::optional<QList<Policy>> all = read(now, error);
    if (!all)
        return std::nullopt;
    const QString key = host.toLower();
    for (const Policy &p : *all) {
        if (p.host == key)
            return p;
    }
    return std::nullopt;
}

bool Store::record(const QString &host, quint16 port, qint64 duration, qint64 now,
                   QString *error) const
{
    const QString key = host.toLower();
    if (!isValidHost(key) || port == 0) {
        *error = QStringLiteral("no policy can be kept for this host");
        return false;
    }
    std::optional<QList<Policy>> all = read(now, error);
    if (!all)
        return false;
    all->erase(
        std::remove_if(all->begin(), all->end(), [&](const Policy &p) { return p.host == key; }),
        all->end());
    if (duration > 0)
        all->append(Policy{key, port, now + std::min(duration, kMaxDuration)});
    if (all->size() > kMaxPolicies) {
        std::sort(all->begin(), all->end(),
                  [](const Policy &a, const Policy &b) { return a.expires > b.expires; });
        all->resize(kMaxPolicies);
    }

    const QString folder = QFileInfo(m_path).path();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create %1").arg(folder);
        return false;
    }
    platform::FileReplace replace;
    // Policies are the user's own business: the file is theirs alone.
    replace.createMode = 0600;
    if (!replace.replace(m_path, format(*all))) {
        const QString why = QString::fromLocal8Bit(std::strerror(replace.error));
        switch (replace.failure) {
        case platform::FileReplace::Failure::Create:
            *error = QStringLiteral("cannot write in %1: %2").arg(folder, why);
            break;
        case platform::FileReplace::Failure::Rename:
            *error = QStringLiteral("cannot replace %1: %2").arg(m_path, why);
            break;
        case platform::FileReplace::Failure::None:
        case platform::FileReplace::Failure::Write:
            *error = QStringLiteral("cannot write %1: %2").arg(m_path, why);
            break;
        }
        return false;
    }
    return true;
}

QString defaultPath(const std::optional<QString> &xdgStateHome, const std::optional<QString> &home)
{
    // A relative XDG_STATE_HOME is to be ignored, as if it were unset.
    QString base;
    if (xdgStateHome && QDir::isAbsolutePath(*xdgStateHome))
        base = *xdgStateHome;
    else if (home && QDir::isAbsolutePath(*home))
        base = *home + QStringLiteral("/.local/state");
    else
        return {};
    return base + QStringLiteral("/gridwick/sts");
}

} // namespace sts
