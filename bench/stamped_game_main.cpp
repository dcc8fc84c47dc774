// gridwick-stamped: the game as gridwick-driven composes it (runDrivenGame: src/app/main.cpp's
// program plus the test-only control channel through which bench_e2e clicks), with latency stamps
// (latency_stamps.h) at the points a move passes inside the game:
//   click CELL      a mouse press arrives at a board cell
//   buffer CELL     a poke has changed DATAn to a GAME message's cell, as the dispatcher
//                   starts (the receive buffer's change)
//   caption CELL    a cell's caption has changed to a letter
// and, from latency_stamps.cpp, the command lines written to the IRC client and the pokes
// read from it.
#include "app/main_window.h"
#include "latency_stamps.h"
#include "session/dispatcher.h"
#include "support/driven_game_run.h"

#include <QEvent>
#include <QLabel>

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

int main(int, char *argv[])
{
    return testsupport::runDrivenGame(argv[0], "gridwick-stamped", [](MainWindow &window) {
        auto *clicks = new ClickStamper(&window);
        for (QLabel *cell : window.cells())
            cell->installEventFilter(clicks);
        // The window's own wiring, with a stamp in front.
        ReceiveBuffers &buffers = window.receiveBuffers();
        InboundDispatcher &dispatcher = window.dispatcher();
        buffers.setDispatcher([&buffers, &dispatcher](int n) {
            if (buffers.key(n) == QLatin1String("GAME") && !buffers.data(n).isEmpty())
                stamps::stamp("buffer", buffers.data(n).toLatin1().constData());
            dispatcher.DispatchInbound(n);
        });
        // Connected after the window's own connection: runs once the label shows the letter.
        const auto cells = window.cells();
        QObject::connect(&window.game(), &game::GameEngine::captionChanged, &window,
                         [cells](int cell, const QString &caption) {
                             if (!caption.isEmpty())
                                 stamps::stamp(
                                     "caption",
                                     cells[size_t(cell)]->objectName().toLatin1().constData());
                         });
    });
}
