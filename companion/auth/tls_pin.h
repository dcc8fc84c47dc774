#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QSslCertificate;

// Certificate pins: the SHA-256 of a certificate's DER form, the same digest as
// `openssl x509 -noout -fingerprint -sha256` prints.
namespace tlspin {

// 64 hex digits, either run together or as 32 pairs separated by ':'; either case. The
// 32 bytes, or nothing when the text is no such fingerprint.
std::optional<QByteArray> parse(const QString &text);
// "AB:CD:...": the form parse() takes and the user can paste into --tls-pin.
QString format(const QByteArray &digest);
QByteArray fingerprint(const QSslCertificate &certificate);

} // namespace tlspin
