/*
 * Asks a client's script for its status and cuts the newest answer out of the client's log,
 * through the command and log that each subclass supplies. The end of an answer is recognised by
 * counting closing lines, so the log must keep its earlier text while a call waits. Two free
 * helpers read a file and look for an installed module.
 */
#include "support/client_side.h"

#include "support/test_main.h"

#include <QDir>
#include <QFile>

namespace testsupport {

namespace {

const QString kStatusLine = QStringLiteral("gridwick status: ");
const QString kStatusEnd = kStatusLine + QStringLiteral("pairs sent: ");

} // namespace

ClientSide::ClientSide(const QString &homeName)
    : game(scope),
      m_home(QDir::tempPath() + QLatin1Char('/') + homeName + QStringLiteral("-XXXXXX"))
{
}

QStringList ClientSide::status(int timeoutMs)
{
    // Counted before the command goes out, so that older answers cannot satisfy the wait: with two
    // blocks already logged, it waits for a third.
    const qsizetype before = statusLog().count(kStatusEnd);
    if (!command(QStringLiteral("/gridwick status")) ||
        !waitForCount([this] { return statusLog(); }, kStatusEnd, timeoutMs, int(before) + 1))
        return {};
    // The last status block: from its first line ("link: ...") to its last.
    const QStringList lines = statusLog().split(QLatin1Char('\n'));
    QStringList block;
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const qsizetype at = lines[i].indexOf(kStatusLine);
        if (at < 0) {
            // Walking upwards, lines without the prefix are skipped below the block, but end it
            // once it has begun.
            if (!block.isEmpty())
                break;
            continue;
        }
        block.prepend(lines[i].mid(at + kStatusLine.size()));
        if (block.front().startsWith(QStringLiteral("link: ")))
            break;
    }
    return block;
}

bool ClientSide::waitForCount(const std::function<QString()> &log, const QString &text,
                              int timeoutMs, int count)
{
    return waitFor([&] { return log().count(text) >= count; }, timeoutMs);
}

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool clientModuleInstalled(const QString &relative)
{
    const QDir lib(QStringLiteral("/usr/lib"));
    if (QFile::exists(lib.filePath(relative)))
        return true;
    // Looks one level down only: "a/b.so" is tried as /usr/lib/ARCH/a/b.so.
    for (const QString &arch : lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFile::exists(lib.filePath(arch + QLatin1Char('/') + relative)))
            return true;
    }
    return false;
}

} // namespace testsupport
