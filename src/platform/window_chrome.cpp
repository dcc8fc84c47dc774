#include "platform/window_chrome.h"

#include <QWidget>

namespace platform {

void setTitleAndBorderOnly(QWidget *window)
{
    window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
}

void setMinimiseWithoutMaximise(QWidget *window)
{
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
}

void keepOutOfTaskbar(QWidget *window)
{
    // A dialog already stays out of most taskbars; the X11 state comes with the window's
    // native handle.
    (void)window;
}

} // namespace platform
