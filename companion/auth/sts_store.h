#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Strict transport security policies a server gave us over TLS: for each host, the port
// to use TLS on and until when. Pure parsing and formatting, and the file they live in.
namespace sts {

struct Policy
{
    QString host; // lower case
    quint16 port = 0;
    qint64 expires = 0; // seconds since 1970, UTC

    bool operator==(const Policy &) const = default;
};

// At most this many hosts are kept; past it the policies that expire first go, but never the
// one being recorded.
inline constexpr qsizetype kMaxPolicies = 256;

// The file's text, whatever it holds: lines that are not policies are skipped, as are
// policies expired by now. One policy per host (the last line wins).
QList<Policy> parse(const QByteArray &text, qint64 now);
QByteArray format(const QList<Policy> &policies);

// The value of an sts capability ("port=6697,duration=300"): the keys we use, each only
// when it is a valid number.
struct Offer
{
    std::optional<quint16> port;
    std::optional<qint64> duration; // seconds, 0 to remove the policy
};
Offer parseOffer(const QString &value);

// The policies kept in one file, read anew for every question so that several clients
// see each other's updates.
//
// The file steers where we connect, so it is believed only when nobody else can have put it
// there: its folder and the file itself must be ours, not writable by group or others, and
// neither may be a symbolic link; the file must be a regular file (a FIFO or a device would
// hang or feed us). A file or folder that fails this is refused: not read, not replaced, and
// counts as no policy. Our own folder that others may only read or enter is made private
// (0700) on the way, with a notice: the folders of earlier versions were made 0755.
class Store
{
public:
    explicit Store(QString path) : m_path(std::move(path)) {}
    QString path() const { return m_path; }

    // The policy for host, unless there is none or it has expired. A refused or unreadable
    // file is reported in error and counts as no policy; notice, when given, says what was
    // mended (an empty string when nothing was).
    std::optional<Policy> lookup(const QString &host, qint64 now, QString *error,
                                 QString *notice = nullptr) const;
    // Sets host's policy to port until now + duration, or removes it for duration 0. Makes
    // the folder (0700) when it is missing.
    bool record(const QString &host, quint16 port, qint64 duration, qint64 now, QString *error,
                QString *notice = nullptr) const;

private:
    std::optional<QList<Policy>> read(int folderFd, qint64 now, QString *error) const;
    QString m_path;
};

// $XDG_STATE_HOME/gridwick/sts, with XDG_STATE_HOME defaulting to ~/.local/state; empty
// when neither it nor HOME is known. Takes the environment as a function, for tests.
QString defaultPath(const std::optional<QString> &xdgStateHome, const std::optional<QString> &home);

} // namespace sts
