#pragma once

#include <QObject>
#include <QString>

#include <optional>

// The session as every subsystem sees it: whether one is open, who the other side is (the
// nick asked, the nick asking, or the partner), the own nick as the IRC client reported it,
// and the score of the current session. Besides PeerNick it keeps the two pending consents a
// message may rely on: our own request while it is out, and the request frmASK is open for.
// Getters return copies: a handler that spins the event loop must read the value again
// afterwards, not keep a reference to the old one.
class SessionState : public QObject
{
    Q_OBJECT
public:
    explicit SessionState(QObject *parent = nullptr);

    bool SessionOpen() const { return m_sessionOpen; }
    QString PeerNick() const { return m_peerNick; }
    QString OwnNick() const { return m_ownNick; }
    qint16 OwnWins() const { return m_ownWins; }
    qint16 PeerWins() const { return m_peerWins; }
    // The nick our own request went to, from OK in frmREQ until the request is answered,
    // withdrawn, ended or overtaken by a session; none while no request of ours is out.
    std::optional<QString> RequestedNick() const { return m_requestedNick; }
    // The requester whose request frmASK is open for (the latest one, as PeerNick was set);
    // none when the box is closed or that requester has ended its request.
    std::optional<QString> AskingNick() const { return m_askingNick; }

    void setSessionOpen(bool open);
    void setPeerNick(const QString &nick);
    void setOwnNick(const QString &nick);
    void setOwnWins(qint16 wins);
    void setPeerWins(qint16 wins);
    void setRequestedNick(const std::optional<QString> &nick) { m_requestedNick = nick; }
    void setAskingNick(const std::optional<QString> &nick) { m_askingNick = nick; }
    // Both counters to 0, as a session opens.
    void resetScore();

Q_SIGNALS:
    void sessionOpenChanged(bool open);
    void peerNickChanged(const QString &nick);
    void scoreChanged(qint16 ownWins, qint16 peerWins);

private:
    bool m_sessionOpen = false;
    QString m_peerNick;
    QString m_ownNick;
    qint16 m_ownWins = 0;
    qint16 m_peerWins = 0;
    std::optional<QString> m_requestedNick;
    std::optional<QString> m_askingNick;
};
