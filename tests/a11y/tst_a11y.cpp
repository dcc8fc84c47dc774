// The game as a screen reader meets it: the real build/bin/gridwick on an X server of its own,
// a session bus started for the test with the accessibility bus behind it (at-spi2-core),
// and a reader outside the game (a11y_reader.py, pyatspi) that reads the tree and hears the
// events. The player uses the keyboard alone; the other side is the stand-in IRC client, which
// delivers the peer's messages. Seen: every control's name and role, the board's sentence in
// every state of a session, and the three events a player is told things by: the board's name
// changing with each move and outcome, the transcript's inserted text for a chat line, and the
// activation of the request dialogs.
#include "link/link_namespace.h"
#include "support/a11y_bus.h"
#include "support/standin_irc.h"
#include "support/test_main.h"
#include "xdrive/xdrive.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

const QString kMain = xdrive::title::kMain;
const QString kNameChanged = testsupport::kA11yNameChanged;
const QString kTextInserted = testsupport::kA11yTextInserted;
const QString kActivated = testsupport::kA11yActivated;

// The board's name changes heard from `from` on, in order.
QStringList boardNames(const testsupport::A11yReader &reader, qsizetype from)
{
    QStringList out;
    for (qsizetype i = from; i < reader.events().size(); ++i) {
        const QJsonObject &e = reader.events()[i];
        if (e.value(u"event"_s).toString() == kNameChanged &&
            e.value(u"role"_s).toString() == u"panel"_s)
            out << e.value(u"name"_s).toString();
    }
    return out;
}

QString missing()
{
    for (const char *tool : {"Xvfb", "xdotool", "openbox"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return u"%1 is not installed (./run setup)"_s.arg(QLatin1String(tool));
    }
    return testsupport::missingA11yTools();
}

} // namespace

class TestA11y : public QObject
{
    Q_OBJECT
private:
    xdrive::XSession m_x;
    std::unique_ptr<xdrive::XPlayer> m_player;
    std::unique_ptr<testsupport::StandinIrc> m_irc;
    testsupport::SessionBus m_bus;
    testsupport::A11yReader m_reader;
    QString m_main;

    // Keys to the window (activated first through the window manager, as Alt+Tab would).
    bool keys(const QString &window, const QString &sequence) { return m_x.key(window, sequence); }
    // A message from the other side, handled once its handler has returned; or, for a move
    // that ends the game (its handler waits in the outcome box), once it has started.
    void peer(const QString &key, const QString &data, const QString &nick = u"bob"_s,
              bool endsGame = false)
    {
        const int delivery = m_irc->deliver(1, nick, key, data);
        QVERIFY2(m_irc->waitForDelivery(delivery,
                                        endsGame ? testsupport::StandinIrc::Delivery::Taken
                                                 : testsupport::StandinIrc::Delivery::Acknowledged),
                 qPrintable(key + u' ' + data + u": "_s + m_irc->deliveryError(delivery)));
    }
    // The board's sentence, heard as a name change from `from` on.
    bool heard(const QString &sentence, qsizetype from)
    {
        return m_reader
            .waitFor(
                kNameChanged,
                [&](const QJsonObject &e) {
                    return e.value(u"role"_s).toString() == u"panel"_s &&
                           e.value(u"name"_s).toString() == sentence;
                },
                from)
            .has_value();
    }
    // A move by keys on the board, and the sentence it leads to.
    void move(const QString &sequence, const QString &sentence)
    {
        const qsizetype from = m_reader.mark();
        QVERIFY(keys(m_main, sequence));
        QVERIFY2(heard(sentence, from), qPrintable(sentence));
    }
    void peerMove(const QString &cell, const QString &sentence, bool endsGame = false)
    {
        const qsizetype from = m_reader.mark();
        peer(u"GAME"_s, cell, u"bob"_s, endsGame);
        QVERIFY2(heard(sentence, from), qPrintable(sentence));
    }
    // An outcome box, closed with Return as its OK is the default.
    void closeBox(const QString &title)
    {
        const QString box = m_x.waitForWindow(m_player->gamePid(), title);
        QVERIFY2(!box.isEmpty(), qPrintable(title));
        QVERIFY(keys(box, u"Return"_s));
        QVERIFY(m_x.waitForWindowGone(box));
    }
    // "Menu" by Alt+M, then Down `downs` times (from its first enabled item) and Return.
    void menu(int downs)
    {
        QString sequence = u"alt+m"_s;
        for (int i = 0; i < downs; ++i)
            sequence += u" Down"_s;
        QVERIFY(keys(m_main, sequence + u" Return"_s));
    }

private Q_SLOTS:
    void cleanup()
    {
        if (!QTest::currentTestFailed())
            return;
        qWarning().noquote() << "game:" << (m_player ? m_player->gameOutput() : QString())
                             << "\nreader:" << m_reader.errors() << "\nheard:\n"
                             << m_reader.heard() << "\nIRC lines:\n"
                             << (m_irc ? m_irc->lines().join(u'\n') : QString());
    }

