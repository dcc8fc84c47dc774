/*
 * Converts SHA-256 certificate fingerprints between text and raw digest bytes, and computes the
 * digest of a given certificate. For a 32-byte digest, parse() takes back what format() writes; no
 * state is kept between calls.
 */
#include "companion/auth/tls_pin.h"

#include <QCryptographicHash>
#include <QSslCertificate>

namespace tlspin {

namespace {

constexpr qsizetype kDigestBytes = 32;

bool isHex(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

std::optional<QByteArray> parse(const QString &text)
{
    QString hex = text;
    if (text.contains(QLatin1Char(':'))) {
        // Colons only between pairs: "AB:CD", never "ABC:D" or a trailing ':'.
        const QStringList pairs = text.split(QLatin1Char(':'));
        if (pairs.size() != kDigestBytes)
            return std::nullopt;
        for (const QString &pair : pairs) {
            if (pair.size() != 2)
                return std::nullopt;
        }
        hex = pairs.join(QString());
    }
    // With colons this already holds (32 pairs of 2 make 64); it is the length check for digits
    // run together.
    if (hex.size() != 2 * kDigestBytes)
        return std::nullopt;
    // QByteArray::fromHex() skips characters that are not hex, so a mistyped digit would otherwise
    // yield a shorter digest instead of nothing.
    for (const QChar c : hex) {
        if (!isHex(c))
            return std::nullopt;
    }
    return QByteArray::fromHex(hex.toLatin1());
}

QString format(const QByteArray &digest)
{
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

QByteArray fingerprint(const QSslCertificate &certificate)
{
    return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256);
}

} // namespace tlspin
