#pragma once

#include "companion/net/outbound_pump.h"
#include "companion/proto/irc_message.h"

#include <QByteArray>
#include <QStringList>

// The pump's socket, for tests of the connection's parts: what was written, as text lines.
class FakeWire : public net::LineWire
{
public:
    bool open = true;
    bool registered = true;
    int drainedCalls = 0;
    QStringList lines;

    bool isOpen() const override { return open; }
    bool unitsMayGo() const override { return registered; }
    void writeLine(const QByteArray &line) override
    {
        lines << QString::fromUtf8(line.chopped(2)); // without CR LF
    }
    bool flushLines() override { return true; }
    void drained() override { ++drainedCalls; }

    QStringList take()
    {
        const QStringList out = lines;
        lines.clear();
        return out;
    }
};

// A line of the server's, parsed.
inline irc::Message serverLine(const char *line)
{
    return *irc::parseLine(QByteArray(line));
}
