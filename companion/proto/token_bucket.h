#pragma once

#include <QtGlobal>

#include <functional>

// Pacing of the lines we send, so that no server's flood protection disconnects us: a burst
// of lines, then one line per interval. The clock is injected, so the bucket holds no timer:
// the caller asks msUntilNext() and arms its own.
class TokenBucket
{
public:
    using Clock = std::function<qint64()>; // milliseconds, monotonic

    static constexpr int kDefaultBurst = 4;
    static constexpr qint64 kDefaultIntervalMs = 1000;

    // Starts full. A burst below 1 counts as 1; an interval of 0 or less paces nothing.
    explicit TokenBucket(Clock clock, int burst = kDefaultBurst,
                         qint64 intervalMs = kDefaultIntervalMs);

    // A clock on the steady system clock, for real use.
    static Clock steadyClock();

    // Takes a token when one is there now; false (and nothing taken) otherwise.
    bool tryTake();
    // 0 when a line may go now, else the milliseconds until the next token.
    qint64 msUntilNext() const;
    int available() const;

    // Both keep the tokens there are (cut to a smaller burst).
    void setBurst(int burst);
    void setIntervalMs(qint64 intervalMs);
    int burst() const { return m_burst; }
    qint64 intervalMs() const { return m_intervalMs; }

    // Full again: a new connection starts with a fresh allowance at the server.
    void refill();

private:
    void update() const;

    Clock m_clock;
    int m_burst;
    qint64 m_intervalMs;
    mutable int m_tokens;
    mutable qint64 m_since; // when the token being earned started to accrue
};
