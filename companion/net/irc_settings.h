#pragma once

#include "companion/proto/outbound.h"
#include "companion/proto/token_bucket.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

enum class SaslMechanism
{
    Plain,
    ScramSha256,
    External // the account of the client certificate
};

// What the client needs to reach and join one IRC network.
struct IrcSettings
{
    QString host;
    quint16 port = 6667;
    bool tls = false;
    QString tlsCaFile;        // trusted in addition to the system's certificates
    bool tlsInsecure = false; // no certificate check at all: only when asked for explicitly
    // SHA-256 digests of server certificates trusted whatever their issuer or name.
    QList<QByteArray> tlsPins;
    QSslCertificate tlsCertificate; // our client certificate, when not null
    QSslKey tlsKey;
    QString nick;
    QString user = QStringLiteral("gridwick");
    QString realname = QStringLiteral("IRC Gridwick");
    std::optional<QString> password; // the server password (PASS)
    // SASL is used when saslUser is set, or for EXTERNAL (which needs no user name).
    SaslMechanism saslMechanism = SaslMechanism::Plain;
    QString saslUser;
    std::optional<QString> saslPassword;
    // The STS policy file; empty keeps policies for this run only.
    QString stsFile;
    // Pacing by lines alone, in place of the profile of the server's family (proto/pacing.h):
    // burst lines at once, then one per lineIntervalMs; an interval of 0 paces nothing. A
    // value not given takes TokenBucket's default once the other is given.
    std::optional<int> burst;
    std::optional<qint64> lineIntervalMs;
    // While we go by another nick: how often to try our own again where the server cannot
    // tell us (no MONITOR) when it frees.
    qint64 nickRetryMs = 30000;
    // How often to ask (ISON) whether the watched nick is still on IRC where the server has
    // no MONITOR.
    qint64 watchIntervalMs = 30000;
    // With a server password on a plain connection: how long to wait for the answer to CAP
    // LS before registering anyway (a server that ignores CAP offers no STS either).
    qint64 capWaitMs = 5000;
    qint64 registrationTimeoutMs = 60000;
    // After our AUTHENTICATE * (a login we gave up): how long the server may take to answer
    // it with 904 or 906 before we QUIT anyway.
    qint64 saslAbortWaitMs = 5000;
    // Silence from the server this long: we ask with a PING, and give up after as long again.
    qint64 idleTimeoutMs = 120000;
    qint64 firstBackoffMs = 1000;
    qint64 maxBackoffMs = 60000;
    qsizetype maxQueuedUnits = outbound::Queue::kDefaultMaxUnits;
    // How long quit() goes on sending what is queued before its QUIT.
    static constexpr qint64 kMaxQuitDrainMs = 10000;
    qint64 quitDrainMs = kMaxQuitDrainMs;
    bool verbose = false;
};
