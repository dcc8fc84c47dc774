// The default pacing against each server family's own flood rule: a 2,000-character chat line
// and then 30 moves in a row all arrive, whole and in order, and the connection stays up.
// PACING_SET "real": real servers at their packages' flood settings (ngircd, inspircd,
// ircd-hybrid, ircd-irc2). PACING_SET "models": scripted servers that model a family's rule
// (ircu's byte-charged receive queue, hybrid's floodcount, ngircd's penalty; flood_model.h),
// and the ircu model once more under a name and tokens of no family we know, which the
// unknown server's profile must survive. The rules allow a line a second or less, so the
// servers of a set are played on at the same time, each by its own two players.

#include "support/flood_model_server.h"
#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <vector>

using testsupport::FloodModelServer;
using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;
using testsupport::RawIrcClient;
using Kind = testsupport::IrcServerFixture::Kind;
using Family = testsupport::flood::Family;

namespace {

// The slowest rule (ircu's: a move costs 4 s once the first 8 s are spent) takes a little
// over three minutes for all of it; QtTest gives a test function 300 s by default, and the
// test's environment gives this one more (QTEST_FUNCTION_TIMEOUT).
constexpr int kWait = 330000;

// One server of the set: real, or a model naming itself as its family or as none.
struct Target
{
    QString name;
    std::optional<Kind> real;
    std::optional<Family> model;
    bool unknown = false;

    std::unique_ptr<IrcServerFixture> server;
    std::unique_ptr<FloodModelServer> scripted;
    QString missing; // why it cannot run here; empty when it can

    QString address() const { return scripted ? scripted->address() : server->address(); }
    quint16 port() const { return scripted ? scripted->port() : server->port(); }
    QString drops() const
    {
        return scripted ? scripted->drops().join(QLatin1Char('\n')) : QString();
    }
};

std::vector<std::unique_ptr<Target>> targetsOf(const QString &set)
{
    std::vector<std::unique_ptr<Target>> out;
    auto add = [&](Target t) { out.push_back(std::make_unique<Target>(std::move(t))); };
    if (set == QLatin1String("real")) {
        for (const Kind kind : {Kind::Ngircd, Kind::Inspircd, Kind::Hybrid, Kind::Irc2})
            add({IrcServerFixture::kindName(kind), kind, std::nullopt, false, {}, {}, {}});
        return out;
    }
    for (const Family family : {Family::Ircu, Family::Hybrid, Family::Ngircd})
        add({testsupport::flood::familyName(family) + QStringLiteral(" model"),
             std::nullopt,
             family,
             false,
             {},
             {},
             {}});
    add({QStringLiteral("ircu model, no family named"),
         std::nullopt,
         Family::Ircu,
         true,
         {},
         {},
         {}});
    return out;
}

// 2,000 characters of numbered words, so that a piece lost, doubled or out of order shows.
QString longLine()
{
    QString text;
    for (int i = 0; text.size() < 2000; ++i)
        text += QStringLiteral("w%1 ").arg(i, 4, 10, QLatin1Char('0'));
    return text.left(2000);
}

QStringList thirtyMoves()
{
    const QStringList cells = {QStringLiteral("TSL"), QStringLiteral("TSC"), QStringLiteral("TSR"),
                               QStringLiteral("MSL"), QStringLiteral("MSC"), QStringLiteral("MSR"),
                               QStringLiteral("BSL"), QStringLiteral("BSC"), QStringLiteral("BSR")};
    QStringList moves;
    for (int i = 0; i < 30; ++i)
        moves << (i % 10 == 0 ? QStringLiteral("START") : cells[i % 9]);
    return moves;
}

// The data of the messages of this key that reached the game.
QStringList received(IrcPlayer &player, const QString &key)
{
    QStringList data;
    for (const testsupport::Delivered &m : player.game.peerMessages()) {
        if (m.key == key)
            data << m.data;
    }
    return data;
}

} // namespace

Q_DECLARE_METATYPE(Target *)

