#pragma once

// A handler that pauses (between the lines of a message, inside a modal dialog) can be
// activated again before it has finished: a double click on OK, a second End Session. Each
// such handler holds one of these for its whole run and returns at once when entered() is
// false, so the second activation is ignored instead of sending a second message or writing
// a second log line. The flag is cleared on every way out, early returns included.
class HandlerGuard
{
public:
    explicit HandlerGuard(bool &running) : m_running(running), m_entered(!running)
    {
        if (m_entered)
            m_running = true;
    }
    ~HandlerGuard()
    {
        if (m_entered)
            m_running = false;
    }
    HandlerGuard(const HandlerGuard &) = delete;
    HandlerGuard &operator=(const HandlerGuard &) = delete;

    // False when the handler was already running: the caller returns without a step.
    bool entered() const { return m_entered; }

private:
    bool &m_running;
    const bool m_entered;
};
