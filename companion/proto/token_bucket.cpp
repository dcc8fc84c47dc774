/*
 * Counts tokens lazily from the injected clock instead of on a timer. While pacing is on, taking a
 * token or asking for the wait first runs update(), which turns the time since m_since into
 * tokens. Both fields are mutable so that const queries can do this too.
 */
#include "companion/proto/token_bucket.h"

#include <QElapsedTimer>

#include <algorithm>
#include <memory>

TokenBucket::TokenBucket(Clock clock, int burst, qint64 intervalMs)
    : m_clock(std::move(clock)), m_burst(std::max(1, burst)), m_intervalMs(intervalMs),
      m_tokens(m_burst), m_since(m_clock())
{
}

TokenBucket::Clock TokenBucket::steadyClock()
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return timer->elapsed(); };
}

void TokenBucket::update() const
{
    const qint64 now = m_clock();
    if (m_tokens >= m_burst || m_intervalMs <= 0) {
        // Full (or unpaced): nothing accrues, the next token starts earning when one is taken.
        m_tokens = std::max(m_tokens, m_burst);
        m_since = now;
        return;
    }
    if (now < m_since) { // a clock that went back: start earning afresh
        m_since = now;
        return;
    }
    const qint64 earned = (now - m_since) / m_intervalMs;
    if (earned <= 0)
        return;
    if (earned >= m_burst - m_tokens) {
        m_tokens = m_burst;
        m_since = now;
    } else {
        m_tokens += int(earned);
        // Moves on by whole intervals only, so the remainder counts towards the next token: 2500
        // ms at an interval of 1000 adds two tokens and keeps 500 ms.
        m_since += earned * m_intervalMs;
    }
}

bool TokenBucket::tryTake()
{
    if (m_intervalMs <= 0)
        return true;
    update();
    if (m_tokens <= 0)
        return false;
    --m_tokens;
    return true;
}

qint64 TokenBucket::msUntilNext() const
{
    if (m_intervalMs <= 0)
        return 0;
    update();
    if (m_tokens > 0)
        return 0;
    // The clock is read again after update() and may have passed the due time; at least 1 keeps 0
    // for "go now".
    return std::max<qint64>(1, m_since + m_intervalMs - m_clock());
}

int TokenBucket::available() const
{
    update();
    return m_intervalMs <= 0 ? m_burst : m_tokens;
}

void TokenBucket::setBurst(int burst)
{
    update();
    m_burst = std::max(1, burst);
    m_tokens = std::min(m_tokens, m_burst);
}

void TokenBucket::setIntervalMs(qint64 intervalMs)
{
    // Earns the past time at the old interval first; only the leftover is measured against the new
    // one.
    update();
    m_intervalMs = intervalMs;
    update();
}

void TokenBucket::refill()
{
    m_tokens = m_burst;
    m_since = m_clock();
}
