#include "companion/net/tls_socket.h"

#include "companion/auth/tls_pin.h"
#include "companion/net/irc_settings.h"
#include "companion/net/status_line.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace net {

QSslSocket *makeTlsSocket(const IrcSettings &settings, QObject *parent)
{
    auto *ssl = new QSslSocket(parent);
    QSslConfiguration config = ssl->sslConfiguration();
    if (!settings.tlsCaFile.isEmpty())
        config.addCaCertificates(settings.tlsCaFile);
    if (settings.tlsInsecure)
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (!settings.tlsCertificate.isNull()) {
        config.setLocalCertificate(settings.tlsCertificate);
        config.setPrivateKey(settings.tlsKey);
    }
    ssl->setSslConfiguration(config);
    return ssl;
}

void judgeCertificate(QSslSocket &socket, const QList<QSslError> &errors,
                      const IrcSettings &settings)
{
    QStringList why;
    for (const QSslError &e : errors)
        why << e.errorString();
    const QSslCertificate peer = socket.peerCertificate();
    const QByteArray fingerprint = peer.isNull() ? QByteArray() : tlspin::fingerprint(peer);
    if (!fingerprint.isEmpty() && settings.tlsPins.contains(fingerprint)) {
        // The user vouched for this very certificate: its issuer, name and dates are not
        // what makes it trusted.
        statusLine(QStringLiteral("TLS certificate trusted by its pin (SHA-256 %1) despite: %2")
                       .arg(tlspin::format(fingerprint), why.join(QStringLiteral("; "))));
        socket.ignoreSslErrors(errors);
        return;
    }
    if (settings.tlsInsecure) {
        // Asked for explicitly; said on every connection so that it is never forgotten.
        statusLine(QStringLiteral("TLS certificate NOT checked (--tls-insecure): ") +
                   why.join(QStringLiteral("; ")));
        socket.ignoreSslErrors(errors);
        return;
    }
    // Not ignored: the socket aborts the handshake and reports the error.
    statusLine(QStringLiteral("TLS certificate refused: %1%2")
                   .arg(why.join(QStringLiteral("; ")),
                        fingerprint.isEmpty() ? QString()
                                              : QStringLiteral(" (SHA-256 fingerprint %1)")
                                                    .arg(tlspin::format(fingerprint))));
}

} // namespace net
