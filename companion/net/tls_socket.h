#pragma once

#include <QList>

class QObject;
class QSslError;
class QSslSocket;
struct IrcSettings;

namespace net {

// A TLS socket as the settings ask: the extra trusted CAs, our client certificate, or (asked
// for explicitly) no check at all.
QSslSocket *makeTlsSocket(const IrcSettings &settings, QObject *parent);

// The certificate errors of a handshake: ignored for a pinned certificate, or with
// --tls-insecure, each said on stderr; otherwise refused, with the fingerprint said so that
// the user can decide and pin it.
void judgeCertificate(QSslSocket &socket, const QList<QSslError> &errors,
                      const IrcSettings &settings);

} // namespace net