class TstIrcPacing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void serverFloodRuleIsLive_data();
    void serverFloodRuleIsLive();
    void longLineAndMovesArriveWholeAndTheConnectionStays();

private:
    std::vector<std::unique_ptr<Target>> m_targets;
};

void TstIrcPacing::initTestCase()
{
    m_targets = targetsOf(QLatin1String(PACING_SET));
    QVERIFY2(!m_targets.empty(), PACING_SET);
    for (const auto &t : m_targets) {
        QString error;
        if (t->model) {
            t->scripted = std::make_unique<FloodModelServer>(
                t->model, t->unknown ? FloodModelServer::unknownIdentity()
                                     : FloodModelServer::identityOf(*t->model));
            QVERIFY2(t->scripted->listen(&error), qPrintable(error));
            continue;
        }
        t->missing = IrcServerFixture::missing(*t->real);
        if (!t->missing.isEmpty())
            continue;
        IrcServerFixture::Options options;
        options.fast = false; // the package's own flood settings
        t->server = std::make_unique<IrcServerFixture>(*t->real, options);
        QVERIFY2(t->server->start(&error), qPrintable(t->name + QStringLiteral(": ") + error));
    }
}

void TstIrcPacing::serverFloodRuleIsLive_data()
{
    QTest::addColumn<Target *>("target");
    for (const auto &t : m_targets)
        QTest::newRow(t->name.toUtf8().constData()) << t.get();
}

// Bare clients breaking the rule meet it, which is what the pacing has to avoid: ircu's and
// inspircd's rules kill a client, hybrid's drops the messages past ten a second to one user
// (four senders reach that, each at the rate its lines are parsed), and ngircd's and
// ircd-irc2's penalties hold a client's lines back (12 lines of its burst take more than a
// second to reach the other user; a loaded machine only makes that longer).
void TstIrcPacing::serverFloodRuleIsLive()
{
    QFETCH(Target *, target);
    if (!target->missing.isEmpty())
        QSKIP(qPrintable(target->missing));
    const bool kills = target->model == Family::Ircu || target->real == Kind::Inspircd;
    const bool throttlesTarget = target->model == Family::Hybrid || target->real == Kind::Hybrid;
    RawIrcClient blaster(QStringLiteral("blaster"));
    RawIrcClient victim(QStringLiteral("target"));
    QString error;
    QVERIFY2(victim.connectAndRegister(target->port(), &error), qPrintable(error));
    QVERIFY2(blaster.connectAndRegister(target->port(), &error), qPrintable(error));
    std::vector<std::unique_ptr<RawIrcClient>> others;
    for (int i = 0; throttlesTarget && i < 3; ++i) {
        others.push_back(std::make_unique<RawIrcClient>(QStringLiteral("other%1").arg(i)));
        QVERIFY2(others.back()->connectAndRegister(target->port(), &error), qPrintable(error));
    }
    QByteArray burst;
    // Long lines where the rule charges bytes.
    const QByteArray filler(target->model == Family::Ircu ? 400 : 8, 'x');
    for (int i = 0; i < 20; ++i)
        burst += "PRIVMSG target :\x01GRK MESSAGE\x01\r\nPRIVMSG target :\x01GRD flood " +
                 QByteArray::number(i) + filler + "\x01\r\n";
    QElapsedTimer sent;
    sent.start();
    blaster.sendRaw(burst);
    if (kills) {
        QVERIFY(blaster.waitForDisconnect(60000));
        QVERIFY2(
            blaster.waitForLine([](const QByteArray &l) { return l.contains("Excess Flood"); }, 1),
            qPrintable(target->drops()));
    } else if (throttlesTarget) {
        for (const auto &other : others)
            other->sendRaw(burst);
        auto throttled = [](const QByteArray &l) {
            return l.contains("throttled due to flooding");
        };
        auto anyThrottled = [&] {
            bool seen = blaster.waitForLine(throttled, 1);
            for (const auto &other : others)
                seen = other->waitForLine(throttled, 1) || seen;
            return seen;
        };
        QTRY_VERIFY_WITH_TIMEOUT(anyThrottled(), 30000);
        QVERIFY(blaster.isConnected());
    } else {
        auto relayed = [&] {
            qsizetype n = 0;
            for (const QByteArray &line : victim.lines())
                n += line.contains(" PRIVMSG target :") ? 1 : 0;
            return n;
        };
        QVERIFY(victim.waitForLine([&](const QByteArray &) { return relayed() >= 12; }, 60000));
        QVERIFY2(sent.elapsed() >= 1000, qPrintable(QString::number(sent.elapsed())));
        QVERIFY(blaster.isConnected());
    }
}

