// The default pacing against each server family's own flood rule: a 2,000-character chat line
// and then 30 moves in a row all arrive, whole and in order, and the connection stays up.
// Real servers at their packages' flood settings (ngircd, inspircd, ircd-hybrid, ircd-irc2),
// and scripted servers that model a family's rule (ircu's byte-charged receive queue,
// hybrid's floodcount, ngircd's penalty; flood_model.h), each also once under a name and
// tokens of no family we know, which the unknown server's profile must survive. Built once
// per server (PACING_SERVER), so that the slow runs go in parallel.

#include "support/flood_model_server.h"
#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QtTest>

using testsupport::FloodModelServer;
using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;
using testsupport::RawIrcClient;
using Kind = testsupport::IrcServerFixture::Kind;
using Family = testsupport::flood::Family;

namespace {

// The slowest rule (ircu's: a move costs 4 s once the first 10 s are spent) takes a little
// under three minutes for all of it; QtTest gives a test function 300 s.
constexpr int kWait = 280000;

// PACING_SERVER: a real server's name, or "FAMILY-model" (the model naming itself as that
// family) or "FAMILY-model-unknown" (the same rule under a name of no family).
struct Target
{
    std::optional<Kind> real;
    std::optional<Family> model;
    bool unknown = false;
};

Target target()
{
    const QString name = QLatin1String(PACING_SERVER);
    for (const Kind kind : {Kind::Ngircd, Kind::Inspircd, Kind::Hybrid, Kind::Irc2}) {
        if (IrcServerFixture::kindName(kind) == name)
            return {kind, std::nullopt, false};
    }
    for (const Family family : {Family::Ircu, Family::Hybrid, Family::Ngircd}) {
        const QString model = testsupport::flood::familyName(family) + QStringLiteral("-model");
        if (name == model || name == model + QStringLiteral("-unknown"))
            return {std::nullopt, family, name != model};
    }
    return {};
}

// 2,000 characters of numbered words, so that a piece lost, doubled or out of order shows.
QString longLine()
{
    QString text;
    for (int i = 0; text.size() < 2000; ++i)
        text += QStringLiteral("w%1 ").arg(i, 4, 10, QLatin1Char('0'));
    return text.left(2000);
}

} // namespace

class TstIrcPacing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void serverFloodRuleIsLive();
    void longLineAndMovesArriveWholeAndTheConnectionStays();

private:
    QString address() const;
    QString dropsSeen() const;

    Target m_target;
    std::unique_ptr<IrcServerFixture> m_server;
    std::unique_ptr<FloodModelServer> m_model;
};

void TstIrcPacing::initTestCase()
{
    m_target = target();
    QString error;
    if (m_target.model) {
        m_model = std::make_unique<FloodModelServer>(
            m_target.model, m_target.unknown ? FloodModelServer::unknownIdentity()
                                             : FloodModelServer::identityOf(*m_target.model));
        QVERIFY2(m_model->listen(&error), qPrintable(error));
        return;
    }
    QVERIFY2(m_target.real, PACING_SERVER);
    if (const QString why = IrcServerFixture::missing(*m_target.real); !why.isEmpty())
        QSKIP(qPrintable(why));
    IrcServerFixture::Options options;
    options.fast = false; // the package's own flood settings
    m_server = std::make_unique<IrcServerFixture>(*m_target.real, options);
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

QString TstIrcPacing::address() const
{
    return m_model ? m_model->address() : m_server->address();
}

QString TstIrcPacing::dropsSeen() const
{
    return m_model ? m_model->drops().join(QLatin1Char('\n')) : QString();
}

// Bare clients breaking the rule meet it, which is what the pacing has to avoid: ircu's and
// inspircd's rules kill a client, hybrid's drops the messages past ten a second to one user
// (four senders reach that, each at the rate its lines are parsed), and ngircd's and
// ircd-irc2's penalties hold a client's lines back (12 lines of its burst take more than a
// second to reach the other user; a loaded machine only makes that longer).
void TstIrcPacing::serverFloodRuleIsLive()
{
    const bool kills = m_target.model == Family::Ircu || m_target.real == Kind::Inspircd;
    const bool throttlesTarget = m_target.model == Family::Hybrid || m_target.real == Kind::Hybrid;
    RawIrcClient blaster(QStringLiteral("blaster"));
    RawIrcClient target(QStringLiteral("target"));
    QString error;
    const quint16 port = m_model ? m_model->port() : m_server->port();
    QVERIFY2(target.connectAndRegister(port, &error), qPrintable(error));
    QVERIFY2(blaster.connectAndRegister(port, &error), qPrintable(error));
    std::vector<std::unique_ptr<RawIrcClient>> others;
    for (int i = 0; throttlesTarget && i < 3; ++i) {
        others.push_back(std::make_unique<RawIrcClient>(QStringLiteral("other%1").arg(i)));
        QVERIFY2(others.back()->connectAndRegister(port, &error), qPrintable(error));
    }
    QByteArray burst;
    // Long lines where the rule charges bytes.
    const QByteArray filler(m_target.model == Family::Ircu ? 400 : 8, 'x');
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
            qPrintable(dropsSeen()));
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
            for (const QByteArray &line : target.lines())
                n += line.contains(" PRIVMSG target :") ? 1 : 0;
            return n;
        };
        QVERIFY(target.waitForLine([&](const QByteArray &) { return relayed() >= 12; }, 60000));
        QVERIFY2(sent.elapsed() >= 1000, qPrintable(QString::number(sent.elapsed())));
        QVERIFY(blaster.isConnected());
    }
}

