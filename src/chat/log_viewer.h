#pragma once

#include "chat/log_reader.h"
#include "chat/session_log.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QPlainTextEdit;

namespace chat {

// Applied to a secondary window at its load: the main window's "Always On Top" rule.
using TopmostRule = std::function<void(QWidget *)>;

// frmLOG: the log as it was when the window loaded, one line per file line after an empty
// first line, in txtLOG. The text can be edited and is never saved. The start of the file is
// shown at once; the rest follows in slices from the event loop, so that a large log never
// stops the window from answering.
class LogViewer : public QWidget
{
    Q_OBJECT
public:
    // Loads the window: the topmost rule, then the start of the file. Closing it deletes it.
    explicit LogViewer(const QString &path = kLogFileName, const TopmostRule &topmostRule = {});
    ~LogViewer() override;

    QPlainTextEdit *txtLOG() const { return m_txtLog; }
    // True once the whole file, as large as it was at load, is in txtLOG.
    bool isFullyLoaded() const { return !m_reader; }
    // True from the close that unloads the window until it is deleted.
    bool isUnloaded() const { return m_unloaded; }

    // What is read at load before the window is shown, and at most in one piece later.
    static constexpr qsizetype kFirstPiece = 64 * 1024;
    static constexpr qsizetype kPiece = 64 * 1024;
    // How long one slice of loading may hold the event loop.
    static constexpr int kSliceMs = 12;

Q_SIGNALS:
    void fullyLoaded();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void loadSlice();
    void append(const QString &text);
    void finishLoading();

    QPlainTextEdit *m_txtLog = nullptr;
    std::unique_ptr<LogFileReader> m_reader;
    QTimer m_slices;
    bool m_unloaded = false;
};

// The click of MNU_VIEWLOG: loads and shows frmLOG, or brings the loaded one forward without
// reading the file again. Owns the window it loaded; closing the window unloads it.
class LogViewerLauncher
{
public:
    explicit LogViewerLauncher(TopmostRule topmostRule, QString path = kLogFileName);
    ~LogViewerLauncher();
    LogViewerLauncher(const LogViewerLauncher &) = delete;
    LogViewerLauncher &operator=(const LogViewerLauncher &) = delete;

    void viewLog();
    // The loaded window, or nothing.
    LogViewer *viewer() const;

private:
    TopmostRule m_topmostRule;
    QString m_path;
    QPointer<LogViewer> m_viewer;
};

} // namespace chat
