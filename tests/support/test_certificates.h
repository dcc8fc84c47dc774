/*
 * Runs openssl twice to make a throwaway certificate: the first run writes the key and certificate
 * files, the second reads the certificate back and prints its fingerprint. The caller gets the
 * paths and the fingerprint through the out struct, or false with the reason in the error string.
 * The second run needs the file of the first, so a failure there ends the work.
 */
#pragma once

#include <QFile>
#include <QProcess>
#include <QString>

// Self-signed certificates for one test run, made with the openssl command: an EC key (fast
// to make) and the SHA-256 fingerprint as openssl itself prints it.
struct TestCertificate
{
    QString certificateFile;
    QString keyFile;
    QString fingerprint; // "AB:CD:...", from openssl
};

inline bool makeTestCertificate(const QString &folder, const QString &name,
                                const QString &commonName, TestCertificate *out, QString *error)
{
    // Folder "/tmp/t" and name "bob" give "/tmp/t/bob-cert.pem". The paths are set even when the
    // call fails later.
    out->certificateFile = folder + QLatin1Char('/') + name + QStringLiteral("-cert.pem");
    out->keyFile = folder + QLatin1Char('/') + name + QStringLiteral("-key.pem");
    QProcess req;
    req.setProcessChannelMode(QProcess::MergedChannels);
    req.start(QStringLiteral("openssl"),
              {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
               QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
               QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
               QStringLiteral("-keyout"), out->keyFile, QStringLiteral("-out"),
               out->certificateFile, QStringLiteral("-days"), QStringLiteral("2"),
               QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
               QStringLiteral("-addext"),
               QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")});
    // Also false when openssl could not be started; the message then has no output to show.
    if (!req.waitForFinished(60000) || req.exitStatus() != QProcess::NormalExit ||
        req.exitCode() != 0) {
        *error = QStringLiteral("openssl req failed: ") + QString::fromUtf8(req.readAll());
        return false;
    }
    QFile::setPermissions(out->keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QProcess x509;
    x509.start(QStringLiteral("openssl"),
               {QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                QStringLiteral("-sha256"), QStringLiteral("-in"), out->certificateFile});
    if (!x509.waitForFinished(60000) || x509.exitCode() != 0) {
        *error = QStringLiteral("openssl x509 failed");
        return false;
    }
    // "sha256 Fingerprint=AB:CD:..."
    out->fingerprint =
        QString::fromLatin1(x509.readAllStandardOutput()).trimmed().section(QLatin1Char('='), 1);
    // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons make 95 characters.
    if (out->fingerprint.size() != 95) {
        *error = QStringLiteral("no fingerprint from openssl: ") + out->fingerprint;
        return false;
    }
    return true;
}
