/*
 * Plays a server's receive side for three server families: bytes go in through receive(), complete
 * lines come out of parse(), and each model holds the rest back by its own penalty or allowance.
 * Both calls carry the clock, which must not run backwards, because the models move their saved
 * times forward from it. A broken limit is recorded through drop(), after which no more of the
 * waiting bytes are parsed. takeLines() cuts the lines for all three models; TargetRule separately
 * counts what one recipient is sent.
 */
#include "support/flood_model.h"

#include <algorithm>

namespace testsupport::flood {

namespace {

qint64 seconds(qint64 ms)
{
    return ms / 1000;
}

// Where the command of a client's line starts (after a prefix, which clients rarely send).
qsizetype commandStart(const QByteArray &line)
{
    if (!line.startsWith(':'))
        return 0;
    const qsizetype blank = line.indexOf(' ');
    return blank < 0 ? line.size() : blank + 1;
}

QByteArray commandOf(const QByteArray &line)
{
    const qsizetype at = commandStart(line);
    const qsizetype blank = line.indexOf(' ', at);
    return line.mid(at, blank < 0 ? -1 : blank - at).toUpper();
}

// What ircu charges by: the bytes after the command and its blank (the command itself when
// it has no parameters).
qsizetype parameterBytes(const QByteArray &line)
{
    // Prefix bytes are not charged. For "PRIVMSG bob :hi" the blank is at 7 and the size is 15, so
    // 15 - 7 - 1 = 7 bytes count.
    const qsizetype at = commandStart(line);
    const qsizetype blank = line.indexOf(' ', at);
    return blank < 0 ? line.size() - at : line.size() - blank - 1;
}

// m_since is the client's penalty clock in whole seconds. Short lines move it by 2, so a fresh
// client gets five at once (ahead by 0, 2, 4, 6, 8); at 10 the loop in parse() stops, and then
// about one line passes every 2 s.
class IrcuModel final : public Model
{
public:
    explicit IrcuModel(qint64 nowMs) : m_since(seconds(nowMs)) {}

    void receive(const QByteArray &bytes, qint64 nowMs) override
    {
        if (dropped())
            return;
        m_recvq += bytes;
        // The penalty clock never lags behind the server's: idle time is not saved up.
        m_since = std::max(m_since, seconds(nowMs));
        // Measured before parse() takes lines out, so bytes that arrive together count in full,
        // even those that could be parsed at once. Exactly 1024 still passes.
        if (m_recvq.size() > kClientFlood)
            drop(QStringLiteral("Excess Flood"));
    }

    QList<QByteArray> parse(qint64 nowMs) override
    {
        QList<QByteArray> out;
        while (!dropped() && m_since - seconds(nowMs) < kWindow) {
            const QList<QByteArray> one = takeLines(m_recvq, 1);
            if (one.isEmpty())
                break;
            m_since += 2 + parameterBytes(one.first()) / 120;
            out << one.first();
        }
        return out;
    }

    qsizetype waitingBytes() const override { return m_recvq.size(); }

    static constexpr qsizetype kClientFlood = 1024;
    static constexpr qint64 kWindow = 10;

private:
    QByteArray m_recvq;
    qint64 m_since; // seconds
};

// Lines are parsed as bytes arrive: receive() and the recalculation move them from m_recvq to
// m_parsed, and parse() hands over what has gathered there. Once registered, m_sentParsed counts
// them against m_allowRead.
class HybridModel final : public Model
{
public:
    explicit HybridModel(qint64 nowMs) : m_nextRecalcMs(nowMs + kRecalcMs) {}

    void receive(const QByteArray &bytes, qint64 nowMs) override
    {
        if (dropped())
            return;
        // Overdue recalculations run before the new bytes join the queue, so that these cannot use
        // an allowance that fell due earlier.
        recalcUntil(nowMs);
        m_recvq += bytes;
        parseQueued();
        if (m_recvq.size() > kRecvq)
            drop(QStringLiteral("Excess Flood"));
    }

