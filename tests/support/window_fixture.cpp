#include "support/window_fixture.h"

#include <QApplication>
#include <QDir>
#include <QtDebug>

namespace testsupport {

namespace {

// Says which step failed; the test's QVERIFY then names the call.
bool check(bool ok, const char *what)
{
    if (!ok)
        qWarning("window fixture: %s failed", what);
    return ok;
}

} // namespace

bool WindowFixture::init(Irc withIrc)
{
    dir = std::make_unique<QTemporaryDir>();
    if (!check(dir->isValid(), "a temporary folder"))
        return false;
    oldCwd = QDir::currentPath();
    if (!check(QDir::setCurrent(dir->path()), "entering the temporary folder"))
        return false;
    seam = std::make_unique<ScriptedSeam>();
    if (withIrc == Irc::Standin) {
        irc = std::make_unique<StandinIrc>();
        if (!check(irc->start(), "starting the stand-in IRC client"))
            return false;
    }
    return true;
}

void WindowFixture::cleanup()
{
    window.reset();
    deleteClosedWindows();
    irc.reset();
    seam.reset();
    // Step out of the temporary folder before it is deleted. The name is empty when init() never
    // got as far as saving it.
    if (!oldCwd.isEmpty())
        QDir::setCurrent(oldCwd);
    dir.reset();
}

bool WindowFixture::makeWindow()
{
    if (!check(seam != nullptr, "making a window before init()"))
        return false;
    // Destroyed before the new one is built: a plain assignment would have two windows on one seam
    // for a moment.
    window.reset();
    window = std::make_unique<MainWindow>(*seam);
    return true;
}

bool WindowFixture::linkAndShow()
{
    if (!check(window != nullptr, "linking without a window"))
        return false;
    if (!check(window->receiveBuffers().serve(nullptr), "serving the receive buffers") ||
        !check(window->bridgeLinks().linkStep(QStringLiteral("mIRC")), "the link step"))
        return false;
    window->startupHooks().resetSessionState();
    window->show();
    return true;
}

bool WindowFixture::deliver(const QString &nick, const QString &key, const QString &data, int n)
{
    if (!check(irc != nullptr, "a delivery without the stand-in"))
        return false;
    return check(irc->waitForDelivery(irc->deliver(n, nick, key, data)), "the delivery");
}

bool WindowFixture::answerOwnNick(const QString &nick, int n)
{
    return deliver(nick, QStringLiteral("NICK"), nick, n) &&
           check(window->sessionState().OwnNick() == nick, "the own nick taken");
}

void WindowFixture::deleteClosedWindows()
{
    // Deferred deletes otherwise wait for the event loop; the null receiver means those of every
    // object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace testsupport
