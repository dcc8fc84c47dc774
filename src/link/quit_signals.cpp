#include "link/quit_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool ignoredAtStart(int signo)
{
    struct sigaction current = {};
    return sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

QuitSignals::QuitSignals()
{
    sigemptyset(&m_set);
    for (const int signo : kQuitSignals) {
        if (!ignoredAtStart(signo))
            sigaddset(&m_set, signo);
    }
    // The descriptor first: a mask without a reader would swallow the signals for good.
    m_fd = signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
}

QuitSignals::~QuitSignals()
{
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void QuitSignals::watch(std::function<void(int)> first, std::function<void(int)> again)
{
    if (m_fd < 0)
        return;
    m_first = std::move(first);
    m_again = std::move(again);
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { readAll(); });
}

void QuitSignals::readAll()
{
    signalfd_siginfo info;
    while (::read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        const int signo = int(info.ssi_signo);
        // Marked before the call: the first handler may run a nested event loop, in which a
        // later signal must find it already taken.
        if (!m_seen) {
            m_seen = true;
            if (m_first)
                m_first(signo);
        } else if (m_again && signo != SIGHUP) {
            m_again(signo);
        }
    }
}

QString QuitSignals::name(int signo)
{
    switch (signo) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signo);
    }
}

} // namespace platform
