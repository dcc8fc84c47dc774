#pragma once

#include "link/link_client.h"

#include <QString>

#include <functional>

// The send buffer CMDSEND: command lines for the IRC client, poked synchronously over the
// link "SERVICE|command", item "".
class CommandChannel
{
public:
    explicit CommandChannel(gwlink::LinkNamespace ns = gwlink::LinkNamespace::standard());

    // Opens CMDSEND's link to service and topic "command"; closes any earlier one first.
    bool link(const QString &service, QString *error = nullptr);
    bool isLinked() const { return m_client.isOpen(); }

    // Sets CMDSEND's text to line and pokes it whole (never cut, never changed; a repeat of
    // the previous line is poked again). On acknowledgement runs the after-each-line hook and
    // returns true; on failure skips the hook and returns false. Never ends the program.
    // When the link is down (closed, or the IRC client gone before it answered the line), it
    // links once more to the service of the last link() and sends the line there; connecting,
    // opening and the poke share one time-out. A new IRC client knows nothing of the session:
    // the last door line handed over since link() (got through or not) goes first on the new
    // link, unless the line is a door line itself; the hook does not run for it.
    bool SendCommand(const QString &line);

    // CMDSEND's text: the line most recently handed to SendCommand.
    QString text() const { return m_text; }

    // Runs after every acknowledged line (the outcome check hangs here).
    void setAfterEachLine(std::function<void()> hook) { m_afterEachLine = std::move(hook); }

    // 20 s unless a test says otherwise.
    void setTimeout(std::chrono::milliseconds timeout) { m_client.setTimeout(timeout); }

private:
    gwlink::LinkClient m_client;
    QString m_service; // of the last successful link(); empty while never linked
    QString m_text;
    QString m_door; // the last door line handed over since link(); empty: none yet
    std::function<void()> m_afterEachLine;
};