void TstIrcPacing::longLineAndMovesArriveWholeAndTheConnectionStays()
{
    IrcPlayer alice(QStringLiteral("alice"));
    IrcPlayer bob(QStringLiteral("bob"));
    QString error;
    // Default pacing: whatever the server says of itself decides it.
    QVERIFY2(alice.start(address(), {}, &error), qPrintable(error));
    QVERIFY2(bob.start(address(), {}, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(alice.registered(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(bob.registered(), 30000);

    const QString chat = longLine();
    QVERIFY(alice.sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"), chat));
    const QStringList cells = {QStringLiteral("TSL"), QStringLiteral("TSC"), QStringLiteral("TSR"),
                               QStringLiteral("MSL"), QStringLiteral("MSC"), QStringLiteral("MSR"),
                               QStringLiteral("BSL"), QStringLiteral("BSC"), QStringLiteral("BSR")};
    QStringList moves;
    for (int i = 0; i < 30; ++i) {
        moves << (i % 10 == 0 ? QStringLiteral("START") : cells[i % 9]);
        QVERIFY(alice.sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"), moves.last()));
    }

    auto of = [&](const QString &key) {
        QStringList data;
        for (const testsupport::Delivered &m : bob.game.peerMessages()) {
            if (m.key == key)
                data << m.data;
        }
        return data;
    };
    // Done when everything is there, or when the server has dropped alice.
    QTRY_VERIFY2_WITH_TIMEOUT((of(QStringLiteral("GAME")).size() == moves.size() &&
                               of(QStringLiteral("MESSAGE")).join(QString()) == chat) ||
                                  alice.irc.errText().contains(QStringLiteral("disconnected")),
                              qPrintable(alice.irc.errText() + dropsSeen()), kWait);
    QVERIFY2(!alice.irc.errText().contains(QStringLiteral("disconnected")),
             qPrintable(alice.irc.errText() + dropsSeen()));
    QCOMPARE(of(QStringLiteral("GAME")), moves);
    QCOMPARE(of(QStringLiteral("MESSAGE")).join(QString()), chat);
    QCOMPARE(alice.irc.errCount(QStringLiteral("registered as")), 1);
    QVERIFY(alice.irc.isRunning());
    if (m_model) {
        for (const QString &drop : m_model->drops())
            QVERIFY2(!drop.startsWith(QLatin1String("alice:")), qPrintable(drop));
        QCOMPARE(m_model->throttled().filter(QStringLiteral("alice ->")), QStringList());
    }
}

GRIDWICK_TEST_GUILESS_MAIN(TstIrcPacing)
#include "tst_irc_pacing.moc"
