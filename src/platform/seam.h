#pragma once

#include <QString>

class QDialog;

// The few places where the program hands control to the event loop or ends outright. Real Qt
// calls live in QtUiSeam alone; tests put a double here to run an action at exactly such a
// point. After every call of processPendingEvents(), showMessage() or runModal() the caller
// re-reads any state it depends on: pokes into the receive buffers may have been handled
// meanwhile.
class UiSeam
{
public:
    virtual ~UiSeam() = default;

    // Handles the window and link events that are pending now, then returns.
    virtual void processPendingEvents() = 0;
    // A modal box with text, title and a single OK button, no icon; returns when dismissed.
    // The event loop runs meanwhile.
    virtual void showMessage(const QString &text, const QString &title) = 0;
    // Shows dialog modally and returns its result once it has closed. The event loop runs
    // meanwhile.
    virtual int runModal(QDialog &dialog) = 0;
    // Ends the process at once: no further handler runs, even before the event loop started.
    // A test double returns instead, so every caller returns straight after calling it.
    virtual void endProgram(int status) = 0;
};

class QtUiSeam final : public UiSeam
{
public:
    void processPendingEvents() override;
    void showMessage(const QString &text, const QString &title) override;
    int runModal(QDialog &dialog) override;
    void endProgram(int status) override;
};
