// Fuzz target for the STS policy file reader.
//
// The input is the file's bytes; its first byte also moves the clock. Whatever it holds:
//
//  1. sts::parse gives at most one policy per host, each with a host in lower case made of
//     printable characters without blanks (1 to 255 of them), a port of 1 to 65535 and an
//     expiry after now; sts::format of that list parses back to the same list.
//  2. sts::Store, reading the same bytes from a file of ours in a private folder, finds
//     the policies of the first 64 KiB (the most it reads; the first and the last
//     are looked up) and none for a host that is not among them.
//  3. For one input in sixteen the store records a policy over that file: afterwards the file
//     holds it beside every policy that was there before (up to the bound of 256 hosts), and
//     nothing else.
//
// Any mismatch aborts, so libFuzzer keeps the input.

#include "companion/auth/sts_store.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

constexpr qsizetype kReadBytes = 64 * 1024;

[[noreturn]] void fault(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "fuzz_sts: %s: %s\n", what, input.left(256).toHex(' ').constData());
    std::abort();
}

bool validPolicy(const sts::Policy &p, qint64 now)
{
    if (p.host.isEmpty() || p.host.size() > 255 || p.host != p.host.toLower() || p.port == 0 ||
        p.expires <= now)
        return false;
    for (const QChar c : p.host) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qint64 now = 1000000000 + (size > 0 ? qint64(data[0]) * 10000000 : 0);

    const QList<sts::Policy> policies = sts::parse(input, now);
    QSet<QString> hosts;
    for (const sts::Policy &p : policies) {
        if (!validPolicy(p, now))
            fault("parse gave a policy that is not one", input);
        if (hosts.contains(p.host))
            fault("parse gave two policies for one host", input);
        hosts.insert(p.host);
    }
    if (sts::parse(sts::format(policies), now) != policies)
        fault("format does not parse back", input);

    static QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("gridwick"));
    const QString path = folder + QStringLiteral("/sts");
    QDir().mkdir(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(input) != input.size())
            fault("cannot write the file", input);
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    const QList<sts::Policy> read = sts::parse(input.left(kReadBytes), now);
    const sts::Store store(path);
    // Each lookup reads the whole file again: the first policy and the last are enough (the
    // last one of a long file lies near the end of what is read).
    for (qsizetype i = 0; i < read.size();
         i = i == 0 ? qMax<qsizetype>(1, read.size() - 1) : i + 1) {
        const sts::Policy &p = read[i];
        QString error;
        const std::optional<sts::Policy> found = store.lookup(p.host, now, &error);
        if (!found || *found != p || !error.isEmpty())
            fault("the store does not find a policy of its file", input);
    }
    QString error;
    if (store.lookup(QStringLiteral("not-in-any.fuzz-input"), now, &error) || !error.isEmpty())
        fault("the store finds a policy that is not there", input);

    if (size > 0 && data[0] % 16 == 0) {
        const QString host = QStringLiteral("recorded.fuzz");
        if (!store.record(host, 6697, 300, now, &error))
            fault("the store cannot record over its own file", input);
        const QList<sts::Policy> after = sts::parse(readAll(path), now);
        QList<sts::Policy> others;
        bool seen = false;
        for (const sts::Policy &p : after) {
            if (p.host == host)
                seen = p.port == 6697 && p.expires == now + 300;
            else
                others << p;
        }
        if (!seen || after.size() > sts::kMaxPolicies)
            fault("the recorded policy is not in the file", input);
        for (const sts::Policy &p : read) {
            if (p.host != host && !others.contains(p) && read.size() < sts::kMaxPolicies)
                fault("recording lost another host's policy", input);
        }
        for (const sts::Policy &p : others) {
            if (!read.contains(p))
                fault("recording made up a policy", input);
        }
    }
    return 0;
}
