#include "chat/log_viewer.h"

#include "platform/twips.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

namespace chat {

LogViewer::LogViewer(const QString &path, const TopmostRule &topmostRule)
{
    setObjectName(QStringLiteral("frmLOG"));
    setWindowTitle(QStringLiteral("GRWLOG.TXT"));
    setAttribute(Qt::WA_DeleteOnClose);
    // A fixed single border with the close button alone.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    move(twips::point(1650, 1470));
    // txtLOG fills the window, so the client area takes its size and its scroll bar shows.
    setFixedSize(twips::size(6615, 4095));

    m_txtLog = new QPlainTextEdit(this);
    m_txtLog->setObjectName(QStringLiteral("txtLOG"));
    // What a screen reader calls the one box of the window.
    m_txtLog->setAccessibleName(QStringLiteral("Session log"));
    m_txtLog->setGeometry(twips::rect(0, 0, 6615, 4095));
    m_txtLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_txtLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    if (topmostRule)
        topmostRule(this);

    m_reader = std::make_unique<LogFileReader>(path);
    // The pieces that follow are not the user's edits: nothing to undo until all are in.
    m_txtLog->setUndoRedoEnabled(false);
    m_txtLog->setPlainText(m_reader->next(kFirstPiece));
    m_slices.setInterval(0);
    connect(&m_slices, &QTimer::timeout, this, &LogViewer::loadSlice);
    if (m_reader->atEnd())
        finishLoading();
    else
        m_slices.start();
}

LogViewer::~LogViewer() = default;

void LogViewer::closeEvent(QCloseEvent *event)
{
    m_unloaded = true;
    m_slices.stop();
    QWidget::closeEvent(event);
}

void LogViewer::loadSlice()
{
    QElapsedTimer slice;
    slice.start();
    while (!m_reader->atEnd()) {
        append(m_reader->next(kPiece));
        if (slice.elapsed() >= kSliceMs)
            break;
    }
    if (m_reader->atEnd())
        finishLoading();
}

void LogViewer::append(const QString &text)
{
    if (text.isEmpty())
        return;
    // A cursor of its own at the end: the user's cursor, selection and scroll place stay.
    QTextCursor end(m_txtLog->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
}

void LogViewer::finishLoading()
{
    m_slices.stop();
    m_reader.reset();
    m_txtLog->setUndoRedoEnabled(true);
    Q_EMIT fullyLoaded();
}

LogViewerLauncher::LogViewerLauncher(TopmostRule topmostRule, QString path)
    : m_topmostRule(std::move(topmostRule)), m_path(std::move(path))
{
}

LogViewerLauncher::~LogViewerLauncher()
{
    delete m_viewer.data();
}

LogViewer *LogViewerLauncher::viewer() const
{
    return m_viewer && !m_viewer->isUnloaded() ? m_viewer.data() : nullptr;
}

void LogViewerLauncher::viewLog()
{
    if (LogViewer *open = viewer()) {
        open->setWindowState(open->windowState() & ~Qt::WindowMinimized);
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    // A window closed a moment ago waits for its deletion; the new one reads the file afresh.
    delete m_viewer.data();
    m_viewer = new LogViewer(m_path, m_topmostRule);
    m_viewer->show();
}

} // namespace chat
