#pragma once

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

// One try of a set of options with gridwick-irc itself, so that every rule of the client
// applies (TLS, STS, SASL, nick rules): it is started with them and a link service of its
// own, which no game asks for, and its stderr is read until it has registered, or failed,
// or 60 s have passed. It stays connected after registering until stop().
namespace setup {

class Trial : public QObject
{
    Q_OBJECT
public:
    // client: the gridwick-irc program; folder: where it runs (relative file names in the
    // options are taken from there).
    Trial(QString client, QString folder, QObject *parent = nullptr);
    ~Trial() override;

    void start(const QStringList &options);
    // SIGTERM: it says QUIT and ends; stopped() when it has. Killed if it takes 15 s.
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    // Every line it printed since start(), without line ends.
    QStringList lines() const { return m_lines; }

Q_SIGNALS:
    // A step on the way, in words for the player.
    void progress(const QString &text);
    void registered(const QString &nick);
    // why: one line; said: what the client and the server said on the way, one per line.
    void failed(const QString &why, const QStringList &said);
    void stopped();

private:
    void readLines();
    void handleLine(const QString &line);
    void fail(const QString &why);

    QString m_client;
    QString m_folder;
    QProcess m_process;
    QTimer m_deadline;
    QTimer m_killTimer;
    QByteArray m_partial;
    QStringList m_lines;
    // What was said since the last "connecting to": the words a failure is shown with.
    QStringList m_said;
    bool m_done = false; // registered or failed: nothing more is reported
};

} // namespace setup
