#include "platform/topmost.h"

#include "platform/window_chrome_detail.h"

#include <QWidget>
#include <QWindow>

namespace platform {

void setTopmost(QWidget *window, bool topmost)
{
    window = window->window();
    if (QWindow *handle = window->windowHandle()) {
        // On a shown window, change the flag on the native window alone: QWidget's
        // setWindowFlags would hide it and drop its place.
        Qt::WindowFlags flags = handle->flags();
        flags.setFlag(Qt::WindowStaysOnTopHint, topmost);
        handle->setFlags(flags);
        window->overrideWindowFlags(flags);
        rewriteChromeAfterFlagChange(window);
        return;
    }
    window->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
}

bool isTopmost(const QWidget *window)
{
    return window->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

} // namespace platform
