#pragma once

#include "app/main_window.h"
#include "support/scripted_seam.h"
#include "support/standin_irc.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

// A real main window with a ScriptedSeam, in a temporary working folder of its own (where
// "GRW.DAT" and "GRWLOG.TXT" land), and for the tests of the game's link the stand-in IRC
// client. A test keeps one as a member and calls init() from its init() and cleanup() from
// its cleanup(); what differs between tests (a clock, an alert, which buffer answers the
// nick) stays in the test.
//
//     QVERIFY(m_fx.init(testsupport::WindowFixture::Irc::Standin));
//     QVERIFY(m_fx.makeWindow());
//     QVERIFY(m_fx.linkAndShow());
//     QVERIFY(m_fx.answerOwnNick(u"alice"_s, 2));
//     ...
//     m_fx.cleanup();
struct WindowFixture
{
    enum class Irc
    {
        None,
        Standin
    };

    // A fresh folder made current, a fresh seam and, when asked, the stand-in started. No
    // window yet: makeWindow().
    [[nodiscard]] bool init(Irc irc = Irc::None);
    // The window first (its closing path may still use the seam and the stand-in), then the
    // windows it closed (deleted later), the stand-in, the seam, and the old folder back.
    void cleanup();

    // A new main window, in place of the one there is.
    [[nodiscard]] bool makeWindow();
    // As start-up leaves the window: the receive buffers served, linked to "mIRC", the
    // session state reset, the window shown.
    [[nodiscard]] bool linkAndShow();
    // A poke from the IRC client into buffer n, handled by the game before this returns.
    [[nodiscard]] bool deliver(const QString &nick, const QString &key, const QString &data,
                               int n = 1);
    // The IRC client's answer to "/grwNICK" in buffer n: the own nick is known.
    [[nodiscard]] bool answerOwnNick(const QString &nick, int n);

    static void deleteClosedWindows();

    std::unique_ptr<QTemporaryDir> dir;
    QString oldCwd;
    std::unique_ptr<ScriptedSeam> seam;
    std::unique_ptr<StandinIrc> irc;
    std::unique_ptr<MainWindow> window;
};

} // namespace testsupport
