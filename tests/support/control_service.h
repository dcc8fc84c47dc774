#pragma once

#include "link/link_server.h"

#include <QObject>
#include <QPointer>
#include <QString>

class MainWindow;

namespace testsupport {

// The test-only control channel of gridwick-driven: a link service through which a test
// clicks, types and reads the real game's widgets. The wire format is at the top of
// control_service.cpp.
class ControlService : public QObject
{
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("GridwickControl");
    static inline const QString kTopic = QStringLiteral("control");

    explicit ControlService(MainWindow &window, QObject *parent = nullptr);

    bool listen(QString *error);

private:
    void onPoked(const QString &item, const QString &text);
    // Checks a command and, when run is set, queues it; "" when it is fine, else why not.
    QString prepareCommand(const QString &command, bool run);
    QString answer(const QString &query);

    MainWindow &m_window;
    gwlink::LinkServer m_server;
};

} // namespace testsupport
