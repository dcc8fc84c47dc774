// Writes to a session log from a process of its own, for tst_session_log: under a locale the
// test chooses, two of them at once, or with a file size limit.
//
//   session_log_helper PATH session NICK ISO-TIME   a start and an end line at that time
//   session_log_helper PATH lines TAG COUNT         COUNT lines "TAG n ..." as fast as it can
//   session_log_helper PATH limit BYTES LINE        LINE under a file size limit of BYTES
//
// NICK and LINE come percent-encoded UTF-8, so that the locale cannot change them.

#include "chat/session_log.h"

#include <QByteArray>
#include <QDateTime>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace {

QString decoded(const char *arg)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(QByteArray(arg)));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: session_log_helper PATH session|lines|limit A B\n");
        return 2;
    }
    const QString path = QString::fromUtf8(argv[1]);
    const char *mode = argv[2];
    if (std::strcmp(mode, "session") == 0) {
        const QDateTime when = QDateTime::fromString(QString::fromUtf8(argv[4]), Qt::ISODate);
        const chat::SessionLog log(path, [when] { return when; });
        log.appendSessionStart(decoded(argv[3]));
        log.appendSessionEnd();
        return 0;
    }
    if (std::strcmp(mode, "lines") == 0) {
        const chat::SessionLog log(path);
        const QString tag = QString::fromUtf8(argv[3]);
        const int count = std::atoi(argv[4]);
        for (int i = 1; i <= count; ++i) {
            log.AppendLogLine(
                tag +
                QStringLiteral(">line %1 of %2, with a comma and \"quotes\"").arg(i).arg(count));
        }
        return 0;
    }
    if (std::strcmp(mode, "limit") == 0) {
        // Past the limit a write stops short and the next one fails, as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = rlim_t(std::atoll(argv[3]));
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 3;
        chat::SessionLog(path).AppendLogLine(decoded(argv[4]));
        return 0;
    }
    return 2;
}
