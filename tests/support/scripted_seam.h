#pragma once

#include "platform/seam.h"

#include <QApplication>
#include <QDialog>
#include <QList>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>

// A UiSeam for tests. Message boxes are recorded instead of shown and return at once; a test
// can run an action at exactly the point where a box would wait or where pending events are
// processed (a poke arriving there, say). endProgram records the status and, since a test
// process must go on, closes every open modal dialog as the end of the process would, so
// that the code under test unwinds to its caller.
//
//   ScriptedSeam seam;
//   seam.onNextMessage([&](const ScriptedSeam::Box &box) { /* runs inside showMessage */ });
//   ... run the code ...
//   QCOMPARE(seam.boxes.size(), 1);
//   QCOMPARE(seam.endStatus, std::optional<int>(0));
class ScriptedSeam : public UiSeam
{
public:
    struct Box
    {
        QString text;
        QString title;
        friend bool operator==(const Box &, const Box &) = default;
    };

    // Everything the code under test did through the seam, in order.
    QList<Box> boxes;
    int pendingEventCalls = 0;
    // Dialogs run through runModal, and those a script left open (closed by the seam).
    int modalRuns = 0;
    int modalsLeftOpen = 0;
    std::optional<int> endStatus;
    int endCalls = 0;

    // Runs once, inside the next showMessage.
    void onNextMessage(std::function<void(const Box &)> action)
    {
        m_nextMessage.push_back(std::move(action));
    }
    // Runs inside every showMessage that no one-off action claims.
    void onEveryMessage(std::function<void(const Box &)> action)
    {
        m_everyMessage = std::move(action);
    }
    // Runs once, inside the next processPendingEvents, before the events are processed.
    void onNextPendingEvents(std::function<void()> action)
    {
        m_nextPending.push_back(std::move(action));
    }
    // Runs once, inside the next runModal, from the dialog's own modal event loop once the
    // dialog is open; the action should close the dialog (a click on one of its buttons). If
    // it does not, the seam closes the dialog itself (counted in modalsLeftOpen), so that the
    // test cannot hang. With no action queued, runModal returns Rejected without showing it.
    void onNextModal(std::function<void(QDialog &)> action)
    {
        m_nextModal.push_back(std::move(action));
    }
    // Runs inside endProgram, after the status is recorded, in place of closing the modal
    // dialogs.
    void onEnd(std::function<void(int status)> action) { m_onEnd = std::move(action); }

    void processPendingEvents() override
    {
        ++pendingEventCalls;
        if (!m_nextPending.empty()) {
            auto action = std::move(m_nextPending.front());
            m_nextPending.pop_front();
            action();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    void showMessage(const QString &text, const QString &title) override
    {
        const Box box{text, title};
        boxes.append(box);
        if (!m_nextMessage.empty()) {
            auto action = std::move(m_nextMessage.front());
            m_nextMessage.pop_front();
            action(box);
        } else if (m_everyMessage) {
            m_everyMessage(box);
        }
    }

    int runModal(QDialog &dialog) override
    {
        ++modalRuns;
        if (m_nextModal.empty()) {
            ++modalsLeftOpen;
            return QDialog::Rejected;
        }
        auto action = std::move(m_nextModal.front());
        m_nextModal.pop_front();
        // Posted to the dialog, so it runs inside exec()'s loop, as a user's click would.
        QTimer::singleShot(0, &dialog, [this, &dialog, action = std::move(action)] {
            action(dialog);
            if (dialog.isVisible()) {
                ++modalsLeftOpen;
                dialog.done(QDialog::Rejected);
            }
        });
        return dialog.exec();
    }

    void endProgram(int status) override
    {
        ++endCalls;
        if (!endStatus)
            endStatus = status;
        if (m_onEnd) {
            m_onEnd(status);
            return;
        }
        closeModalDialogs();
    }

    // done() bypasses dialogs that refuse reject() (Escape, the close box).
    static void closeModalDialogs()
    {
        while (QWidget *modal = QApplication::activeModalWidget()) {
            auto *dialog = qobject_cast<QDialog *>(modal);
            if (!dialog)
                break;
            dialog->done(QDialog::Rejected);
        }
    }

private:
    std::deque<std::function<void(const Box &)>> m_nextMessage;
    std::function<void(const Box &)> m_everyMessage;
    std::deque<std::function<void()>> m_nextPending;
    std::deque<std::function<void(QDialog &)>> m_nextModal;
    std::function<void(int)> m_onEnd;
};
