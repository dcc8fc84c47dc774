#pragma once

#include "companion/proto/game_command.h"
#include "companion/proto/inbound.h"
#include "companion/proto/outbound.h"
#include "link/link_namespace.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <array>

class IrcClient;

namespace gwlink {
class AsyncLinkClient;
class LinkServer;
} // namespace gwlink

// The game's side of gridwick-irc, over the local link:
//
//   command topic (we serve it):  service --service ("mIRC"), topic "command", item "".
//       Every line poked there is acknowledged on arrival, before it is acted on, even one
//       that is then refused: the ACK means "received", never "sent to IRC". The lines:
//         "/ctcp NICK WORD REST"  a CTCP request to NICK (GRK/GRD as whole pairs, see
//                                 outbound.h)
//         "/grwNICK"              answered with a NICK message (key "NICK", data = our nick)
//         "/%grwdoor = VALUE"     the door: "closed" stops delivery of peers' messages
//                                 a nick is watched: when it leaves IRC, its ENDS is
//                                 delivered as if it had sent one
//       Anything else sends nothing and says so on stderr.
//
//   receive buffers (the game serves them):  service "Grw32", topic "BOARD". A message goes
//       into buffer n as three asynchronous pokes, NICKn, KEYn, then DATAn, each buffer over
//       its own conversation; the scheduler (inbound.h) says which buffer and when. Delivery
//       pokes have no time-out: DATAn's ACK may wait as long as a modal box in the game.
//
// The command topic is served from start-up on, whether or not IRC is connected.
class GameBridge : public QObject
{
    Q_OBJECT
public:
    GameBridge(IrcClient *client, QString service,
               gwlink::LinkNamespace ns = gwlink::LinkNamespace::standard(),
               QObject *parent = nullptr);
    ~GameBridge() override;

    bool listen(QString *error);

    const inbound::Inbound &inbound() const { return m_inbound; }

private:
    struct Buffer
    {
        gwlink::AsyncLinkClient *link = nullptr;
        QSet<quint32> pokes; // of the delivery in progress
        quint32 dataSeq = 0;
        bool active = false;
        bool taken = false;
    };

    // line as the game sent it, and what it says.
    void execute(const QString &line, const gamecmd::Command &command);
    void apply(const QList<inbound::Action> &actions);
    void deliver(const inbound::Deliver &d);
    void onTaken(int n, quint32 seq);
    void onAcknowledged(int n, quint32 seq);
    void onFailed(int n, quint32 seq, const QString &reason);
    void onClosed(int n);
    // Records that buffer n's delivery failed, then closes its link when asked to.
    void deliveryFailed(int n, const QString &reason, bool closeLink = false);

    IrcClient *m_client;
    QString m_service;
    gwlink::LinkNamespace m_ns;
    gwlink::LinkServer *m_command;
    outbound::Pairer m_pairer;
    inbound::Inbound m_inbound;
    std::array<Buffer, inbound::kBuffers> m_buffers;
    bool m_closingLink = false; // inside deliveryFailed's own close of a link
    int m_queuedLines = 0;      // command lines received and not yet run
};
