#pragma once

#include <QString>

#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

// SIGINT, SIGTERM and SIGHUP as calls in the event loop, so that no work ever runs in a
// signal handler and a program can end through its own closing path.
//
// Made first in main(), before the application object (which starts threads of its own):
// the constructor blocks the signals in this thread, so every later thread inherits the
// mask, and opens a signalfd for them; watch() then reads it in the event loop, nested loops
// included. A signal that was ignored when the program started (nohup; SIGINT for a command
// a script starts with "&") stays ignored: whoever started the program wanted it so.
// Child processes would inherit the mask: none of the programs that use this start any.
class QuitSignals
{
public:
    QuitSignals();
    ~QuitSignals();
    QuitSignals(const QuitSignals &) = delete;
    QuitSignals &operator=(const QuitSignals &) = delete;

    // False when the signalfd could not be opened (error() says why); nothing is blocked then.
    bool isValid() const { return m_fd >= 0; }
    QString error() const { return m_error; }

    // Needs the application object. first runs for the first signal, again for every later
    // one (a second Ctrl+C: the program may end at once) but a SIGHUP: a closed terminal may
    // send it twice (the kernel, then the shell), which is no user insisting. Signals that
    // came before the call are delivered once the event loop runs.
    void watch(std::function<void(int signo)> first, std::function<void(int signo)> again);

    // "SIGINT", "SIGTERM", "SIGHUP".
    static QString name(int signo);

private:
    void readAll();

    sigset_t m_set;
    int m_fd = -1;
    QString m_error;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void(int)> m_first;
    std::function<void(int)> m_again;
    bool m_seen = false;
};

} // namespace platform
