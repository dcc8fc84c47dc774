#pragma once

#include <QString>

#include <optional>

// When gridwick-irc tells the player about connection trouble, and in what words: a notice
// when the first attempt after the start fails, or the first after a registered connection
// (unreachable, refused, the login refused, no answer: whatever the reason); none for the
// attempts of the back-off that follows; and one when it is registered again after such a
// notice. A connection that registers without trouble says nothing. Pure: the caller hands
// in the client's events and shows what comes back.
namespace notify {

struct Notice
{
    QString summary;
    QString body; // plain text
    bool trouble = false;
};

class ConnectionNotices
{
public:
    // server: as the player gave it, "HOST:PORT".
    explicit ConnectionNotices(QString server);

    std::optional<Notice> attemptFailed(const QString &reason);
    std::optional<Notice> registered(const QString &nick);

private:
    QString m_server;
    bool m_troubleSaid = false;
};

} // namespace notify
