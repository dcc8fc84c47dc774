#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace testsupport {

// A private X server (Xvfb on a display it picks itself), optionally with a window manager,
// and the X command line tools (xdotool, xprop) run against it. Stops everything it started
// when destroyed.
class XSession
{
public:
    XSession();
    ~XSession();
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    // Starts Xvfb; false with *error set when it cannot.
    bool start(QString *error);
    // Starts openbox on the display and returns once it manages windows.
    bool startWindowManager(QString *error);

    QString display() const { return m_display; }
    // The test's environment with DISPLAY set and the Qt platform plugin for X.
    QProcessEnvironment environment() const;

    struct Result
    {
        int exitCode = -1;
        QString out;
    };
    // Runs an X tool to its end (10 s at most).
    Result run(const QString &program, const QStringList &args) const;

    // The first window whose name matches the regular expression, or "".
    QString findWindow(const QString &nameRegex, bool onlyVisible) const;
    // The text of one property as xprop prints it; window "root" is the root window.
    QString property(const QString &window, const QString &name) const;
    // Clicks the left button at x,y inside the window.
    bool click(const QString &window, int x, int y) const;

private:
    QProcess m_xvfb;
    QProcess m_wm;
    QString m_display;
};

} // namespace testsupport
