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
// goes into a temporary file (mode 0600) in the same folder, is flushed to the disk, and is
// renamed over the old name; then the folder is flushed, so that the rename lasts too.
//
// Trust: the folder is opened without following a symbolic link and must belong to us and
// be writable by nobody else; the file is opened from that folder with O_NOFOLLOW and
// O_NONBLOCK (a FIFO planted there cannot hang the open) and must be a regular file of ours
// that nobody else may write. Anything else is refused whole. A missing folder is made 0700;
// one of ours that others may read or enter is tightened to 0700.

#include "companion/auth/sts_store.h"

#include "link/replace_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString octal(mode_t mode)
{
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

// A descriptor closed when it goes out of scope.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The folders up to and including folder, each missing one made 0700 as the XDG base
// directory rules ask. Those that exist are left as they are: the folder itself is checked
// by openFolder().
bool makeFolders(const QString &folder, QString *error)
{
    const QString parent = QFileInfo(folder).path();
    if (parent != folder && !QFileInfo::exists(parent) && !makeFolders(parent, error))
        return false;
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) == 0 || errno == EEXIST)
        return true;
    *error = QStringLiteral("cannot create %1: %2").arg(folder, lastError());
    return false;
}

// Why a folder or file of the policies cannot be believed: another user owns it, or others
// may write it (in a folder: put or swap the file at any moment). Empty when it is ours alone
// to change.
QString untrusted(const struct stat &st, const QString &path, const char *writeWord)
{
    if (st.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to another user (uid %2): refused")
            .arg(path)
            .arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("other users may write %1 %2 (mode %3): refused")
            .arg(QLatin1String(writeWord), path, octal(st.st_mode));
    return {};
}

enum class FolderState
{
    Open,    // fd holds it
    Missing, // nothing there: no policies
    Refused  // error says why
};

// Opens the folder the file lives in, when it is safely ours; tightens it to 0700 when
// others may read or enter it.
FolderState openFolder(const QString &folder, Fd *out, QString *error, QString *notice)
{
    const int fd = ::open(QFile::encodeName(folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return FolderState::Missing;
        if (errno == ELOOP || errno == ENOTDIR)
            *error = QStringLiteral("%1 is a symbolic link or not a folder: refused").arg(folder);
        else
            *error = QStringLiteral("cannot open %1: %2").arg(folder, lastError());
        return FolderState::Refused;
    }
    Fd held(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(folder, lastError());
        return FolderState::Refused;
    }
    if (const QString why = untrusted(st, folder, "in"); !why.isEmpty()) {
        *error = why;
        return FolderState::Refused;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        if (::fchmod(fd, S_IRWXU) == 0) {
            if (notice)
                *notice = QStringLiteral("%1 was open to other users (mode %2): made it 0700")
                              .arg(folder, octal(st.st_mode));
        } else if (notice) {
            *notice = QStringLiteral("%1 is open to other users (mode %2) and cannot be made "
                                     "0700: %3")
                          .arg(folder, octal(st.st_mode), lastError());
        }
    }
    out->reset(held.release());
    return FolderState::Open;
}

} // namespace

QList<Policy> parse(const QByteArray &text, qint64 now)
{
    QList<Policy> lines;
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
        lines.append(p);
    }
    // A host's last line decides, expired or not; the policies keep the order of those lines.
    // From the end, so that a file of many lines costs one pass.
    QSet<QString> decided;
    QList<Policy> out;
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (decided.contains(it->host))
            continue;
        decided.insert(it->host);
        if (it->expires > now)
            out.append(*it);
    }
    std::reverse(out.begin(), out.end());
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

std::optional<QList<Policy>> Store::read(int folderFd, qint64 now, QString *error) const
{
    const QString name = QFileInfo(m_path).fileName();
    int fd;
    do {
        fd = ::openat(folderFd, QFile::encodeName(name).constData(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            return QList<Policy>{};
        if (errno == ELOOP)
            *error = QStringLiteral("%1 is a symbolic link: refused").arg(m_path);
        else
            *error = QStringLiteral("cannot read %1: %2").arg(m_path, lastError());
        return std::nullopt;
    }
    const Fd file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *error = QStringLiteral("cannot read %1: %2").arg(m_path, lastError());
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file: refused").arg(m_path);
        return std::nullopt;
    }
    if (const QString why = untrusted(st, m_path, "to"); !why.isEmpty()) {
        *error = why;
        return std::nullopt;
    }
    QByteArray text(kMaxFileBytes, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, size_t(text.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(m_path, lastError());
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += n;
    }
    text.truncate(got);
    return parse(text, now);
}

std::optional<Policy> Store::lookup(const QString &host, qint64 now, QString *error,
                                    QString *notice) const
{
    // A missing folder holds no policy; a refused one has said why in error.
    Fd folder;
    if (openFolder(QFileInfo(m_path).path(), &folder, error, notice) != FolderState::Open)
        return std::nullopt;
    const std::optional<QList<Policy>> all = read(folder.get(), now, error);
    if (!all)
        return std::nullopt;
    const QString key = host.toLower();
    for (const Policy &p : *all) {
        if (p.host == key)
            return p;
    }
    return std::nullopt;
}

bool Store::record(const QString &host, quint16 port, qint64 duration, qint64 now, QString *error,
                   QString *notice) const
{
    const QString key = host.toLower();
    if (!isValidHost(key) || port == 0) {
        *error = QStringLiteral("no policy can be kept for this host");
        return false;
    }
    const QString folderPath = QFileInfo(m_path).path();
    if (!makeFolders(folderPath, error))
        return false;
    Fd folder;
    if (openFolder(folderPath, &folder, error, notice) != FolderState::Open) {
        if (error->isEmpty())
            *error = QStringLiteral("cannot create %1").arg(folderPath);
        return false;
    }
    std::optional<QList<Policy>> all = read(folder.get(), now, error);
    if (!all)
        return false;
    all->erase(
        std::remove_if(all->begin(), all->end(), [&](const Policy &p) { return p.host == key; }),
        all->end());
    // The policy just received is the one in use: past the bound the others that expire
    // first make room, never it.
    const qsizetype room = duration > 0 ? kMaxPolicies - 1 : kMaxPolicies;
    if (all->size() > room) {
        std::sort(all->begin(), all->end(),
                  [](const Policy &a, const Policy &b) { return a.expires > b.expires; });
        all->resize(room);
    }
    if (duration > 0)
        all->append(Policy{key, port, now + std::min(duration, kMaxDuration)});

    // Written in the folder we checked, never through a name someone could have pointed
    // elsewhere. Policies are the user's own business: the file is theirs alone.
    platform::FileReplace replace;
    replace.createMode = 0600;
    if (!replace.replaceIn(folder.get(), QFileInfo(m_path).fileName(), format(*all))) {
        const QString why = QString::fromLocal8Bit(std::strerror(replace.error));
        switch (replace.failure) {
        case platform::FileReplace::Failure::Create:
            *error = QStringLiteral("cannot write in %1: %2").arg(folderPath, why);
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
