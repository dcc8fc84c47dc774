/*
 * Runs Xvfb and openbox as child processes and drives the display through short-lived xdotool and
 * xprop processes. A successful start() stores the display name, which environment() then hands to
 * each later child, so start() has to come before the other calls. Window lookups, property reads
 * and clicks all go through run(), which blocks until the tool ends or its time is up. A tool that
 * fails therefore shows up as empty text or a false return rather than as an error message.
 */
#include "x_session.h"

#include <QDeadlineTimer>
#include <QThread>

namespace testsupport {

XSession::XSession() = default;

XSession::~XSession()
{
    // The window manager goes first because it is a client of the server and would lose its
    // connection if Xvfb ended before it. Each process gets 5 s to end by itself before it is
    // killed.
    for (QProcess *p : {&m_wm, &m_xvfb}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
}

bool XSession::start(QString *error)
{
    // -displayfd: the server picks a free display and writes its number once it is ready.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!m_xvfb.waitForStarted(10000)) {
        *error = QStringLiteral("Xvfb does not start: ") + m_xvfb.errorString();
        return false;
    }
    QByteArray out;
    const QDeadlineTimer deadline(20000);
    // The number can arrive in pieces, so reading goes on until the newline: "1" and then "2\n"
    // give display 12, not 1. All the reads share one 20 s limit. If Xvfb ends early, the wait
    // fails and the number check below reports it.
    while (!out.contains('\n') && !deadline.hasExpired()) {
        if (!m_xvfb.waitForReadyRead(int(deadline.remainingTime())))
            break;
        out += m_xvfb.readAllStandardOutput();
    }
    const QByteArray number = out.trimmed();
    bool ok = false;
    // Only the check matters here; the display name is built from the text, so "99" becomes ":99".
    number.toInt(&ok);
    if (!ok) {
        *error = QStringLiteral("Xvfb told no display: ") +
                 QString::fromLocal8Bit(m_xvfb.readAllStandardError());
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
    return true;
}

bool XSession::startWindowManager(QString *error)
{
    m_wm.setProcessEnvironment(environment());
    m_wm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!m_wm.waitForStarted(10000)) {
        *error = QStringLiteral("openbox does not start: ") + m_wm.errorString();
        return false;
    }
    // A window manager announces itself on the root window (_NET_SUPPORTING_WM_CHECK) as it
    // begins to start up; openbox publishes its client list near the end of its start-up,
    // just before it takes over the windows already there. Wait for both.
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        // xprop prints a type in parentheses only for a property that is set, so these matches
        // tell a published property from a missing one, even when the client list is still empty.
        const Result r = run(QStringLiteral("xprop"),
                             {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK"),
                              QStringLiteral("_NET_CLIENT_LIST")});
        if (r.out.contains(QLatin1String("_NET_SUPPORTING_WM_CHECK(WINDOW): window id")) &&
            r.out.contains(QLatin1String("_NET_CLIENT_LIST(WINDOW)")))
            return true;
        // Once openbox has ended, waiting out the deadline would gain nothing.
        if (m_wm.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    *error = QStringLiteral("openbox did not take over the display");
    return false;
}

QProcessEnvironment XSession::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
#ifdef GRIDWICK_XCB_ASAN_SUPPRESSIONS
    // Sanitized builds: the X platform plugin's libraries are not ours to fix.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) +
                       QStringLiteral(":suppressions=" GRIDWICK_XCB_ASAN_SUPPRESSIONS));
#endif
    return env;
}

XSession::Result XSession::run(const QString &program, const QStringList &args) const
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(program, args);
    Result r;
    // A tool that runs out of time leaves the default result, exit code -1 and no output, the same
    // code a crashed one gets.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return r;
}

QString XSession::findWindow(const QString &nameRegex, bool onlyVisible) const
{
    QStringList args = {QStringLiteral("search")};
    if (onlyVisible)
        args << QStringLiteral("--onlyvisible");
    args << QStringLiteral("--name") << nameRegex;
    const Result r = run(QStringLiteral("xdotool"), args);
    // xdotool prints one id per line, so "123\n456\n" gives "123".
    const QStringList ids = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return ids.isEmpty() ? QString() : ids.first().trimmed();
}

QString XSession::property(const QString &window, const QString &name) const
{
    const QStringList which = window == QLatin1String("root")
                                  ? QStringList{QStringLiteral("-root")}
                                  : QStringList{QStringLiteral("-id"), window};
    return run(QStringLiteral("xprop"), which + QStringList{name}).out.trimmed();
}

bool XSession::click(const QString &window, int x, int y) const
{
    // Moving and clicking share one xdotool call, so the click follows the move directly. True
    // means that xdotool succeeded, not that the window reacted.
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x),
                QString::number(y), QStringLiteral("click"), QStringLiteral("1")})
               .exitCode == 0;
}

} // namespace testsupport