    void initTestCase()
    {
        if (const QString why = missing(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QString error;
        QVERIFY2(m_x.start(&error) && m_x.startWindowManager(&error), qPrintable(error));
        m_player = std::make_unique<xdrive::XPlayer>(u"alice"_s, testsupport::binDir());
        QProcessEnvironment busEnv = m_x.environment();
        busEnv.insert(u"XDG_RUNTIME_DIR"_s, m_player->runtimeDir());
        QVERIFY2(m_bus.start(busEnv, &error), qPrintable(error));
        m_x.setEnvironmentValue(u"DBUS_SESSION_BUS_ADDRESS"_s, m_bus.address());
        m_x.setEnvironmentValue(u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_s, u"1"_s);
        QProcessEnvironment readerEnv = m_x.environment();
        readerEnv.insert(u"XDG_RUNTIME_DIR"_s, m_player->runtimeDir());
        QVERIFY2(m_reader.start(readerEnv, u"gridwick"_s, &error), qPrintable(error));

        m_irc = std::make_unique<testsupport::StandinIrc>(
            u"mIRC"_s, gwlink::LinkNamespace{m_player->runtimeDir() + u"/gridwick-link"_s});
        m_irc->answerNickWith(u"alice"_s, 2);
        QVERIFY(m_irc->start(&error));
        QVERIFY2(m_player->startGame(m_x, &error), qPrintable(error));

        // Start-up by keyboard: the focus is in the box with "mIRC"; Tab to OK, Space.
        const QString dialog = m_x.waitForWindow(m_player->gamePid(), xdrive::title::kStartUp);
        QVERIFY(!dialog.isEmpty());
        QVERIFY(m_reader.waitFor(kActivated, [](const QJsonObject &e) {
            return e.value(u"name"_s).toString() == u"Start Up"_s;
        }));
        QVERIFY(keys(dialog, u"Tab space"_s));
        m_main = m_x.waitForWindow(m_player->gamePid(), kMain);
        QVERIFY(!m_main.isEmpty());
        QVERIFY(m_irc->waitForLines(2));
    }

    void cleanupTestCase()
    {
        if (m_player)
            m_player->stop();
        m_irc.reset();
        m_bus.stop();
    }

    void everyControlHasANameAndARole()
    {
        const QJsonArray tree = m_reader.tree();
        QVERIFY(!tree.isEmpty());
        QMultiHash<QString, QString> roles;
        QHash<QString, QJsonObject> byName;
        for (const QJsonValue &v : tree) {
            const QJsonObject node = v.toObject();
            const QString role = node.value(u"role"_s).toString();
            const QString name = node.value(u"name"_s).toString();
            const QStringList states = node.value(u"states"_s).toVariant().toStringList();
            // Everything a player can reach or read on the screen says what it is.
            const bool control = role == u"push button"_s || role == u"text"_s ||
                                 role == u"label"_s || role == u"panel"_s || role == u"frame"_s ||
                                 role == u"menu item"_s;
            if (control && states.contains(u"showing"_s))
                QVERIFY2(!name.isEmpty(), qPrintable(role + u" without a name"_s));
            roles.insert(name, role);
            if (role != u"menu item"_s)
                byName.insert(name, node);
        }
        const std::pair<const char *, const char *> expected[] = {
            {"IRC Gridwick Version 2.0 (32-bit)", "frame"},
            {"No session: choose New Session from Menu.", "panel"},
            {"top left, empty", "push button"},
            {"top centre, empty", "push button"},
            {"top right, empty", "push button"},
            {"middle left, empty", "push button"},
            {"centre, empty", "push button"},
            {"middle right, empty", "push button"},
            {"bottom left, empty", "push button"},
            {"bottom centre, empty", "push button"},
            {"bottom right, empty", "push button"},
            {"Game Over", "panel"},
            {"Message Window", "panel"},
            {"Chat transcript", "text"},
            {"Chat message", "text"},
            {"Menu", "push button"},
            {"Done", "push button"},
            {"New Session", "menu item"},
        };
        for (const auto &[name, role] : expected)
            QVERIFY2(roles.contains(QLatin1String(name), QLatin1String(role)),
                     qPrintable(u"%1 as %2"_s.arg(QLatin1String(name), QLatin1String(role))));
        // A cell is pressed by an assistive tool as a click presses it; the buttons tell their
        // shortcuts; the board tells its keys.
        QVERIFY(byName.value(u"centre, empty"_s)
                    .value(u"actions"_s)
                    .toVariant()
                    .toStringList()
                    .contains(u"Press"_s));
        QCOMPARE(byName.value(u"Menu"_s).value(u"description"_s).toString(), u"Alt+M"_s);
        QCOMPARE(byName.value(u"Done"_s).value(u"description"_s).toString(), u"Alt+D"_s);
        QVERIFY(byName.value(u"No session: choose New Session from Menu."_s)
                    .value(u"description"_s)
                    .toString()
                    .startsWith(u"Arrows move between the cells"_s));
    }

    void aWholeSessionHeardByKeyboard()
    {
        const qsizetype start = m_reader.mark();
        // New Session: the request dialog is activated; "bob", Tab to OK, Space.
        menu(0);
        QVERIFY(m_reader.waitFor(
            kActivated,
            [](const QJsonObject &e) {
                return e.value(u"name"_s).toString() == xdrive::title::kInitiateSession;
            },
            start));
        const QString req = m_x.waitForWindow(m_player->gamePid(), xdrive::title::kInitiateSession);
        QVERIFY(!req.isEmpty());
        QVERIFY(keys(req, u"ctrl+a"_s) && m_x.typeText(req, u"bob"_s) && keys(req, u"Tab space"_s));
        QVERIFY(heard(u"Asking bob for a session."_s, start));
        QVERIFY(m_irc->waitForLines(4));
        QVERIFY(m_irc->lines().contains(u"/ctcp bob GRK REQUESTS"_s));

        qsizetype from = m_reader.mark();
        peer(u"ACCEPTS"_s, u"bob"_s);
        QVERIFY(heard(u"No game yet: choose New Game."_s, from));

        // bob starts: we play X, from the board (Shift+Tab from CHATSEND reaches it).
        peerMove(u"START"_s, u"Your move: you play X."_s);
        move(u"shift+Tab Return"_s, u"Waiting for bob to move."_s);
        QVERIFY(m_reader.waitFor(u"focus:"_s, [](const QJsonObject &e) {
            return e.value(u"name"_s).toString() == u"top left, empty"_s;
        }));
        peerMove(u"MSC"_s, u"Your move: you play X."_s);
        move(u"Right Return"_s, u"Waiting for bob to move."_s);
        peerMove(u"BSC"_s, u"Your move: you play X."_s);
        move(u"KP_9"_s, u"You won: choose New Game to play again."_s);
        closeBox(xdrive::title::kScore);

        // A chat line from bob: the transcript's inserted text, the focus still on the board.
        from = m_reader.mark();
        peer(u"MESSAGE"_s, u"well played"_s);
        QVERIFY(m_reader.waitFor(
            kTextInserted,
            [](const QJsonObject &e) {
                return e.value(u"name"_s).toString() == u"Chat transcript"_s &&
                       e.value(u"data"_s).toString().contains(u"bob> well played"_s);
            },
            from));

        // New Game (the item after End Session): bob moves first and wins.
        from = m_reader.mark();
        menu(1);
        QVERIFY(heard(u"Waiting for bob to move."_s, from));
        peerMove(u"TSL"_s, u"Your move: you play O."_s);
        move(u"KP_6"_s, u"Waiting for bob to move."_s);
        peerMove(u"TSC"_s, u"Your move: you play O."_s);
        move(u"KP_5"_s, u"Waiting for bob to move."_s);
        peerMove(u"TSR"_s, u"bob won: choose New Game to play again."_s, true);
        closeBox(xdrive::title::kScore);
        QVERIFY(m_irc->waitForAllDelivered());

        // bob starts again; nine moves, no line: a draw on our last cell.
        peerMove(u"START"_s, u"Your move: you play X."_s);
        move(u"KP_7"_s, u"Waiting for bob to move."_s);
        peerMove(u"TSC"_s, u"Your move: you play X."_s);
        move(u"KP_9"_s, u"Waiting for bob to move."_s);
        peerMove(u"MSC"_s, u"Your move: you play X."_s);
        move(u"KP_4"_s, u"Waiting for bob to move."_s);
        peerMove(u"MSR"_s, u"Your move: you play X."_s);
        move(u"KP_2"_s, u"Waiting for bob to move."_s);
        peerMove(u"BSL"_s, u"Your move: you play X."_s);
        move(u"KP_3"_s, u"A draw: choose New Game to play again."_s);
        closeBox(xdrive::title::kDraw);

        // The session ends in the middle of the next game.
        peerMove(u"START"_s, u"Your move: you play X."_s);
        move(u"KP_5"_s, u"Waiting for bob to move."_s);
        from = m_reader.mark();
        peer(u"ENDS"_s, u"bob"_s);
        QVERIFY(heard(u"The session ended during the game."_s, from));

        // carol asks: her request's dialog is activated. Tab twice to Cancel, Space: denied.
        from = m_reader.mark();
        peer(u"REQUESTS"_s, u"carol"_s, u"carol"_s);
        QVERIFY(m_reader.waitFor(
            kActivated,
            [](const QJsonObject &e) {
                return e.value(u"name"_s).toString() == xdrive::title::kRequestingSession;
            },
            from));
        const QString ask =
            m_x.waitForWindow(m_player->gamePid(), xdrive::title::kRequestingSession);
        QVERIFY(keys(ask, u"Tab Tab space"_s));
        QVERIFY(m_x.waitForWindowGone(ask));
        QTRY_VERIFY(m_irc->lines().contains(u"/ctcp carol GRK DENIED"_s));

        // New Session with an empty box asks nobody; New Game then waits for the other player.
        from = m_reader.mark();
        menu(0);
        const QString empty =
            m_x.waitForWindow(m_player->gamePid(), xdrive::title::kInitiateSession);
        QVERIFY(!empty.isEmpty());
        QVERIFY(keys(empty, u"ctrl+a BackSpace Tab space"_s));
        QVERIFY(heard(u"Asking for a session."_s, from));
        from = m_reader.mark();
        menu(1);
        QVERIFY(heard(u"Waiting for the other player to move."_s, from));

        // Each state of the list was heard, and each move and outcome changed the name once.
        const QStringList names = boardNames(m_reader, start);
        for (const char *sentence :
             {"Asking bob for a session.", "No game yet: choose New Game.",
              "Your move: you play X.", "Your move: you play O.", "Waiting for bob to move.",
              "You won: choose New Game to play again.", "bob won: choose New Game to play again.",
              "A draw: choose New Game to play again.", "The session ended during the game.",
              "Asking for a session.", "Waiting for the other player to move."})
            QVERIFY2(names.contains(QLatin1String(sentence)), sentence);
        for (qsizetype i = 1; i < names.size(); ++i)
            QVERIFY2(names[i] != names[i - 1], qPrintable(names.join(u" | "_s)));
        QCOMPARE(names.count(u"Waiting for bob to move."_s), 10);
    }
};

GRIDWICK_TEST_MAIN(TestA11y)
#include "tst_a11y.moc"
