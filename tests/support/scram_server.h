/*
 * Plays the server in one SCRAM-SHA-256 login: first() answers the client's opening message, and
 * check() verifies the closing one. first() must run before check(), because the signed text is
 * rebuilt from the clientFirstBare, serverFirst and nonce it stored. Each first() overwrites that
 * state, so one object handles one login at a time.
 */
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>

// The server's half of SCRAM-SHA-256 (RFC 5802), written from the RFC for the tests (the
// scripted servers' logins).
struct ScramServer
{
    ScramServer(QByteArray password_, QByteArray salt_)
        : password(std::move(password_)), salt(std::move(salt_))
    {
    }
    QByteArray password;
    QByteArray salt;
    int iterations = 4096;
    QByteArray serverNonce = "3rfcNHYJY1ZVvWVs7j";
    QByteArray clientFirstBare;
    QByteArray serverFirst;
    QByteArray nonce;

    static QByteArray hmac(const QByteArray &key, const QByteArray &text)
    {
        // Qt takes the message first and the key second, the reverse of this helper's order.
        return QMessageAuthenticationCode::hash(text, key, QCryptographicHash::Sha256);
    }

    QByteArray first(const QByteArray &clientFirst)
    {
        clientFirstBare = clientFirst.mid(3); // after "n,,"
        // With "n,,n=bob,r=abc" the bare part is "n=bob,r=abc", r is 5, and mid(8) gives "abc", to
        // which the server's nonce is appended.
        const qsizetype r = clientFirstBare.indexOf(",r=");
        nonce = clientFirstBare.mid(r + 3) + serverNonce;
        serverFirst =
            "r=" + nonce + ",s=" + salt.toBase64() + ",i=" + QByteArray::number(iterations);
        return serverFirst;
    }

    // Whether the client's proof shows the password; the server's signature either way.
    bool check(const QByteArray &clientFinal, QByteArray *signature) const
    {
        const qsizetype p = clientFinal.indexOf(",p=");
        const QByteArray withoutProof = clientFinal.left(p);
        const QByteArray proof = QByteArray::fromBase64(clientFinal.mid(p + 3));
        const QByteArray salted = QPasswordDigestor::deriveKeyPbkdf2(
            QCryptographicHash::Sha256, password, salt, iterations, 32);
        const QByteArray storedKey =
            QCryptographicHash::hash(hmac(salted, "Client Key"), QCryptographicHash::Sha256);
        const QByteArray auth = clientFirstBare + ',' + serverFirst + ',' + withoutProof;
        const QByteArray clientSignature = hmac(storedKey, auth);
        *signature = hmac(hmac(salted, "Server Key"), auth);
        // Equal sizes keep the XOR loop below inside clientSignature, and comparing withoutProof
        // whole ties the message to the combined nonce from first().
        if (p < 0 || proof.size() != clientSignature.size() || withoutProof != "c=biws,r=" + nonce)
            return false;
        // The proof is the client key XORed with clientSignature, so the same XOR recovers the
        // key, whose hash must equal storedKey.
        QByteArray clientKey = proof;
        for (qsizetype i = 0; i < clientKey.size(); ++i)
            clientKey[i] = char(clientKey[i] ^ clientSignature[i]);
        return QCryptographicHash::hash(clientKey, QCryptographicHash::Sha256) == storedKey;
    }
};
