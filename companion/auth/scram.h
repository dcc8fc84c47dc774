#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The client side of SASL SCRAM-SHA-256 (RFC 5802 with the hash of RFC 7677), as messages
// in and out, without any socket. The caller carries the messages (base64 in AUTHENTICATE
// lines on IRC) and believes a login only when serverFinal() says the server proved that it
// knows the password too.
namespace scram {

// 24 random bytes, base64: printable, and never holding ','.
QByteArray randomNonce();

class Client
{
public:
    enum class State
    {
        Start,     // clientFirst() not yet taken
        SentFirst, // waiting for the server-first-message
        SentFinal, // waiting for the server-final-message
        Verified,  // the server's signature was right
        Failed
    };

    // The password is used as its UTF-8 bytes.
    Client(const QString &user, const QString &password, QByteArray nonce = randomNonce());

    // "n,,n=USER,r=NONCE": no channel binding, no authorisation identity.
    QByteArray clientFirst();
    // The client-final-message for the server-first-message, or nothing when it is not one
    // we can answer (see error()).
    std::optional<QByteArray> serverFirst(const QByteArray &message);
    // True when the server-final-message carries the signature only a server that holds
    // our password could make.
    bool serverFinal(const QByteArray &message);

    State state() const { return m_state; }
    // Why the exchange failed, for a status line: never a secret.
    QString error() const { return m_error; }

    // A server may ask for many iterations; we refuse more than this, so that a hostile one
    // cannot keep us busy for long (1,000,000 rounds of PBKDF2 are about a second).
    static constexpr int kMaxIterations = 1000000;

private:
    bool fail(const QString &why);

    QByteArray m_user;
    QByteArray m_password;
    QByteArray m_nonce;
    QByteArray m_clientFirstBare;
    QByteArray m_serverSignature;
    State m_state = State::Start;
    QString m_error;
};

} // namespace scram