    QList<QByteArray> parse(qint64 nowMs) override
    {
        recalcUntil(nowMs);
        parseQueued();
        QList<QByteArray> out;
        out.swap(m_parsed);
        return out;
    }

    void registered(qint64 nowMs) override
    {
        Q_UNUSED(nowMs);
        m_registered = true;
    }

    qsizetype waitingBytes() const override { return m_recvq.size(); }

    static constexpr qsizetype kRecvq = 2560;
    static constexpr qint64 kRecalcMs = 2000;
    static constexpr int kMaxFlood = 5;
    static constexpr int kMaxFloodBurst = kMaxFlood * 8;

private:
    // Every 2 s: the allowance back (all of it during the grace, 2 lines after), then what
    // waits is parsed.
    void recalcUntil(qint64 nowMs)
    {
        // Goes one period at a time and parses in between: with the grace over and the allowance
        // used up, a gap of 6 s passes three times 2 lines, where a single step would pass 2 in
        // all.
        while (!dropped() && m_nextRecalcMs <= nowMs) {
            m_sentParsed = m_floodDone ? std::max(0, m_sentParsed - 2) : 0;
            parseQueued();
            m_nextRecalcMs += kRecalcMs;
        }
    }

    void parseQueued()
    {
        if (dropped())
            return;
        if (!m_registered) {
            // Unregistered clients: a few lines a turn, not counted.
            m_parsed << takeLines(m_recvq, kMaxFlood);
            return;
        }
        while (m_sentParsed < m_allowRead) {
            const QList<QByteArray> one = takeLines(m_recvq, 1);
            if (one.isEmpty())
                return;
            m_parsed << one.first();
            ++m_sentParsed;
            // The message itself is not counted, since the count restarts after it: 5 more lines
            // can follow in the same turn.
            if (!m_floodDone && commandOf(one.first()) == "PRIVMSG") {
                // The grace ends with the first message to someone.
                m_floodDone = true;
                m_allowRead = kMaxFlood;
                m_sentParsed = 0;
            }
        }
    }

    QByteArray m_recvq;
    QList<QByteArray> m_parsed;
    bool m_registered = false;
    bool m_floodDone = false;
    int m_allowRead = kMaxFloodBurst;
    int m_sentParsed = 0;
    qint64 m_nextRecalcMs;
};

// Bytes pass through two stages, m_kernel (arrived, unread) and m_rbuf (read, unparsed); neither
// moves before second m_delay. When ten lines of 30 bytes arrive together, the read parses 3, the
// next pass 3 more and takes a penalty for the 120 bytes left; the following seconds give 3 and
// then 1.
class NgircdModel final : public Model
{
public:
    explicit NgircdModel(qint64 nowMs) { Q_UNUSED(nowMs); }

    void receive(const QByteArray &bytes, qint64 nowMs) override
    {
        Q_UNUSED(nowMs);
        // It waits in the socket until the server reads it.
        if (!dropped())
            m_kernel += bytes;
    }

    QList<QByteArray> parse(qint64 nowMs) override
    {
        const qint64 now = seconds(nowMs);
        QList<QByteArray> out;
        // The server's loop: buffered lines first, then reading; both wait out a penalty.
        for (bool progress = true; progress && !dropped();) {
            progress = false;
            if (!m_rbuf.isEmpty() && m_delay <= now) {
                const qsizetype before = out.size();
                const qsizetype done = handleBuffer(now, out);
                if (done > 0 && m_rbuf.size() > 2)
                    penalty(now, 1); // "command limit reached"
                // A partial line alone is no progress; counting it as such would keep the loop
                // running for ever.
                progress = out.size() > before;
            }
            if (!dropped() && !m_kernel.isEmpty() && m_delay <= now) {
                readRequest(now, out);
                progress = true;
            }
        }
        return out;
    }

    void registered(qint64 nowMs) override
    {
        Q_UNUSED(nowMs);
        m_registered = true;
    }

    qsizetype waitingBytes() const override { return m_kernel.size() + m_rbuf.size(); }

