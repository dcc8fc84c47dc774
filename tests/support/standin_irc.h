#pragma once

#include "link/link_namespace.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <vector>

namespace testsupport {

class StandinIrcWorker;

// A scripted stand-in for the user's IRC client, for tests of the game's side of the link.
//
// It runs in a thread of its own, because the game's poke is synchronous and never runs the
// event loop: a stand-in on the test's thread could never answer it. In that thread it serves
// the command topic (service "mIRC" unless told otherwise, topic "command", item "") and
// records every command line it receives, in order. It can also poke the game's receive
// buffers (service "Grw32", topic "BOARD") the way the companion does: NICKn, KEYn, then
// DATAn, buffer n over a conversation of its own.
//
// Every method may be called from the test's thread at any time. Methods that wait
// (waitForLines, waitForDelivery, ...) spin the caller's event loop meanwhile, so that a game
// object living on the test's thread handles the pokes it is sent.
//
//     testsupport::StandinIrc irc;           // "mIRC", the test's own link namespace
//     QVERIFY(irc.start());
//     CommandChannel channel;
//     QVERIFY(channel.link(QStringLiteral("mIRC")));
//     QVERIFY(channel.SendCommand(QStringLiteral("/ctcp bob GRK GAME")));
//     QCOMPARE(irc.lines(), QStringList{QStringLiteral("/ctcp bob GRK GAME")});
//     const int d = irc.deliver(1, QStringLiteral("bob"), QStringLiteral("GAME"),
//                               QStringLiteral("TSC"));
//     QVERIFY(irc.waitForDelivery(d));       // the game's DATA1 handler has returned
class StandinIrc : public QObject
{
    Q_OBJECT
public:
    // How command lines are answered.
    enum class AckMode
    {
        Ack,    // ACK on receipt, as an IRC client must
        Hold,   // record the line, then keep its ACK back until releaseAcks()
        Refuse, // NACK: the line is neither taken nor recorded
    };

    // How far a delivery (a sequence of pokes into the game) has come.
    enum class Delivery
    {
        Pending,      // sent, not answered yet
        Taken,        // the last poke's item holds its text; the game's handler has started
        Acknowledged, // the game's handler for the last poke has returned
        Failed,       // a poke was refused, the game was not there, or its link closed
    };

    struct Poke
    {
        QString item;
        QString text;
    };

    static constexpr std::chrono::milliseconds kWait{10000};

    explicit StandinIrc(QString service = QStringLiteral("mIRC"),
                        gwlink::LinkNamespace ns = gwlink::LinkNamespace::standard(),
                        QObject *parent = nullptr);
    // Stops first.
    ~StandinIrc() override;

    // Starts the thread and serves the command topic; returns once it listens. May be called
    // again after stop(): a restarted IRC client, with nothing recorded lost.
    bool start(QString *error = nullptr);
    // The IRC client exits: its server and every conversation (the game's links, the
    // deliveries' links) are gone when this returns. Held acknowledgements are released first.
    void stop();
    bool isRunning() const;
    QString service() const { return m_service; }

    // ---- Command lines received, oldest first.
    QStringList lines() const;
    int lineCount() const;
    QString lastLine() const;
    // True once at least n lines have arrived.
    bool waitForLines(int n, std::chrono::milliseconds timeout = kWait);
    void clearLines();
    // Conversations the game holds open on the command topic.
    int conversationCount() const;

    // ---- Acknowledgements.
    void setAckMode(AckMode mode);
    AckMode ackMode() const;
    void holdAcks() { setAckMode(AckMode::Hold); }
    void refuseAcks() { setAckMode(AckMode::Refuse); }
    // Back to Ack; every held line gets its (possibly late) ACK now.
    void releaseAcks() { setAckMode(AckMode::Ack); }
    // Lines received whose ACK is held right now.
    int heldCount() const;
    bool waitForHeld(int n, std::chrono::milliseconds timeout = kWait);

    // ---- Pokes into the game (service gameService(), topic "BOARD"). Each call returns at
    // once with the delivery's id; the pokes go out from the stand-in's thread.
    void setGameService(const QString &service);
    QString gameService() const;
    // NICKn := nick, KEYn := key, DATAn := data, in this order, over buffer n's conversation.
    int deliver(int n, const QString &nick, const QString &key, const QString &data);
    // One poke of any item over buffer n's conversation, e.g. an item the game does not serve.
    int pokeGame(int n, const QString &item, const QString &text);
    // Answers the command line "/grwNICK" as the companion does: deliver(buffer, nick,
    // "NICK", nick), sent before the line's ACK. An empty nick turns the answer off.
    void answerNickWith(const QString &nick, int buffer = 1);

    Delivery deliveryState(int id) const;
    QString deliveryError(int id) const;
    int deliveryCount() const;
    // True once the delivery has reached at least `state` (Taken or Acknowledged); false when
    // it failed or the time ran out.
    bool waitForDelivery(int id, Delivery state = Delivery::Acknowledged,
                         std::chrono::milliseconds timeout = kWait);
    // True once every delivery so far is acknowledged.
    bool waitForAllDelivered(std::chrono::milliseconds timeout = kWait);

Q_SIGNALS:
    // Emitted on the test's thread, after the line has been recorded.
    void lineReceived(const QString &line);

private:
    friend class StandinIrcWorker;
    struct DeliveryRecord
    {
        Delivery state = Delivery::Pending;
        QString error;
    };
    int sendPokes(int n, const QList<Poke> &pokes);
    // Called on the stand-in's thread.
    void recordLine(const QString &line);
    QString answerNick(int *buffer) const;
    void setHeld(int delta);
    void setDelivery(int id, Delivery state, const QString &error = {});
    int newDelivery();

    const QString m_service;
    const gwlink::LinkNamespace m_ns;
    QThread m_thread;
    StandinIrcWorker *m_worker = nullptr;

    mutable QMutex m_mutex; // guards everything below
    QStringList m_lines;
    AckMode m_mode = AckMode::Ack;
    int m_held = 0;
    QString m_gameService = QStringLiteral("Grw32");
    QString m_answerNick;
    int m_answerBuffer = 1;
    std::vector<DeliveryRecord> m_deliveries;
};

} // namespace testsupport