// On every server of the set at once: alice sends the long line and then the 30 moves to
// bob, at the default pacing (the profile whatever the server says of itself decides).
void TstIrcPacing::longLineAndMovesArriveWholeAndTheConnectionStays()
{
    struct Pair
    {
        Target *target;
        std::unique_ptr<IrcPlayer> alice = std::make_unique<IrcPlayer>(QStringLiteral("alice"));
        std::unique_ptr<IrcPlayer> bob = std::make_unique<IrcPlayer>(QStringLiteral("bob"));
    };
    std::vector<Pair> pairs;
    QStringList notRun;
    for (const auto &t : m_targets) {
        if (!t->missing.isEmpty()) {
            notRun << t->name + QStringLiteral(" (") + t->missing + QLatin1Char(')');
            continue;
        }
        pairs.push_back({t.get()});
        QString error;
        QVERIFY2(pairs.back().alice->start(t->address(), {}, &error), qPrintable(error));
        QVERIFY2(pairs.back().bob->start(t->address(), {}, &error), qPrintable(error));
    }
    if (pairs.empty())
        QSKIP(qPrintable(notRun.join(QStringLiteral("; "))));
    for (Pair &p : pairs) {
        QTRY_VERIFY2_WITH_TIMEOUT(p.alice->registered() && p.bob->registered(),
                                  qPrintable(p.target->name), 30000);
    }

    const QString chat = longLine();
    const QStringList moves = thirtyMoves();
    for (Pair &p : pairs) {
        QVERIFY(p.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"), chat));
        for (const QString &move : moves)
            QVERIFY(p.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"), move));
    }

    // Done when everything is there on every server, or when one has dropped its alice.
    auto done = [&](Pair &p) {
        return (received(*p.bob, QStringLiteral("GAME")).size() == moves.size() &&
                received(*p.bob, QStringLiteral("MESSAGE")).join(QString()) == chat) ||
               p.alice->irc.errText().contains(QStringLiteral("disconnected"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(pairs.begin(), pairs.end(), done), kWait);
    for (Pair &p : pairs) {
        const QByteArray who = p.target->name.toUtf8();
        QVERIFY2(!p.alice->irc.errText().contains(QStringLiteral("disconnected")),
                 qPrintable(p.target->name + QLatin1Char('\n') + p.alice->irc.errText() +
                            p.target->drops()));
        QCOMPARE(received(*p.bob, QStringLiteral("GAME")), moves);
        QCOMPARE(received(*p.bob, QStringLiteral("MESSAGE")).join(QString()), chat);
        QVERIFY2(p.alice->irc.errCount(QStringLiteral("registered as")) == 1, who.constData());
        QVERIFY2(p.alice->irc.isRunning(), who.constData());
        if (p.target->scripted) {
            for (const QString &drop : p.target->scripted->drops())
                QVERIFY2(!drop.startsWith(QLatin1String("alice:")), qPrintable(drop));
            QCOMPARE(p.target->scripted->throttled().filter(QStringLiteral("alice ->")),
                     QStringList());
        }
    }
    if (!notRun.isEmpty())
        QSKIP(qPrintable(QStringLiteral("not run on ") + notRun.join(QStringLiteral("; "))));
}

GRIDWICK_TEST_GUILESS_MAIN(TstIrcPacing)
#include "tst_irc_pacing.moc"