    static constexpr qsizetype kReadBuffer = 2048;
    static constexpr int kMaxCommands = 3;
    static constexpr unsigned kMaxBps = 512 / 2;

private:
    void penalty(qint64 now, qint64 secondsOf) { m_delay = std::max(m_delay, now) + secondsOf; }

    void readRequest(qint64 now, QList<QByteArray> &out)
    {
        if (m_rbuf.size() >= kReadBuffer) {
            drop(QStringLiteral("Receive buffer overflow!"));
            return;
        }
        m_rbuf += m_kernel.left(kReadBuffer);
        m_kernel.remove(0, std::min(kReadBuffer, m_kernel.size()));
        if (m_registered) {
            // Before registration the count does not restart with a new second, so it adds up over
            // the reads.
            if (m_lastData != now)
                m_bps = 0;
            m_lastData = now;
        }
        m_bps += unsigned(handleBuffer(now, out));
        if (m_bps >= kMaxBps)
            penalty(now, 1); // "BPS exceeded"
    }

    qsizetype handleBuffer(qint64 now, QList<QByteArray> &out)
    {
        qsizetype processed = 0;
        for (int i = 0; i < kMaxCommands && m_delay <= now && !dropped(); ++i) {
            const qsizetype lf = m_rbuf.indexOf('\n');
            if (lf < 0)
                break;
            // lf + 1 includes the LF, so 511 bytes pass and 512 close the connection. An
            // unfinished line is not measured here; it runs into the buffer limit instead.
            if (lf + 1 > 512 - 1) {
                drop(QStringLiteral("Request too long"));
                break;
            }
            processed += lf + 1;
            out << takeLines(m_rbuf, 1);
        }
        return processed;
    }

    QByteArray m_kernel;
    QByteArray m_rbuf;
    qint64 m_delay = 0; // seconds
    qint64 m_lastData = -1;
    unsigned m_bps = 0;
    bool m_registered = false;
};

} // namespace

QString familyName(Family family)
{
    switch (family) {
    case Family::Ircu:
        return QStringLiteral("ircu");
    case Family::Hybrid:
        return QStringLiteral("hybrid");
    case Family::Ngircd:
        return QStringLiteral("ngircd");
    }
    return {};
}

std::unique_ptr<Model> makeModel(Family family, qint64 nowMs)
{
    switch (family) {
    case Family::Ircu:
        return std::make_unique<IrcuModel>(nowMs);
    case Family::Hybrid:
        return std::make_unique<HybridModel>(nowMs);
    case Family::Ngircd:
        return std::make_unique<NgircdModel>(nowMs);
    }
    return nullptr;
}

// Say ten messages pass in second 100: the eleventh is refused and raises the count to 12. From
// then on messages are refused, without adding to the count, until it is back at 0. If nothing is
// tried in between, second 112 takes off 12 and the next message passes.
bool TargetRule::accept(qint64 nowMs)
{
    if (!m_on)
        return true;
    const qint64 now = seconds(nowMs);
    if (m_firstSecond + 1 < now) {
        m_received -= int(now - m_firstSecond);
        m_firstSecond = now;
        if (m_received <= 0) {
            m_received = 0;
            m_noticed = false;
        }
    }
    if (m_received >= kFloodCount || m_noticed) {
        if (!m_noticed) {
            m_noticed = true;
            m_received += 2; // a bit of penalty
        }
        return false;
    }
    ++m_received;
    return true;
}

QList<QByteArray> takeLines(QByteArray &buffer, qsizetype maxLines)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (maxLines < 0 || lines.size() < maxLines) {
        const qsizetype lf = buffer.indexOf('\n', start);
        if (lf < 0)
            break;
        QByteArray line = buffer.mid(start, lf - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines << line;
        start = lf + 1;
    }
    // An unfinished last line stays for the next call: "A\r\nB\nC" gives A and B and leaves C.
    buffer.remove(0, start);
    return lines;
}

} // namespace testsupport::flood
