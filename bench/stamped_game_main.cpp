// gridwick-stamped: the game as gridwick-driven composes it (src/app/main.cpp plus the
// test-only control channel through which bench_e2e clicks), with latency stamps
// (latency_stamps.h) at the points a move passes inside the game:
//   click CELL      a mouse press arrives at a board cell
//   buffer CELL     a poke has changed DATAn to a GAME message's cell, as the dispatcher
//                   starts (the receive buffer's change)
//   caption CELL    a cell's caption has changed to a letter
// and, from latency_stamps.cpp, the command lines written to the IRC client and the pokes
// read from it.
#include "app/main_window.h"
#include "app/startup.h"
#include "latency_stamps.h"
#include "platform/seam.h"
#include "session/dispatcher.h"
#include "support/control_service.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>

#include <cstdio>

namespace {

class ClickStamper : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            stamps::stamp("click", watched->objectName().toLatin1().constData());
        if (event->type() == QEvent::MouseButtonRelease)
            stamps::stamp("release");
        return false;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    Q_UNUSED(argc);
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QApplication::setAttribute(Qt::AA_Use96Dpi);
    QApplication app(qtArgc, qtArgv);

    QtUiSeam seam;
    MainWindow frmMAIN(seam);

    ClickStamper clicks;
    for (QLabel *cell : frmMAIN.cells())
        cell->installEventFilter(&clicks);
    // The window's own wiring, with a stamp in front.
    ReceiveBuffers &buffers = frmMAIN.receiveBuffers();
    InboundDispatcher &dispatcher = frmMAIN.dispatcher();
    buffers.setDispatcher([&buffers, &dispatcher](int n) {
        if (buffers.key(n) == QLatin1String("GAME") && !buffers.data(n).isEmpty())
            stamps::stamp("buffer", buffers.data(n).toLatin1().constData());
        dispatcher.DispatchInbound(n);
    });
    // Connected after the window's own connection: runs once the label shows the letter.
    const auto cells = frmMAIN.cells();
    QObject::connect(
        &frmMAIN.game(), &game::GameEngine::captionChanged, &app,
        [cells](int cell, const QString &caption) {
            if (!caption.isEmpty())
                stamps::stamp("caption", cells[size_t(cell)]->objectName().toLatin1().constData());
        });

    testsupport::ControlService control(frmMAIN);
    QString why;
    if (!control.listen(&why)) {
        std::fprintf(stderr, "gridwick-stamped: cannot serve the control channel: %s\n",
                     qPrintable(why));
        return 2;
    }
    if (runStartup(frmMAIN, frmMAIN.startupHooks()) != StartupOutcome::Shown)
        return 1;
    return app.exec();
}
