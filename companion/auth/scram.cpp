/*
 * Computes the client's messages of a SCRAM-SHA-256 login and checks the server's answers. One
 * Client serves one exchange, in the order clientFirst(), serverFirst(), serverFinal(), with
 * m_state refusing server messages that come out of turn. The first message is kept because the
 * proof covers it, and serverFirst() works out in advance the signature that serverFinal()
 * compares. Refusals go through fail(), which keeps the reason and zeroes the password, so another
 * try needs a new Client.
 */
#include "companion/auth/scram.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>

namespace scram {

namespace {

constexpr auto kHash = QCryptographicHash::Sha256;

// Key first here, while Qt's hash() takes the message first; swapped arguments would still compile
// and give wrong keys.
QByteArray hmac(const QByteArray &key, const QByteArray &message)
{
    return QMessageAuthenticationCode::hash(message, key, kHash);
}

// saslname: ',' and '=' may not stand for themselves.
QByteArray saslName(const QByteArray &name)
{
    QByteArray out;
    // One pass, so the '=' of an inserted escape is not escaped again: "a=b,c" becomes
    // "a=3Db=2Cc".
    for (const char c : name) {
        if (c == '=')
            out += "=3D";
        else if (c == ',')
            out += "=2C";
        else
            out += c;
    }
    return out;
}

// The value of the attribute "x=" of a message's comma-separated attributes.
std::optional<QByteArray> attribute(const QList<QByteArray> &parts, char name)
{
    // The first match wins. Only the leading "x=" is cut, so base64 padding stays: "s=QUI=" gives
    // "QUI=". A bare "s=" gives an empty value, not nothing.
    for (const QByteArray &part : parts) {
        if (part.size() >= 2 && part[0] == name && part[1] == '=')
            return part.mid(2);
    }
    return std::nullopt;
}

// The same time whatever the bytes, so that nothing is learnt from how fast we refuse.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Gathers the differing bits of all bytes; a bit once set stays set, so the loop needs no
    // early exit.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

QByteArray randomNonce()
{
    // 24 is a multiple of 3, so the base64 is 32 characters without '=' padding.
    QByteArray bytes(24, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::system()->bounded(256));
    return bytes.toBase64();
}

Client::Client(const QString &user, const QString &password, QByteArray nonce)
    : m_user(user.toUtf8()), m_password(password.toUtf8()), m_nonce(std::move(nonce))
{
}

// Returns false so that serverFinal() can return the call itself; serverFirst() has to return
// nullopt on its own.
bool Client::fail(const QString &why)
{
    m_state = State::Failed;
    m_error = why;
    m_password.fill('\0');
    return false;
}

QByteArray Client::clientFirst()
{
    // Kept without the "n,," header, since the text that gets signed begins with this bare part.
    m_clientFirstBare = "n=" + saslName(m_user) + ",r=" + m_nonce;
    m_state = State::SentFirst;
    return "n,," + m_clientFirstBare;
}

std::optional<QByteArray> Client::serverFirst(const QByteArray &message)
{
    if (m_state != State::SentFirst) {
        fail(QStringLiteral("the server's first SCRAM message came out of turn"));
        return std::nullopt;
    }
    const QList<QByteArray> parts = message.split(',');
    // A mandatory extension we do not know ends the exchange (RFC 5802, 5.1).
    if (!parts.isEmpty() && parts.first().startsWith("m=")) {
        fail(QStringLiteral("the server asks for a SCRAM extension we do not know"));
        return std::nullopt;
    }
    const std::optional<QByteArray> nonce = attribute(parts, 'r');
    const std::optional<QByteArray> salt64 = attribute(parts, 's');
    const std::optional<QByteArray> iter = attribute(parts, 'i');
    // attribute() finds a value at any position, so the order is checked apart: r, s, i must be
    // the first three. Further attributes after them are let through.
    if (!nonce || !salt64 || !iter || parts.size() < 3 || !parts[0].startsWith("r=") ||
        !parts[1].startsWith("s=") || !parts[2].startsWith("i=")) {
        fail(QStringLiteral("the server's first SCRAM message is malformed"));
        return std::nullopt;
    }
    // The server adds its part to ours; a nonce that is not ours with more is a replay or
    // a confused server.
    if (!nonce->startsWith(m_nonce) || nonce->size() <= m_nonce.size()) {
        fail(QStringLiteral("the server's SCRAM nonce does not continue ours"));
        return std::nullopt;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(*salt64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        fail(QStringLiteral("the server's SCRAM salt is not base64"));
        return std::nullopt;
    }
    bool ok = false;
    const int iterations = iter->toInt(&ok);
    // A number too large for int, such as 99999999999, clears ok and is refused here as well.
    if (!ok || iterations < 1 || iterations > kMaxIterations) {
        fail(QStringLiteral("the server asks for %1 SCRAM iterations (1 to %2 are done)")
                 .arg(QString::fromLatin1(iter->left(16)))
                 .arg(kMaxIterations));
        return std::nullopt;
    }

    // 32 bytes is the length of a SHA-256 hash. This is the last use of the password; the keys
    // below come from salted.
    const QByteArray salted =
        QPasswordDigestor::deriveKeyPbkdf2(kHash, m_password, decoded.decoded, iterations, 32);
    m_password.fill('\0');
    const QByteArray clientKey = hmac(salted, "Client Key");
    const QByteArray storedKey = QCryptographicHash::hash(clientKey, kHash);
    // "biws" is base64 of "n,,": the GS2 header we sent, no channel binding.
    const QByteArray withoutProof = "c=biws,r=" + *nonce;
    // The server's message goes in byte for byte, later attributes included: both sides must sign
    // identical text or neither proof matches.
    const QByteArray authMessage = m_clientFirstBare + ',' + message + ',' + withoutProof;
    const QByteArray signature = hmac(storedKey, authMessage);
    QByteArray proof = clientKey;
    // Both are 32 bytes long. The server, holding storedKey, can XOR the signature away again and
    // check that the hash of the client key matches.
    for (qsizetype i = 0; i < proof.size(); ++i)
        proof[i] = char(proof[i] ^ signature[i]);
    m_serverSignature = hmac(hmac(salted, "Server Key"), authMessage);
    m_state = State::SentFinal;
    return withoutProof + ",p=" + proof.toBase64();
}

bool Client::serverFinal(const QByteArray &message)
{
    // Before serverFirst() succeeds m_serverSignature is empty, and an empty "v=" would compare
    // equal to it; this check rules that out.
    if (m_state != State::SentFinal)
        return fail(QStringLiteral("the server's last SCRAM message came out of turn"));
    const QList<QByteArray> parts = message.split(',');
    if (const std::optional<QByteArray> e = attribute(parts, 'e'); e && parts[0].startsWith("e="))
        return fail(QStringLiteral("the server refused the login: ") +
                    QString::fromUtf8(e->left(64)));
    const std::optional<QByteArray> v = attribute(parts, 'v');
    if (!v || !parts[0].startsWith("v="))
        return fail(QStringLiteral("the server's last SCRAM message is malformed"));
    const auto got = QByteArray::fromBase64Encoding(*v, QByteArray::AbortOnBase64DecodingErrors);
    if (!got || !sameBytes(got.decoded, m_serverSignature))
        return fail(QStringLiteral("the server's SCRAM signature is wrong: it does not know "
                                   "the password, whatever it says next"));
    m_state = State::Verified;
    return true;
}

} // namespace scram
