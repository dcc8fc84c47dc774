/*
 * Brings up the server and alice, starts further players on the same server, and returns both
 * sides to a known state between tests. The server must be up before startPlayer(), which asks for
 * its address, and setBob() must come before endTest(), which fails without it. Alice is owned
 * here, but bob's game is only a borrowed pointer and his client a callback, so both must stay
 * valid as long as clearGames() and endTest() are called.
 */
#include "support/ngircd_pair.h"

#include <QTest>

namespace testsupport {

QString NgircdPair::missing()
{
    return IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd);
}

bool NgircdPair::start(QString *error)
{
    // Stored before it is started, so after a failure the object is still there and its output()
    // can be read.
    server = std::make_unique<IrcServerFixture>(IrcServerFixture::Kind::Ngircd);
    if (!server->start(error))
        return false;
    alice = startPlayer(QStringLiteral("alice"), error);
    return alice != nullptr;
}

std::unique_ptr<IrcPlayer> NgircdPair::startPlayer(const QString &nick, QString *error) const
{
    auto player = std::make_unique<IrcPlayer>(nick);
    if (!player->start(server->address(), fastPacing(), error))
        return nullptr;
    return player;
}

bool NgircdPair::waitRegistered(IrcPlayer &player, int timeoutMs)
{
    return QTest::qWaitFor([&] { return player.registered(); }, timeoutMs);
}

void NgircdPair::setBob(StandinGame &game, std::function<bool()> isRunning)
{
    m_bobGame = &game;
    m_bobRunning = std::move(isRunning);
}

void NgircdPair::clearGames()
{
    // Alice must exist by now, so start() has to have succeeded; bob may still be unnamed.
    alice->game.clear();
    if (m_bobGame)
        m_bobGame->clear();
}

bool NgircdPair::endTest(QString *why)
{
    auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    // setBob() stores game and callback together, so this check stands for both. The callback
    // itself must not be empty: calling an empty std::function throws.
    if (!m_bobGame)
        return fail(QStringLiteral("no bob named"));
    // Bob's boxes first: alice's held ACKs may be what bob's side waits for.
    m_bobGame->releaseAll();
    // Both games release their boxes before any step that can return early, so boxes are let go
    // even when a door line fails.
    alice->game.releaseAll();
    // Sent whether or not the test shut a door. The first failure ends the check, so *why names a
    // single cause.
    const QString open = QStringLiteral("/%grwdoor = open");
    QString error;
    if (!alice->game.sendCommand(open, &error))
        return fail(QStringLiteral("alice's door line: ") + error);
    if (!m_bobGame->sendCommand(open, &error))
        return fail(QStringLiteral("bob's door line: ") + error);
    // Looked at last, so that a client which stopped while the boxes were released or the doors
    // opened is noticed too.
    if (!alice->irc.isRunning())
        return fail(QStringLiteral("alice's gridwick-irc has stopped"));
    if (!m_bobRunning())
        return fail(QStringLiteral("bob's IRC client has stopped"));
    return true;
}

void NgircdPair::addMessageSetRows(const QList<std::pair<const char *, QString>> &extraMessages)
{
    // Call this from a test's _data function; Qt Test wants the columns defined before the first
    // row. Both are QString, so the test fetches them as that type.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("data");
    QTest::newRow("REQUESTS") << QStringLiteral("REQUESTS") << QStringLiteral("alice");
    QTest::newRow("REQUESTS, own nick still empty") << QStringLiteral("REQUESTS") << QString();
    QTest::newRow("ACCEPTS") << QStringLiteral("ACCEPTS") << QStringLiteral("bob");
    QTest::newRow("DENIED") << QStringLiteral("DENIED") << QStringLiteral("bob");
    QTest::newRow("ENDS") << QStringLiteral("ENDS") << QStringLiteral("alice");
    QTest::newRow("MESSAGE") << QStringLiteral("MESSAGE") << QStringLiteral("hello there");
    // Two blanks lead, two stand in the middle and two trail. Trimming or collapsing anywhere on
    // the way would change the text and fail the comparison.
    QTest::newRow("MESSAGE, blanks kept")
        << QStringLiteral("MESSAGE") << QStringLiteral("  two  blanks, and trailing  ");
    // QString() is null, yet compares equal to an empty string, so the row passes whichever of the
    // two arrives.
    QTest::newRow("MESSAGE, empty") << QStringLiteral("MESSAGE") << QString();
    QTest::newRow("MESSAGE, a lone blank") << QStringLiteral("MESSAGE") << QStringLiteral(" ");
    // Covers UTF-8 lengths from one to four bytes: "G" takes one, "ü" two, "日" three and the die
    // four. In a QString the die is a surrogate pair, which must not be split.
    QTest::newRow("MESSAGE, UTF-8")
        << QStringLiteral("MESSAGE") << QStringLiteral("Grüße, ça va? 日本語 ✓ 🎲");
    // A leading colon marks the last parameter in IRC, so a text that begins with one shows
    // whether its own colon survives.
    QTest::newRow("MESSAGE, colon first") << QStringLiteral("MESSAGE") << QStringLiteral(":-) ok");
    for (const auto &[name, text] : extraMessages)
        QTest::newRow(name) << QStringLiteral("MESSAGE") << text;
    QTest::newRow("GAME START") << QStringLiteral("GAME") << QStringLiteral("START");
    QTest::newRow("GAME TSL") << QStringLiteral("GAME") << QStringLiteral("TSL");
    QTest::newRow("GAME MSC") << QStringLiteral("GAME") << QStringLiteral("MSC");
    QTest::newRow("GAME BSR") << QStringLiteral("GAME") << QStringLiteral("BSR");
    // Letter case travels as it is; the game, not we, decides what it means.
    QTest::newRow("lower-case key") << QStringLiteral("game") << QStringLiteral("tsc");
}

} // namespace testsupport
